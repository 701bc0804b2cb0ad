// "inviteSuggestions" against the run's homeserver: who is suggested for a room, under which
// names and with which shared rooms.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace json = boost::json;
using namespace tovan;

namespace {

class InviteSuggestions : public tovan::bridge::testing::SignedInBridge {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_signed_in("suggest", "suggestions passphrase")); }

  test::TestUser user(std::string_view name) {
    auto made = test::register_user(server, std::string("suggest-") + std::string(name));
    EXPECT_TRUE(made) << made.error();
    return made ? *made : test::TestUser{};
  }

  std::string room_path(const std::string& room) { return "/_matrix/client/v3/rooms/" + test::encode_path_segment(room); }

  // A room of Bob's that Alice and `members` have joined.
  std::string room_with(json::object options, const std::vector<const test::TestUser*>& members) {
    options["preset"] = "public_chat";
    auto room = test::create_room(server, bob, options);
    EXPECT_TRUE(room) << (room ? "" : room.error());
    if (!room) return {};
    EXPECT_TRUE(test::join_room(server, alice, *room));
    for (const auto* member : members) EXPECT_TRUE(test::join_room(server, *member, *room));
    return *room;
  }

  void set_room_name(const test::TestUser& member, const std::string& room, std::string_view name) {
    auto sent = test::client_call(server, member, "PUT",
                                  room_path(room) + "/state/m.room.member/" + test::encode_path_segment(member.user_id),
                                  json::object{{"membership", "join"}, {"displayname", name}});
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
  }

  // The entry for `user_id`, or null.
  static json::value person(const json::value& answer, const std::string& user_id) {
    for (const auto& entry : answer.at("people").as_array())
      if (entry.at("userId") == json::value(user_id)) return entry;
    return nullptr;
  }
};

TEST_F(InviteSuggestions, LeavesOutWhoIsInTheRoomAndNamesEveryoneOnce) {
  test::TestUser carol = user("carol"), dave = user("dave"), erin = user("erin"), frank = user("frank"),
                 greg = user("greg"), henry = user("henry"), ivan = user("ivan");

  // The target room: Bob joined, Carol invited, Dave knocking, Erin banned, Frank gone.
  auto target = test::create_room(
      server, bob,
      json::object{{"room_version", "10"},
                   {"initial_state", json::array{json::object{{"type", "m.room.join_rules"},
                                                              {"state_key", ""},
                                                              {"content", json::object{{"join_rule", "knock"}}}}}},
                   {"invite", json::array{json::value(alice.user_id), json::value(carol.user_id),
                                          json::value(frank.user_id), json::value(erin.user_id)}}});
  ASSERT_TRUE(target) << target.error();
  ASSERT_TRUE(test::join_room(server, alice, *target));
  ASSERT_TRUE(test::join_room(server, frank, *target));
  ASSERT_TRUE(test::client_call(server, frank, "POST", room_path(*target) + "/leave", json::object()));
  ASSERT_TRUE(test::client_call(server, dave, "POST", "/_matrix/client/v3/knock/" + test::encode_path_segment(*target),
                                json::object()));
  ASSERT_TRUE(test::client_call(server, bob, "POST", room_path(*target) + "/ban",
                                json::object{{"user_id", erin.user_id}}));

  // Three rooms everybody met in; Greg in all three, Henry's name blank in the first only.
  const std::string alpha = room_with(json::object{{"name", "Alpha"}}, {&carol, &dave, &frank, &greg, &henry});
  const std::string beta = room_with(json::object{{"name", "<b>Beta</b>"}}, {&greg, &henry});
  const std::string gamma = room_with(json::object{}, {&greg, &henry});
  set_room_name(henry, alpha, "   ");
  set_room_name(henry, beta, "Henry B");
  set_room_name(henry, gamma, "Henry C");
  // The personal metadata room is never scanned.
  room_with(json::object{{"name", ".tovanchat"}}, {&ivan});
  ok("rooms", nullptr);

  json::value answer = ok("inviteSuggestions", json::object{{"roomId", *target}});
  ASSERT_TRUE(answer.is_object()) << json::serialize(answer);
  for (const auto* gone : {&alice, &bob, &carol, &dave, &erin, &ivan})
    EXPECT_EQ(person(answer, gone->user_id), nullptr) << gone->user_id;
  EXPECT_EQ(person(answer, frank.user_id).at("sharedRooms"), (json::array{"Alpha"}));
  json::array three{"<b>Beta</b>", "Alpha", json::value(gamma)};  // byte-wise: '<' before 'A', '!' first
  std::sort(three.begin(), three.end(),
            [](const json::value& a, const json::value& b) { return a.as_string() < b.as_string(); });
  EXPECT_EQ(person(answer, greg.user_id).at("sharedRooms"), three);
  // Rooms are scanned by room ID; whichever came first with the blank name, the first real name wins.
  const json::value henry_entry = person(answer, henry.user_id);
  ASSERT_TRUE(henry_entry.is_object());
  std::vector<std::pair<std::string, std::string>> named{{beta, "Henry B"}, {gamma, "Henry C"}};
  std::sort(named.begin(), named.end());
  EXPECT_EQ(henry_entry.at("displayName"), json::value(named.front().second));
  EXPECT_EQ(answer.at("partial"), false);

  // Without a room only Alice herself is left out; the people are in user ID order.
  json::value everyone = ok("inviteSuggestions", json::object{{"roomId", nullptr}});
  EXPECT_NE(person(everyone, bob.user_id), nullptr);
  EXPECT_NE(person(everyone, carol.user_id), nullptr);
  EXPECT_EQ(person(everyone, alice.user_id), nullptr);
  std::string previous;
  for (const auto& entry : everyone.at("people").as_array()) {
    const std::string id(entry.at("userId").as_string());
    EXPECT_LT(previous, id);
    previous = id;
  }
  EXPECT_EQ(error("inviteSuggestions", json::object{{"roomId", ""}}), "leading sigil is incorrect or missing");
}

}  // namespace
