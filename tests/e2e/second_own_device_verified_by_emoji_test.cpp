// A second device of the user's own (the Node peer on an independent Matrix client) is verified from the
// settings page by emoji: the program, which made the account's keys and set recovery up, shows the same
// seven emoji as the peer, both confirm, and the peer ends cross-signed; with the program's recovery key
// it then opens the account's secret storage and reads an earlier encrypted message of the program from
// the key backup.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/program_session.h"
#include "tests/matrix_verification/peer_process.h"
#include "tests/support/homeserver.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr char kEarlier[] = "Written before the second device came";

using matrix::peer_testing::text_of;

class SecondOwnDeviceVerifiedByEmoji : public ProgramSession {
 protected:
  static void TearDownTestSuite() {
    peer_.reset();
    ProgramSession::TearDownTestSuite();
  }

  static matrix::peer_testing::Peer& peer() { return *peer_; }

  static json::object peer_state() { return peer().call({{"cmd", "state"}}); }
  static std::string peer_phase() {
    auto state = peer_state();
    return state.at("request").is_object() ? text_of(state.at("request").at("phase")) : "";
  }

  template <typename Check>
  static bool until(Check holds, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds()) return true;
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }

  static void click_button(const std::string& label) {
    page().click(page().find_xpath("//button[normalize-space()=" + js_string(label) + "]"));
  }

  static std::string verification_state() {
    return text_of(page().execute(
        "const s = document.querySelector('.verification-state'); return s ? s.textContent : '';"));
  }

  // The program's newest encrypted event in the encrypted room, as the server holds it.
  static std::string newest_encrypted_event_of_mine() {
    auto answer = must(client_call(server_, me_, "GET",
                                   "/_matrix/client/v3/rooms/" + encode_path_segment(secrets_) + "/messages?dir=b&limit=20"),
                       "read the encrypted room");
    for (const auto& event : answer.at("chunk").as_array())
      if (event.at("type") == "m.room.encrypted" && event.at("sender") == me_.user_id.c_str())
        return text_of(event.at("event_id"));
    return "";
  }

  static inline std::unique_ptr<matrix::peer_testing::Peer> peer_;
  static inline std::string recovery_key_, earlier_event_, peer_device_;
};

TEST_F(SecondOwnDeviceVerifiedByEmoji, WritesInTheEncryptedRoomAndSetsRecoveryUp) {
  sign_in();
  open_room("Demo secrets");
  const std::string composer = page().find("textarea[aria-label=\"Message\"]");
  page().type(composer, kEarlier);
  page().click(page().find("button[aria-label=\"Send message\"]"));
  wait_for_timeline("the earlier message", kEarlier);
  ASSERT_TRUE(until([] { return !(earlier_event_ = newest_encrypted_event_of_mine()).empty(); }))
      << "the program's message never reached the server";

  // Recovery through the core's own command, as the page's set-up does.
  const json::value answer = core_command_ok("recoveryEnable", json::object{{"confirmed", true}});
  recovery_key_ = text_of(answer.at("recoveryKey"));
  ASSERT_FALSE(recovery_key_.empty()) << json::serialize(answer);
  // The key of the earlier message reaches the backup.
  ASSERT_TRUE(until([] {
    auto version = client_call(server_, me_, "GET", "/_matrix/client/v3/room_keys/version");
    if (!version || !version->is_object() || !version->as_object().contains("version")) return false;
    auto keys = client_call(server_, me_, "GET",
                            "/_matrix/client/v3/room_keys/keys?version=" + text_of(version->at("version")));
    return keys && keys->is_object() && keys->at("rooms").as_object().contains(secrets_);
  })) << "the room key never reached the backup";
}

TEST_F(SecondOwnDeviceVerifiedByEmoji, ThePeerIsVerifiedByEmojiFromTheSettingsPage) {
  peer_ = std::make_unique<matrix::peer_testing::Peer>((artifacts_ / "peer.log").string());
  auto login = peer().call({{"cmd", "login"}, {"baseUrl", server_.base_url}, {"user", me_.localpart}, {"password", me_.password}});
  peer_device_ = text_of(login.at("deviceId"));
  ASSERT_FALSE(peer_device_.empty()) << peer().log();

  page().click(page().find("nav[aria-label=\"Conversations\"] button[aria-label=\"Settings\"]"));
  page().wait_until("the settings page", "return !!document.querySelector('nav[aria-label=\"Settings categories\"]');");
  page().click(page().find_xpath("//nav[@aria-label='Settings categories']/button[normalize-space()='Security & recovery']"));
  page().wait_until("the verification card", "return [...document.querySelectorAll('h3')].some((h) => h.textContent === 'Verify this device');");

  // The program asks the devices it knows: until it has seen the peer's, a request reaches no one, and
  // starting again replaces it.
  ASSERT_TRUE(until(
      [] {
        click_button("Start verification");
        return until([] { return peer_phase() == "requested"; }, 8s);
      },
      90s))
      << peer().log();
  EXPECT_EQ(verification_state(), "waiting");
  peer().call({{"cmd", "accept"}});

  // The window's emoji are the peer's, in its order.
  page().wait_until("the emoji", "return document.querySelectorAll('.verification-emoji').length === 7;", 60s);
  ASSERT_TRUE(until([] { return peer_state().at("sas").is_object(); })) << peer().log();
  const json::value shown = page().execute(
      "return [...document.querySelectorAll('.verification-emoji')].map((e) => ["
      "e.querySelector('.verification-symbol').textContent, e.querySelector('.verification-description').textContent]);");
  const json::array theirs = peer_state().at("sas").at("emoji").as_array();
  ASSERT_EQ(shown.as_array().size(), 7u);
  ASSERT_EQ(theirs.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(shown.at(i).at(0), theirs[i].at("symbol")) << i;
    EXPECT_EQ(shown.at(i).at(1), theirs[i].at("name")) << i;
  }
  EXPECT_EQ(verification_state(), "showSas");

  click_button("They match");
  peer().call({{"cmd", "confirm"}});
  page().wait_until("done", "const s = document.querySelector('.verification-state'); return !!s && s.textContent === 'done';",
                    60s);
  ASSERT_TRUE(until([] { return text_of(peer_state().at("verifyResult")) == "done"; })) << peer().log();

  // The program holds the self-signing key and signs the peer's device.
  EXPECT_TRUE(until([] {
    peer().call({{"cmd", "refreshKeys"}});
    return peer().call({{"cmd", "deviceStatus"}}).at("crossSigningVerified").as_bool();
  })) << peer().log();
}

TEST_F(SecondOwnDeviceVerifiedByEmoji, ThePeerReadsTheEarlierMessageFromTheBackup) {
  auto opened = peer().call({{"cmd", "useRecoveryKey"}, {"recoveryKey", recovery_key_}});
  EXPECT_TRUE(opened.at("trusted").as_bool()) << peer().log();
  EXPECT_TRUE(opened.at("matchesDecryptionKey").as_bool()) << peer().log();
  auto restored = peer().call({{"cmd", "restoreBackup"}});
  EXPECT_GE(restored.at("imported").as_int64(), 1) << peer().log();
  auto read = peer().call({{"cmd", "readEvent"}, {"roomId", secrets_}, {"eventId", earlier_event_}});
  EXPECT_EQ(text_of(read.at("body")), kEarlier) << peer().log();
  EXPECT_FALSE(read.at("failed").as_bool());
}

}  // namespace
}  // namespace tovan::test::e2e
