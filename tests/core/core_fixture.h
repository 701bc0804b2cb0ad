#pragma once
// An Application on a fake bridge and a fresh configuration folder, with helpers
// to install an account the way restore does.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/account.h"
#include "core/account_commands.h"
#include "core/account_lifecycle.h"
#include "core/application.h"
#include "core/vault.h"
#include "tests/core/fake_bridge.h"
#include "tests/support/memory_credential_store.h"
#include "tests/support/test_folder.h"

namespace tovan::testing {

inline boost::json::value json_of(std::string_view text) { return boost::json::parse(text); }

inline std::vector<boost::json::value> event_list(std::string_view json_array) {
  auto array = boost::json::parse(json_array).as_array();
  return std::vector<boost::json::value>(array.begin(), array.end());
}

template <typename T>
std::string text_of(const base::Result<T>& result) {
  return result ? std::string("<ok>") : result.error();
}

// Leaves the lock broken, as an operation that failed half-way would.
template <typename T>
void break_lock(base::Lockable<T>& lockable) {
  try {
    (void)lockable.with([](T&) { throw std::runtime_error("interrupted"); });
  } catch (const std::runtime_error&) {
  }
}

inline core::Session alice_session() {
  return core::Session{"@alice:example.org", "@alice:example.org", "https://example.org/", "ALICEDEVICE"};
}

class CoreFixture {
 public:
  explicit CoreFixture(std::shared_ptr<core::CredentialStore> credentials = std::make_shared<MemoryCredentialStore>())
      : credentials(std::move(credentials)),
        app(core::Application::create(folder.path() / "config", folder.path() / "data", this->credentials,
                                      bridge, clock)) {}

  // Opens the account's vault and installs it as restore does; the bridge's calls are forgotten.
  std::shared_ptr<core::Account> install(const core::Session& session = alice_session(),
                                         std::string_view passphrase = "store passphrase") {
    auto vault = core::open_account_vault(app->data_dir / core::kFeatureVaultFolder,
                                          core::account_key_context(session), base::SecretView(passphrase));
    if (!vault) throw std::runtime_error(vault.error());
    auto started = core::start_account_sync(*app, session, std::move(*vault));
    if (!started) throw std::runtime_error(started.error());
    bridge->clear_calls();
    return *core::current_account(*app);
  }

  boost::json::value history_of(core::Account& account) {
    return account.vault.with([](core::AccountVault& vault) { return vault.history; }).value();
  }
  // The history document as history.bin holds it now.
  boost::json::value history_file_of(const core::Session& session = alice_session(),
                                     std::string_view passphrase = "store passphrase") {
    auto vault = core::open_account_vault(app->data_dir / core::kFeatureVaultFolder,
                                          core::account_key_context(session), base::SecretView(passphrase));
    if (!vault) throw std::runtime_error(vault.error());
    return vault->history;
  }

  TestFolder folder;
  base::TestClock clock{1'800'000'000'000};
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  std::shared_ptr<core::CredentialStore> credentials;
  std::shared_ptr<core::Application> app;
};

// Alice's account installed before each test, with the command channel at its epoch and the
// vault as memory and vault.bin hold it.
class InstalledAccount : public ::testing::Test, public CoreFixture {
 protected:
  void SetUp() override { account = install(); }

  base::Result<boost::json::value> command(std::string_view name, boost::json::value payload) {
    return core::dispatch_command(*app, name, std::move(payload), account->epoch);
  }
  // The feature vault as vault.bin holds it now.
  boost::json::value vault_file() {
    auto vault = core::open_account_vault(app->data_dir / core::kFeatureVaultFolder,
                                          core::account_key_context(alice_session()),
                                          base::SecretView(std::string_view("store passphrase")));
    EXPECT_TRUE(vault) << vault.error();
    return vault ? vault->features : boost::json::value();
  }
  void set_vault_member(std::string_view key, boost::json::value value) {
    ASSERT_TRUE(account->vault.with([&](core::AccountVault& vault) { vault.features.as_object()[key] = value; }));
  }

  std::shared_ptr<core::Account> account;
};

}  // namespace tovan::testing
