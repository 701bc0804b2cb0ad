// Push-rule evaluation per timeline event, as the sync engine runs it for the
// unread and highlight counts: the rule set and the events of the initial-sync
// benchmark (plain messages in rooms of 16 members), then the same events
// against a rule set with keyword rules and a non-ASCII display name.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "matrix/push_rules.h"

namespace json = boost::json;
using namespace tovan::matrix;

namespace {

constexpr const char* kOwnUser = "@me:bench.example";

// Takes both arrays by value and moves them in, so a caller can pass the same named array to
// several rules and each rule gets its own copy.
json::object rule(std::string id, json::array conditions, json::array actions) {
  return {{"rule_id", id}, {"default", true}, {"enabled", true},
          {"conditions", std::move(conditions)}, {"actions", std::move(actions)}};
}

// The key is a path into the event whose dots separate levels. A dot inside a field name is
// escaped, as in m\.mentions.
json::object match(std::string_view key, std::string_view pattern) {
  return {{"kind", "event_match"}, {"key", key}, {"pattern", pattern}};
}

// The default rules as the initial-sync benchmark generates them.
json::object sync_bench_rules() {
  json::array notify_highlight{"notify", json::object{{"set_tweak", "highlight"}}};
  json::array override{
      rule(".m.rule.master", {}, {}),
      rule(".m.rule.suppress_notices", {match("content.msgtype", "m.notice")}, {}),
      rule(".m.rule.is_user_mention",
           {json::object{{"kind", "event_property_contains"}, {"key", "content.m\\.mentions.user_ids"},
                         {"value", kOwnUser}}},
           notify_highlight),
      rule(".m.rule.contains_display_name", {json::object{{"kind", "contains_display_name"}}}, notify_highlight),
      rule(".m.rule.is_room_mention",
           {json::object{{"kind", "event_property_is"}, {"key", "content.m\\.mentions.room"}, {"value", true}},
            json::object{{"kind", "sender_notification_permission"}, {"key", "room"}}},
           notify_highlight)};
  // The master rule has no conditions and no actions, so while enabled it would match every event
  // and silence it. rule() enables everything, so it is switched off here by position and must
  // stay first in the list.
  override[0].as_object()["enabled"] = false;
  // Order matters, as the first matching rule decides. The context reports 16 members, so the "2"
  // condition fails and the plain message rule is the one that notifies.
  json::array underride{
      rule(".m.rule.room_one_to_one",
           {json::object{{"kind", "room_member_count"}, {"is", "2"}}, match("type", "m.room.message")}, {"notify"}),
      rule(".m.rule.message", {match("type", "m.room.message")}, {"notify"})};
  return {{"global", {{"override", std::move(override)}, {"underride", std::move(underride)},
                      {"content", json::array{}}, {"room", json::array{}}, {"sender", json::array{}}}}};
}

// The same with a few of the user's own rules: keywords (one a glob), a muted room and sender.
json::object rules_with_keywords() {
  json::object rules = sync_bench_rules();
  json::object& global = rules["global"].as_object();
  // A content rule carries a pattern instead of conditions, and the pattern also serves as its id.
  auto keyword = [](std::string pattern) {
    return json::object{{"rule_id", pattern}, {"enabled", true}, {"pattern", pattern},
                        {"actions", {"notify", json::object{{"set_tweak", "highlight"}}}}};
  };
  // No generated body contains these words, so the keywords add matching work without changing the
  // outcome.
  global["content"] = json::array{keyword("deadline"), keyword("release*"), keyword("lunch")};
  // Room and sender rules need no conditions because the id itself names the room or user they
  // apply to.
  auto silent = [](std::string id) {
    return json::object{{"rule_id", id}, {"enabled", true}, {"actions", json::array{}}};
  };
  global["room"] = json::array{silent("!muted:bench.example")};
  global["sender"] = json::array{silent("@noisy:bench.example")};
  return rules;
}

std::vector<json::object> timeline_events() {
  // The fixed seed gives both benchmarks the same events on every run.
  std::mt19937 random(42);
  std::vector<json::object> events;
  for (int e = 0; e < 1000; ++e) {
    // Adds 40 to 239 filler characters. Event 700 starts "Message 700 in room 200", but that room
    // is only text, since evaluation uses the context's single room.
    std::string body = "Message " + std::to_string(e) + " in room " + std::to_string(e % 500) +
                       std::string(40 + random() % 200, 'x');
    events.push_back({{"type", "m.room.message"},
                      {"sender", "@user" + std::to_string(random() % 2000) + ":bench.example"},
                      {"event_id", "$ev" + std::to_string(e)},
                      {"origin_server_ts", 1'700'000'100'000 + e},
                      {"unsigned", {{"age", 1234}}},
                      {"content", {{"msgtype", "m.text"}, {"body", body}}}});
  }
  return events;
}

void evaluate_all(benchmark::State& state, const json::object& rules, std::string_view display_name) {
  // The rule set, events and context are built before the timed loop, so only evaluate() is
  // measured.
  const PushRuleSet set(rules);
  const auto events = timeline_events();
  const json::object power = json::parse(R"({"users":{"@user1:bench.example":100},"users_default":0})").as_object();
  // Holds a pointer to power, which must therefore outlive the loop.
  const PushContext context{"!room1:bench.example", kOwnUser, display_name, 16, &power};
  for (auto _ : state) {
    for (const auto& event : events) benchmark::DoNotOptimize(set.evaluate(event, context));
  }
  // Counts events, so the reported rate is events per second, while the time per iteration covers
  // all 1000.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(events.size()));
}

void SyncBenchRules(benchmark::State& state) { evaluate_all(state, sync_bench_rules(), "Member me:bench"); }
void KeywordRulesNonAsciiName(benchmark::State& state) {
  // The escapes are the two UTF-8 bytes of "ö". The "r" after them is no hex digit, so it ends the
  // second escape.
  evaluate_all(state, rules_with_keywords(), "J\xc3\xb6rg Me");
}

}  // namespace

BENCHMARK(SyncBenchRules);
BENCHMARK(KeywordRulesNonAsciiName);
