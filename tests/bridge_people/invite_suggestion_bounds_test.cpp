// "inviteSuggestions" against a scripted server, for the bounds a real homeserver cannot be made to
// hit cheaply: more rooms than are scanned, a member fetch that never answers, and rooms whose
// member lists are complete already.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge/people/invite_suggestions.h"
#include "bridge/runtime.h"
#include "matrix/client.h"
#include "tests/bridge/stub_account.h"
#include "tests/support/stub_server.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tovan;
using tovan::testing::StubAction;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

namespace {

json::object member_event(const std::string& user, std::string_view membership = "join") {
  static std::atomic<int> serial{0};
  return json::object{{"type", "m.room.member"},
                      {"state_key", user},
                      {"sender", user},
                      {"event_id", "$m" + std::to_string(serial++) + ":example.org"},
                      {"origin_server_ts", 1},
                      {"content", json::object{{"membership", membership}}}};
}

std::string room_id(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "!r%03d:example.org", n);
  return id;
}

std::string user_of(int n) { return "@u" + std::to_string(n) + ":example.org"; }

// The full member list of room `n`: its local member and one only the server knows of.
std::string members_body(int n) {
  return json::serialize(json::object{
      {"chunk", json::array{member_event("@me:example.org"), member_event(user_of(n)),
                            member_event("@fetched" + std::to_string(n) + ":example.org")}}});
}

// The number of the room named in a /rooms/{roomId}/... path, "!" escaped or not.
int room_number(const std::string& target) {
  auto at = target.find("/rooms/");
  if (at == std::string::npos) return -1;
  at += 7;
  if (target.compare(at, 3, "%21") == 0) at += 3;
  else if (target.compare(at, 1, "!") == 0) at += 1;
  return std::stoi(target.substr(at + 1, 3));
}

bool is_members(const StubRequest& request) { return request.target.find("/members") != std::string::npos; }

class SuggestionBounds : public ::testing::Test {
 protected:
  // `rooms` joined rooms, each known locally with one member but not yet with its full list (as
  // after joining, before the member list was fetched); the stub answers the member lists,
  // stalling that of room `stalled`.
  void start(int rooms, int stalled = -1) {
    server = std::make_unique<StubServer>([stalled](const StubRequest& request) -> StubAction {
      if (is_members(request)) {
        const int n = room_number(request.target);
        if (n == stalled) return tovan::testing::stall();
        return tovan::testing::respond_json(200, members_body(n));
      }
      return tovan::testing::respond_json(404, R"({"errcode":"M_NOT_FOUND","error":"no"})");
    });
    account = std::make_unique<bridge::testing::StubAccount>(*server);
    auto made = bridge::BridgeRuntime::create(4);
    ASSERT_TRUE(made) << made.error();
    runtime = std::move(*made);
    for (int n = 0; n < rooms; ++n) {
      ASSERT_TRUE(account->client->record_own_membership(room_id(n), "join"));
      ASSERT_TRUE(account->client->record_state_event(room_id(n), json::serialize(member_event(user_of(n)))));
    }
  }

  json::value suggest() {
    auto answer = bridge::run_to_completion(runtime->executor(),
                                            bridge::suggest_invitees(json::object{{"roomId", nullptr}}, state, account->client));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? *answer : json::value(nullptr);
  }

  std::set<std::string> people(const json::value& answer) {
    std::set<std::string> ids;
    for (const auto& entry : answer.at("people").as_array()) ids.emplace(entry.at("userId").as_string());
    return ids;
  }

  std::size_t member_requests() const {
    std::size_t count = 0;
    for (const auto& request : server->requests()) count += is_members(request);
    return count;
  }

  void TearDown() override {
    account.reset();
    runtime.reset();
    server.reset();
  }

  std::unique_ptr<StubServer> server;
  std::unique_ptr<bridge::testing::StubAccount> account;
  std::unique_ptr<bridge::BridgeRuntime> runtime;
  bridge::BridgeState state;
};

TEST_F(SuggestionBounds, ScansThe128SmallestRoomIdsAndSaysItIsPartial) {
  ASSERT_NO_FATAL_FAILURE(start(129));
  json::value answer = suggest();
  EXPECT_EQ(answer.at("partial"), true);
  std::set<std::string> expected;
  for (int n = 0; n < 128; ++n) {
    expected.insert(user_of(n));
    expected.insert("@fetched" + std::to_string(n) + ":example.org");
  }
  EXPECT_EQ(people(answer), expected);
  EXPECT_EQ(member_requests(), 128u);
}

TEST_F(SuggestionBounds, CompleteMemberListsAreReadWithoutRequests) {
  ASSERT_NO_FATAL_FAILURE(start(6));
  json::value first = suggest();
  EXPECT_EQ(first.at("partial"), false);
  EXPECT_EQ(member_requests(), 6u);
  json::value again = suggest();
  EXPECT_EQ(again, first);
  EXPECT_EQ(member_requests(), 6u);
}

TEST_F(SuggestionBounds, StalledFetchEndsPartialWithTheLocalMembersListed) {
  ASSERT_NO_FATAL_FAILURE(start(3, 1));
  const auto started = std::chrono::steady_clock::now();
  json::value answer = suggest();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.at("partial"), true);
  // The stalled room's local member stays; the others' fetched members arrived.
  EXPECT_EQ(people(answer), (std::set<std::string>{user_of(0), user_of(1), user_of(2), "@fetched0:example.org",
                                                   "@fetched2:example.org"}));
  EXPECT_LT(took, 12s);
  // The stalled room was cancelled, not completed: a later call asks for it again.
  const std::size_t before = member_requests();
  (void)suggest();
  EXPECT_EQ(member_requests(), before + 1);
}

}  // namespace

namespace {

// The people bound: once 5000 are listed a new person is turned away and the answer is partial,
// while those already listed still gain the rooms they share.
TEST(SuggestionPeople, TheBoundTurnsNewPeopleAwayAndKeepsListingSharedRooms) {
  bridge::CandidateMap candidates;
  std::vector<matrix::RoomMember> crowd;
  for (std::size_t n = 0; n < bridge::kSuggestionPeople; ++n)
    crowd.push_back({user_of(static_cast<int>(n)), "join", std::nullopt, std::nullopt});
  crowd.push_back({"@me:example.org", "join", std::nullopt, std::nullopt});
  EXPECT_FALSE(bridge::merge_room_members(candidates, crowd, "@me:example.org", {}, "Crowd"));
  ASSERT_EQ(candidates.size(), bridge::kSuggestionPeople);

  std::vector<matrix::RoomMember> second{{"@late:example.org", "join", "Late", std::nullopt},
                                         {user_of(7), "join", "Seven", std::nullopt}};
  EXPECT_TRUE(bridge::merge_room_members(candidates, second, "@me:example.org", {}, "Second"));
  EXPECT_EQ(candidates.size(), bridge::kSuggestionPeople);
  EXPECT_FALSE(candidates.contains("@late:example.org"));
  EXPECT_EQ(candidates.at(user_of(7)).shared_rooms, (std::set<std::string>{"Crowd", "Second"}));
  EXPECT_EQ(candidates.at(user_of(7)).display_name, "Seven");  // the first real name replaces the ID
}

}  // namespace
