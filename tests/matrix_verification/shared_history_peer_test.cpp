// Joining with shared history against an independent client: the Node peer,
// a user of its own, writes in an encrypted room with shared history and
// invites our user with the room's keys shared; our client joins and reads
// every earlier message. A room the peer invites to without sharing stays
// unreadable, so it is the shared keys that make the difference.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/crypto/room_key_bundle.h"
#include "matrix/encryption.h"
#include "peer_process.h"
#include "tests/support/http.h"

namespace tovan::matrix::peer_testing {
namespace {

using crypto::RoomKeyBundleReport;

// Two accounts meet here: the inviter acts through the Peer child process, the invitee through a
// Device in this process. The peer writes and invites, the invitee syncs and joins, and read()
// then decrypts the peer's events with the keys the invitee holds.
class SharedHistoryWithPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
    auto inviter_user = test::register_user(server, "peerinviter");
    auto invitee_user = test::register_user(server, "invitee");
    ASSERT_TRUE(inviter_user && invitee_user);
    inviter = *inviter_user;
    invitee = *invitee_user;
    device = new_device(server, invitee);
    ASSERT_TRUE(device.encryption);
    // invite_with_shared_history waits until the peer sees this device signed by its owner. An
    // unsigned device would only show there as a timeout after 30 seconds, so it fails here at
    // once.
    ASSERT_TRUE(device.encryption->cross_signing_status().device_signed);
    peer = std::make_unique<Peer>((folder.path / "peer.log").string());
    peer->call({{"cmd", "login"}, {"baseUrl", server.base_url}, {"user", inviter.localpart}, {"password", inviter.password}});
    auto bootstrap = peer->call({{"cmd", "bootstrap"}, {"reset", true}});
    ASSERT_TRUE(bootstrap.at("ready").as_bool()) << peer->log();
  }

  // The two vectors run in parallel: event_ids[i] is the event that carries texts[i]. The tests
  // compare the result of read() with texts, so the order must stay.
  struct PeerRoom {
    std::string room_id;
    std::vector<std::string> event_ids;
    std::vector<std::string> texts;
  };
  // Numbers start at 1: the label "shared" with a count of 5 gives "shared message 1" to "shared
  // message 5". Each send waits for the peer's answer, which keeps the IDs in the order of the
  // texts.
  PeerRoom room_with_messages(const std::string& label, int count) {
    PeerRoom room;
    room.room_id = text_of(peer->call({{"cmd", "createEncryptedRoom"}, {"historyVisibility", "shared"}}).at("roomId"));
    for (int i = 1; i <= count; ++i) {
      room.texts.push_back(label + " message " + std::to_string(i));
      room.event_ids.push_back(
          text_of(peer->call({{"cmd", "sendText"}, {"roomId", room.room_id}, {"body", room.texts.back()}}).at("eventId")));
    }
    return room;
  }
  // The ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void sync_invitee() {
    auto synced = run_async(device.client->sync(SyncSettings{}));
    ASSERT_TRUE(synced) << synced.error();
  }
  // Syncs until the room is an invitation here.
  void wait_for_invitation(const std::string& room_id) {
    // Forty rounds with a pause of 250 ms give the invitation at least 10 seconds, plus the time
    // of the syncs.
    for (int i = 0; i < 40; ++i) {
      ASSERT_NO_FATAL_FAILURE(sync_invitee());
      auto room = device.client->room(room_id);
      if (room && room->membership() == Membership::invited) return;
      std::this_thread::sleep_for(250ms);
    }
    FAIL() << "the invitation to " << room_id << " never arrived";
  }
  // Gets each event from the server by its ID and decrypts it on the device, so the outcome rests
  // on the room keys held. An event that can't be fetched is left out, which makes the result
  // shorter than the room's texts.
  std::vector<std::string> read(const PeerRoom& room) {
    std::vector<std::string> out;
    for (const auto& id : room.event_ids) {
      auto event = test::client_call(server, invitee, "GET",
                                     "/_matrix/client/v3/rooms/" + test::encode_path_segment(room.room_id) + "/event/" +
                                         test::encode_path_segment(id));
      EXPECT_TRUE(event) << (event ? "" : event.error());
      if (!event) continue;
      auto decrypted = device.encryption->decrypt_room_event(room.room_id, *event);
      out.push_back(decrypted.undecryptable ? "undecryptable"
                                            : text_of(json::parse(decrypted.json).at("content").at("body")));
    }
    return out;
  }

  TempFolder folder;
  test::Homeserver server;
  test::TestUser inviter, invitee;
  Device device;
  // Declared after folder and so destroyed before it: the child has ended by the time the folder
  // of its log goes.
  std::unique_ptr<Peer> peer;
};

TEST_F(SharedHistoryWithPeer, JoinedRoomReadsTheFiveEarlierMessagesOnlyWhenTheKeysWereShared) {
  const std::string own_device = device.client->device_id().value();
  auto shared = room_with_messages("shared", 5);
  auto control = room_with_messages("control", 5);

  // The plain invitation to the control room makes the peer track our user's devices.
  ASSERT_NO_FATAL_FAILURE(invite_with_shared_history(*peer, control.room_id, shared.room_id, invitee.user_id, own_device));

  ASSERT_NO_FATAL_FAILURE(wait_for_invitation(shared.room_id));
  ASSERT_NO_FATAL_FAILURE(wait_for_invitation(control.room_id));
  auto joined = run_async(join_room(*device.client, *parse_room_id_or_alias(shared.room_id), {}));
  ASSERT_TRUE(joined) << joined.error();
  std::optional<RoomKeyBundleReport> report;
  // No sync lies between the join and this lookup, so the report has to be there once join_room
  // completes.
  for (auto& entry : device.encryption->room_key_bundle_reports())
    if (entry.room_id == shared.room_id) report = entry;
  ASSERT_TRUE(report) << "no bundle arrived from the peer";
  EXPECT_EQ(report->state, RoomKeyBundleReport::State::imported) << report->reason;
  EXPECT_EQ(report->sender, inviter.user_id);
  EXPECT_EQ(read(shared), shared.texts);

  auto joined_control = run_async(join_room(*device.client, *parse_room_id_or_alias(control.room_id), {}));
  ASSERT_TRUE(joined_control) << joined_control.error();
  // Five entries show that the join did open the events to the invitee; only the keys to read them
  // are lacking.
  EXPECT_EQ(read(control), std::vector<std::string>(5, "undecryptable"));
}

}  // namespace
}  // namespace tovan::matrix::peer_testing
