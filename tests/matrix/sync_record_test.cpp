// Recording a large sync answer (many rooms, as in an initial sync), where the
// events' texts are written ahead on a second thread.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "base/json.h"
#include "base/secret.h"
#include "matrix/store.h"
#include "matrix/detail/sync_engine.h"
#include "temp_folder.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::matrix;
using tovan::matrix::testing::TempFolder;

namespace {

std::string room_id(int r) { return "!room" + std::to_string(r) + ":x"; }

json::object member(int r, const std::string& user) {
  return {{"type", "m.room.member"}, {"state_key", user}, {"sender", user}, {"event_id", "$m" + std::to_string(r) + user},
          {"origin_server_ts", 1}, {"content", {{"membership", "join"}, {"displayname", "name of " + user}}}};
}

json::object message(int r, int e) {
  return {{"type", "m.room.message"}, {"sender", "@other:x"}, {"event_id", "$e" + std::to_string(r) + "_" + std::to_string(e)},
          {"origin_server_ts", 100 + e}, {"content", {{"msgtype", "m.text"}, {"body", "room " + std::to_string(r) + " message " + std::to_string(e)}}}};
}

}  // namespace

TEST(SyncRecord, ManyRoomsKeepEachRoomsOwnEventsInOrder) {
  constexpr int kRooms = 40;
  json::object join;
  for (int r = 0; r < kRooms; ++r) {
    if (r == kRooms / 2) join["!broken:x"] = "not a room";  // one answer that is not a room, among the others
    json::array state{member(r, "@me:x"), member(r, "@other:x"), 42};  // a non-object is skipped
    json::array timeline;
    for (int e = 0; e < r % 7; ++e) timeline.push_back(message(r, e));
    if (r % 5 == 0) timeline.push_back("not an event");
    join[room_id(r)] = {{"state", {{"events", std::move(state)}}},
                        {"timeline", {{"events", std::move(timeline)}, {"limited", true}, {"prev_batch", "p"}}}};
  }
  json::object response{{"next_batch", "s1"}, {"rooms", {{"join", std::move(join)}}}};

  TempFolder folder;
  auto store = StateStore::open_or_create(folder.path, base::SecretView(std::string_view("p")));
  ASSERT_TRUE(store);
  std::optional<RecordedSync> recorded;
  ASSERT_TRUE((*store)->transaction([&](EncryptedDatabase& db) -> base::Status {
    auto result = record_sync_response(db, response, SyncRecording{"@me:x", nullptr});
    if (!result) return result.failure();
    recorded = std::move(*result);
    return base::ok();
  }));

  ASSERT_EQ(recorded->response.joined.size(), static_cast<size_t>(kRooms));
  for (int r = 0; r < kRooms; ++r) {
    const JoinedRoomSync& room = recorded->response.joined[static_cast<size_t>(r)];
    EXPECT_EQ(room.room_id, room_id(r));
    ASSERT_EQ(room.state.size(), 2u) << room.room_id;
    EXPECT_EQ(base::parse_json(room.state[1])->as_object().at("state_key"), "@other:x");
    ASSERT_EQ(room.timeline.size(), static_cast<size_t>(r % 7)) << room.room_id;
    for (int e = 0; e < r % 7; ++e)
      EXPECT_EQ(room.timeline[static_cast<size_t>(e)].json, json::serialize(message(r, e))) << room.room_id;

    auto name = (*store)->get({room_id(r), "state", "m.room.member", "m.room.member" + std::string(1, '\0') + "@other:x"});
    ASSERT_TRUE(name && *name) << room.room_id;
    EXPECT_NE((*name)->find("name of @other:x"), std::string::npos);
    ASSERT_TRUE((*store)->read([&](EncryptedDatabase& db) -> base::Status {
      auto cached = db.latest_events(room_id(r), 100);
      EXPECT_TRUE(cached && cached->size() == static_cast<size_t>(r % 7)) << room.room_id;
      for (size_t e = 0; cached && e < cached->size(); ++e) {
        auto entry = parse_cached_event((*cached)[e]);
        EXPECT_TRUE(entry && entry->json == room.timeline[e].json);
      }
      return base::ok();
    }));
  }
}
