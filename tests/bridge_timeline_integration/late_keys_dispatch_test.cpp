// A message whose room key arrives late, through the bridge's dispatcher and sync
// change sets: the timeline page asks the key backup in the background, and the next
// change set names the room, whose page then shows the message readable.

#include "scene.h"

#include <chrono>
#include <thread>

#include "bridge/bridge_state.h"
#include "bridge/dispatcher.h"

using namespace tovan;
using namespace tovan::bridge;
using namespace tovan::bridge::scene;
using namespace std::chrono_literals;

namespace {

class BridgeLateKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
    auto a = test::register_user(server, "late-alice");
    ASSERT_TRUE(a);
    user = *a;
  }

  // The bridge's state around a signed-in library account.
  std::unique_ptr<BridgeState> state_for(const Account& account) {
    auto state = std::make_unique<BridgeState>();
    auto runtime = BridgeRuntime::create(2);
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error());
    if (runtime) state->runtime = std::move(*runtime);
    state->client = account.client;
    state->encryption = account.encryption;
    state->session = SavedSession{account.user.user_id, server.base_url, ""};
    state->events = std::make_shared<EventQueue>();
    state->latest_activity = std::make_shared<LatestActivity>("Account unavailable");
    state->relations = std::make_shared<SharedRelations>("Relations unavailable");
    return state;
  }

  test::Homeserver server;
  test::TestUser user;
};

std::vector<json::value> drain(EventQueue& events) {
  auto batch = events.wait_bridge_events(0, 0);
  EXPECT_TRUE(batch) << (batch ? "" : batch.error());
  return batch ? *batch : std::vector<json::value>{};
}

bool names_timeline_room(const std::vector<json::value>& events, std::string_view room) {
  for (const auto& event : events) {
    const json::object* delta = event.if_object();
    if (!delta || !delta->contains("timelineRoomIds")) continue;
    for (const auto& id : delta->at("timelineRoomIds").as_array())
      if (id == json::value(room)) return true;
  }
  return false;
}

const json::object* item_of(const json::value& page, std::string_view id) {
  for (const auto& item : page.at("events").as_array())
    if (item.at("eventId") == json::value(id)) return &item.as_object();
  return nullptr;
}

TEST_F(BridgeLateKeys, BackgroundKeyDownloadMakesTheNextChangeSetReopenTheRoom) {
  Account alice = sign_in(server, user, true);
  ASSERT_TRUE(alice.encryption);
  auto created = test::create_room(
      server, user,
      json::object{{"initial_state", json::array{json::object{{"type", "m.room.encryption"},
                                                              {"state_key", ""},
                                                              {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}});
  ASSERT_TRUE(created);
  const std::string room = *created;
  sync_now(alice);
  auto state = state_for(alice);
  ASSERT_TRUE(state->runtime);

  const LateKeyMessage late = send_with_withheld_key(server, user, room, "readable at last");
  // The key waits in the backup, whose key this device holds (as after a recovery key restore).
  const std::string private_key = back_up_room_key(server, user, room, late);
  ASSERT_TRUE(run_async(alice.encryption->use_backup_key(base::SecretView(std::string_view(private_key)))));

  // The room list's one sync reports the message with its full history record, still locked.
  ASSERT_TRUE(dispatch_bridge_command(*state, "rooms", nullptr));
  bool recorded = false;
  for (const auto& event : drain(*state->events)) {
    if (!event.as_object().contains("historyUpdates")) continue;
    for (const auto& record : event.at("historyUpdates").as_array())
      if (record.at("eventId") == json::value(late.event_id)) {
        recorded = true;
        EXPECT_EQ(record.at("encrypted"), true);
        EXPECT_EQ(record.at("kind"), "encrypted") << json::serialize(record);
      }
  }
  EXPECT_TRUE(recorded);

  json::object payload{{"roomId", room}, {"limit", 20}};
  auto page = dispatch_bridge_command(*state, "timelinePage", payload);
  ASSERT_TRUE(page) << page.error();
  ASSERT_TRUE(item_of(*page, late.event_id));
  EXPECT_EQ(item_of(*page, late.event_id)->at("content").at("kind"), "encrypted");

  // The page started the key download in the background; it reports the room when done.
  std::vector<json::value> refreshed;
  for (int i = 0; i < 100 && !names_timeline_room(refreshed, room); ++i) {
    std::this_thread::sleep_for(100ms);
    for (auto& event : drain(*state->events)) refreshed.push_back(std::move(event));
  }
  ASSERT_TRUE(names_timeline_room(refreshed, room));

  // No new event in the room: only the late key makes the next change set name it.
  ASSERT_TRUE(dispatch_bridge_command(*state, "rooms", nullptr));
  EXPECT_TRUE(names_timeline_room(drain(*state->events), room));
  auto reread = dispatch_bridge_command(*state, "timelinePage", payload);
  ASSERT_TRUE(reread) << reread.error();
  const json::object* opened = item_of(*reread, late.event_id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->at("content").at("kind"), "text");
  EXPECT_EQ(opened->at("content").at("body"), "readable at last");

  abort_background_tasks(*state);
}

}  // namespace
