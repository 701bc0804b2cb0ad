// "notificationMode" against the run's homeserver, behind a front that shows which push-rule
// requests went out: the checks in their order, the transition table with the rules read back from
// the server, a removal the server refuses after the new rule was written, and what a mode does to
// the notification count that the server gives the user for another user's message.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "management_scene.h"

namespace json = boost::json;
using namespace tovan;
using tovan::testing::StubAction;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

namespace {

class NotificationModes : public tovan::bridge::testing::ManagementScene {
 protected:
  NotificationModes()
      : front_([this](const StubRequest& request) -> StubAction {
          if (refuse_deletes_ && request.method == "DELETE" && request.target.find("/pushrules/") != std::string::npos)
            return tovan::testing::respond_json(403, R"({"errcode":"M_FORBIDDEN","error":"not today"})");
          return tovan::testing::forward();
        }) {}

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_behind(front_, "modes")); }

  // The push-rule writes the front passed since the last call.
  std::vector<std::string> rule_writes() {
    std::vector<std::string> out;
    const auto requests = front_.requests();
    for (std::size_t i = seen_; i < requests.size(); ++i) {
      const auto& request = requests[i];
      if (request.target.find("/pushrules/") == std::string::npos || request.method == "GET") continue;
      const std::string kind_and_id = request.target.substr(request.target.find("/global/") + 8);
      out.push_back(request.method + " " + kind_and_id.substr(0, kind_and_id.find('?')));
    }
    seen_ = requests.size();
    return out;
  }

  // Alice's rules of one kind as the server holds them, by rule ID: {enabled, actions}.
  json::object server_rules(std::string_view kind, const std::string& room) {
    auto rules = test::client_call(server, alice, "GET", "/_matrix/client/v3/pushrules/");
    EXPECT_TRUE(rules) << (rules ? "" : rules.error());
    json::object out;
    if (!rules) return out;
    for (const auto& rule : rules->at("global").at(kind).as_array()) {
      const auto& fields = rule.as_object();
      const bool own = fields.at("rule_id") == json::value(room) ||
                       (fields.contains("conditions") && json::serialize(fields.at("conditions")).find(room) != std::string::npos);
      if (own) out[fields.at("rule_id").as_string()] = json::object{{"enabled", fields.at("enabled")}, {"actions", fields.at("actions")}};
    }
    return out;
  }

  std::string mode(const std::string& room, json::value mode) {
    auto result = bridge->command("notificationMode", json::object{{"roomId", room}, {"mode", std::move(mode)}});
    if (!result) return result.error();
    return std::string(result->at("mode").as_string());
  }

  // The count of notifying events the server gives Alice for `room`.
  std::int64_t notification_count(const std::string& room) {
    // The server keeps answers to an identical sync request for a while: each asks with its own filter.
    const std::string filter = json::serialize(json::object{
        {"room", json::object{{"rooms", json::array{json::value(room)}}}},
        {"account_data", json::object{{"not_types", json::array{json::value("nonce." + std::to_string(++syncs_))}}}}});
    auto synced = test::client_call(server, alice, "GET",
                                    "/_matrix/client/v3/sync?timeout=0&filter=" + test::encode_path_segment(filter));
    EXPECT_TRUE(synced) << (synced ? "" : synced.error());
    if (!synced) return -1;
    const json::value* joined = synced->as_object().if_contains("rooms");
    if (!joined) return -1;
    return joined->at("join").at(room).at("unread_notifications").at("notification_count").as_int64();
  }

  // The server sums older counts in the background and can briefly answer without its newest
  // event: a count expected to rise is asked again until it does, for at most 20 seconds.
  std::int64_t notification_count_reaching(const std::string& room, std::int64_t expected) {
    std::int64_t count = notification_count(room);
    for (int attempt = 0; count < expected && attempt < 100; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      count = notification_count(room);
    }
    return count;
  }

  std::atomic<bool> refuse_deletes_{false};
  StubServer front_;
  std::size_t seen_ = 0;
  int syncs_ = 0;
};

TEST_F(NotificationModes, ChecksInOrderAndNothingSentWithoutAMode) {
  const std::string room = room_with(bob, {&alice});
  rule_writes();
  EXPECT_EQ(mode(room, nullptr), "all");  // no own rule: "all", whatever the defaults say
  auto absent = bridge->command("notificationMode", json::object{{"roomId", room}});
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, (json::object{{"mode", "all"}}));
  EXPECT_EQ(mode(room, 3), "all");
  EXPECT_EQ(mode(room, "Mute"), "Invalid notification mode");
  EXPECT_EQ(mode(room, "ALL"), "Invalid notification mode");
  EXPECT_EQ(error("notificationMode", json::object{{"mode", "mute"}}), "roomId is required");
  // A room the user has not joined: its text before the mode is looked at.
  const std::string foreign = *test::create_room(server, bob, json::object());
  EXPECT_EQ(mode(foreign, "Mute"), "Room is not joined or is unavailable: " + foreign);
  EXPECT_EQ(rule_writes(), std::vector<std::string>{});
}

TEST_F(NotificationModes, TransitionsWriteTheRulesOfTheTable) {
  const std::string room = room_with(bob, {&alice});
  const std::string other = room_with(bob, {&alice});
  const json::array all_actions{"notify", json::object{{"set_tweak", "sound"}, {"value", "default"}}};
  struct Step {
    std::string room, to;
    std::vector<std::string> writes;
    json::object overrides, rooms;  // the room's own rules on the server afterwards
  };
  const std::vector<Step> steps = {
      {room, "all", {"PUT room"}, {}, {{room, json::object{{"enabled", true}, {"actions", all_actions}}}}},
      {room, "mentions", {"PUT room"}, {}, {{room, json::object{{"enabled", true}, {"actions", json::array()}}}}},
      {room, "mentions", {}, {}, {{room, json::object{{"enabled", true}, {"actions", json::array()}}}}},
      {room, "all", {"PUT room"}, {}, {{room, json::object{{"enabled", true}, {"actions", all_actions}}}}},
      {room, "mute", {"PUT override", "DELETE room"}, {{room, json::object{{"enabled", true}, {"actions", json::array()}}}}, {}},
      {room, "mute", {}, {{room, json::object{{"enabled", true}, {"actions", json::array()}}}}, {}},
      {room, "all", {"PUT room", "DELETE override"}, {}, {{room, json::object{{"enabled", true}, {"actions", all_actions}}}}},
      {other, "mute", {"PUT override"}, {{other, json::object{{"enabled", true}, {"actions", json::array()}}}}, {}},
  };
  rule_writes();
  for (const Step& step : steps) {
    const std::string what = step.room == room ? "room to " + step.to : "other room to " + step.to;
    EXPECT_EQ(mode(step.room, json::value(step.to)), step.to) << what;
    std::vector<std::string> expected;
    for (const auto& write : step.writes) expected.push_back(write + "/" + test::encode_path_segment(step.room));
    EXPECT_EQ(rule_writes(), expected) << what;
    EXPECT_EQ(server_rules("override", step.room), step.overrides) << what;
    EXPECT_EQ(server_rules("room", step.room), step.rooms) << what;
    // The command plans from the rules the client holds: the next step needs them synced.
    bridge_sync();
    rule_writes();
    EXPECT_EQ(mode(step.room, nullptr), step.to) << what;
  }
  // The mute of the other room is in the server's override rule, conditioned on that room alone.
  auto rules = test::client_call(server, alice, "GET",
                                 "/_matrix/client/v3/pushrules/global/override/" + test::encode_path_segment(other));
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(rules->at("conditions"),
            (json::array{json::object{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", other}}}));
}

TEST_F(NotificationModes, ARefusedRemovalLeavesTheNewRule) {
  const std::string room = room_with(bob, {&alice});
  ASSERT_EQ(mode(room, "mentions"), "mentions");
  bridge_sync();
  refuse_deletes_ = true;
  rule_writes();
  EXPECT_EQ(mode(room, "mute"), "Unable to remove push rule");
  EXPECT_EQ(rule_writes(), (std::vector<std::string>{"PUT override/" + test::encode_path_segment(room),
                                                      "DELETE room/" + test::encode_path_segment(room)}));
  EXPECT_EQ(server_rules("override", room), (json::object{{room, json::object{{"enabled", true}, {"actions", json::array()}}}}));
  EXPECT_EQ(server_rules("room", room), (json::object{{room, json::object{{"enabled", true}, {"actions", json::array()}}}}));
  // Synced, the rules read as muted: repeating the mode sends nothing, and the leftover stays.
  refuse_deletes_ = false;
  bridge_sync();
  rule_writes();
  EXPECT_EQ(mode(room, "mute"), "mute");
  EXPECT_EQ(rule_writes(), std::vector<std::string>{});
}

TEST_F(NotificationModes, MutedRoomsRaiseNoNotificationCount) {
  const std::string room = room_with(bob, {&alice});
  ASSERT_TRUE(test::send_text(server, bob, room, "before any mode"));  // the account's defaults notify
  EXPECT_EQ(notification_count_reaching(room, 1), 1);
  ASSERT_EQ(mode(room, "mute"), "mute");
  ASSERT_TRUE(test::send_text(server, bob, room, "quiet please"));
  EXPECT_EQ(notification_count(room), 1);
  bridge_sync();
  ASSERT_EQ(mode(room, "all"), "all");
  ASSERT_TRUE(test::send_text(server, bob, room, "now loud"));
  // Had the muted message counted, the count would pass 2 once the last one is in.
  EXPECT_EQ(notification_count_reaching(room, 2), 2);
  EXPECT_EQ(notification_count(room), 2);
}

}  // namespace
