/*
 * Fixes how push rules are judged, from single glob patterns up to whole rule sets. The pattern
 * tables call push_glob_match directly, with a flag that chooses between covering the whole text
 * and finding a word-bounded piece of it. The rule tests build an event and a PushContext, then
 * look at which rule won and what its actions ask for. Most evaluation goes through both
 * evaluate_push_rules and a PushRuleSet built from the same JSON, and the two must agree.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "matrix/push_rules.h"

namespace json = boost::json;
using namespace tovan::matrix;

// Unbounded patterns must cover the whole text, which is why " lunch" with its leading space
// fails. Bounded ones may start anywhere, provided no word character touches either end of the
// match.
TEST(PushRules, GlobMatching) {
  struct Case { const char* pattern; const char* text; bool bounded; bool match; };
  // "lunc?*" needs at least one character after "lunc": in "Lunch plans" the "?" takes "h" and the
  // "*" takes " plans", while "lunc" has nothing left for the "?". In "An exciting triple-whammy"
  // the "*" spans "citing tri", and the "-" after "ple" ends the word. An underscore counts as a
  // word character, so "alice" is not found in "alice_".
  for (const auto& c : std::initializer_list<Case>{
           {"lunc?*", "Lunch plans", false, true},
           {"lunc?*", " lunch", false, false},
           {"lunc?*", "lunc", false, false},
           {"ex*ple", "An example event.", true, true},
           {"ex*ple", "exple", true, true},
           {"ex*ple", "An exciting triple-whammy", true, true},
           {"ex*ple", "anexample", true, false},
           {"alice", "hey Alice!", true, true},
           {"alice", "malice", true, false},
           {"*", "", false, true},
           {"caf?", "Caf\xc3\xa9", false, true},      // one character, two bytes
           {"caf\xc3\xa9", "un caf\xc3\xa9!", true, true},
           {"caf\xc3\xa9", "un cafe!", true, false},
           // Patterns without wildcards: exact (case-folded) or a bounded search.
           {"m.notice", "M.Notice", false, true},
           {"m.notice", "m.notices", false, false},
           {"m.notice", "m.notic", false, false},
           {"alice", "alice", true, true},
           {"alice", "alice_", true, false},
           {"alice", "x alice", true, true},
           {"alice", "malice then alice.", true, true},
           {"alice", "ali", true, false},
           {"bob smith", "hi BOB SMITH", true, true},
       }) {
    EXPECT_EQ(push_glob_match(c.pattern, c.text, c.bounded), c.match) << c.pattern << " / " << c.text;
  }
}

// Each event is evaluated twice, once from the raw JSON and once with the shared set, and the
// first matching rule decides. Override rules are tried first, then content, room and underride.
// The rule "disabled" has no conditions and would match any event that reaches it, so it also
// shows that "enabled" is respected.
TEST(PushRules, ConditionsDecideNotifyAndHighlight) {
  // A small rule set in the server's order: mention by name, member count, power, properties.
  auto rules = json::parse(R"({"global":{
    "override":[
      {"rule_id":".m.rule.suppress_notices","enabled":true,"actions":[],
       "conditions":[{"kind":"event_match","key":"content.msgtype","pattern":"m.notice"}]},
      {"rule_id":".m.rule.is_room_mention","enabled":true,
       "actions":["notify",{"set_tweak":"highlight"}],
       "conditions":[{"kind":"event_property_is","key":"content.m\\.mentions.room","value":true},
                     {"kind":"sender_notification_permission","key":"room"}]},
      {"rule_id":".m.rule.is_user_mention","enabled":true,
       "actions":["notify",{"set_tweak":"highlight"}],
       "conditions":[{"kind":"event_property_contains","key":"content.m\\.mentions.user_ids","value":"@me:x"}]},
      {"rule_id":".m.rule.contains_display_name","enabled":true,
       "actions":["notify",{"set_tweak":"sound","value":"default"},{"set_tweak":"highlight"}],
       "conditions":[{"kind":"contains_display_name"}]},
      {"rule_id":"disabled","enabled":false,"actions":["notify"],"conditions":[]}],
    "content":[{"rule_id":"word","enabled":true,"pattern":"cake","actions":["notify",{"set_tweak":"highlight","value":false}]}],
    "room":[{"rule_id":"!muted:x","enabled":true,"actions":[]}],
    "underride":[
      {"rule_id":".m.rule.room_one_to_one","enabled":true,"actions":["notify"],
       "conditions":[{"kind":"room_member_count","is":"2"},{"kind":"event_match","key":"type","pattern":"m.room.message"}]},
      {"rule_id":".m.rule.message","enabled":true,"actions":[],
       "conditions":[{"kind":"event_match","key":"type","pattern":"m.room.message"}]}]}})").as_object();
  // Only "@boss:x" has a level of its own. Other senders fall back to 0, which is below the 50
  // needed to notify the whole room.
  json::object power = json::parse(R"({"users":{"@boss:x":100},"notifications":{"room":50}})").as_object();

  // A sync reads the rules once and evaluates every event with them: no state may carry over.
  const PushRuleSet reused(rules);

  // The field "rule" holds the id of the rule that should win, and is empty when none should.
  struct Case { const char* event; const char* room; std::uint64_t members; const char* rule; bool notify; bool highlight; };
  // A rule with empty actions still ends the search: the notice in a two-member room stops at the
  // override rule and never reaches the one-to-one rule, and the muted room does the same through
  // its room rule. The room mention from "@you:x" fails the power condition (0 against 50) and
  // falls through to ".m.rule.message". The last event contains the display name, yet no rule
  // applies because the user sent it.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"type":"m.room.message","sender":"@you:x","content":{"body":"hi Me Myself!"}})", "!r:x", 5,
            ".m.rule.contains_display_name", true, true},
           {R"({"type":"m.room.message","sender":"@you:x","content":{"body":"hi","msgtype":"m.notice"}})", "!r:x", 2,
            ".m.rule.suppress_notices", false, false},
           {R"({"type":"m.room.message","sender":"@boss:x","content":{"body":"all","m.mentions":{"room":true}}})",
            "!r:x", 5, ".m.rule.is_room_mention", true, true},
           {R"({"type":"m.room.message","sender":"@you:x","content":{"body":"all","m.mentions":{"room":true}}})",
            "!r:x", 5, ".m.rule.message", false, false},
           {R"({"type":"m.room.message","sender":"@you:x","content":{"body":"x","m.mentions":{"user_ids":["@me:x"]}}})",
            "!r:x", 5, ".m.rule.is_user_mention", true, true},
           {R"({"type":"m.room.message","sender":"@you:x","content":{"body":"Cake time"}})", "!r:x", 5, "word", true, false},
           {R"({"type":"m.room.message","sender":"@you:x","content":{"body":"hello"}})", "!muted:x", 2, "!muted:x", false, false},
           {R"({"type":"m.room.message","sender":"@you:x","content":{"body":"hello"}})", "!r:x", 2,
            ".m.rule.room_one_to_one", true, false},
           {R"({"type":"m.room.message","sender":"@me:x","content":{"body":"Me Myself"}})", "!r:x", 2, "", false, false},
       }) {
    auto event = json::parse(c.event).as_object();
    // The table leaves the room out of the event text, so it is added here to agree with the room
    // given in the context.
    event["room_id"] = c.room;
    // The context receives the address of the power levels, so that object has to outlive the
    // evaluations below.
    PushContext context{c.room, "@me:x", "Me Myself", c.members, &power};
    auto actions = evaluate_push_rules(rules, event, context);
    EXPECT_EQ(actions.rule_id, c.rule) << c.event;
    EXPECT_EQ(actions.notify, c.notify) << c.event;
    EXPECT_EQ(actions.highlight, c.highlight) << c.event;
    auto again = reused.evaluate(event, context);
    EXPECT_EQ(again.rule_id, c.rule) << c.event;
    EXPECT_EQ(again.notify, c.notify) << c.event;
    EXPECT_EQ(again.highlight, c.highlight) << c.event;
    // The table has no column for the sound, so the two evaluations are held against each other
    // instead.
    EXPECT_EQ(again.sound, actions.sound) << c.event;
  }
}

// Only the JSON value false turns a highlight tweak off; "no", 0 and null do not. Several tweaks
// combine as an "or", so one that highlights is enough wherever it stands. The tweak's name is
// case-sensitive.
TEST(PushRules, AnyHighlightTweakNotSetToFalseHighlights) {
  struct Case { const char* actions; bool highlight; };
  for (const auto& c : std::initializer_list<Case>{
           {R"(["notify",{"set_tweak":"highlight"}])", true},
           {R"(["notify",{"set_tweak":"highlight","value":true}])", true},
           {R"(["notify",{"set_tweak":"highlight","value":false}])", false},
           {R"(["notify",{"set_tweak":"highlight","value":"no"}])", true},
           {R"(["notify",{"set_tweak":"highlight","value":0}])", true},
           {R"(["notify",{"set_tweak":"highlight","value":null}])", true},
           // A later tweak does not take back an earlier one, in either order.
           {R"(["notify",{"set_tweak":"highlight"},{"set_tweak":"highlight","value":false}])", true},
           {R"(["notify",{"set_tweak":"highlight","value":false},{"set_tweak":"highlight"}])", true},
           {R"(["notify",{"set_tweak":"highlight","value":false},{"set_tweak":"highlight","value":false}])", false},
           {R"(["notify",{"set_tweak":"sound","value":"default"}])", false},
           {R"(["notify",{"set_tweak":"Highlight"}])", false},
       }) {
    // With an empty condition list the rule matches the event below, so the result depends on the
    // actions alone. They are left out here and filled in from the table.
    json::object rules = json::parse(R"({"global":{"override":[{"rule_id":"all","enabled":true,"conditions":[]}]}})")
                             .as_object();
    rules["global"].as_object()["override"].as_array()[0].as_object()["actions"] = json::parse(c.actions);
    // The sender must differ from the user in the context, since a user's own events match no
    // rule.
    const json::object event =
        json::parse(R"({"type":"m.room.message","sender":"@you:x","room_id":"!r:x","content":{"body":"hi"}})")
            .as_object();
    // The rule has no conditions, so the empty display name and the null power levels play no
    // part.
    PushContext context{"!r:x", "@me:x", "", 3, nullptr};
    EXPECT_EQ(evaluate_push_rules(rules, event, context).highlight, c.highlight) << c.actions;
    EXPECT_EQ(PushRuleSet(rules).evaluate(event, context).highlight, c.highlight) << c.actions;
  }
}

// Runs through the different shapes a pattern can take, such as plain literals, "*" alone, "?" and
// very long ones, so that a shortcut for one shape cannot drift from the general rules.
TEST(PushRules, GlobShapesAgreeWithCharacterMatching) {
  struct Case { std::string pattern; std::string text; bool bounded; bool match; };
  // Puts patterns on both sides of 64 characters: "?" with 63 letters makes exactly 64, and this
  // string with one wildcard makes 65.
  const std::string as(64, 'a');
  // The boundary test looks at the characters just outside the match. "caf" is found in "café"
  // because "é" is not a word character, but "é" is not, because the "f" before it is one. In
  // "pancake, cake" the first occurrence follows an "n", so the search has to go on to the second.
  // "a*a" needs two separate letters, and "m.*.*e" needs a second dot after "m.", which
  // "m.roommessage" lacks.
  for (const auto& c : std::initializer_list<Case>{
           // Word-bounded literals at either end of the text, and after a rejected occurrence.
           {"cake", "cake", true, true},
           {"cake", "Cake!", true, true},
           {"cake", "a CAKE", true, true},
           {"cake", "cakes", true, false},
           {"cake", "pancake", true, false},
           {"cake", "pancake, cake", true, true},
           {"deadline", "xxxxxxxxxxxxxxxxxxxxxxxxDeadlines xx DEADLINE", true, true},
           {"deadline", "xxxxxxxxxxxxxxxxxxxxxxxx Deadlines xx deadlined", true, false},
           {"@me:x", "ping @ME:X please", true, true},
           // Only ASCII letters are case-folded; any other character is a word boundary.
           {"j\xc3\xb6rg", "J\xc3\xb6RG", false, true},
           {"j\xc3\xb6rg", "J\xc3\x96RG", false, false},
           {"j\xc3\x96rg", "hi J\xc3\x96RG!", true, true},
           {"\xc3\xa9", "caf\xc3\xa9", true, false},
           {"\xc3\xa9", "caf \xc3\xa9", true, true},
           {"caf", "caf\xc3\xa9", true, true},
           // An invalid byte reads as U+FFFD.
           {"\xef\xbf\xbd", "a \xff b", true, true},
           {"a\xef\xbf\xbd", "a\xc3", false, true},
           // '*' alone: prefix, suffix, contained parts, in order and not overlapping.
           {"m.room.*", "M.Room.Message", false, true},
           {"*.message", "m.room.message", false, true},
           {"*ROOM*", "m.room.message", false, true},
           {"m.*.*e", "m.room.message", false, true},
           {"m.*.*e", "m.roommessage", false, false},
           {"a*a", "a", false, false},
           {"*\xc3\xa9", "Caf\xc3\xa9", false, true},
           {"release*", "the Releases are out", true, true},
           {"release*", "prerelease", true, false},
           {"*ship", "worship", true, true},
           {"*ship", "worships", true, false},
           {"*", "", true, true},
           {"*", "word", true, true},
           // '?' is one character, however many bytes it takes.
           {"j?rg", "J\xc3\xb6rg", false, true},
           {"j??rg", "j\xc3\xb6rg", false, false},
           {"?" + std::string(63, 'a'), "\xc3\xa9" + std::string(63, 'a'), false, true},
           // The empty pattern: the whole (empty) text, or an empty word between two boundaries.
           {"", "", false, true},
           {"", "a", false, false},
           {"", "a\xc3\xa9" "b", true, false},
           {"", "a \xc3\xa9", true, true},
           // Patterns too long for the bit-parallel automaton.
           {as + "*", as + "xyz", false, true},
           {as + "*", as + "xyz", true, true},
           {"*" + as, "x" + as, true, true},
           {as + "?", as + "\xc3\xa9", false, true},
       }) {
    // The flag is printed as well, because some pairs of pattern and text appear once with each
    // setting.
    EXPECT_EQ(push_glob_match(c.pattern, c.text, c.bounded), c.match)
        << c.pattern << " / " << c.text << " / " << c.bounded;
  }
}

// A display name is searched for as a word with ASCII case folding, but its "*" and "?" stand for
// themselves. An empty name matches nothing, unlike an empty pattern, which can match between two
// boundaries.
TEST(PushRules, DisplayNameIsMatchedLiterally) {
  auto rules = json::parse(R"({"global":{"override":[
    {"rule_id":"name","enabled":true,"actions":["notify"],"conditions":[{"kind":"contains_display_name"}]}]}})").as_object();
  // One set serves all the names, because the name arrives with the context and is not part of the
  // rules.
  const PushRuleSet set(rules);
  struct Case { const char* name; const char* body; bool match; };
  for (const auto& c : std::initializer_list<Case>{
           {"J\xc3\xb6rg", "hi j\xc3\xb6rg!", true},
           {"J\xc3\xb6rg", "hi J\xc3\xb6rgen", false},
           {"J\xc3\xb6rg", "hi J\xc3\x96RG", false},
           {"M*", "ping m*", true},
           {"M*", "ping me", false},
           {"a?", "is it a?", true},
           {"a?", "ab", false},
           {"", "anything", false},
       }) {
    // The double braces around "body" make the content an object; a single pair would make it an
    // array of two strings.
    json::object event{{"type", "m.room.message"}, {"sender", "@you:x"}, {"content", {{"body", c.body}}}};
    PushContext context{"!r:x", "@me:x", c.name, 5, nullptr};
    EXPECT_EQ(set.evaluate(event, context).rule_id, c.match ? "name" : "") << c.name << " / " << c.body;
  }
}
