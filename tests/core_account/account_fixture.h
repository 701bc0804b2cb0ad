#pragma once
// An Application on the fake bridge and the real Secret Service.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.h"
#include "core/account_commands.h"
#include "core/account_lifecycle.h"
#include "core/config_files.h"
#include "core/session.h"
#include "tests/core/core_fixture.h"
#include "tests/core_account/keyring_store.h"

namespace tovan::testing {

class AccountTest : public ::testing::Test, public CoreFixture {
 public:
  AccountTest() : CoreFixture(std::make_shared<KeyringStore>()) {
    // The names are fixed by the program, so a keyring shared by several tests starts clean.
    for (const char* target : {"TovanChat.Matrix/TovanChat.PendingLogin", "TovanChat.Matrix/@alice:example.org"}) {
      keyring().forget(target);
    }
  }

  KeyringStore& keyring() { return static_cast<KeyringStore&>(*credentials); }
  const std::filesystem::path& config() { return app->config_dir; }
  const std::filesystem::path& data() { return app->data_dir; }

  // As after a program restart: a new Application and bridge on the same files and keyring.
  void restart() {
    bridge = std::make_shared<FakeBridge>();
    app = core::Application::create(folder.path() / "config", folder.path() / "data", credentials, bridge, clock);
  }

  // The files and the credential that a committed sign-in leaves.
  void save_account(const core::Session& session, std::string_view passphrase) {
    ASSERT_TRUE(core::save_current_session(config(), session));
    ASSERT_TRUE(credentials->write_secrets(session.account_id, make_secrets("access", std::nullopt, passphrase)));
  }

  static core::Secrets make_secrets(std::string_view access, std::optional<std::string_view> refresh,
                                    std::optional<std::string_view> passphrase) {
    core::Secrets secrets;
    secrets.access_token = base::Secret::from_text(access);
    if (refresh) secrets.refresh_token = base::Secret::from_text(*refresh);
    if (passphrase) secrets.store_passphrase = base::Secret::from_text(*passphrase);
    return secrets;
  }

  std::optional<boost::json::value> config_json(std::string_view name) {
    auto value = core::read_config_json(config(), name);
    if (!value) throw std::runtime_error(value.error());
    return *value;
  }
};

}  // namespace tovan::testing
