// The change set built from recorded sync responses, and the newest timeline
// time per room that it keeps.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "bridge/event_json.h"
#include "bridge/event_queue.h"
#include "bridge/rooms/presence.h"
#include "bridge/sync_delta.h"
#include "matrix/sync.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// Echoes its inputs, so the tests see one record per timeline event with what it was given.
json::value echo_record(std::string_view room_id, const json::value& event, bool undecryptable) {
  // Puts together sync responses by hand, passes them to build_sync_delta and checks the JSON
  // change set that comes out. The helpers room, timeline and message make the parts of a
  // response, and build adds echo_record as the callback that turns a timeline event into a
  // history record. A LatestActivity goes into each call and carries the newest time per room on
  // to the next, so the order of calls matters where a test makes several. One test also sends its
  // change sets through an EventQueue to see them merged.
  return json::object{{"room", room_id}, {"event", event}, {"undecryptable", undecryptable}};
}

matrix::JoinedRoomSync room(std::string id) {
  matrix::JoinedRoomSync r;
  r.room_id = std::move(id);
  return r;
}

// The push actions stay unset unless a highlight is asked for, so an ordinary event also covers
// the case of having none. An undecryptable event is marked by its flag alone, whatever the JSON
// says.
matrix::SyncTimelineEvent timeline(std::string json, bool highlight = false, bool undecryptable = false) {
  matrix::SyncTimelineEvent e;
  e.json = std::move(json);
  e.undecryptable = undecryptable;
  if (highlight) {
    matrix::PushActions actions;
    actions.matched = actions.notify = actions.highlight = true;
    e.push_actions = actions;
  }
  return e;
}

// The body is pasted in as raw JSON, so the caller brings the quotes: R"("hello")" gives a text,
// while 42 gives a number. `extra` lands inside "content" after the body and must begin with its
// own comma.
std::string message(std::string_view id, std::string_view body_json, std::uint64_t ts = 1000,
                    std::string_view extra = "") {
  return R"({"type":"m.room.message","event_id":")" + std::string(id) + R"(","sender":"@alice:other.example","origin_server_ts":)" +
         std::to_string(ts) + R"(,"content":{"msgtype":"m.text","body":)" + std::string(body_json) +
         std::string(extra) + "}}";
}

// Empty when the response holds nothing worth telling, which the tests check before they read any
// key.
std::optional<json::object> build(const matrix::SyncResponse& response, LatestActivity& latest) {
  return build_sync_delta(response, latest, echo_record);
}

// Joins the list as it stands, without sorting, so one comparison covers content, order and
// duplicates: two rooms read "!b;!m;" and an empty list reads "".
std::string ids(const json::object& delta, std::string_view key) {
  std::string out;
  for (const auto& v : delta.at(key).as_array()) out += std::string(v.as_string()) + ";";
  return out;
}

}  // namespace

TEST(SyncDeltaBuilder, NothingChangedGivesNothing) {
  LatestActivity latest("Account unavailable");
  matrix::SyncResponse only_token;
  // A new sync token by itself is not a change.
  only_token.next_batch = "s2";
  EXPECT_FALSE(build(only_token, latest));

  matrix::SyncResponse quiet_room;
  // Neither is a joined room that is listed but brings nothing.
  quiet_room.joined.push_back(room("!quiet"));
  EXPECT_FALSE(build(quiet_room, latest));
}

TEST(SyncDeltaBuilder, TypingOnlyReachesSummaryListAndTypingUpdates) {
  LatestActivity latest("Account unavailable");
  matrix::SyncResponse response;
  auto r = room("!a");
  r.ephemeral.push_back(R"({"type":"m.typing","content":{"user_ids":["@bob:x"]}})");
  response.joined.push_back(r);
  auto delta = build(response, latest);
  ASSERT_TRUE(delta);
  // Comparing the whole text pins down the full shape: keys without news are still present, as
  // empty arrays or false, so a reader need not test for them.
  EXPECT_EQ(base::write_compact(*delta),
            R"({"historyUpdates":[],"kind":"syncDelta","membershipRoomIds":[],"messages":[],)"
            R"("notificationRulesChanged":false,"presenceUpdates":[],"receiptUpdates":[],"roomListChanged":false,)"
            R"("roomSummaryRoomIds":["!a"],"timelineRoomIds":[],"typingUpdates":[{"roomId":"!a","userIds":["@bob:x"]}]})");
}

TEST(SyncDeltaBuilder, InviteOnlyChangesTheRoomList) {
  LatestActivity latest("Account unavailable");
  matrix::SyncResponse response;
  // Invites arrive here as a bare count with no room ID, which is why only the room list flag can
  // change and the ID lists stay empty.
  response.invited_rooms = 1;
  auto delta = build(response, latest);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->at("roomListChanged"), true);
  for (std::string_view key : {"timelineRoomIds", "roomSummaryRoomIds", "membershipRoomIds", "messages",
                               "presenceUpdates", "typingUpdates", "receiptUpdates", "historyUpdates"})
    EXPECT_TRUE(delta->at(key).as_array().empty()) << key;
}

TEST(SyncDeltaBuilder, ReceiptsAreReadInByteOrderWithTheirTimeAndThread) {
  LatestActivity latest("Account unavailable");
  matrix::SyncResponse response;
  auto r = room("!a");
  // The input is out of order on purpose: "$2" stands before "$1" and "@z:x" before "@b:x", yet
  // the result is sorted by event and then by user. The times -5 and 1.5 are no whole non-negative
  // numbers and become 0. The private receipt of "@p:x" is left out, and "$3" is skipped because
  // its value is no object.
  r.ephemeral.push_back(
      R"({"type":"m.receipt","content":{"$2":{"m.read":{"@z:x":{"ts":-5},"@b:x":{"ts":1.5,"thread_id":"main"}}},)"
      R"("$1":{"m.read":{"@c:x":{"ts":77}},"m.read.private":{"@p:x":{"ts":1}}},"$3":"junk"}})");
  // An ephemeral event that does not parse must not cost the receipts read before it.
  r.ephemeral.push_back("not json");
  response.joined.push_back(r);
  auto delta = build(response, latest);
  ASSERT_TRUE(delta);
  EXPECT_EQ(base::write_compact(delta->at("receiptUpdates")),
            R"([{"eventId":"$1","roomId":"!a","threadId":null,"timestamp":77,"userId":"@c:x"},)"
            R"({"eventId":"$2","roomId":"!a","threadId":"main","timestamp":0,"userId":"@b:x"},)"
            R"({"eventId":"$2","roomId":"!a","threadId":null,"timestamp":0,"userId":"@z:x"}])");
  EXPECT_EQ(ids(*delta, "roomSummaryRoomIds"), "!a;");
}

TEST(SyncDeltaBuilder, NoticesSkipEditsRedactionsStateReactionsAndMetadata) {
  LatestActivity latest("Account unavailable");
  matrix::SyncResponse response;
  auto r = room("!a");
  // The only highlighted event here, and the only one with mentions, so the first notice shows
  // those fields filled in.
  r.timeline.push_back(timeline(message("$plain", R"("hello")", 1000, R"(,"m.mentions":{"user_ids":["@me:x"],"room":true})"), true));
  r.timeline.push_back(timeline(message("$edit", R"("* fixed")", 1001, R"(,"m.relates_to":{"rel_type":"m.replace","event_id":"$plain"})")));
  r.timeline.push_back(timeline(R"({"type":"m.room.message","event_id":"$gone","sender":"@a:x","content":{},"unsigned":{"redacted_because":{}}})"));
  r.timeline.push_back(timeline(R"({"type":"m.room.topic","event_id":"$state","sender":"@a:x","state_key":"","content":{"topic":"t"}})"));
  r.timeline.push_back(timeline(R"({"type":"m.reaction","event_id":"$react","sender":"@a:x","content":{}})"));
  r.timeline.push_back(timeline(message("$meta", R"("x")", 1002, R"(,"io.tovanchat.metadata":{})")));
  // A body that is no text does not suppress the notice; it falls back to "New message".
  r.timeline.push_back(timeline(message("$number", "42", 1003)));
  // Covers several fallbacks at once: the readable body must not show up in the notice, both
  // leading @ signs go from the display name, and the time -1 becomes 0.
  r.timeline.push_back(timeline(R"({"type":"m.room.encrypted","event_id":"$enc","sender":"@@bob:x","origin_server_ts":-1,"content":{"body":"secret"}})", false, true));
  r.timeline.push_back(timeline("not json"));
  response.joined.push_back(r);
  auto delta = build(response, latest);
  ASSERT_TRUE(delta);
  const auto& messages = delta->at("messages").as_array();
  // Of nine timeline entries three give a notice: "$plain", "$number" and "$enc". Their order is
  // that of the timeline, which the indexes below rely on.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(base::write_compact(messages[0]),
            R"({"body":"hello","eventId":"$plain","highlight":true,"mentionedUserIds":["@me:x"],"roomId":"!a",)"
            R"("roomMention":true,"senderDisplayName":"alice","senderId":"@alice:other.example","timestampUnixMs":1000})");
  EXPECT_EQ(messages[1].at("body"), "New message");
  EXPECT_EQ(messages[1].at("highlight"), false);
  EXPECT_EQ(messages[2].at("body"), "Encrypted message");
  EXPECT_EQ(messages[2].at("senderDisplayName"), "bob");
  EXPECT_EQ(messages[2].at("timestampUnixMs"), 0);
  // One history record per timeline event, whatever it is; unparsable JSON as null.
  const auto& history = delta->at("historyUpdates").as_array();
  ASSERT_EQ(history.size(), 9u);
  // History keeps the skipped events too, so the indexes are timeline positions: 7 is "$enc" and 8
  // is the text that does not parse.
  EXPECT_EQ(history[7].at("undecryptable"), true);
  EXPECT_TRUE(history[8].at("event").is_null());
  EXPECT_EQ(ids(*delta, "timelineRoomIds"), "!a;");
  EXPECT_EQ(ids(*delta, "roomSummaryRoomIds"), "!a;");
  // The topic change is a state event but no membership change, so the room stays out of this
  // list.
  EXPECT_EQ(ids(*delta, "membershipRoomIds"), "");
}

TEST(SyncDeltaBuilder, RoomListsFollowTheirConditionsInRoomOrder) {
  LatestActivity latest("Account unavailable");
  matrix::SyncResponse response;
  auto member_state = room("!m");
  member_state.state.push_back(R"({"type":"m.room.member","state_key":"@x:y","content":{"membership":"join"}})");
  auto counts = room("!c");
  counts.notification_count = 2;
  auto account = room("!d");
  account.account_data_count = 1;
  auto joined_in_timeline = room("!b");
  // A member event in the timeline counts twice: it makes "!b" a timeline room and a membership
  // room. The one in "!m" comes as state and so gives membership without timeline.
  joined_in_timeline.timeline.push_back(timeline(R"({"type":"m.room.member","event_id":"$j","sender":"@x:y","state_key":"@x:y","content":{"membership":"join"}})"));
  // The rooms are given out of order to show that the ID lists are sorted. "!e" has no news and
  // must appear in none of them.
  response.joined = {member_state, counts, joined_in_timeline, account, room("!e")};
  response.account_data.push_back(R"({"type":"m.push_rules","content":{}})");
  response.presence.push_back(R"({"type":"m.presence","sender":"@p:x","content":{"presence":"online","currently_active":false}})");
  // Has no sender, so there is no user to report it for and it is dropped.
  response.presence.push_back(R"({"type":"m.presence","content":{"presence":"online"}})");
  auto delta = build(response, latest);
  ASSERT_TRUE(delta);
  EXPECT_EQ(ids(*delta, "timelineRoomIds"), "!b;");
  EXPECT_EQ(ids(*delta, "roomSummaryRoomIds"), "!b;!c;!d;!m;");
  EXPECT_EQ(ids(*delta, "membershipRoomIds"), "!b;!m;");
  EXPECT_EQ(delta->at("notificationRulesChanged"), true);
  // The user says "online" but is not currently active, which is reported as "unavailable".
  EXPECT_EQ(base::write_compact(delta->at("presenceUpdates")), R"([{"presence":"unavailable","userId":"@p:x"}])");
}

TEST(SyncDeltaBuilder, LatestActivityNeverMovesBackwards) {
  LatestActivity latest("Account unavailable");
  matrix::SyncResponse newer;
  auto r = room("!a");
  r.timeline.push_back(timeline(message("$1", R"("a")", 5000)));
  // The newest time stands in the middle of 5000, 9000 and 7000, so taking either the first or the
  // last event would give a wrong answer.
  r.timeline.push_back(timeline(message("$2", R"("b")", 9000)));
  r.timeline.push_back(timeline(message("$3", R"("c")", 7000)));
  newer.joined.push_back(r);
  ASSERT_TRUE(build(newer, latest));
  EXPECT_EQ((**latest.lock()).at("!a"), 9000u);

  // A back-filled timeline whose newest event is older keeps the later time.
  matrix::SyncResponse backfill;
  auto old = room("!a");
  old.timeline.push_back(timeline(message("$0", R"("old")", 100)));
  backfill.joined.push_back(old);
  ASSERT_TRUE(build(backfill, latest));
  EXPECT_EQ((**latest.lock()).at("!a"), 9000u);

  // Events without a usable time leave the map alone but still count as timeline.
  matrix::SyncResponse untimed;
  auto u = room("!u");
  u.timeline.push_back(timeline(R"({"type":"m.room.message","event_id":"$u","sender":"@a:x","content":{"body":"x"}})"));
  untimed.joined.push_back(u);
  auto delta = build(untimed, latest);
  ASSERT_TRUE(delta);
  EXPECT_EQ(ids(*delta, "timelineRoomIds"), "!u;");
  EXPECT_FALSE((**latest.lock()).contains("!u"));
}

TEST(SyncDeltaBuilder, PresenceLabels) {
  struct Case { std::string_view content; std::string_view label; };
  // Only a real false in "currently_active" turns "online" into "unavailable"; the text "no" is
  // ignored. A state outside the three known ones, a value that is no text and a missing key all
  // give "unknown".
  for (auto [content, label] : std::initializer_list<Case>{
           {R"({"presence":"online"})", "online"},
           {R"({"presence":"online","currently_active":false})", "unavailable"},
           {R"({"presence":"online","currently_active":"no"})", "online"},
           {R"({"presence":"unavailable"})", "unavailable"},
           {R"({"presence":"offline"})", "offline"},
           {R"({"presence":"busy"})", "unknown"},
           {R"({"presence":3})", "unknown"},
           {R"({})", "unknown"}}) {
    auto value = base::parse_json(content);
    EXPECT_EQ(presence_label(*value), label) << content;
  }
  EXPECT_EQ(presence_label(json::value(nullptr)), "unknown");
  // All leading @ signs are dropped and the name ends at the first colon. Ending at the last one
  // would give "alice:server".
  EXPECT_EQ(user_localpart("@@alice:server:8448"), "alice");
  // With neither an @ nor a colon the whole text is the name.
  EXPECT_EQ(user_localpart("bare"), "bare");
}

TEST(SyncDeltaBuilder, BuiltChangeSetsMergeInTheQueueAndOutliveTheirSource) {
  EventQueue queue;
  LatestActivity latest("Account unavailable");
  // Each round differs in its event ID, text, time and typing user, so the merged result shows
  // which rounds survived. Round 2 brings "text 2" and "@t2:x".
  for (int i = 0; i < 3; ++i) {
    matrix::SyncResponse response;
    auto r = room("!a");
    r.timeline.push_back(timeline(message("$" + std::to_string(i), R"("text )" + std::to_string(i) + R"(")", 1000 + i)));
    r.ephemeral.push_back(R"({"type":"m.typing","content":{"user_ids":["@t)" + std::to_string(i) + R"(:x"]}})");
    response.joined.push_back(r);
    auto delta = build(response, latest);
    ASSERT_TRUE(delta);
    queue.push_event(json::value(std::move(*delta)));
  }  // the responses and the builder's inputs are gone
  auto batch = queue.wait_bridge_events(0, 0);
  ASSERT_TRUE(batch);
  // Three pushes come out as one change set. Messages and history records are appended in the
  // order pushed, while typing is a current state, so only the last list for the room remains.
  ASSERT_EQ(batch->size(), 1u);
  const json::value& merged = (*batch)[0];
  ASSERT_EQ(merged.at("messages").as_array().size(), 3u);
  EXPECT_EQ(merged.at("messages").at(2).at("body"), "text 2");
  EXPECT_EQ(merged.at("historyUpdates").as_array().size(), 3u);
  EXPECT_EQ(base::write_compact(merged.at("typingUpdates")), R"([{"roomId":"!a","userIds":["@t2:x"]}])");
  json::value copy = merged;  // the consumer's copy stays valid after the batch goes
  batch.value().clear();
  EXPECT_EQ(copy.at("timelineRoomIds").at(0), "!a");
}

TEST(SyncDeltaBuilder, RoomsWhoseEventsLateKeysOpenedAreTimelineRooms) {
  LatestActivity latest("Account unavailable");
  // Keys alone: nothing else changed, yet the pages of both rooms must reload, each named once.
  matrix::SyncResponse keys_only;
  // Unsorted and with "!b:h" twice: the result must be sorted and name each room once.
  keys_only.rooms_with_new_keys = {"!b:h", "!a:h", "!b:h"};
  auto delta = build(keys_only, latest);
  ASSERT_TRUE(delta);
  EXPECT_EQ(ids(*delta, "timelineRoomIds"), "!a:h;!b:h;");
  // The keys change no room summary and bring no new events, so the page reload is the only
  // effect.
  EXPECT_EQ(ids(*delta, "roomSummaryRoomIds"), "");
  EXPECT_TRUE(delta->at("historyUpdates").as_array().empty());

  // A room that also brought new events is not named twice.
  matrix::SyncResponse both;
  both.joined.push_back(room("!a:h"));
  both.joined.back().timeline.push_back(timeline(message("$1", R"("hi")")));
  // "!a:h" now has two reasons to be listed and "!c:h" only its keys. The two sources must be
  // merged before duplicates are removed.
  both.rooms_with_new_keys = {"!a:h", "!c:h"};
  delta = build(both, latest);
  ASSERT_TRUE(delta);
  EXPECT_EQ(ids(*delta, "timelineRoomIds"), "!a:h;!c:h;");
}
