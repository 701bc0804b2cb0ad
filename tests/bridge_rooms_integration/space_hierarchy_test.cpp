// "spaceHierarchy" through the bridge's command entry: the rooms of a space, page by page, from the
// run's homeserver. The bridge reaches it through a forwarding stub that records what was asked and,
// for the hostile-server case, answers in the server's place.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/stub_server.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace json = boost::json;
using namespace tovan;
using tovan::testing::StubAction;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

namespace {

// Alice signs in on the bridge through `stub`, so what the bridge asks the homeserver is recorded
// there. The tests' own calls go to `server` directly and leave no trace in the record, which lets
// a test count the bridge's requests exactly. The stub passes requests on unless a scripted body
// is waiting for a hierarchy request.
class SpaceHierarchy : public tovan::bridge::testing::SignedInBridge {
 protected:
  // The steps depend on each other: the stub needs the server's address to forward to, and the
  // login needs both Alice's account and an open bridge. A fatal assertion in a helper returns
  // from that helper alone, so each call is wrapped to stop the set-up as well.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("hierarchy"));
    stub.forward_to(server.base_url);
    ASSERT_NO_FATAL_FAILURE(open_bridge());
    // The homeserver given here is the stub's address, not the server's. With `server.base_url`
    // the login would still work, but no later request would be recorded or could be scripted.
    auto signed_in = bridge->command("login", json::object{{"homeserver", stub.url()},
                                                           {"userId", alice.user_id},
                                                           {"password", alice.password},
                                                           {"deviceName", "Tovan Chat"},
                                                           {"storePassphrase", "space hierarchy passphrase"}});
    ASSERT_TRUE(signed_in) << signed_in.error();
  }

  // The request targets (path and query) of the hierarchy requests sent so far.
  std::vector<std::string> hierarchy_targets() const {
    // The stub has also seen the login and whatever else the client sends, so the record is
    // narrowed by method and path. The order of sending is kept.
    std::vector<std::string> targets;
    for (const auto& request : stub.requests()) {
      if (request.method == "GET" && request.target.find("/hierarchy") != std::string::npos) {
        targets.push_back(request.target);
      }
    }
    return targets;
  }

  std::string hierarchy_path(const std::string& space) {
    return "/_matrix/client/v1/rooms/" + test::encode_path_segment(space) + "/hierarchy";
  }

  // The next hierarchy answer comes from the test instead of the server.
  void answer_hierarchy(std::string body) {
    // The stub's callback reads and clears the same value, so both sides take the mutex.
    std::lock_guard lock(scripted_mutex);
    scripted = std::move(body);
  }

  // One entry for a space's `initial_state`: the state key names the child room and `via` lists
  // the servers through which it can be reached.
  static json::object child(const std::string& room_id, json::array via) {
    return json::object{{"type", "m.space.child"}, {"state_key", room_id}, {"content", json::object{{"via", via}}}};
  }

  // The mutex and the scripted body are declared before `stub`, whose callback uses them. Members
  // are destroyed in reverse order, so both outlive the stub.
  std::mutex scripted_mutex;
  std::optional<std::string> scripted;
  StubServer stub{[this](const StubRequest& request) -> StubAction {
    std::lock_guard lock(scripted_mutex);
    // A scripted body serves one hierarchy request. Other requests are forwarded while it waits,
    // and after the reset the next hierarchy request reaches the server again.
    if (scripted && request.target.find("/hierarchy") != std::string::npos) {
      std::string body = std::move(*scripted);
      scripted.reset();
      return tovan::testing::respond_json(200, std::move(body));
    }
    return tovan::testing::forward();
  }};
};

// Each payload must be refused by the bridge itself, with the text belonging to the first check
// that it fails.
TEST_F(SpaceHierarchy, RoomIdIsCheckedBeforeAnythingIsSent) {
  struct Case {
    json::value payload;
    std::string expected;
  };
  // A missing, null or numeric `roomId` and a payload that is no object all count as no id. An
  // empty string is a string, so it gets as far as the sigil check and fails there, as do an alias
  // with "#" and an id without "!". The last case passes the length 16 explicitly: built from the
  // literal alone, the string would end at the NUL, after "!a".
  const std::vector<Case> cases = {
      {json::object{}, "roomId is required"},
      {json::object{{"roomId", nullptr}}, "roomId is required"},
      {json::object{{"roomId", 5}}, "roomId is required"},
      {json::array{"!a:example.org"}, "roomId is required"},
      {json::object{{"roomId", ""}}, "leading sigil is incorrect or missing"},
      {json::object{{"roomId", "#space:" + server.server_name}}, "leading sigil is incorrect or missing"},
      {json::object{{"roomId", "space:" + server.server_name}}, "leading sigil is incorrect or missing"},
      {json::object{{"roomId", json::string(std::string("!a\0b:example.org", 16))}},
       "identifier contains invalid characters"},
  };
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(error("spaceHierarchy", payload), expected) << json::serialize(payload);
  }
  // Checked after all the cases, so a single hierarchy request from any of them would show here.
  EXPECT_TRUE(hierarchy_targets().empty());
}

// Bob owns the space and both child rooms. Alice has joined none of them: two are public and she
// is invited to the third, so the listing shows what the server tells someone outside.
TEST_F(SpaceHierarchy, ListsTheSpaceAndItsRoomsInTheServersShape) {
  const json::array via{json::value(server.server_name)};
  auto open_room = test::create_room(server, bob, json::object{{"preset", "public_chat"}});
  auto named = test::create_room(server, bob,
                                 json::object{{"preset", "private_chat"},
                                              {"name", "Back office"},
                                              {"topic", "Ledgers"},
                                              {"invite", json::array{json::value(alice.user_id)}},
                                              {"room_alias_name", test::unique_localpart("office")}});
  ASSERT_TRUE(open_room && named);
  // Bob's public space, which Alice may see without having joined it.
  auto space = test::create_room(
      server, bob,
      json::object{{"preset", "public_chat"},
                   {"name", "Guild"},
                   {"creation_content", json::object{{"type", "m.space"}}},
                   {"initial_state", json::array{child(*open_room, via), child(*named, via)}}});
  ASSERT_TRUE(space) << space.error();

  // A `from` that is null or a number is treated as no token, so both rounds must give the same
  // first page.
  for (const json::value& from : {json::value(nullptr), json::value(5)}) {
    json::object payload{{"roomId", *space}};
    payload["from"] = from;
    json::value page = ok("spaceHierarchy", payload);
    ASSERT_TRUE(page.is_object()) << json::serialize(page);
    // The space and its two rooms fit within one page of 50, so the server gives no token and
    // `next` is null rather than absent.
    EXPECT_EQ(page.at("next"), nullptr);
    // Rooms are looked up by id, so the checks do not depend on the order of the listing. Three
    // entries are expected because the space lists itself beside its children.
    std::map<std::string, json::object> by_id;
    for (const auto& room : page.at("rooms").as_array()) by_id[std::string(room.at("room_id").as_string())] = room.as_object();
    ASSERT_EQ(by_id.size(), 3u) << json::serialize(page);

    // The space: a public space; its child events come as the server sent them.
    const json::object& listed = by_id.at(*space);
    EXPECT_EQ(listed.at("room_type"), "m.space");
    EXPECT_EQ(listed.at("name"), "Guild");
    EXPECT_FALSE(listed.contains("join_rule")) << json::serialize(listed);
    EXPECT_EQ(listed.at("num_joined_members"), 1);
    // Bob asks the server without the stub in between. This gives the child events to compare with
    // and adds nothing to the targets counted at the end.
    auto direct = test::client_call(server, bob, "GET", hierarchy_path(*space));
    ASSERT_TRUE(direct) << direct.error();
    // This stays null if the space is not in the direct answer, and `as_array()` then throws,
    // which fails the test.
    json::value sent_children;
    for (const auto& room : direct->at("rooms").as_array()) {
      if (room.at("room_id") == json::value(*space)) sent_children = room.at("children_state");
    }
    ASSERT_EQ(sent_children.as_array().size(), 2u);
    EXPECT_EQ(listed.at("children_state"), sent_children);

    // A public room without name, topic, alias, picture or encryption: none of those keys, no join rule.
    const json::object& bare = by_id.at(*open_room);
    for (std::string_view key : {"name", "topic", "canonical_alias", "avatar_url", "room_type", "encryption", "join_rule",
                                 "allowed_room_ids"}) {
      EXPECT_FALSE(bare.contains(key)) << key << " in " << json::serialize(bare);
    }
    EXPECT_EQ(bare.at("num_joined_members"), 1);
    EXPECT_EQ(bare.at("world_readable"), false);
    EXPECT_EQ(bare.at("guest_can_join"), false);
    EXPECT_EQ(bare.at("children_state"), json::array());
    EXPECT_TRUE(bare.at("room_version").is_string()) << json::serialize(bare);

    // A private room that Alice is invited to: its join rule, and what the server tells of it.
    const json::object& office = by_id.at(*named);
    EXPECT_EQ(office.at("join_rule"), "invite");
    EXPECT_EQ(office.at("name"), "Back office");
    EXPECT_EQ(office.at("topic"), "Ledgers");
    // The alias was made from `unique_localpart("office")`, so its start is checked and the
    // varying rest is left open.
    EXPECT_TRUE(office.at("canonical_alias").as_string().starts_with("#office-"));
    EXPECT_FALSE(office.contains("room_type"));
  }
  const auto targets = hierarchy_targets();
  // Two rounds, one request each. The exact match shows that neither the null nor the number was
  // sent on as a `from` parameter.
  ASSERT_EQ(targets.size(), 2u);
  for (const auto& target : targets) EXPECT_EQ(target, hierarchy_path(*space) + "?limit=50");
}

// The space and three children make four entries. The first page, fetched directly with a limit of
// 2, takes two of them, so the bridge's page from that token must hold the other two.
TEST_F(SpaceHierarchy, LaterPagesFollowTheServersToken) {
  const json::array via{json::value(server.server_name)};
  json::array children;
  for (int i = 0; i < 3; ++i) {
    auto room = test::create_room(server, alice, json::object{{"preset", "public_chat"}});
    ASSERT_TRUE(room);
    children.push_back(child(*room, via));
  }
  auto space = test::create_room(server, alice,
                                 json::object{{"creation_content", json::object{{"type", "m.space"}}},
                                              {"initial_state", children}});
  ASSERT_TRUE(space);
  auto first = test::client_call(server, alice, "GET", hierarchy_path(*space) + "?limit=2");
  // Without a token in the first answer there would be no later page to ask for, so the test stops
  // here.
  ASSERT_TRUE(first && first->as_object().contains("next_batch")) << (first ? json::serialize(*first) : first.error());
  const json::value token = first->at("next_batch");

  json::value rest = ok("spaceHierarchy", json::object{{"roomId", *space}, {"from", token}});
  ASSERT_TRUE(rest.is_object()) << json::serialize(rest);
  EXPECT_EQ(rest.at("next"), nullptr);
  EXPECT_EQ(rest.at("rooms").as_array().size(), 2u) << json::serialize(rest);
  // The space itself came first, on the page already fetched, and must not be repeated on a later
  // one.
  for (const auto& room : rest.at("rooms").as_array()) EXPECT_NE(room.at("room_id"), json::value(*space));
  const auto targets = hierarchy_targets();
  ASSERT_EQ(targets.size(), 1u);
  // The token is opaque and is percent-encoded before it goes into the query. The bridge asks for
  // its usual 50 even though the token comes from a page of 2.
  EXPECT_EQ(targets[0], hierarchy_path(*space) + "?from=" + test::encode_path_segment(std::string(token.as_string())) +
                            "&limit=50");

  // A space that the user may not see: the server's refusal, as the library words it.
  auto hidden = test::create_room(server, bob, json::object{{"preset", "private_chat"},
                                                            {"creation_content", json::object{{"type", "m.space"}}}});
  ASSERT_TRUE(hidden);
  // Alice is neither a member of this private space nor invited to it. Only the start of the text
  // is compared, because the rest is the server's own wording.
  const std::string refused = error("spaceHierarchy", json::object{{"roomId", *hidden}});
  EXPECT_TRUE(refused.starts_with("the server returned an error: [403 / M_FORBIDDEN]")) << refused;
}

// Six entries go in and three come out: an entry that is no object or has no string `room_id` is
// dropped. In the others a bad value costs its own field and not the whole room.
TEST_F(SpaceHierarchy, OddEntriesOfAHostileServerAreMended) {
  // Room `!a` has a wrong type in nearly every field, and `!b` has a fractional member count and a
  // number among its allowed rooms. Room `!d` is sound except for the stray 3 in its child events.
  answer_hierarchy(R"({"rooms":[
      {"name":"No ID","num_joined_members":3},
      {"room_id":7,"name":"Number ID"},
      "not a room",
      {"room_id":"!a:example.org","name":5,"topic":null,"num_joined_members":-4,"world_readable":"yes",
       "join_rule":"public","children_state":"none","extra":"dropped"},
      {"room_id":"!b:example.org","num_joined_members":2.5,"join_rule":"restricted",
       "allowed_room_ids":["!c:example.org",9]},
      {"room_id":"!d:example.org","num_joined_members":12,"join_rule":"knock","guest_can_join":true,
       "children_state":[{"type":"m.space.child","state_key":"!e:example.org","content":{"via":["x"]}}, 3]}],
      "next_batch":"again"})");
  // This space need not exist, since the stub answers the hierarchy request before the server sees
  // it.
  json::value page = ok("spaceHierarchy", json::object{{"roomId", "!space:example.org"}});
  // Optional texts of the wrong type vanish, the counts -4 and 2.5 become 0, and a flag that is
  // missing or no boolean becomes false. The join rule "public" and unknown keys are left out. A
  // `children_state` that is no array becomes an empty one, while an array passes through with its
  // elements unchecked, the 3 included. Key order does not matter in this comparison, but the
  // order of the rooms does.
  EXPECT_EQ(page, json::parse(R"({"rooms":[
      {"room_id":"!a:example.org","num_joined_members":0,"world_readable":false,"guest_can_join":false,
       "children_state":[]},
      {"room_id":"!b:example.org","num_joined_members":0,"join_rule":"restricted",
       "allowed_room_ids":["!c:example.org"],"world_readable":false,"guest_can_join":false,"children_state":[]},
      {"room_id":"!d:example.org","num_joined_members":12,"join_rule":"knock","world_readable":false,
       "guest_can_join":true,
       "children_state":[{"type":"m.space.child","state_key":"!e:example.org","content":{"via":["x"]}}, 3]}],
      "next":"again"})"))
      << json::serialize(page);
}

}  // namespace
