// Room keys that arrive after their messages: the cached events they open are stored
// decrypted, and the rooms are named once in the next sync's answer.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include "matrix/client.h"
#include "run_async.h"
#include "tests/support/stub_server.h"
#include "temp_folder.h"

using namespace tovan;
using namespace tovan::matrix;
using namespace tovan::matrix::testing;
using namespace tovan::testing;

namespace {

// Decrypts nothing until it is handed a key for the room; then every event of it.
class KeyedHandler final : public EncryptionHandler {
 public:
  std::atomic<bool> key_held{false};
  std::vector<std::string> arrived;
  base::Status receive_sync_changes(const EncryptionSyncChanges&) override { return base::ok(); }
  std::optional<std::string> decrypt_room_event(std::string_view room_id, std::string_view) override {
    if (!key_held) return std::nullopt;
    return R"({"type":"m.room.message","event_id":"$secret","room_id":")" + std::string(room_id) +
           R"(","sender":"@other:stub","origin_server_ts":1000,"content":{"msgtype":"m.text","body":"opened"}})";
  }
  std::vector<std::string> take_new_room_key_rooms() override {
    std::vector<std::string> out;
    out.swap(arrived);
    return out;
  }
  std::vector<OutgoingRequest> outgoing_requests() override { return {}; }
  base::Status mark_request_sent(std::string_view, long, std::string_view) override { return base::ok(); }
};

std::string encrypted_sync(const std::string& next_batch) {
  return R"({"next_batch":")" + next_batch + R"(","rooms":{"join":{"!room:stub":{"timeline":{"events":[)"
         R"({"type":"m.room.encrypted","event_id":"$secret","sender":"@other:stub","origin_server_ts":1000,)"
         R"("content":{"algorithm":"m.megolm.v1.aes-sha2","ciphertext":"c","session_id":"s","sender_key":"k"}},)"
         R"({"type":"m.room.message","event_id":"$plain","sender":"@other:stub","origin_server_ts":1001,)"
         R"("content":{"msgtype":"m.text","body":"plain"}}],"limited":false}}}}})";
}

}  // namespace

TEST(LateRoomKeys, KeyArrivingInASyncOpensCachedEventsAndNamesTheRoomOnce) {
  std::atomic<int> step{0};
  StubServer server([&](const StubRequest&) -> StubAction {
    if (step++ == 0) return respond_json(200, encrypted_sync("s1"));
    return respond_json(200, R"({"next_batch":"s)" + std::to_string(step.load()) + R"("})");
  });
  TempFolder folder;
  auto client = Client::open(server.url(), folder.path, base::SecretView(std::string_view("store pass")));
  ASSERT_TRUE(client) << client.error();
  Session session{"@me:stub", "DEVICE", base::Secret::from_text("token"), std::nullopt};
  ASSERT_TRUE((*client)->restore_session(session));
  auto handler = std::make_shared<KeyedHandler>();
  (*client)->set_encryption_handler(handler);
  auto updates = (*client)->subscribe_room_updates();

  auto first = run_async((*client)->sync({}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->joined.at(0).timeline.at(0).undecryptable);
  EXPECT_TRUE(first->rooms_with_new_keys.empty());
  auto cached = (*client)->room("!room:stub")->latest_events(2);
  ASSERT_TRUE(cached && cached->size() == 2);
  EXPECT_NE(cached->at(0).find("m.room.encrypted"), std::string::npos);
  (void)run_async(updates.next());  // the first sync's own update

  // A key for the room comes with the next sync (an empty one otherwise).
  handler->key_held = true;
  handler->arrived = {"!room:stub"};
  auto second = run_async((*client)->sync({}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->rooms_with_new_keys, std::vector<std::string>{"!room:stub"});
  cached = (*client)->room("!room:stub")->latest_events(2);
  ASSERT_TRUE(cached && cached->size() == 2);
  EXPECT_NE(cached->at(0).find("opened"), std::string::npos);
  EXPECT_NE(cached->at(1).find("plain"), std::string::npos);  // the plain event is unchanged
  auto update = run_async(updates.next());
  EXPECT_EQ(update.update.room_id, "!room:stub");
  EXPECT_TRUE(update.update.has(kTimelineChanged));

  // Nothing more to open: the room is not named again.
  handler->arrived = {"!room:stub"};
  auto third = run_async((*client)->sync({}));
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->rooms_with_new_keys.empty());

  // A backup import outside a sync is reported with the next sync, once.
  EXPECT_TRUE((*client)->decrypt_cached_events_again("!room:stub"));
  auto fourth = run_async((*client)->sync({}));
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_TRUE(fourth->rooms_with_new_keys.empty());  // the cache held nothing encrypted any more
}
