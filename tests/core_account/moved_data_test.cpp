// The feature vault and the sign-in journal of an older layout, moved from the configuration
// folder at start, are the ones the account then uses.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/data_move.h"
#include "core/vault.h"
#include "tests/core_account/account_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

class MovedData : public AccountTest {
 public:
  // As the next start finds it: the folders moved (by copy, as across file systems), a new
  // Application and bridge.
  void start_after_move() {
    auto moved = core::move_old_data_folders(config(), data(), {.always_copy = true});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(moved->empty());
    EXPECT_FALSE(fs::exists(config() / core::kFeatureVaultFolder));
    EXPECT_FALSE(fs::exists(config() / core::kLoginJournalFolder));
    restart();
  }
};

TEST_F(MovedData, AVaultMovedAtStartOpensAndDecrypts) {
  const auto session = alice_session();
  save_account(session, "pass");
  {
    // Written where the older layout kept it.
    auto vault = core::open_account_vault(config() / core::kFeatureVaultFolder, core::account_key_context(session),
                                          base::SecretView(std::string_view("pass")));
    ASSERT_TRUE(vault) << vault.error();
    vault->features.as_object()["settings"] = json::object{{"moved", true}};
    vault->history.as_object()["completeRooms"] = json::array{"!room:example.org"};
    ASSERT_TRUE(core::write_encrypted_json(*vault, "vault.bin", "vault", vault->features));
    ASSERT_TRUE(core::write_encrypted_json(*vault, "history.bin", "history", vault->history));
  }
  start_after_move();
  bridge->answer("restoreSession", json_of(R"({"userId":"@alice:example.org"})"));
  auto snapshot = core::restore_saved_account(*app);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->at("features").at("settings"), (json::object{{"moved", true}}));
  EXPECT_EQ(history_file_of(session, "pass").at("completeRooms"), (json::array{"!room:example.org"}));
}

TEST_F(MovedData, APendingSignInMovedAtStartIsCommittedByTheNextAccountOperation) {
  bridge->answer("login", json_of(R"({"userId":"@alice:example.org","deviceId":"ALICEDEVICE",
      "recoveryKeyRequired":false,"accessToken":"access-1","refreshToken":"refresh-1"})"));
  // The sign-in stops after its journal and marker: the account's credential cannot be written.
  keyring().fail_write = [](const std::string& target) { return target == "TovanChat.Matrix/@alice:example.org"; };
  EXPECT_FALSE(core::sign_in_account(*app, "https://example.org", "alice",
                                     base::SecretView(std::string_view("secret password"))));
  keyring().fail_write = nullptr;
  // Where the older layout kept the journal.
  ASSERT_TRUE(fs::exists(data() / core::kLoginJournalFolder));
  fs::rename(data() / core::kLoginJournalFolder, config() / core::kLoginJournalFolder);

  start_after_move();
  bridge->answer("restoreSession", json::object());
  auto restored = core::restore_saved_account(*app);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->at("account").at("deviceId"), json::value("ALICEDEVICE"));
  EXPECT_EQ(bridge->calls().at(0).payload.at("accessToken"), json::value("access-1"));
  auto secrets = credentials->read_secrets("@alice:example.org");
  ASSERT_TRUE(secrets && secrets->has_value()) << text_of(secrets);
  EXPECT_EQ((*secrets)->access_token.reveal_text(), "access-1");
  EXPECT_EQ(json::serialize(config_json("pending-login.json").value_or("none")), R"({"pending":false})");
}

}  // namespace
}  // namespace tovan::testing
