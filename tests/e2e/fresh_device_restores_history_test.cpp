// A fresh device of the account restores encrypted history with the recovery key: the program writes
// in the encrypted room beside the second user and sets recovery up; it then starts again on empty data
// and configuration folders and signs in as a new device, where the earlier messages need keys and the
// page asks for the recovery key. A key with one character changed is refused with the library's
// text; the right one, typed with white space around it, restores the keys, the device is verified,
// the backup active, and the earlier messages of both users open without a restart.

#include <filesystem>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/security_page.h"

namespace tovan::test::e2e {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr char kMine[] = "Written before the new device came";
constexpr char kFriends[] = "Answered before the new device came";

class FreshDeviceRestoresHistoryWithRecoveryKey : public SecurityPageSession {
 protected:
  // How many room key sessions of the encrypted room the account's current backup holds.
  static std::size_t backed_up_sessions() {
    const json::value version = must(client_call(server_, me_, "GET", "/_matrix/client/v3/room_keys/version"),
                                     "the backup version");
    const std::string path = "/_matrix/client/v3/room_keys/keys/" + encode_path_segment(secrets_) +
                             "?version=" + std::string(version.at("version").as_string());
    auto keys = client_call(server_, me_, "GET", path);
    if (!keys) return 0;
    const json::object* sessions = keys->as_object().if_contains("sessions")
                                       ? keys->at("sessions").if_object()
                                       : nullptr;
    return sessions == nullptr ? 0 : sessions->size();
  }

  // `key` with one character changed so that it no longer decodes: a typing slip.
  static std::string typing_slip(const std::string& key) {
    for (char other : std::string("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz")) {
      std::string changed = key;
      if (changed[6] == other) continue;
      changed[6] = other;
      if (!matrix::crypto::decode_recovery_key(changed)) return changed;
    }
    throw std::runtime_error("no single change of the key fails to decode");
  }

  static bool timeline_shows(const std::string& text) {
    return page().execute("const t = document.querySelector('.timeline'); return !!t && t.innerText.includes(" +
                          js_string(text) + ");").as_bool();
  }

  static inline std::string key_;
};

TEST_F(FreshDeviceRestoresHistoryWithRecoveryKey, BothUsersWriteAndTheFirstDeviceSetsUpRecovery) {
  sign_in();
  open_room("Demo secrets");
  const std::string composer = page().find("textarea[aria-label=\"Message\"]");
  page().type(composer, kMine);
  page().click(page().find("button[aria-label=\"Send message\"]"));
  wait_for_timeline("the program's own message", kMine);
  // The second user's device learns of the program's device, then answers.
  for (int i = 0; i < 20 && friend_sees(secrets_, kMine).empty(); ++i) std::this_thread::sleep_for(200ms);
  friend_device_sync();
  friend_device_sends("m.room.message", {{"msgtype", "m.text"}, {"body", kFriends}});
  wait_for_timeline("the second user's answer, decrypted", kFriends);

  const json::value made = core_command_ok("recoveryEnable", json::object{{"confirmed", true}});
  key_ = std::string(made.at("recoveryKey").as_string());
  ASSERT_TRUE(opens_secret_storage(key_));
  // Both room key sessions reach the backup with the program's next requests.
  std::size_t sessions = 0;
  for (int i = 0; i < 120 && (sessions = backed_up_sessions()) < 2; ++i) std::this_thread::sleep_for(500ms);
  ASSERT_GE(sessions, 2u) << "the backup holds the room keys of both messages";
}

TEST_F(FreshDeviceRestoresHistoryWithRecoveryKey, ANewDeviceOnEmptyFoldersNeedsTheKeys) {
  quit_program();
  for (const fs::path& folder : {config_home(), data_home()}) {
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  restart_program();
  sign_in();
  open_room("Demo secrets");
  page().wait_until("the earlier messages as needing keys",
                    "const t = document.querySelector('.timeline');"
                    "return !!t && t.innerText.split('Restore keys in Security settings.').length - 1 >= 2;",
                    60s);
  EXPECT_FALSE(timeline_shows(kMine));
  EXPECT_FALSE(timeline_shows(kFriends));
}

TEST_F(FreshDeviceRestoresHistoryWithRecoveryKey, ThePageAsksForTheRecoveryKey) {
  open_security();
  refresh_until({"Device: Needs verification", "Server key backup: Exists; restore the recovery key", "Recovery: Incomplete"});
}

TEST_F(FreshDeviceRestoresHistoryWithRecoveryKey, AKeyWithOneCharacterChangedShowsTheLibrarysText) {
  const std::string slip = typing_slip(key_);
  page().type(key_field(), slip);
  page().click(button("Restore keys"));
  wait_for_status(matrix::crypto::decode_recovery_key(slip).error());
  EXPECT_TRUE(page().execute(shows_lines({"Device: Needs verification", "Server key backup: Exists; restore the recovery key"})).as_bool());
  page().clear(key_field());
}

TEST_F(FreshDeviceRestoresHistoryWithRecoveryKey, TheRightKeyRestoresAndTheHistoryOpensWithoutARestart) {
  // Typed with spaces before it and a line break after it, as a copied line brings it.
  page().type(key_field(), "  " + key_ + "\xEE\x80\x87");
  page().click(button("Restore keys"));
  wait_for_status("Recovery key restored", 120s);
  page().wait_until("verified with the backup active", shows_lines({"Device: Verified", "Server key backup: Active"}));
  EXPECT_EQ(page().execute("return document.querySelector('.settings-content input[type=password]').value;"), "");

  back_to_chat();
  wait_for_chat();
  open_room("Demo secrets");
  wait_for_timeline("the program's earlier message, decrypted", kMine);
  wait_for_timeline("the second user's earlier message, decrypted", kFriends);
  EXPECT_FALSE(timeline_shows("Restore keys in Security settings."));
}

}  // namespace
}  // namespace tovan::test::e2e
