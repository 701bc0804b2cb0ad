// Recording a large sync answer (many rooms, as in an initial sync), where the
// events' texts are written ahead on threads of their own, from the answer's tree and from
// its text read one room at a time (then with the store's keys of their IDs and slots too).

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/secret.h"
#include "matrix/store.h"
#include "matrix/detail/room_record.h"
#include "matrix/detail/json_layout.h"
#include "matrix/detail/sync_engine.h"
#include "temp_folder.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::matrix;
using tovan::matrix::testing::TempFolder;

namespace {

// A passphrase of the kind the program draws: the store's key comes from it quickly.
constexpr std::string_view kDrawnPassphrase = "c3hfYh0cMUEsdtQhpHXzrU8yXXCadKjnPXZxLVAhJK==";

std::string room_id(int r) { return "!room" + std::to_string(r) + ":x"; }

// A join event of `user` about themselves. The event ID joins room number and user, so members of
// different rooms do not share one, and the display name can be told from the user ID when the
// stored state is searched.
json::object member(int r, const std::string& user) {
  return {{"type", "m.room.member"}, {"state_key", user}, {"sender", user}, {"event_id", "$m" + std::to_string(r) + user},
          {"origin_server_ts", 1}, {"content", {{"membership", "join"}, {"displayname", "name of " + user}}}};
}

// The same numbers give the same object with its keys in the same order, so tests build a message
// again and compare its serialized text with what was recorded. message(3, 2) has the ID "$e3_2"
// and the time 102.
json::object message(int r, int e) {
  return {{"type", "m.room.message"}, {"sender", "@other:x"}, {"event_id", "$e" + std::to_string(r) + "_" + std::to_string(e)},
          {"origin_server_ts", 100 + e}, {"content", {{"msgtype", "m.text"}, {"body", "room " + std::to_string(r) + " message " + std::to_string(e)}}}};
}

}  // namespace

namespace {

// How a response reaches the recorder: as a tree, or as text read room by room.
enum class Form { tree, text };

// Sends one response through either recorder, so a test can state its expectation once for both.
// The text form serializes the tree first, which makes both start from the same content. Must be
// called inside a store transaction, whose database it is given.
base::Result<RecordedSync> record_in(EncryptedDatabase& db, const json::object& response, Form form,
                                     EncryptionHandler* encryption = nullptr) {
  if (form == Form::tree) return record_sync_response(db, response, SyncRecording{"@me:x", encryption});
  return record_sync_text(db, json::serialize(response), SyncRecording{"@me:x", encryption}, 0);
}

}  // namespace

// Every TEST_P of this suite runs once per form, and the form's name ends the test's name.
class SyncRecordForms : public ::testing::TestWithParam<Form> {};
INSTANTIATE_TEST_SUITE_P(SyncRecord, SyncRecordForms, ::testing::Values(Form::tree, Form::text),
                         [](const auto& info) { return info.param == Form::tree ? "Tree" : "Text"; });

TEST_P(SyncRecordForms, ManyRoomsKeepEachRoomsOwnEventsInOrder) {
  constexpr int kRooms = 40;
  json::object join;
  for (int r = 0; r < kRooms; ++r) {
    // Inserted between rooms 19 and 20, so that a recorder which kept a place for it would move
    // all later rooms by one.
    if (r == kRooms / 2) join["!broken:x"] = "not a room";  // one answer that is not a room, among the others
    // Three entries go in and two must come out, the members in their given order.
    json::array state{member(r, "@me:x"), member(r, "@other:x"), 42};  // a non-object is skipped
    json::array timeline;
    // Timelines hold 0 to 6 messages, so neighbouring rooms differ in length and an event given to
    // the wrong room changes a count. Room 9 gets 2 messages, room 14 none.
    for (int e = 0; e < r % 7; ++e) timeline.push_back(message(r, e));
    // The stray string follows the real messages: room 5 has five messages and this sixth entry,
    // and must still record five.
    if (r % 5 == 0) timeline.push_back("not an event");
    join[room_id(r)] = {{"state", {{"events", std::move(state)}}},
                        {"timeline", {{"events", std::move(timeline)}, {"limited", true}, {"prev_batch", "p"}}}};
  }
  json::object response{{"next_batch", "s1"}, {"rooms", {{"join", std::move(join)}}}};

  TempFolder folder;
  auto store = StateStore::open_or_create(folder.path, base::SecretView(std::string_view("p")));
  ASSERT_TRUE(store);
  // Filled inside the transaction and checked after it, so the result has to own its texts.
  std::optional<RecordedSync> recorded;
  ASSERT_TRUE((*store)->transaction([&](EncryptedDatabase& db) -> base::Status {
    auto result = record_in(db, response, GetParam());
    if (!result) return result.failure();
    recorded = std::move(*result);
    return base::ok();
  }));

  // Exactly the 40 real rooms; the broken one leaves neither an entry nor a gap.
  ASSERT_EQ(recorded->response.joined.size(), static_cast<size_t>(kRooms));
  for (int r = 0; r < kRooms; ++r) {
    // Position r must hold room r: the rooms keep the response's order, although their events may
    // be worked on by several threads.
    const JoinedRoomSync& room = recorded->response.joined[static_cast<size_t>(r)];
    EXPECT_EQ(room.room_id, room_id(r));
    ASSERT_EQ(room.state.size(), 2u) << room.room_id;
    EXPECT_EQ(base::parse_json(room.state[1])->as_object().at("state_key"), "@other:x");
    ASSERT_EQ(room.timeline.size(), static_cast<size_t>(r % 7)) << room.room_id;
    for (int e = 0; e < r % 7; ++e)
      EXPECT_EQ(room.timeline[static_cast<size_t>(e)].json, json::serialize(message(r, e))) << room.room_id;

    // The key within the state section is the event type, a zero byte and the state key. The zero
    // byte is made as a string of its own because one written inside a literal would end the text
    // there.
    auto name = (*store)->get({room_id(r), "state", "m.room.member", "m.room.member" + std::string(1, '\0') + "@other:x"});
    ASSERT_TRUE(name && *name) << room.room_id;
    EXPECT_NE((*name)->find("name of @other:x"), std::string::npos);
    ASSERT_TRUE((*store)->read([&](EncryptedDatabase& db) -> base::Status {
      // The limit of 100 is far above the longest timeline of 6, so the size compared is the
      // number of events stored.
      auto cached = db.latest_events(room_id(r), 100);
      EXPECT_TRUE(cached && cached->size() == static_cast<size_t>(r % 7)) << room.room_id;
      for (size_t e = 0; cached && e < cached->size(); ++e) {
        // A cached entry wraps the event's JSON with further data, so it is parsed before its text
        // is compared.
        auto entry = parse_cached_event((*cached)[e]);
        EXPECT_TRUE(entry && entry->json == room.timeline[e].json);
        // Found by its ID, and known by it: the same event again is not added.
        const std::string id = "$e" + std::to_string(r) + "_" + std::to_string(e);
        auto found = db.event(room_id(r), id);
        EXPECT_TRUE(found && *found && parse_cached_event(**found)->json == room.timeline[e].json) << id;
        auto again = db.append_event(room_id(r), id, "again");
        EXPECT_TRUE(again && !*again) << id;
      }
      return base::ok();
    }));
  }
}

// A store with state and cached events of a room but no record of any room (as a record
// removed before left them): a first sync that brings the room replaces that state and, its
// timeline cut, drops those events, as for a room the store knows.
TEST_P(SyncRecordForms, AFirstSyncReplacesRoomDataLeftWithoutRecords) {
  TempFolder folder;
  auto store = StateStore::open_or_create(folder.path, base::SecretView(std::string_view("p")));
  ASSERT_TRUE(store);
  // Built as the recorder builds it, so that the value put in by hand and the one recorded later
  // share a key.
  const std::string member_key = "m.room.member" + std::string(1, '\0') + "@other:x";
  json::object old_member = member(0, "@other:x");
  // The old name does not contain "name of @other:x", so the search below can succeed only on the
  // replaced value.
  old_member["content"].as_object()["displayname"] = "old name";
  ASSERT_TRUE((*store)->put({room_id(0), "state", "m.room.member", member_key}, json::serialize(old_member)));
  ASSERT_TRUE((*store)->transaction([&](EncryptedDatabase& db) -> base::Status {
    auto added = db.append_event(room_id(0), "$old", json::serialize(message(0, 99)));
    return added ? base::ok() : added.failure();
  }));

  json::object join;
  // Room 0 has leftover data and room 1 has none. After the sync both must look alike, so room 1
  // shows what a first sync gives by itself.
  for (int r = 0; r < 2; ++r)
    join[room_id(r)] = {{"state", {{"events", json::array{member(r, "@other:x")}}}},
                        {"timeline", {{"events", json::array{message(r, 0)}}, {"limited", true}, {"prev_batch", "p"}}}};
  const json::object response{{"next_batch", "s1"}, {"rooms", {{"join", std::move(join)}}}};
  ASSERT_TRUE((*store)->transaction([&](EncryptedDatabase& db) -> base::Status {
    auto result = record_in(db, response, GetParam());
    return result ? base::ok() : result.failure();
  }));

  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(room_id(r));
    auto name = (*store)->get({room_id(r), "state", "m.room.member", member_key});
    ASSERT_TRUE(name && *name);
    EXPECT_NE((*name)->find("name of @other:x"), std::string::npos) << **name;
    ASSERT_TRUE((*store)->read([&](EncryptedDatabase& db) -> base::Status {
      auto cached = db.latest_events(room_id(r), 10);
      if (!cached) return cached.failure();
      // If "$old" had been kept, room 0 would hold two events here.
      EXPECT_EQ(cached->size(), 1u);
      if (!cached->empty()) {
        EXPECT_EQ(parse_cached_event(cached->back())->json, json::serialize(message(r, 0)));
      }
      return base::ok();
    }));
  }
}

// A room's receipts, first seen all at once and then one by one: each user keeps the newest of
// each type, a threaded receipt is not kept, and a later one replaces what came with the room.
TEST_P(SyncRecordForms, ReceiptsKeepTheNewestPerUserAcrossResponses) {
  // Wraps receipts as one ephemeral event of the room "!r:x". The content maps an event ID to
  // receipt types, each type to users, and each user to a time and possibly a thread.
  auto response = [](std::string batch, json::object receipts) {
    json::object room{{"ephemeral", {{"events", json::array{json::object{{"type", "m.receipt"}, {"content", std::move(receipts)}}}}}}};
    return json::object{{"next_batch", std::move(batch)}, {"rooms", {{"join", {{"!r:x", std::move(room)}}}}}};
  };
  TempFolder folder;
  auto store = StateStore::open_or_create(folder.path, base::SecretView(std::string_view("p")));
  ASSERT_TRUE(store);
  auto record = [&](const json::object& r) {
    // Each response gets a transaction of its own, so the second one meets the receipts of the
    // first as stored data and not as part of its own input.
    auto status = (*store)->transaction([&](EncryptedDatabase& db) -> base::Status {
      auto result = record_in(db, r, GetParam());
      return result ? base::ok() : result.failure();
    });
    EXPECT_TRUE(status) << (status ? "" : status.error());
  };
  // Looks one receipt up by its key and returns the event it points to, or an empty string when
  // that user has none of the type. It complements `listed`, which goes through the whole type.
  auto read_at = [&](std::string_view type, std::string_view user) -> std::string {
    auto text = (*store)->get({"!r:x", stored::kReceipt, type, stored::receipt_key_of(type, user)});
    if (!text || !*text) return "";
    return std::string(base::parse_json(**text)->as_object().at("event_id").as_string());
  };
  // Collects all receipts of one type by user. The insertion is checked because a user listed
  // twice would mean that an older receipt stayed beside the newer one, which a plain map
  // assignment would hide.
  auto listed = [&](std::string_view type) {
    std::map<std::string, std::string> by_user;
    auto values = (*store)->list("!r:x", stored::kReceipt, type);
    EXPECT_TRUE(values);
    for (const auto& v : values ? *values : std::vector<std::string>{}) {
      // A copy and not a reference, as the parsed value it is taken from is gone at the end of
      // this statement.
      const json::object o = base::parse_json(v)->as_object();
      EXPECT_TRUE(by_user.emplace(o.at("user_id").as_string(), o.at("event_id").as_string()).second) << v;
    }
    return by_user;
  };

  // "@u1:x" appears at "$a" with time 1 and at "$b" with time 2, so "$b" must stay. "@u3:x" has
  // just a receipt in a thread and must not be listed at all.
  record(response("s1", {{"$a", {{"m.read", {{"@u1:x", {{"ts", 1}}}, {"@u2:x", {{"ts", 1}}}}}}},
                         {"$b", {{"m.read", {{"@u1:x", {{"ts", 2}}}}}, {"m.read.private", {{"@me:x", {{"ts", 2}}}}}}},
                         {"$c", {{"m.read", {{"@u3:x", {{"ts", 3}, {"thread_id", "$t"}}}}}}}}));
  using Users = std::map<std::string, std::string>;
  EXPECT_EQ(listed("m.read"), (Users{{"@u1:x", "$b"}, {"@u2:x", "$a"}}));
  EXPECT_EQ(listed("m.read.private"), (Users{{"@me:x", "$b"}}));
  EXPECT_EQ(read_at("m.read", "@u3:x"), "");

  // "@u2:x" moves from "$a" to "$d", and "@u3:x" now has a receipt outside a thread and appears
  // for the first time. Users the response does not name keep what they had.
  record(response("s2", {{"$d", {{"m.read", {{"@u2:x", {{"ts", 5}}}, {"@u3:x", {{"ts", 5}}}}}}}}));
  EXPECT_EQ(listed("m.read"), (Users{{"@u1:x", "$b"}, {"@u2:x", "$d"}, {"@u3:x", "$d"}}));
  EXPECT_EQ(read_at("m.read", "@u2:x"), "$d");
  EXPECT_EQ(read_at("m.read", "@u1:x"), "$b");
  EXPECT_EQ(read_at("m.read.private", "@me:x"), "$b");
}

namespace {

json::object state_event(std::string type, std::string state_key, std::string sender, std::string id, json::object content) {
  return {{"type", std::move(type)}, {"state_key", std::move(state_key)}, {"sender", std::move(sender)},
          {"event_id", std::move(id)}, {"origin_server_ts", 1}, {"content", std::move(content)}};
}

// The member is "@me:x", the user that record_in records for, so this sets the display name which
// mentions are compared with.
json::object own_member(std::string id, std::string name) {
  return state_event("m.room.member", "@me:x", "@me:x", std::move(id), {{"membership", "join"}, {"displayname", std::move(name)}});
}

// A room mention needs 50 here, and "@other:x" is the one user given a level. So `other_level`
// decides alone whether that sender's mention counts: 50 does, 10 does not.
json::object power_levels(std::string id, std::int64_t other_level) {
  return state_event("m.room.power_levels", "", "@other:x", std::move(id),
                     {{"users", {{"@other:x", other_level}}}, {"notifications", {{"room", 50}}}});
}

json::object text(std::string id, std::string body) {
  return {{"type", "m.room.message"}, {"sender", "@other:x"}, {"event_id", std::move(id)}, {"origin_server_ts", 2},
          {"content", {{"msgtype", "m.text"}, {"body", std::move(body)}}}};
}

// The body contains none of the display names used in the cases, so a highlight cannot come from
// the name rule.
json::object room_mention(std::string id) {
  return {{"type", "m.room.message"}, {"sender", "@other:x"}, {"event_id", std::move(id)}, {"origin_server_ts", 2},
          {"content", {{"msgtype", "m.text"}, {"body", "everyone"}, {"m.mentions", {{"room", true}}}}}};
}

json::object other_member(std::string id, std::string membership) {
  return state_event("m.room.member", "@other:x", "@other:x", std::move(id), {{"membership", std::move(membership)}});
}

// An encrypted event that CarriedEvents opens to `carried`.
json::object encrypted(std::string id, json::object carried) {
  return {{"type", "m.room.encrypted"}, {"sender", "@other:x"}, {"event_id", std::move(id)}, {"origin_server_ts", 2},
          {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AAAA"}, {"carried", std::move(carried)}}}};
}

// Opens an encrypted event to the event its content carries, as a decryptor would give it.
class CarriedEvents : public EncryptionHandler {
 public:
  base::Status receive_sync_changes(const EncryptionSyncChanges&) override { return base::ok(); }
  // Returns nothing unless the event parses to an object whose content holds an object named
  // "carried". Events without one therefore count as not decryptable.
  std::optional<std::string> decrypt_room_event(std::string_view, std::string_view event_json) override {
    auto event = base::parse_json(event_json);
    const json::object* content = event && event->is_object() ? base::object_member(event->as_object(), "content") : nullptr;
    const json::object* carried = content ? base::object_member(*content, "carried") : nullptr;
    if (!carried) return std::nullopt;
    return json::serialize(*carried);
  }
  std::vector<OutgoingRequest> outgoing_requests() override { return {}; }
  base::Status mark_request_sent(std::string_view, long, std::string_view) override { return base::ok(); }
};

// Three rules that all highlight, so one flag shows whether any of them matched: the user's name,
// a permitted room mention, or a room of two members. The backslash before the dot keeps
// "m.mentions" a single key in the path instead of two steps.
json::object highlight_rules() {
  auto rule = [](std::string id, json::array conditions) {
    return json::object{{"rule_id", std::move(id)}, {"default", true}, {"enabled", true},
                        {"conditions", std::move(conditions)},
                        {"actions", json::array{"notify", json::object{{"set_tweak", "highlight"}}}}};
  };
  json::array override_rules{
      rule(".m.rule.contains_display_name", {json::object{{"kind", "contains_display_name"}}}),
      rule(".m.rule.is_room_mention",
           {json::object{{"kind", "event_property_is"}, {"key", "content.m\\.mentions.room"}, {"value", true}},
            json::object{{"kind", "sender_notification_permission"}, {"key", "room"}}})};
  json::array underride_rules{rule(".m.rule.room_one_to_one", {json::object{{"kind", "room_member_count"}, {"is", "2"}}})};
  return {{"type", "m.push_rules"},
          {"content", {{"global", {{"override", std::move(override_rules)}, {"underride", std::move(underride_rules)}}}}}};
}

// One joined room's response: its state section and timeline, with its summary when given.
// Behind `fillers` other rooms, enough of them make the reading threads judge its events ahead.
json::object room_response(std::string batch, json::array state, json::array timeline, bool with_rules,
                           json::object summary = {}, int fillers = 0) {
  json::object room{{"state", {{"events", std::move(state)}}},
                    {"timeline", {{"events", std::move(timeline)}, {"limited", false}, {"prev_batch", "p"}}}};
  // Left out when empty, so that such a response says nothing about the member count and a count
  // stored earlier can stay in force.
  if (!summary.empty()) room["summary"] = std::move(summary);
  json::object join;
  for (int f = 0; f < fillers; ++f) join["!filler" + std::to_string(f) + ":x"] = {{"timeline", {{"events", {message(f, 0)}}}}};
  // Added after the fillers, so the room under test is the last one the recorder comes to.
  join["!r:x"] = std::move(room);
  json::object response{{"next_batch", std::move(batch)}, {"rooms", {{"join", std::move(join)}}}};
  // Rules come with the first response of a case only. When a second one follows, it has to be
  // judged by the rules held in the store.
  if (with_rules) response["account_data"] = {{"events", json::array{highlight_rules()}}};
  return response;
}

}  // namespace

// A mention is judged by the user's display name, the sender's power and the room's joined
// members as the store holds them when the event comes: written earlier, by this response's
// state section, or by a state event earlier in its timeline. So it is whether the room comes
// alone or behind many others, whose rooms the reading threads judge ahead.
TEST_P(SyncRecordForms, MentionsAreJudgedByTheStateHeldWhenTheEventComes) {
  struct Case {
    const char* name;
    json::array earlier_state;  // recorded by a response before, with the rules
    json::array state;
    json::array timeline;
    // Lists the messages alone; state events of the timeline are passed over when the flags are
    // collected, the decrypted one included.
    std::vector<std::pair<std::string, bool>> highlighted;  // event ID, highlighted
    json::object earlier_summary = {};
  };
  // The flags are chosen so that judging by the wrong state changes at least one of them. With
  // power lowered in the timeline, "$a" is judged at 100 against 50 and highlights, while "$b"
  // comes after the change to 10 and does not. Cases about names and power have at most one joined
  // member, which keeps the two-member rule out. In the summary case three members are listed, yet
  // the stored count of 2 decides.
  const Case cases[] = {
      {"name from this response's state",
       {},
       {own_member("$n1", "Alice Cooper"), own_member("$n2", "Bea Smith")},
       {text("$a", "hello Bea Smith"), text("$b", "hello Alice Cooper")},
       {{"$a", true}, {"$b", false}}},
      {"name changed in the timeline",
       {},
       {own_member("$n1", "Alice Cooper")},
       {text("$a", "hi Alice Cooper"), own_member("$n2", "Bea Smith"), text("$b", "hi Alice Cooper"),
        text("$c", "hi Bea Smith")},
       {{"$a", true}, {"$b", false}, {"$c", true}}},
      {"name stored before",
       {own_member("$n1", "Alice Cooper")},
       {},
       {text("$a", "hi Alice Cooper"), text("$b", "hi Bea Smith")},
       {{"$a", true}, {"$b", false}}},
      {"name stored before, replaced by this response's state",
       {own_member("$n1", "Alice Cooper")},
       {own_member("$n2", "Bea Smith")},
       {text("$a", "hi Alice Cooper"), text("$b", "hi Bea Smith")},
       {{"$a", false}, {"$b", true}}},
      {"power from this response's state",
       {},
       {own_member("$n1", "Alice Cooper"), power_levels("$p1", 0), power_levels("$p2", 50)},
       {room_mention("$a")},
       {{"$a", true}}},
      {"power lowered in the timeline",
       {},
       {own_member("$n1", "Alice Cooper"), power_levels("$p1", 100)},
       {room_mention("$a"), power_levels("$p2", 10), room_mention("$b")},
       {{"$a", true}, {"$b", false}}},
      {"power stored before",
       {power_levels("$p1", 100)},
       {own_member("$n1", "Alice Cooper")},
       {room_mention("$a")},
       {{"$a", true}}},
      {"power stored before, lowered by this response's state",
       {power_levels("$p1", 100)},
       {power_levels("$p2", 0)},
       {room_mention("$a")},
       {{"$a", false}}},
      // Two joined members make the room one-to-one.
      {"members of this response's state",
       {},
       {own_member("$n1", "Alice Cooper"), other_member("$o1", "join")},
       {text("$a", "hello")},
       {{"$a", true}}},
      {"a member leaves in the timeline",
       {},
       {own_member("$n1", "Alice Cooper"), other_member("$o1", "join")},
       {text("$a", "hello"), other_member("$o2", "leave"), text("$b", "hello")},
       {{"$a", true}, {"$b", false}}},
      {"a member stored before",
       {other_member("$o1", "join")},
       {own_member("$n1", "Alice Cooper")},
       {text("$a", "hello")},
       {{"$a", true}}},
      {"the count of an earlier summary",
       {},
       {own_member("$n1", "Alice Cooper"), power_levels("$p1", 0), other_member("$o1", "join"),
        state_event("m.room.member", "@third:x", "@third:x", "$t1", {{"membership", "join"}})},
       {text("$a", "hello")},
       {{"$a", true}},
       {{"m.joined_member_count", 2}}},
      {"name changed by an encrypted event",
       {},
       {own_member("$n1", "Alice Cooper")},
       {text("$a", "hi Alice Cooper"), encrypted("$x", own_member("$x", "Bea Smith")), text("$b", "hi Alice Cooper"),
        text("$c", "hi Bea Smith")},
       {{"$a", true}, {"$b", false}, {"$c", true}}},
  };
  // With 19 fillers the response has 20 joined rooms; with none, the tested room is alone. The
  // expected flags are the same for both.
  for (int fillers : {0, 19}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fillers ? ", behind other rooms" : ""));
      TempFolder folder;
      // Every case opens a new store, so no name, power level or rule reaches the next one. That
      // makes 26 stores for each form, which is why the quickly derived key matters.
      auto store = StateStore::open_or_create(folder.path, base::SecretView(std::string_view(kDrawnPassphrase)),
                                              PassphraseOrigin::drawn);
      ASSERT_TRUE(store);
      CarriedEvents decryptor;
      // Records one response in its own transaction and gives the result, or nothing when
      // recording failed. The decryptor goes along each time, though one case alone has an
      // encrypted event.
      auto record = [&](const json::object& response) -> std::optional<RecordedSync> {
        std::optional<RecordedSync> recorded;
        auto status = (*store)->transaction([&](EncryptedDatabase& db) -> base::Status {
          auto result = record_in(db, response, GetParam(), &decryptor);
          if (!result) return result.failure();
          recorded = std::move(*result);
          return base::ok();
        });
        EXPECT_TRUE(status) << (status ? "" : status.error());
        return recorded;
      };
      // The summary counts as well: the case with an earlier member count has no earlier state,
      // but still needs its first response.
      const bool earlier = !c.earlier_state.empty() || !c.earlier_summary.empty();
      if (earlier) {
        ASSERT_TRUE(record(room_response("s1", c.earlier_state, {}, true, c.earlier_summary)));
      }
      // The rules go into this response just when there was no earlier one to bring them.
      auto recorded = record(room_response("s2", c.state, c.timeline, !earlier, {}, fillers));
      ASSERT_TRUE(recorded);
      // Searched by ID because the fillers take the places before it.
      const auto room = std::find_if(recorded->response.joined.begin(), recorded->response.joined.end(),
                                     [](const JoinedRoomSync& r) { return r.room_id == "!r:x"; });
      ASSERT_NE(room, recorded->response.joined.end());
      std::map<std::string, bool> highlighted;
      for (const auto& event : room->timeline) {
        auto parsed = base::parse_json(event.json);
        ASSERT_TRUE(parsed && parsed->is_object());
        // Name, power and membership changes carry no expectation. The encrypted name change is
        // skipped here too, which works because the recorded text is the opened event with its
        // state key.
        if (parsed->as_object().contains("state_key")) continue;
        // Without this check a message that was not judged at all could not be told from one
        // judged as no highlight.
        ASSERT_TRUE(event.push_actions);
        highlighted[std::string(parsed->as_object().at("event_id").as_string())] = event.push_actions->highlight;
      }
      // Whole maps are compared, so a message that is missing or recorded in excess fails as well
      // as a wrong flag.
      EXPECT_EQ(highlighted, (std::map<std::string, bool>(c.highlighted.begin(), c.highlighted.end())));
      // The cached events carry the same judgement, however their batches were sealed.
      std::map<std::string, bool> cached_highlights;
      ASSERT_TRUE((*store)->read([&](EncryptedDatabase& db) -> base::Status {
        auto cached = db.latest_events("!r:x", 100);
        if (!cached) return cached.failure();
        for (const auto& stored : *cached) {
          auto entry = parse_cached_event(stored);
          // Checked with EXPECT and then skipped by hand, since an ASSERT cannot leave a lambda
          // that returns a status.
          EXPECT_TRUE(entry) << stored;
          if (!entry) continue;
          auto parsed = base::parse_json(entry->json);
          EXPECT_TRUE(parsed && parsed->is_object()) << stored;
          if (!parsed || !parsed->is_object() || parsed->as_object().contains("state_key")) continue;
          cached_highlights[std::string(parsed->as_object().at("event_id").as_string())] =
              (entry->flags & kHighlights) != 0;
        }
        return base::ok();
      }));
      // Compared with the flags of the returned events, so the store and the caller cannot be
      // given different judgements.
      EXPECT_EQ(cached_highlights, highlighted);
    }
  }
}

namespace {

// What a recording gave, in a form two recordings compare in: the rooms with their texts and
// the updates.
json::value summary_of(const RecordedSync& recorded) {
  // Event texts are parsed again before they are compared, so spacing in the source text makes no
  // difference. Rooms and events stay in arrays, so their order does count.
  json::array rooms;
  for (const auto& room : recorded.response.joined) {
    json::array timeline;
    for (const auto& event : room.timeline) timeline.push_back(*base::parse_json(event.json));
    json::array state;
    for (const auto& event : room.state) state.push_back(*base::parse_json(event));
    rooms.push_back({{"room", room.room_id}, {"state", std::move(state)}, {"timeline", std::move(timeline)}});
  }
  json::array updates;
  for (const auto& update : recorded.updates) updates.push_back({update.room_id, update.reasons});
  return {{"next_batch", recorded.response.next_batch}, {"rooms", std::move(rooms)}, {"updates", std::move(updates)}};
}

// Records `text` in a new store that lasts for this call, either as text or as a tree parsed from
// the whole. Two calls with the same text thus start from equal, empty stores, and what differs
// comes from the way of reading.
base::Result<RecordedSync> record_once(std::string_view text, bool as_text) {
  TempFolder folder;
  auto store = StateStore::open_or_create(folder.path, base::SecretView(std::string_view("p")), PassphraseOrigin::drawn);
  if (!store) return store.failure();
  std::optional<RecordedSync> recorded;
  auto status = (*store)->transaction([&](EncryptedDatabase& db) -> base::Status {
    // The result needs a value before the branches assign it; both replace this one or leave
    // early.
    base::Result<RecordedSync> result = base::fail("not run");
    if (as_text) {
      result = record_sync_text(db, text, SyncRecording{"@me:x", nullptr}, 0);
    } else {
      // The tree form parses here, outside the recorder, so a text that does not parse fails with
      // the fixture's own message and not the recorder's.
      auto parsed = base::parse_json(text);
      if (!parsed || !parsed->is_object()) return base::fail("the fixture does not parse");
      result = record_sync_response(db, parsed->as_object(), SyncRecording{"@me:x", nullptr});
    }
    if (!result) return result.failure();
    recorded = std::move(*result);
    return base::ok();
  });
  if (!status) return status.failure();
  return std::move(*recorded);
}

// The body is pasted unchanged into both the event ID and the message, so a caller must pass it
// with its JSON escapes already written. room_text("a") gives the event "$a", which tells later
// whose text a room received.
std::string room_text(std::string_view body) {
  return R"({"timeline":{"events":[{"type":"m.room.message","sender":"@other:x","event_id":"$)" + std::string(body) +
         R"(","origin_server_ts":5,"content":{"msgtype":"m.text","body":")" + std::string(body) + R"("}}]}})";
}

}  // namespace

// Read room by room, a response's text gives what a parser of the whole text gives, however it
// is laid out; where its layout leaves doubt (a key written with escapes, a name given twice)
// the whole text is read as one.
TEST(SyncRecordText, GivesWhatTheWholeTextGives) {
  const std::string a = room_text("a"), b = room_text("b"), c = room_text("c");
  // Both readers must give the listed rooms. A name given twice keeps its first place and takes
  // its last value: "!a:x" stays before "!b:x" but holds the events of `c`. A repeated "rooms"
  // replaces the earlier one whole, also when an escape spells its "o". The fourth case is used
  // again by index after the loop, so its place matters. The last expected ID is split in two
  // literals because the digit 2 would otherwise join the hex escape before it.
  const struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rooms;  // joined room IDs, in order
  } cases[] = {
      {"compact", R"({"next_batch":"s","rooms":{"join":{"!a:x":)" + a + R"(,"!b:x":)" + b + "}}}", {"!a:x", "!b:x"}},
      {"spaced out", "\n { \"next_batch\" : \"s\" ,\r\n\t\"rooms\" : { \"leave\" : { } , \"join\" : { \"!a:x\" :\n" + a +
                         " , \"!b:x\" : " + b + " } } }\n",
       {"!a:x", "!b:x"}},
      {"quotes, backslashes and brackets in strings",
       R"({"next_batch":"s\"}]","rooms":{"join":{"!a:x":)" + room_text(R"(q\\\"}{][\\)") + R"(,"!b:x":)" + b + "}}}",
       {"!a:x", "!b:x"}},
      {"a room named twice: the last wins", R"({"next_batch":"s","rooms":{"join":{"!a:x":)" + a + R"(,"!b:x":)" + b +
                                                 R"(,"!a:x":)" + c + "}}}",
       {"!a:x", "!b:x"}},
      {"rooms given twice", R"({"next_batch":"s","rooms":{"join":{"!a:x":)" + a + R"(}},"rooms":{"join":{"!b:x":)" + b +
                                "}}}",
       {"!b:x"}},
      {"rooms written with an escape", R"({"next_batch":"s","rooms":{"join":{"!a:x":)" + a +
                                           R"(}},"r\u006foms":{"join":{"!b:x":)" + b + "}}}",
       {"!b:x"}},
      {"a room ID with escapes and beyond ASCII",
       R"({"next_batch":"s","rooms":{"join":{"!\u00e9t\u00e9:x":)" + a + R"(,"!été2:x":)" + b + "}}}",
       {"!\xc3\xa9t\xc3\xa9:x", "!\xc3\xa9t\xc3\xa9" "2:x"}},
      {"a room that is not an object", R"({"next_batch":"s","rooms":{"join":{"!a:x":[1,{"x":"]"}],"!b:x":)" + b + "}}}",
       {"!b:x"}},
      {"no joined rooms", R"({"next_batch":"s","rooms":{"leave":{}}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = record_once(c.text, false);
    auto by_room = record_once(c.text, true);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_TRUE(by_room) << by_room.error();
    // Covers contents and updates; the list of room IDs below also pins the result to known
    // values, so that both readers being wrong alike would not pass.
    EXPECT_EQ(summary_of(*by_room), summary_of(*whole));
    std::vector<std::string> rooms;
    for (const auto& room : by_room->response.joined) rooms.push_back(room.room_id);
    EXPECT_EQ(rooms, c.rooms);
  }
  // The room that came twice holds its last events.
  auto twice = record_once(cases[3].text, true);
  ASSERT_TRUE(twice);
  // Comparing the two readers does not say which of the texts won, so the event is named here:
  // "$c" from the second "!a:x".
  EXPECT_EQ(base::parse_json(twice->response.joined[0].timeline[0].json)->at("event_id"), "$c");
}

// A text that does not read fails as the whole text's reading would, and records nothing.
TEST(SyncRecordText, WhatCannotBeReadFailsWithTheReadersText) {
  const std::string a = room_text("a");
  // The faults lie in different places: at the end of the text, inside a room's value, in the
  // brackets around it, after the closing brace and in a room's name. Reading room by room must
  // notice each of them, also those outside the rooms it takes apart.
  const std::string unreadable[] = {
      R"({"next_batch":"s","rooms":{"join":{"!a:x":)" + a,                // cut off
      R"({"next_batch":"s","rooms":{"join":{"!a:x":{"timeline":tru}}}})",  // within a room
      R"({"next_batch":"s","rooms":{"join":{"!a:x":{"timeline":[}]}}}})",  // brackets that do not pair
      R"({"next_batch":"s","rooms":{"join":{"!a:x":)" + a + "}}} trailing",
      R"({"next_batch":"s","rooms":{"join":{"!a:x":)" + a + R"(,"!b\q:x":{}}}})",  // a bad escape in a room ID
  };
  for (const std::string& text : unreadable) {
    SCOPED_TRACE(text);
    json::error_code ec;
    (void)json::parse(text, ec);
    // Makes sure the fixture really is unreadable, and gives the parser's own reason for the
    // comparison below.
    ASSERT_TRUE(ec);
    auto recorded = record_once(text, true);
    ASSERT_FALSE(recorded);
    // The message must be the one for the whole text, so a fault found within a single room is not
    // reported in different words.
    EXPECT_EQ(recorded.error(), "the server's response could not be read: " + ec.message());
  }
  // This parses without error but is an array, so it gets the other message, without a parser's
  // reason.
  auto not_an_object = record_once(R"(["next_batch"])", true);
  ASSERT_FALSE(not_an_object);
  EXPECT_EQ(not_an_object.error(), "the server's sync response could not be read");
}

TEST(JsonLayout, ObjectMembersFollowTheStructureOnly) {
  // Spaces around keys and values are dropped, while the brackets and the escaped quote inside
  // strings must not end anything. The last string ends at its final quote, because the two
  // backslashes before it form a pair.
  auto members = layout::object_members(R"( {"a" : 1 , "b\"}" : {"c":["]",{}]}, "d":"x\\"} )");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].value, "1");
  // The key comes back as written, with its escape still in place; comparing it with a decoded
  // name takes a further step.
  EXPECT_EQ((*members)[1].key, R"(b\"})");
  EXPECT_EQ((*members)[1].value, R"({"c":["]",{}]})");
  EXPECT_EQ((*members)[2].value, R"("x\\")");
  // An object without members is a result with an empty list, different from the failure given for
  // the texts below.
  EXPECT_TRUE(layout::object_members("{}") && layout::object_members(" {} ")->empty());
  // These fail because of missing or extra punctuation, an unclosed string or bracket, a bracket
  // of the wrong kind, text after the object, or a top level that is not an object. An empty text
  // fails too.
  for (std::string_view broken : {"", "[]", "{", R"({"a":1,})", R"({"a" 1})", R"({"a":})", R"({"a":[}]})",
                                  R"({"a":"x})", R"({"a":1} x)", R"({a:1})", R"({"a":1 "b":2})"})
    EXPECT_FALSE(layout::object_members(broken)) << broken;
}

// A value is read many bytes at a time, by either scan: with the padding in front, each quote,
// escape and bracket below falls on every place of a block and across the end of a group of
// blocks, and a run of backslashes across their ends.
TEST(JsonLayout, ValuesEndWhereverTheirBytesFall) {
  // Whether a quote ends a string depends on the number of backslashes directly before it: after
  // an even run it does, after an odd run it belongs to the text. "e" ends after one pair, while
  // the long run in "r" is odd, so its quote and the bracket behind it are still inside the
  // string.
  const std::string tricky =
      R"({"k":["a\\\"}]", {"\\\\":"]"}], "e":"\\", "q":"\"{", "r":"\\\\\\\\\"]\\", "n":[[[]]]})";
  // The scan width is a setting shared by the process, so the chosen one is kept and put back
  // after the loops for whatever runs next.
  const layout::ScanWidth chosen = layout::scan_width();
  for (const auto width : {layout::ScanWidth::plain, layout::ScanWidth::wide}) {
    layout::set_scan_width(width);
    if (layout::scan_width() != width) continue;  // a processor without the wide scan
    // Tries paddings 0 to 140 and then 940 to 1099, 301 in all for each width. At 140 the step
    // jumps to 940, which leaves out the long middle and keeps the run short.
    for (std::size_t pad = 0; pad < 1100; pad = pad == 140 ? 940 : pad + 1) {
      SCOPED_TRACE(::testing::Message() << "pad " << pad << (width == layout::ScanWidth::wide ? ", wide" : ", plain"));
      const std::string value = R"({"p":")" + std::string(pad, 'x') + R"(","v":)" + tricky + "}";
      // Another member follows, so the scan has to find the value's end by its brackets and cannot
      // take the end of the text for it.
      const std::string text = R"({"v":)" + value + R"(,"w":[1]})";
      json::error_code ec;
      // An ordinary parse serves as the reference: it shows that the text is valid and gives the
      // value that the cut-out piece must equal.
      const json::value parsed = json::parse(text, ec);
      ASSERT_FALSE(ec) << ec.message();
      auto members = layout::object_members(text);
      ASSERT_TRUE(members);
      ASSERT_EQ(members->size(), 2u);
      // Compared byte by byte, so stopping one bracket early or taking the comma along fails even
      // where a parser might accept the piece.
      EXPECT_EQ((*members)[0].value, value);
      EXPECT_EQ(json::parse((*members)[0].value), parsed.at("v"));
      // Cut short or broken anywhere after the padding, the value does not end.
      EXPECT_FALSE(layout::object_members(R"({"v":)" + value.substr(0, value.size() - 1)));
      // The final brace is exchanged for a square bracket: the number of closing brackets is right
      // but the last one does not match its opener.
      EXPECT_FALSE(layout::object_members(R"({"v":)" + value.substr(0, value.size() - 1) + "]}"));
    }
  }
  layout::set_scan_width(chosen);
}

// Taken out where the layout is plain; where a parser could read the section elsewhere, not.
TEST(JsonLayout, TakeOutLeavesTheRestAsItWas) {
  // The spaces in the input are uneven on purpose: the rest has to keep them, with just the
  // members of "join" gone.
  auto taken = layout::take_out(R"({"a":1, "rooms" : {"leave":{},"join": {"!r:x":{"k":"}"}, "!s:x":2}}, "z":[]})", "rooms",
                                "join");
  ASSERT_TRUE(taken);
  // The section stays as an empty object, so the rest is still valid JSON and a parser of it finds
  // "join" where it was.
  EXPECT_EQ(taken->rest, R"({"a":1, "rooms" : {"leave":{},"join": {}}, "z":[]})");
  ASSERT_EQ(taken->members.size(), 2u);
  EXPECT_EQ(taken->members[0].key, "!r:x");
  EXPECT_EQ(taken->members[0].value, R"({"k":"}"})");
  // A member's value need not be an object; it is handed over as text, and judging it is left to
  // the caller.
  EXPECT_EQ(taken->members[1].value, "2");
  // Refused are names given twice, names spelled with an escape, a missing section and a section
  // or parent that is not an object. With "rooms" given twice, for example, a parser would use the
  // last one, so members taken from the first would be wrong.
  for (std::string_view doubtful : {R"({"rooms":{"join":{}},"rooms":{"join":{}}})", R"({"rooms":{"join":{},"join":{}}})",
                                    R"({"r\u006foms":{"join":{}}})", R"({"rooms":{"jo\u0069n":{},"join":{}}})",
                                    R"({"rooms":{"join":[]}})", R"({"rooms":{}})", R"({"other":1})", R"({"rooms":[]})"})
    EXPECT_FALSE(layout::take_out(doubtful, "rooms", "join")) << doubtful;
}
