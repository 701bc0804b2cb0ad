// The relation map of live sync: what is recorded, redactions, and live copies
// winning over page copies.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "bridge/relations.h"
#include "matrix/sync.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// Feeds Matrix events written as JSON text into a RelationMap and reads back what it holds for a
// room. Most tests parse one event at a time and pass it to record_event_relation, whose last
// argument is true for a live copy and false for a page copy. They then look at relations_for_room
// for the stored events and at relation_set_contains for IDs that a redaction left behind. The
// last test hands a whole sync response to apply_sync_relations instead. Maps are not shared
// between tests, so the order of calls matters only within one.
json::value event(std::string_view text) {
  auto v = base::parse_json(text);
  EXPECT_TRUE(v) << text;
  return *v;
}

// Sorted, so that comparisons do not depend on the order in which the map returns its events.
std::vector<std::string> stored_ids(const RelationMap& map, std::string_view room) {
  std::vector<std::string> out;
  for (const auto& e : relations_for_room(map, room)) out.emplace_back(e.at("event_id").as_string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(RelationMap, RecordsRelationEventsOnly) {
  struct Case {
    std::string_view event_json;
    bool stored;
  };
  const Case cases[] = {
      {R"({"type":"m.reaction","event_id":"$r","content":{}})", true},
      {R"({"type":"m.poll.response","event_id":"$p1"})", true},
      {R"({"type":"org.matrix.msc3381.poll.end","event_id":"$p2"})", true},
      {R"({"type":"m.poll.end","event_id":"$p3"})", true},
      {R"({"type":"m.room.message","event_id":"$edit","content":{"m.relates_to":{"rel_type":"m.replace"}}})", true},
      {R"({"type":"m.room.message","event_id":"$reply","content":{"m.relates_to":{"m.in_reply_to":{"event_id":"$x"}}}})", false},
      {R"({"type":"m.room.message","event_id":"$plain","content":{"body":"hi"}})", false},
      {R"({"type":"m.reaction","content":{}})", false},
      {R"({"type":"m.reaction","event_id":5})", false},
      {R"({"event_id":"$untyped"})", false},
  };
  for (const auto& c : cases) {
    // A new map for each case: the size checked below can then only be 0 or 1, and comes from this
    // event alone.
    RelationMap map;
    json::value e = event(c.event_json);
    record_event_relation(map, "!r", e, true);
    EXPECT_EQ(relations_for_room(map, "!r").size(), c.stored ? 1u : 0u) << c.event_json;
  }
  RelationMap empty;
  EXPECT_TRUE(relations_for_room(empty, "!never").empty());
}

TEST(RelationMap, RedactionsRemoveAndBlockRelations) {
  RelationMap map;
  record_event_relation(map, "!r", event(R"({"type":"m.reaction","event_id":"$a"})"), true);
  record_event_relation(map, "!r", event(R"({"type":"m.room.redaction","event_id":"$x","redacts":"$a"})"), true);
  EXPECT_TRUE(stored_ids(map, "!r").empty());
  // The redaction takes "$a" out of the stored events but leaves its ID in the room's set. That
  // remembered ID is what keeps later copies out.
  EXPECT_TRUE(relation_set_contains(map, "!r", "$a"));
  // An older page brings the reaction again: it stays out.
  record_event_relation(map, "!r", event(R"({"type":"m.reaction","event_id":"$a"})"), false);
  // A live copy is refused as well. Being live wins over a page copy, but not over a redaction.
  record_event_relation(map, "!r", event(R"({"type":"m.reaction","event_id":"$a"})"), true);
  EXPECT_TRUE(stored_ids(map, "!r").empty());

  // A target only in content.redacts; a redaction of something never stored.
  record_event_relation(map, "!r", event(R"({"type":"m.room.redaction","content":{"redacts":"$b"}})"), true);
  EXPECT_TRUE(relation_set_contains(map, "!r", "$b"));
  // Redacted IDs are kept per room, so the same ID in another room is unaffected.
  EXPECT_FALSE(relation_set_contains(map, "!other", "$b"));
  // A top-level redacts that is no string wins over a usable content.redacts: nothing recorded.
  record_event_relation(map, "!r", event(R"({"type":"m.room.redaction","redacts":7,"content":{"redacts":"$c"}})"), true);
  EXPECT_FALSE(relation_set_contains(map, "!r", "$c"));
  // A reaction that arrives already redacted becomes a redacted ID.
  record_event_relation(
      map, "!r", event(R"({"type":"m.reaction","event_id":"$d","unsigned":{"redacted_because":{}}})"), true);
  EXPECT_TRUE(relation_set_contains(map, "!r", "$d"));
  EXPECT_TRUE(stored_ids(map, "!r").empty());
}

TEST(RelationMap, LiveCopiesWinOverPageCopies) {
  RelationMap map;
  record_event_relation(map, "!r", event(R"({"type":"m.reaction","event_id":"$a","v":"live"})"), true);
  record_event_relation(map, "!r", event(R"({"type":"m.reaction","event_id":"$a","v":"page"})"), false);
  // The page copy came second and still did not replace the stored one, so arrival order alone
  // does not decide.
  EXPECT_EQ(relations_for_room(map, "!r").at(0).at("v"), "live");
  record_event_relation(map, "!r", event(R"({"type":"m.reaction","event_id":"$a","v":"later"})"), true);
  // Between two live copies the later one wins.
  EXPECT_EQ(relations_for_room(map, "!r").at(0).at("v"), "later");
}

matrix::SyncTimelineEvent timeline_event(std::string json) {
  matrix::SyncTimelineEvent event;
  event.json = std::move(json);
  return event;
}

TEST(RelationMap, AppliesEveryJoinedTimelineEvent) {
  matrix::SyncResponse response;
  matrix::JoinedRoomSync b;
  b.room_id = "!b";
  b.timeline.push_back(timeline_event(R"({"type":"m.room.redaction","redacts":"$ra"})"));
  matrix::JoinedRoomSync a;
  a.room_id = "!a";
  a.timeline.push_back(timeline_event(R"({"type":"m.reaction","event_id":"$ra"})"));
  // Placed between two good events on purpose: text that does not parse must be skipped without
  // ending the loop, or "$rb" would be lost.
  a.timeline.push_back(timeline_event(R"(not json)"));
  a.timeline.push_back(timeline_event(R"({"type":"m.reaction","event_id":"$rb"})"));
  // Room "!b" goes first, so its redaction of "$ra" is applied before "!a" brings a reaction with
  // that ID. The reaction is still stored, because the redaction counts in "!b" only.
  response.joined = {b, a};
  RelationMap map;
  apply_sync_relations(map, response);
  EXPECT_EQ(stored_ids(map, "!a"), (std::vector<std::string>{"$ra", "$rb"}));
  EXPECT_TRUE(relation_set_contains(map, "!b", "$ra"));
}
