// The rules of the signed-in commands that need no homeserver: the
// sign-in and name checks, payload checks that come before any request, the typing
// throttle, the own read position and the routing servers of a join.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge/command_input.h"
#include "bridge/dispatcher.h"
#include "bridge/rooms/joining.h"
#include "bridge/sending/typing.h"
#include "bridge/timeline/read_state.h"
#include "matrix/client.h"
#include "tests/bridge/state_without_client.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;

namespace {

constexpr std::string_view kSignIn = "Sign in before using the Matrix bridge.";

// A client without a store and without a session: no room is known, and nothing it could send
// would reach a server (port 9 on loopback refuses).
std::shared_ptr<matrix::Client> offline_client() {
  auto client = matrix::Client::create("http://127.0.0.1:9");
  EXPECT_TRUE(client) << (client ? "" : client.error());
  return client ? *client : nullptr;
}

std::string outcome(BridgeState& state, std::string_view name, json::value payload) {
  auto result = dispatch_bridge_command(state, name, std::move(payload));
  return result ? "<ok: " + json::serialize(*result) + ">" : result.error();
}

json::value parse(std::string_view text) { return json::parse(text); }

}  // namespace

TEST(FeatureDispatcher, WithoutAClientEveryNameAsksToSignIn) {
  BridgeState state = tovan::bridge::testing::state_without_client();
  for (std::string_view name : {"typing", "readState", "publicReceipt", "joinRoom", "invitations",
                                "rejectInvitation", "Typing", "historyPage", "nonsense", ""}) {
    EXPECT_EQ(outcome(state, name, parse(R"({"roomId":"!r:h","eventId":"$e"})")), kSignIn) << name;
    EXPECT_EQ(outcome(state, name, parse("[1]")), kSignIn) << name;  // no payload key is read first
  }
  // "markRead" reads its payload before it looks for the client.
  EXPECT_EQ(outcome(state, "markRead", parse(R"({"roomId":"!r:h"})")), "missing field `eventId`");
  EXPECT_EQ(outcome(state, "markRead", parse(R"({"roomId":"!r:h","eventId":5})")).rfind("invalid type", 0),
            0u);
  EXPECT_EQ(outcome(state, "markRead", parse(R"({"roomId":"!r:h","eventId":"$e"})")), kSignIn);
  // A client from before sign-out is gone for the dispatcher too.
  state.client = offline_client();
  EXPECT_EQ(outcome(state, "invitations", json::object()), "<ok: []>");
  state.client.reset();
  EXPECT_EQ(outcome(state, "invitations", json::object()), kSignIn);
}

TEST(FeatureDispatcher, NamesAndPayloadChecksWithAClient) {
  BridgeState state = tovan::bridge::testing::state_without_client();
  state.client = offline_client();
  ASSERT_TRUE(state.client);
  struct Case {
    std::string_view name;
    std::string_view payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Exact names only.
      {"Typing", R"({"roomId":"!r:h"})", "Unknown feature command 'Typing'"},
      {"typing ", R"({"roomId":"!r:h"})", "Unknown feature command 'typing '"},
      {"", "{}", "Unknown feature command ''"},
      {"HistoryPage", "{}", "Unknown feature command 'HistoryPage'"},
      // A history page: the room first, before any request.
      {"historyPage", "{}", "roomId is required"},
      {"historyPage", R"({"roomId":42,"from":"t"})", "roomId is required"},
      {"historyPage", R"({"roomId":"room"})", "leading sigil is incorrect or missing"},
      {"historyPage", R"({"roomId":"!unknown:h"})", "Room is not joined or is unavailable: !unknown:h"},
      // A payload that is no object reads as one without keys.
      {"typing", "[]", "roomId is required"},
      {"typing", R"("!r:h")", "roomId is required"},
      {"typing", "null", "roomId is required"},
      {"typing", R"({"roomId":5,"typing":true})", "roomId is required"},
      {"typing", R"({"typing":true})", "roomId is required"},
      {"typing", R"({"roomId":"","typing":true})", "leading sigil is incorrect or missing"},
      {"typing", R"({"roomId":"!unknown:h","typing":true})", "Room is not joined or is unavailable: !unknown:h"},
      {"readState", R"({"eventIds":[]})", "roomId is required"},
      {"readState", R"({"roomId":"!unknown:h","eventIds":"x"})", "Room is not joined or is unavailable: !unknown:h"},
      // The room is looked up before the event ID is read.
      {"publicReceipt", R"({"roomId":"!unknown:h"})", "Room is not joined or is unavailable: !unknown:h"},
      {"publicReceipt", R"({"eventId":"$e"})", "roomId is required"},
      {"markRead", R"({"roomId":"!unknown:h","eventId":"$e"})", "Room is not joined or is unavailable: !unknown:h"},
      {"markRead", R"({"roomId":"r","eventId":"$e"})", "leading sigil is incorrect or missing"},
      // A notification mode: the room before the mode, whatever the mode holds.
      {"notificationMode", R"({"mode":"mute"})", "roomId is required"},
      {"notificationMode", R"([])", "roomId is required"},
      {"notificationMode", R"({"roomId":"!unknown:h","mode":"Mute"})", "Room is not joined or is unavailable: !unknown:h"},
      {"notificationMode", R"({"roomId":"unknown","mode":"ALL"})", "leading sigil is incorrect or missing"},
      // Joining: the identifier, then the routing servers, all before any request.
      {"joinRoom", "{}", "roomId is required"},
      {"joinRoom", R"({"roomId":"room"})", "leading sigil is incorrect or missing"},
      {"joinRoom", R"({"roomId":"#nocolon"})", "required colon is missing"},
      {"joinRoom", R"({"roomId":"!r:h","via":["a","b","c","d","e","f","g","h","i","j","k"]})",
       "Too many routing servers"},
      {"joinRoom", R"({"roomId":"!r:h","via":[1,2,3,4,5,6,7,8,9,10,11]})", "Too many routing servers"},
      {"joinRoom", R"({"roomId":"!r:h","via":["good.example",""]})", "Invalid routing server"},
      {"joinRoom", R"({"roomId":"#a:h","via":[5]})", "Invalid routing server"},
      {"joinRoom", R"({"roomId":"!r:h","via":["h/path"]})", "Invalid routing server"},
      {"joinRoom", R"({"roomId":"!r:h","via":["a b"]})", "Invalid routing server"},
      // Rejecting: a room ID only, and only while it is an invitation.
      {"rejectInvitation", R"({"roomId":"#alias:h"})", "leading sigil is incorrect or missing"},
      {"rejectInvitation", R"({"roomId":"!gone:h"})", "Invitation is no longer available"},
      {"rejectInvitation", "[]", "roomId is required"},
      {"invitations", "[1]", "<ok: []>"},
  };
  for (const auto& [name, payload, expected] : cases) {
    EXPECT_EQ(outcome(state, name, parse(payload)), expected) << name << " " << payload;
  }
}

TEST(FeatureHelpers, RequiredString) {
  auto read = [](std::string_view payload) {
    auto value = json::parse(payload);
    auto text = required_string(value, "roomId");
    return text ? "=" + std::string(*text) : text.error();
  };
  EXPECT_EQ(read(R"({"roomId":""})"), "=");
  EXPECT_EQ(read(R"({"roomId":" !r "})"), "= !r ");
  for (std::string_view refused : {R"({"roomId":null})", R"({"roomId":5})", R"({"roomId":{}})",
                                   R"({"RoomId":"!r"})", R"(["roomId"])", R"("roomId")"}) {
    EXPECT_EQ(read(refused), "roomId is required") << refused;
  }
}

TEST(TypingNotices, WhatIsSentByAgeOfTheLastNotice) {
  struct Case {
    std::optional<std::chrono::steady_clock::duration> age;
    bool typing;
    TypingNotice expected;
  };
  for (const auto& [age, typing, expected] : std::vector<Case>{
           {std::nullopt, true, TypingNotice::start},
           {std::nullopt, false, TypingNotice::none},
           {0s, true, TypingNotice::none},
           {3s, true, TypingNotice::none},  // exactly 3 s is still fresh
           {3s, false, TypingNotice::stop},
           {3500ms, true, TypingNotice::start},
           {4s, false, TypingNotice::stop},  // exactly 4 s has not lapsed yet
           {4001ms, false, TypingNotice::none},
           {5s, false, TypingNotice::none},
           {5s, true, TypingNotice::start},
       }) {
    EXPECT_EQ(choose_typing_notice(age, typing), expected)
        << (age ? std::chrono::duration_cast<std::chrono::milliseconds>(*age).count() : -1) << " " << typing;
  }
}

TEST(TypingNotices, TheRecordChangesBeforeTheRequest) {
  TypingNotices notices;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(plan_typing_notice(notices, "!a", true, t0), TypingNotice::start);
  EXPECT_EQ(plan_typing_notice(notices, "!a", true, t0 + 1s), TypingNotice::none);
  EXPECT_EQ(plan_typing_notice(notices, "!b", true, t0 + 1s), TypingNotice::start);  // rooms apart
  EXPECT_EQ(plan_typing_notice(notices, "!a", true, t0 + 3500ms), TypingNotice::start);
  EXPECT_EQ(notices.sent_at.at("!a"), t0 + 3500ms);
  // A stop removes the entry, so a second stop sends nothing.
  EXPECT_EQ(plan_typing_notice(notices, "!a", false, t0 + 4500ms), TypingNotice::stop);
  EXPECT_FALSE(notices.sent_at.contains("!a"));
  EXPECT_EQ(plan_typing_notice(notices, "!a", false, t0 + 4600ms), TypingNotice::none);
  // A lapsed notice: the stop is not sent and the stale entry stays; typing again is sent at once.
  EXPECT_EQ(plan_typing_notice(notices, "!b", false, t0 + 6s), TypingNotice::none);
  EXPECT_EQ(notices.sent_at.at("!b"), t0 + 1s);
  EXPECT_EQ(plan_typing_notice(notices, "!b", true, t0 + 6100ms), TypingNotice::start);
}

TEST(ReadState, OwnPositionIsTheLaterReceipt) {
  const matrix::Receipt a1000{"$A", 1000};
  const matrix::Receipt a_none{"$A", std::nullopt};
  const matrix::Receipt b2000{"$B", 2000};
  const matrix::Receipt b1000{"$B", 1000};
  const matrix::Receipt b_none{"$B", std::nullopt};
  struct Case {
    std::optional<matrix::Receipt> shown;
    std::optional<matrix::Receipt> hidden;
    std::optional<std::string> expected;
  };
  for (const auto& [shown, hidden, expected] : std::vector<Case>{
           {a1000, b2000, "$B"},
           {a1000, b1000, "$A"},
           {a1000, b_none, "$A"},
           {a_none, b1000, "$B"},
           {a_none, b_none, "$A"},
           {std::nullopt, b_none, "$B"},
           {a1000, std::nullopt, "$A"},
           {std::nullopt, std::nullopt, std::nullopt},
       }) {
    auto position = own_read_position(shown, hidden);
    EXPECT_EQ(position ? std::optional<std::string>(position->event_id) : std::nullopt, expected);
  }
}

TEST(Joining, RoutingServersKeepOrderAndDuplicates) {
  json::array ten;
  for (int i = 0; i < 9; ++i) ten.push_back(json::value("server" + std::to_string(i) + ".example"));
  ten.push_back(json::value("[::1]:8448"));
  auto parsed = parse_routing_servers(ten);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 10u);
  EXPECT_EQ(parsed->front(), "server0.example");
  EXPECT_EQ(parsed->back(), "[::1]:8448");
  auto twice = parse_routing_servers(json::array{"h.example", "h.example:8448", "h.example"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, (std::vector<std::string>{"h.example", "h.example:8448", "h.example"}));
  auto empty = parse_routing_servers(json::array{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}
