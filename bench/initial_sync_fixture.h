/*
 * Builds the JSON text of one Matrix sync response in memory, with no input but the room count.
 * generate_initial_sync fills the rooms one after another, taking membership events from member,
 * then adds the push rules from default_rules as account data and serializes the whole. The single
 * random generator has a fixed seed and is shared by the rooms, so the same room count gives the
 * same text on every run. Adding, removing or reordering a draw changes the senders and body
 * lengths that follow it.
 */
#pragma once
// The large initial sync that the sync benchmarks share: 500 joined rooms with
// 25,000 timeline events and 10,000 state events, with the default push rules.

#include <boost/json.hpp>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::bench {

namespace json = boost::json;

inline constexpr int kRooms = 500;
inline constexpr int kTimelinePerRoom = 50;  // 25,000 timeline events
// generate_initial_sync makes kStatePerRoom - 5 other users for a room, 15 here. Below 7 the read
// of users[2] for the room's heroes would run past the end of the list.
inline constexpr int kStatePerRoom = 20;     // 10,000 state events
// The account that syncs: first member of each room, the value the mention rule looks for and the
// reader in the receipts.
inline constexpr const char* kOwnUser = "@me:bench.example";

// Makes the join event of one user. i sets both the event ID and the timestamp, so members of a
// room join one millisecond apart. The display name takes up to eight characters after the leading
// @, so "@user12:bench.example" becomes "Member user12:b". An empty user would make substr throw.
inline json::object member(const std::string& user, int i) {
  return {{"type", "m.room.member"},
          {"state_key", user},
          {"sender", user},
          {"event_id", "$member" + std::to_string(i) + user},
          {"origin_server_ts", 1'700'000'000'000 + i},
          {"content", {{"membership", "join"}, {"displayname", "Member " + user.substr(1, 8)}}}};
}

// Gives the rules of one kind, in the order a Matrix client tries them, where the first match
// wins. A kind other than "override" gets the underride rules.
inline json::array default_rules(std::string_view kind) {
  json::array rules;
  auto rule = [](std::string id, json::array conditions, json::array actions) {
    return json::object{{"rule_id", id}, {"default", true}, {"enabled", true},
                        {"conditions", std::move(conditions)}, {"actions", std::move(actions)}};
  };
  // Shared by the three mention rules below; each call copies it into its rule.
  json::array notify_highlight{"notify", json::object{{"set_tweak", "highlight"}}};
  if (kind == "override") {
    rules.push_back(rule(".m.rule.master", {}, {}));
    // The lambda makes each rule enabled, so this one is switched off afterwards. It has no
    // conditions and would otherwise match each event first, with no actions, and silence the
    // rules after it.
    rules.back().as_object()["enabled"] = false;
    rules.push_back(rule(".m.rule.suppress_notices",
                         {json::object{{"kind", "event_match"}, {"key", "content.msgtype"}, {"pattern", "m.notice"}}}, {}));
    // The escaped dot keeps m.mentions as one key, so the path reads content, then m.mentions,
    // then user_ids.
    rules.push_back(rule(".m.rule.is_user_mention",
                         {json::object{{"kind", "event_property_contains"}, {"key", "content.m\\.mentions.user_ids"},
                                       {"value", kOwnUser}}},
                         notify_highlight));
    rules.push_back(rule(".m.rule.contains_display_name", {json::object{{"kind", "contains_display_name"}}},
                         notify_highlight));
    rules.push_back(rule(".m.rule.is_room_mention",
                         {json::object{{"kind", "event_property_is"}, {"key", "content.m\\.mentions.room"}, {"value", true}},
                          json::object{{"kind", "sender_notification_permission"}, {"key", "room"}}},
                         notify_highlight));
  } else {
    rules.push_back(rule(".m.rule.room_one_to_one",
                         {json::object{{"kind", "room_member_count"}, {"is", "2"}},
                          json::object{{"kind", "event_match"}, {"key", "type"}, {"pattern", "m.room.message"}}},
                         {"notify"}));
    rules.push_back(rule(".m.rule.message",
                         {json::object{{"kind", "event_match"}, {"key", "type"}, {"pattern", "m.room.message"}}},
                         {"notify"}));
  }
  return rules;
}

// `rooms` joined rooms (kRooms unless told), each as above.
inline std::string generate_initial_sync(int rooms = kRooms) {
  // Results are reduced with % instead of a standard distribution, because mt19937's sequence is
  // fixed by the standard while a distribution's output can differ between libraries.
  std::mt19937 random(42);
  json::object join;
  for (int r = 0; r < rooms; ++r) {
    std::string room_id = "!room" + std::to_string(r) + ":bench.example";
    std::vector<std::string> users{kOwnUser};
    // Neighbouring rooms overlap: room 0 has users 0 to 14 and room 1 has users 7 to 21, so eight
    // are in both. The modulus caps the distinct names at 2000; room 286 starts again at user 2.
    for (int u = 0; u < kStatePerRoom - 5; ++u) users.push_back("@user" + std::to_string((r * 7 + u) % 2000) + ":bench.example");

    json::array state;
    state.push_back({{"type", "m.room.create"}, {"state_key", ""}, {"sender", users[1]}, {"event_id", "$create" + room_id},
                     {"origin_server_ts", 1'700'000'000'000}, {"content", {{"room_version", "10"}}}});
    state.push_back({{"type", "m.room.power_levels"}, {"state_key", ""}, {"sender", users[1]},
                     {"event_id", "$pl" + room_id}, {"origin_server_ts", 1'700'000'000'001},
                     {"content", {{"users", {{users[1], 100}}}, {"users_default", 0}, {"events_default", 0}}}});
    state.push_back({{"type", "m.room.join_rules"}, {"state_key", ""}, {"sender", users[1]},
                     {"event_id", "$jr" + room_id}, {"origin_server_ts", 1'700'000'000'002},
                     {"content", {{"join_rule", "invite"}}}});
    state.push_back({{"type", "m.room.name"}, {"state_key", ""}, {"sender", users[1]}, {"event_id", "$name" + room_id},
                     {"origin_server_ts", 1'700'000'000'003}, {"content", {{"name", "Room number " + std::to_string(r)}}}});
    state.push_back({{"type", "m.room.topic"}, {"state_key", ""}, {"sender", users[1]}, {"event_id", "$topic" + room_id},
                     {"origin_server_ts", 1'700'000'000'004}, {"content", {{"topic", "A topic for the benchmark"}}}});
    // kOwnUser is at index 0, so the syncing account's own join comes first among the members.
    for (size_t u = 0; u < users.size(); ++u) state.push_back(member(users[u], static_cast<int>(u)));

    json::array timeline;
    for (int e = 0; e < kTimelinePerRoom; ++e) {
      // The 1 + skips kOwnUser at index 0, so timeline messages come from other users. With 16
      // users the index runs from 1 to 15.
      const std::string& sender = users[1 + random() % (users.size() - 1)];
      // The padding is 40 to 239 characters, so bodies differ in length as well as in text.
      std::string body = "Message " + std::to_string(e) + " in room " + std::to_string(r) +
                         std::string(40 + random() % 200, 'x');
      timeline.push_back({{"type", "m.room.message"}, {"sender", sender},
                          {"event_id", "$ev" + std::to_string(e) + "_" + std::to_string(r)},
                          {"origin_server_ts", 1'700'000'100'000 + e},
                          {"unsigned", {{"age", 1234}}},
                          {"content", {{"msgtype", "m.text"}, {"body", body}}}});
    }
    // The receipt points at the middle message, number 25 of 0 to 49, and its ts equals that
    // message's timestamp. The ID must be built the same way as in the loop above, or the receipt
    // would refer to an event that is not in the timeline.
    json::object receipt{{"$ev" + std::to_string(kTimelinePerRoom / 2) + "_" + std::to_string(r),
                          {{"m.read", {{kOwnUser, {{"ts", 1'700'000'100'025}}}}}}}};
    // The arrays and the receipt are moved into the room's object, so they must not be used after
    // this statement.
    join[room_id] = {
        {"summary", {{"m.heroes", json::array{json::value(users[1]), json::value(users[2])}},
                     {"m.joined_member_count", users.size()}, {"m.invited_member_count", 0}}},
        {"state", {{"events", std::move(state)}}},
        {"timeline", {{"events", std::move(timeline)}, {"limited", true}, {"prev_batch", "p" + std::to_string(r)}}},
        {"ephemeral", {{"events", json::array{json::object{{"type", "m.receipt"}, {"content", std::move(receipt)}}}}}},
        {"account_data", {{"events", json::array{}}}},
        {"unread_notifications", {{"notification_count", 25}, {"highlight_count", 0}}}};
  }
  json::object push_rules{{"type", "m.push_rules"},
                          {"content", {{"global", {{"override", default_rules("override")},
                                                   {"underride", default_rules("underride")},
                                                   {"content", json::array{}},
                                                   {"room", json::array{}},
                                                   {"sender", json::array{}}}}}}};
  json::object response{{"next_batch", "s_bench_1"},
                        {"account_data", {{"events", json::array{push_rules}}}},
                        {"presence", {{"events", json::array{}}}},
                        {"rooms", {{"join", std::move(join)}}}};
  return json::serialize(response);
}

}  // namespace tovan::bench
