// An invitation that comes with the room's earlier keys: a user of an independent client (the Node peer)
// writes five encrypted messages in a room with shared history and invites the user with the keys shared;
// the window shows the invitation, the user presses "Join room" in its dialog, and the five earlier
// messages show their texts.

#include <chrono>
#include <memory>
#include <string>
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

constexpr char kSharedRoom[] = "Earlier conversation";
constexpr char kControlRoom[] = "Plain invitation";

using matrix::peer_testing::text_of;

class JoinsWithSharedHistory : public ProgramSession {
 protected:
  static void TearDownTestSuite() {
    peer_.reset();
    ProgramSession::TearDownTestSuite();
  }
  static matrix::peer_testing::Peer& peer() { return *peer_; }

  // A room of the peer's user, encrypted with shared history, named by that user.
  static std::string peer_room(const std::string& name) {
    const std::string room =
        text_of(peer().call({{"cmd", "createEncryptedRoom"}, {"historyVisibility", "shared"}}).at("roomId"));
    must(client_call(server_, inviter_, "PUT",
                     "/_matrix/client/v3/rooms/" + encode_path_segment(room) + "/state/m.room.name/",
                     json::object{{"name", name}}),
         "the peer's user names the room");
    return room;
  }

  // The program's own device: the user's device other than the registration's session.
  static std::string program_device() {
    auto devices = must(client_call(server_, me_, "GET", "/_matrix/client/v3/devices"), "list the user's devices");
    for (const auto& device : devices.at("devices").as_array())
      if (text_of(device.at("device_id")) != me_.device_id) return text_of(device.at("device_id"));
    return "";
  }

  static inline std::unique_ptr<matrix::peer_testing::Peer> peer_;
  static inline TestUser inviter_;
  static inline std::string shared_room_;
  static inline std::vector<std::string> earlier_;
};

TEST_F(JoinsWithSharedHistory, ThePeerWritesAndInvitesWithTheRoomsKeys) {
  sign_in();
  inviter_ = must(register_user(server_, "historian"), "register the peer's user");
  peer_ = std::make_unique<matrix::peer_testing::Peer>((artifacts_ / "peer.log").string());
  peer().call({{"cmd", "login"}, {"baseUrl", server_.base_url}, {"user", inviter_.localpart}, {"password", inviter_.password}});
  ASSERT_TRUE(peer().call({{"cmd", "bootstrap"}, {"reset", true}}).at("ready").as_bool()) << peer().log();

  shared_room_ = peer_room(kSharedRoom);
  for (int i = 1; i <= 5; ++i) {
    earlier_.push_back("Earlier message number " + std::to_string(i));
    peer().call({{"cmd", "sendText"}, {"roomId", shared_room_}, {"body", earlier_.back()}});
  }
  // The plain invitation to the control room makes the peer follow the user's devices.
  const std::string control = peer_room(kControlRoom);
  const std::string device = program_device();
  ASSERT_FALSE(device.empty());
  ASSERT_NO_FATAL_FAILURE(matrix::peer_testing::invite_with_shared_history(peer(), control, shared_room_, me_.user_id, device));
}

TEST_F(JoinsWithSharedHistory, JoiningFromTheInvitationDialogShowsTheEarlierMessages) {
  const std::string entry = "button.room-button[title=" + js_string(std::string("Invitation to ") + kSharedRoom) + "]";
  page().wait_until("the invitation in the sidebar", "return !!document.querySelector(" + js_string(entry) + ");", 60s);
  page().click(page().find(entry));
  page().click(page().find_xpath("//button[normalize-space()='Join room']"));
  page().wait_until("the joined room open",
                    "const c = document.querySelector('textarea[aria-label=\"Message\"]');"
                    "return !!c && c.placeholder === " + js_string(std::string("Message ") + kSharedRoom) + ";",
                    60s);
  for (const auto& text : earlier_) wait_for_timeline("the earlier message \"" + text + "\"", text);
}

}  // namespace
}  // namespace tovan::test::e2e
