// Saved items across devices of one account, each a whole core (its own Application, bridge, store
// and vault) on the run's homeserver: a record written on one device reaches the other's vault at its
// next synchronisation, a device signed in afterwards cannot read it and keeps its vault, and a device
// whose homeserver is gone changes nothing when it saves.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bridge/bridge.h"
#include "core/account.h"
#include "core/account_commands.h"
#include "core/application.h"
#include "core/personal_metadata.h"
#include "tests/support/stub_server.h"
#include "tests/core_account/keyring_store.h"
#include "tests/support/homeserver.h"
#include "tests/support/test_folder.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<absent>";
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One signed-in device of the account: the core, its bridge and its folders.
struct Device {
  TestFolder folder;
  std::shared_ptr<core::Application> app;
  std::uint64_t epoch = 0;

  void sign_in(const std::string& homeserver, const test::TestUser& user) {
    // The bridge keeps its store under the data home of the moment it signs in.
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    auto real = bridge::create_bridge();
    ASSERT_TRUE(real) << real.error();
    app = core::Application::create(folder.path() / "config", folder.path() / "data" / "korvane",
                                    std::make_shared<KeyringStore>(), *real);
    auto signed_in =
        core::sign_in_account(*app, homeserver, user.user_id, base::SecretView(std::string_view(user.password)));
    ASSERT_TRUE(signed_in) << signed_in.error();
    epoch = signed_in->at("epoch").to_number<std::uint64_t>();
  }
  ~Device() {
    if (app) (void)core::stop_sync_and_save(*app);
  }

  base::Result<json::value> command(std::string_view name, json::value payload = json::object()) {
    return core::dispatch_command(*app, name, std::move(payload), epoch);
  }
  json::value saved() {
    auto account = core::current_account(*app);
    if (!account) return json::value(account.error());
    return (*account)->vault.with([](core::AccountVault& vault) { return base_saved(vault); }).value();
  }
  static json::value base_saved(const core::AccountVault& vault) {
    const json::value* saved = vault.features.as_object().if_contains("saved");
    return saved ? *saved : json::value(nullptr);
  }
  std::filesystem::path vault_file() {
    auto account = core::current_account(*app);
    return (*account)->vault.with([](core::AccountVault& vault) { return vault.folder / "vault.bin"; }).value();
  }
};

class PersonalMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
    auto registered = test::register_user(server, "metadata-devices");
    ASSERT_TRUE(registered) << registered.error();
    alice = *registered;
    stub.forward_to(server.base_url);
  }

  json::object item(std::string_view description) {
    return json::object{{"roomId", "!garden:" + server.server_name},
                        {"eventId", "$anemones:" + server.server_name},
                        {"description", description},
                        {"roomName", "Garden"}};
  }

  test::Homeserver server;
  test::TestUser alice;
  std::atomic<bool> server_gone{false};
  tovan::testing::StubServer stub{[this](const tovan::testing::StubRequest&) {
    return server_gone.load() ? tovan::testing::respond(502, "text/plain", "Bad Gateway")
                              : tovan::testing::forward();
  }};
};

TEST_F(PersonalMetadata, ARecordReachesTheOtherDeviceAndALaterDeviceKeepsItsVault) {
  Device reader, writer;
  // The reader is signed in first, so the writer shares the records' key with it.
  ASSERT_NO_FATAL_FAILURE(reader.sign_in(server.base_url, alice));
  ASSERT_NO_FATAL_FAILURE(writer.sign_in(stub.url(), alice));

  auto saved = writer.command("bookmark", json::object{{"item", item("from the writer")}});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->as_array().size(), 1u);
  const json::value stored = saved->as_array()[0];

  // The room key reaches the reader through its running sync.
  std::string last;
  bool synced = false;
  for (int i = 0; i < 60 && !synced; ++i) {
    auto answer = reader.command("syncMetadata");
    synced = static_cast<bool>(answer);
    if (!synced) {
      last = answer.error();
      std::this_thread::sleep_for(500ms);
    }
  }
  ASSERT_TRUE(synced) << last;
  EXPECT_EQ(reader.saved(), (json::array{stored}));

  // A device signed in after the record holds no key for it: nothing of its vault changes.
  Device later;
  ASSERT_NO_FATAL_FAILURE(later.sign_in(server.base_url, alice));
  const std::string before = file_bytes(later.vault_file());
  const json::value saved_before = later.saved();
  auto refused = later.command("syncMetadata");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::kMetadataNeedsKeys);
  EXPECT_EQ(file_bytes(later.vault_file()), before);
  EXPECT_EQ(later.saved(), saved_before);

  // Without its homeserver the writer's save fails and vault.bin stays as it was.
  const std::string written = file_bytes(writer.vault_file());
  server_gone = true;
  auto offline = writer.command("bookmark", json::object{{"item", item("while offline")}});
  ASSERT_FALSE(offline);
  EXPECT_NE(offline.error().find("502"), std::string::npos) << offline.error();
  EXPECT_EQ(file_bytes(writer.vault_file()), written);
  EXPECT_EQ(writer.saved(), (json::array{stored}));
  server_gone = false;
}

}  // namespace
}  // namespace tovan::testing
