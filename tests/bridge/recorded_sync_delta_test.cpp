// Change sets of responses as the library records them: its own push-rule
// evaluation decides the highlight, and its timeline, ephemeral and invite
// sections reach the builder as it hands them over.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/secret.h"
#include "bridge/relations.h"
#include "bridge/sync_delta.h"
#include "matrix/store.h"
#include "matrix/detail/sync_engine.h"
#include "temp_folder.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;
using tovan::matrix::testing::TempFolder;

namespace {

// Handed to the delta builder to make the record of a message. It leaves out any highlight, so the
// highlight checked below must come from the builder. An event without an id gives null, where
// at() alone would throw.
json::value record_only(std::string_view, const json::value& event, bool undecryptable) {
  const json::object* o = event.if_object();
  return json::object{{"eventId", o && o->contains("event_id") ? o->at("event_id") : json::value(nullptr)},
                      {"encrypted", undecryptable}};
}

// Records the responses in order in a fresh store; gives the last one as handed over.
matrix::SyncResponse record(const TempFolder& folder, const std::vector<std::string>& responses) {
  // One store takes all responses of a call, so push rules and members recorded from an earlier
  // response are there when a later one is evaluated.
  auto store = matrix::StateStore::open_or_create(folder.path, base::SecretView(std::string_view("p")));
  EXPECT_TRUE(store);
  matrix::SyncResponse last;
  for (const auto& text : responses) {
    auto parsed = base::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    // Each response gets a transaction of its own, and a failure inside is handed out through it
    // to the check.
    EXPECT_TRUE((*store)->transaction([&](matrix::EncryptedDatabase& db) -> base::Status {
      auto result = matrix::record_sync_response(db, parsed->as_object(), matrix::SyncRecording{"@me:x", nullptr});
      if (!result) return result.failure();
      // Overwritten on each round, so only the last response is left at the end.
      last = std::move(result->response);
      return base::ok();
    }));
  }
  return last;
}

// Mentions of "@me:x" notify with a highlight, plain messages notify without one. In a raw string
// both backslashes reach the JSON, which turns them into one; it marks the dot in "m.mentions" as
// part of the name and not as a step into a nested object.
constexpr const char* kPushRules =
    R"({"type":"m.push_rules","content":{"global":{"override":[{"rule_id":".m.rule.is_user_mention","default":true,"enabled":true,)"
    R"("conditions":[{"kind":"event_property_contains","key":"content.m\\.mentions.user_ids","value":"@me:x"}],)"
    R"("actions":["notify",{"set_tweak":"highlight"}]}],"underride":[{"rule_id":".m.rule.message","default":true,"enabled":true,)"
    R"("conditions":[{"kind":"event_match","key":"type","pattern":"m.room.message"}],"actions":["notify"]}],)"
    R"("content":[],"room":[],"sender":[]}}})";

// Builds the value of "join" for one room with both users as members. The arguments are pasted in
// as they are, so each must be the text of a JSON array.
std::string joined_room(const std::string& timeline, const std::string& ephemeral = "[]") {
  return R"({"!r:x":{"state":{"events":[{"type":"m.room.member","state_key":"@me:x","sender":"@me:x","event_id":"$m1","content":{"membership":"join"}},)"
         R"({"type":"m.room.member","state_key":"@o:x","sender":"@o:x","event_id":"$m2","content":{"membership":"join"}}]},)"
         R"("timeline":{"events":)" + timeline + R"(},"ephemeral":{"events":)" + ephemeral + "}}}";
}

}  // namespace

TEST(RecordedSyncDelta, HighlightsEditsAndRedactionsAsTheLibraryHandsThemOver) {
  TempFolder folder;
  // Brings the push rules and the members with an empty timeline, so they are stored before the
  // messages that depend on them.
  const std::string first = R"({"next_batch":"s1","account_data":{"events":[)" + std::string(kPushRules) +
                            R"(]},"rooms":{"join":)" + joined_room("[]") + "}}";
  // Five timeline events with times 10 to 14: a mention, a plain message, its edit, a reaction to
  // it, and the redaction of that reaction.
  const std::string second =
      R"({"next_batch":"s2","rooms":{"join":)" +
      joined_room(
          R"([{"type":"m.room.message","event_id":"$mention","sender":"@o:x","origin_server_ts":10,"content":{"msgtype":"m.text","body":"hi me","m.mentions":{"user_ids":["@me:x"]}}},)"
          R"({"type":"m.room.message","event_id":"$plain","sender":"@o:x","origin_server_ts":11,"content":{"msgtype":"m.text","body":"plain"}},)"
          R"({"type":"m.room.message","event_id":"$edit","sender":"@o:x","origin_server_ts":12,"content":{"msgtype":"m.text","body":"* plain!","m.new_content":{"body":"plain!"},"m.relates_to":{"rel_type":"m.replace","event_id":"$plain"}}},)"
          R"({"type":"m.reaction","event_id":"$react","sender":"@o:x","origin_server_ts":13,"content":{"m.relates_to":{"rel_type":"m.annotation","event_id":"$plain","key":"+"}}},)"
          R"({"type":"m.room.redaction","event_id":"$red","sender":"@o:x","origin_server_ts":14,"redacts":"$react","content":{}}])",
          R"([{"type":"m.typing","content":{"user_ids":["@o:x"]}},{"type":"m.receipt","content":{"$plain":{"m.read":{"@o:x":{"ts":15}}}}}])") +
      R"(,"invite":{"!inv:x":{"invite_state":{"events":[]}}}}})";
  auto response = record(folder, {first, second});
  LatestActivity latest("Account unavailable");
  auto delta = build_sync_delta(response, latest, record_only);
  ASSERT_TRUE(delta);
  const auto& messages = delta->at("messages").as_array();
  // Only the two real messages become records; the edit, the reaction and the redaction do not.
  // All five appear in the history updates below.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("eventId"), "$mention");
  EXPECT_EQ(messages[0].at("highlight"), true);
  EXPECT_EQ(messages[1].at("eventId"), "$plain");
  EXPECT_EQ(messages[1].at("highlight"), false);
  EXPECT_EQ(delta->at("historyUpdates").as_array().size(), 5u);
  EXPECT_EQ(base::write_compact(delta->at("typingUpdates")), R"([{"roomId":"!r:x","userIds":["@o:x"]}])");
  EXPECT_EQ(base::write_compact(delta->at("receiptUpdates")),
            R"([{"eventId":"$plain","roomId":"!r:x","threadId":null,"timestamp":15,"userId":"@o:x"}])");
  EXPECT_EQ(delta->at("roomListChanged"), true);
  // The newest time in the timeline is 14, from the redaction. The receipt's 15 does not count as
  // activity.
  EXPECT_EQ((**latest.lock()).at("!r:x"), 14u);

  // The same response is applied to an empty map. The reaction is taken out again by its
  // redaction, which leaves the edit as the only relation, while the id of the redacted event
  // stays on record.
  RelationMap map;
  apply_sync_relations(map, response);
  auto kept = relations_for_room(map, "!r:x");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("event_id"), "$edit");
  EXPECT_TRUE(relation_set_contains(map, "!r:x", "$react"));
}
