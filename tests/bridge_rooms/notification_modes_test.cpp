// Notification modes read from and planned on push-rule sets as a server may hold them, and the
// command against a scripted server for what a homeserver cannot be made to do: a joined room whose
// ID the rule paths cannot carry, and rules that the client cannot parse.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/rooms/notification_modes.h"
#include "bridge/runtime.h"
#include "tests/bridge/stub_account.h"
#include "tests/support/stub_server.h"

namespace json = boost::json;
using namespace tovan;
using tovan::matrix::NotificationMode;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

namespace {

// Has to stay the same text that rules() puts in for $R, or the fixtures would describe some other
// room.
constexpr std::string_view kRoom = "!r:example.org";

// An empty optional becomes "none", meaning that the set holds no rule giving the room a mode.
// Plain words let the table hold its expectations as strings.
std::string mode_name(std::optional<NotificationMode> mode) {
  if (!mode) return "none";
  return *mode == NotificationMode::all ? "all" : *mode == NotificationMode::mentions ? "mentions" : "mute";
}

// Writes each reference as kind/rule_id and keeps the list's order, so a comparison also checks
// the order of the planned deletes.
std::vector<std::string> refs(const std::vector<bridge::PushRuleRef>& list) {
  std::vector<std::string> out;
  for (const auto& ref : list) out.push_back(std::string(matrix::push_rule_kind_name(ref.kind)) + "/" + ref.rule_id);
  return out;
}

// Rule-set fixtures: `$R` stands for the room, `$O` for another room.
json::object rules(std::string text) {
  // Both markers are two characters long, hence the fixed 2. Searching from the start each time
  // still ends, because neither replacement contains a marker.
  for (auto [from, to] : {std::pair{"$R", "!r:example.org"}, std::pair{"$O", "!o:example.org"}})
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, 2, to);
  // A fixture that is not valid JSON throws here and fails the test.
  return json::parse(text).as_object();
}

// The pieces of a mute in this table: an enabled override, no actions, and a condition on exactly
// this room. Cases that change one of these show which of them matter.
constexpr const char* kMuteOverride =
    R"({"rule_id":"$R","enabled":true,"actions":[],"conditions":[{"kind":"event_match","key":"room_id","pattern":"$R"}]})";
constexpr const char* kRoomAll = R"({"rule_id":"$R","enabled":true,"actions":["notify"]})";

// Each row is read, planned on and read again from the planned set, with no server involved.
TEST(NotificationModes, ReadingAndPlanningOverRuleSets) {
  struct Case {
    std::string what;
    std::string global;
    std::string read;        // the mode the set gives the room
    NotificationMode to;     // the change planned
    std::string put;         // kind of the rule written
    // Entries are kind/rule_id, in the order the plan lists them.
    std::vector<std::string> deletes;
    std::string after;       // the mode once the plan is carried out
  };
  // Take the row with "loud" and a mute: "loud" notifies, so reading goes on to the next override
  // and gives "mute". Changing to all writes a room rule and deletes both overrides. A rule with
  // the same kind and ID as the one written is replaced and needs no delete, as in the step from
  // all to mentions.
  const std::vector<Case> cases = {
      {"no rules at all", "{}", "none", NotificationMode::all, "room", {}, "all"},
      {"a notifying override naming the room is no mute, but any change deletes it",
       std::string(R"({"override":[{"rule_id":"loud","enabled":true,"actions":["notify"],
           "conditions":[{"kind":"event_match","key":"room_id","pattern":"$R"}]}],"room":[)") + kRoomAll + "]}",
       "all", NotificationMode::mentions, "room", {"override/loud"}, "mentions"},
      {"after a notifying override the next override naming the room still mutes",
       std::string(R"({"override":[{"rule_id":"loud","enabled":true,"actions":["notify"],
           "conditions":[{"kind":"event_match","key":"room_id","pattern":"$R"}]},)") + kMuteOverride + "]}",
       "mute", NotificationMode::all, "room", {"override/loud", "override/!r:example.org"}, "all"},
      {"a disabled room rule still gives its mode",
       R"({"room":[{"rule_id":"$R","enabled":false,"actions":["notify"]}]})", "all", NotificationMode::mute,
       "override", {"room/!r:example.org"}, "mute"},
      {"a disabled room rule without actions reads as mentions",
       R"({"room":[{"rule_id":"$R","enabled":false,"actions":[]}]})", "mentions", NotificationMode::all, "room", {},
       "all"},
      {"an override named by the room but conditioned on another room never mutes and is deleted",
       R"({"override":[{"rule_id":"$R","enabled":true,"actions":[],
           "conditions":[{"kind":"event_match","key":"room_id","pattern":"$O"}]}]})",
       "none", NotificationMode::all, "room", {"override/!r:example.org"}, "all"},
      {"underride rules naming the room are deleted",
       R"({"underride":[{"rule_id":"u1","enabled":true,"actions":["notify"],
           "conditions":[{"kind":"event_match","key":"room_id","pattern":"$R"}]},
         {"rule_id":".m.rule.message","enabled":true,"actions":["notify"],
           "conditions":[{"kind":"event_match","key":"type","pattern":"m.room.message"}]}]})",
       "none", NotificationMode::mute, "override", {"underride/u1"}, "mute"},
      {"a disabled override does not mute; muting writes it again and leaves it disabled",
       R"({"override":[{"rule_id":"$R","enabled":false,"actions":[],
           "conditions":[{"kind":"event_match","key":"room_id","pattern":"$R"}]}],
         "room":[{"rule_id":"$R","enabled":true,"actions":[]}]})",
       "mentions", NotificationMode::mute, "override", {"room/!r:example.org"}, "none"},
      {"a room rule with a muting override reads as mute; all deletes the override only",
       std::string(R"({"override":[)") + kMuteOverride + R"(],"room":[)" + kRoomAll + "]}", "mute",
       NotificationMode::all, "room", {"override/!r:example.org"}, "all"},
      {"all to mentions replaces the room rule: no delete", std::string(R"({"room":[)") + kRoomAll + "]}", "all",
       NotificationMode::mentions, "room", {}, "mentions"},
      {"keyword, sender and other rooms' rules are never the room's own",
       R"({"content":[{"rule_id":"$R","enabled":true,"actions":[],"pattern":"x"}],
         "sender":[{"rule_id":"$R","enabled":true,"actions":[]}],
         "override":[{"rule_id":"other","enabled":true,"actions":[],
           "conditions":[{"kind":"event_match","key":"room_id","pattern":"$O"}]},
           {"rule_id":"prefix","enabled":true,"actions":[],
           "conditions":[{"kind":"event_match","key":"room_id","pattern":"!r:example.org.x"}]}]})",
       "none", NotificationMode::mute, "override", {}, "mute"},
  };
  for (const Case& c : cases) {
    const json::object global = rules(c.global);
    EXPECT_EQ(mode_name(bridge::rule_set_room_mode(global, kRoom)), c.read) << c.what;
    auto change = bridge::plan_notification_change(global, kRoom, c.to);
    // Fatal, since the plan is dereferenced in the checks that follow.
    ASSERT_TRUE(change) << c.what << ": " << change.error();
    EXPECT_EQ(matrix::push_rule_kind_name(change->put.kind), c.put) << c.what;
    // The written rule carries the room's ID whatever its kind.
    EXPECT_EQ(change->put.rule_id, kRoom) << c.what;
    EXPECT_EQ(refs(change->deletes), c.deletes) << c.what;
    // Reads the planned set with the same function as before. One row ends in "none": writing over
    // a disabled override leaves it disabled, while the room rule is deleted.
    EXPECT_EQ(mode_name(bridge::rule_set_room_mode(change->after, kRoom)), c.after) << c.what;
  }
}

TEST(NotificationModes, TheRuleWrittenForEachMode) {
  const matrix::PushRule all = bridge::rule_for_mode(NotificationMode::all, kRoom);
  EXPECT_EQ(all.actions, (json::array{"notify", json::object{{"set_tweak", "sound"}, {"value", "default"}}}));
  // A room rule names its room by its ID, so it needs no conditions.
  EXPECT_FALSE(all.conditions);
  // Mentions and mute both have empty actions; the kind tells them apart. Matrix evaluates
  // overrides before room rules, so a quiet room rule still lets mention rules notify, while a
  // mute placed among the overrides comes ahead of it.
  const matrix::PushRule mentions = bridge::rule_for_mode(NotificationMode::mentions, kRoom);
  EXPECT_EQ(mentions.kind, matrix::PushRuleKind::room);
  EXPECT_TRUE(mentions.actions.empty());
  const matrix::PushRule mute = bridge::rule_for_mode(NotificationMode::mute, kRoom);
  EXPECT_EQ(mute.kind, matrix::PushRuleKind::override_rule);
  EXPECT_TRUE(mute.actions.empty());
  ASSERT_TRUE(mute.conditions);
  EXPECT_EQ(*mute.conditions,
            (json::array{json::object{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", "!r:example.org"}}}));
}

TEST(NotificationModes, RuleIdsThePathsCannotCarryAreRefusedBeforeAnyRequest) {
  // A slash or a backslash in the ID is enough for the plan itself to fail, even on an empty rule
  // set.
  for (std::string_view room : {"!a/b:example.org", "!a\\b:example.org"}) {
    auto change = bridge::plan_notification_change({}, room, NotificationMode::mute);
    ASSERT_FALSE(change) << room;
    EXPECT_EQ(change.error(), "Unable to add push rule") << room;
  }
  // An own rule with a default rule's ID cannot be removed.
  auto change = bridge::plan_notification_change(
      rules(R"({"underride":[{"rule_id":".odd","enabled":true,"actions":[],
          "conditions":[{"kind":"event_match","key":"room_id","pattern":"$R"}]}]})"),
      kRoom, NotificationMode::all);
  // Rule IDs with a leading dot belong to the server's default rules. This one names the room, so
  // the change would have to delete it, and the whole plan is refused.
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error(), "Unable to remove push rule");
}

TEST(NotificationModes, ModeNamesAreExact) {
  // Wrong case, a trailing space and a near miss are refused. So is "none", which is a label of
  // mode_name here and not a mode one can ask for.
  for (std::string_view text : {"Mute", "ALL", "all ", "", "none", "mention"})
    EXPECT_FALSE(bridge::parse_notification_mode(text)) << text;
  EXPECT_EQ(bridge::parse_notification_mode("mentions"), NotificationMode::mentions);
}

class NotificationModeAgainstStub : public ::testing::Test {
 protected:
  // Returns either the result as JSON text or the error text, so a test compares both with a plain
  // string. The runtime is new on each call, while the account and the rules recorded in it carry
  // over.
  std::string run(bridge::testing::StubAccount& account, json::value payload) {
    auto runtime = bridge::BridgeRuntime::create(2);
    EXPECT_TRUE(runtime);
    auto result = bridge::run_to_completion((*runtime)->executor(),
                                            bridge::handle_notification_mode(payload, account.client));
    return result ? json::serialize(*result) : result.error();
  }
};

TEST_F(NotificationModeAgainstStub, ARoomIdWithASlashSendsNothing) {
  // The stub accepts whatever it is sent, so the refusal below cannot come from the server.
  StubServer server([](const StubRequest&) { return tovan::testing::respond_json(200, "{}"); });
  const std::string room = "!a/b:example.org";
  bridge::testing::StubAccount account(server, room);
  EXPECT_EQ(run(account, json::object{{"roomId", room}, {"mode", "mute"}}), "Unable to add push rule");
  // Without a mode the command reads. No rules are recorded for this account, and the command
  // answers "all" where rule_set_room_mode would give no mode.
  EXPECT_EQ(run(account, json::object{{"roomId", room}}), R"({"mode":"all"})");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NotificationModeAgainstStub, RulesTheClientCannotParseReadAsAllAndAChangeStillWorks) {
  StubServer server([](const StubRequest&) { return tovan::testing::respond_json(200, "{}"); });
  const std::string room(kRoom);
  bridge::testing::StubAccount account(server, room);
  // The breakage sits at three depths: the global set is a string, the rule kinds inside it have
  // wrong types, and the content as a whole is an array.
  for (std::string_view content : {R"({"global":"broken"})", R"({"global":{"override":{"x":1},"room":7}})", "[1,2]"}) {
    ASSERT_TRUE(account.client->record_account_data("m.push_rules", content)) << content;
    // A null mode reads, just as an absent one does.
    EXPECT_EQ(run(account, json::object{{"roomId", room}, {"mode", nullptr}}), R"({"mode":"all"})") << content;
    EXPECT_EQ(run(account, json::object{{"roomId", room}, {"mode", "mute"}}), R"({"mode":"mute"})") << content;
  }
  std::vector<std::string> sent;
  for (const auto& request : server.requests()) sent.push_back(request.method + " " + request.target);
  const std::string put = "PUT /_matrix/client/v3/pushrules/global/override/%21r%3Aexample.org";
  // One write for each of the three contents: the reads sent nothing, and there was no delete,
  // since unreadable rules name nothing to remove.
  EXPECT_EQ(sent, (std::vector<std::string>{put, put, put}));
  // The body holds only actions and conditions; the rule's kind and ID travel in the path.
  EXPECT_EQ(json::parse(server.requests().front().body),
            json::parse(R"({"actions":[],"conditions":[{"kind":"event_match","key":"room_id","pattern":"!r:example.org"}]})"));
}

}  // namespace
