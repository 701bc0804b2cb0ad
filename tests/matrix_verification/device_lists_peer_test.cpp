// Device lists after a sync without a position, on the run's real homeserver: a device of ours
// that already tracks a user, and that syncs without a position (its first sync, or the first
// after its state store was lost), learns no device changes from that sync. A device the user
// added meanwhile must still receive the room key of the next message, which the independent
// peer (tests/peer), signed in as that new device, then decrypts.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "matrix/client_operations.h"
#include "matrix/encryption.h"
#include "matrix/identifiers.h"
#include "matrix/membership.h"
#include "matrix/store.h"
#include "tests/matrix_verification/peer_process.h"

namespace tovan::matrix {
namespace {

using namespace tovan::matrix::peer_testing;
using tovan::matrix::testing::kDevicePassphrase;

std::string text(const json::value& value) { return value.is_string() ? std::string(value.as_string()) : ""; }

// Whose new device appears while ours has no sync position.
enum class NewDeviceOf { own_account, other_user };
// How ours comes to sync without a position.
enum class Gap { first_sync, state_store_lost };

struct PositionlessCase {
  const char* name;
  NewDeviceOf owner;
  Gap gap;
};

void PrintTo(const PositionlessCase& row, std::ostream* out) { *out << row.name; }

class PositionlessSync : public ::testing::TestWithParam<PositionlessCase> {
 protected:
  void SetUp() override {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
    auto a = test::register_user(server, "lists");
    auto b = test::register_user(server, "listed");
    ASSERT_TRUE(a && b);
    alice = *a;
    bob = *b;
  }

  static void sync(Device& device) {
    auto result = run_async(device.client->sync(SyncSettings{}));
    ASSERT_TRUE(result) << (result ? "" : result.error());
  }

  static std::string send(Device& device, const std::string& room, const std::string& body) {
    auto sent = run_async(device.encryption->send_room_event(*parse_room_id(room), "m.room.message",
                                                             json::object{{"msgtype", "m.text"}, {"body", body}},
                                                             test::unique_transaction_id()));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    return sent ? std::string(sent->text()) : "";
  }

  // The same device on a store whose state database is gone: a new one is made and the
  // crypto database, with its tracked users, stays.
  void reopen_without_state(Device& device) {
    Session session{*device.client->user_id(), *device.client->device_id(),
                    base::Secret::from_text(device.client->api().tokens().access_token), std::nullopt};
    device.encryption.reset();
    device.client.reset();
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(device.folder->path / (std::string(kStateDatabaseFile) + suffix));
    auto client = Client::open(server.base_url, device.folder->path, base::SecretView(kDevicePassphrase));
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE((*client)->restore_session(session));
    ASSERT_FALSE((*client)->sync_position());
    auto encryption = Encryption::open(*client);
    ASSERT_TRUE(encryption) << encryption.error();
    device.client = *client;
    device.encryption = *encryption;
  }

  // What the peer reads of the event once its syncs brought the room key, or the last failure.
  static json::object read_by_peer(Peer& peer, const std::string& room, const std::string& event_id) {
    json::object read;
    for (int i = 0; i < 60; ++i) {
      read = peer.call({{"cmd", "readEvent"}, {"roomId", room}, {"eventId", event_id}});
      if (!read.at("failed").as_bool()) break;
      std::this_thread::sleep_for(250ms);
    }
    return read;
  }

  TempFolder folder;
  test::Homeserver server;
  test::TestUser alice, bob;
};

TEST_P(PositionlessSync, ADeviceAddedMeanwhileGetsTheNextRoomKey) {
  const PositionlessCase& row = GetParam();
  const test::TestUser& owner = row.owner == NewDeviceOf::own_account ? alice : bob;
  Device ours = new_device(server, alice);
  ASSERT_TRUE(ours.encryption);

  CreateRoomRequest request;
  request.preset = "private_chat";
  request.invite.push_back(*parse_user_id(bob.user_id));
  request.initial_state.push_back({"m.room.encryption", "", json::object{{"algorithm", "m.megolm.v1.aes-sha2"}}});
  auto created = run_async(create_room(*ours.client, request));
  ASSERT_TRUE(created) << created.error();
  const std::string room = created->text();
  ASSERT_TRUE(test::join_room(server, bob, room));

  // Ours tracks both users from its first message on, with the devices they have then.
  if (row.gap == Gap::state_store_lost) sync(ours);
  ASSERT_FALSE(send(ours, room, "before the new device").empty());
  const std::size_t devices_before = ours.encryption->devices(owner.user_id).size();
  if (row.gap == Gap::state_store_lost) {
    ASSERT_NO_FATAL_FAILURE(reopen_without_state(ours));
  }
  ASSERT_FALSE(ours.client->sync_position());

  // The owner signs in on a new device while ours has no position to sync from.
  Peer peer((folder.path / "peer.log").string());
  const json::object login =
      peer.call({{"cmd", "login"}, {"baseUrl", server.base_url}, {"user", owner.localpart}, {"password", owner.password}});
  const std::string peer_device = text(login.at("deviceId"));
  ASSERT_FALSE(peer_device.empty());

  ASSERT_NO_FATAL_FAILURE(sync(ours));
  const std::string after = send(ours, room, "after the new device");
  ASSERT_FALSE(after.empty());

  bool peer_listed = false;
  for (const auto& device : ours.encryption->devices(owner.user_id)) peer_listed |= device.device_id == peer_device;
  EXPECT_TRUE(peer_listed) << "ours knows " << ours.encryption->devices(owner.user_id).size() << " devices, "
                           << devices_before << " before";
  const json::object read = read_by_peer(peer, room, after);
  EXPECT_FALSE(read.at("failed").as_bool()) << json::serialize(read) << "\npeer log:\n" << peer.log();
  EXPECT_EQ(text(read.at("body")), "after the new device");
  peer.call({{"cmd", "stop"}});
}

INSTANTIATE_TEST_SUITE_P(
    DeviceLists, PositionlessSync,
    ::testing::Values(PositionlessCase{"OwnDeviceBeforeTheFirstSync", NewDeviceOf::own_account, Gap::first_sync},
                      PositionlessCase{"OtherUsersDeviceBeforeTheFirstSync", NewDeviceOf::other_user, Gap::first_sync},
                      PositionlessCase{"OwnDeviceAfterTheStateStoreWasLost", NewDeviceOf::own_account,
                                       Gap::state_store_lost},
                      PositionlessCase{"OtherUsersDeviceAfterTheStateStoreWasLost", NewDeviceOf::other_user,
                                       Gap::state_store_lost}),
    [](const ::testing::TestParamInfo<PositionlessCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovan::matrix
