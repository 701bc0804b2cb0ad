// Rooms through their life: created with state and invitees, joined through an alias, renamed,
// pinned, members moved out and back, left with their upgrade chain, found in the directory.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "matrix/membership.h"
#include "matrix/endpoints/membership.h"
#include "matrix/room_directory.h"
#include "matrix/room_writes.h"
#include "matrix/endpoints/room_writes.h"
#include "matrix/timeline_requests.h"
#include "scenario.h"
#include "tests/support/homeserver.h"

namespace tovan::matrix {
namespace {

namespace json = boost::json;
using scenario::make_person;
using scenario::run;

// The membership and reason of `user` in the room, as another member reads the member list.
std::pair<std::string, std::string> membership_of(Api& reader, const RoomId& room, const UserId& user) {
  // The list is requested anew on each call, so the answer reflects the change a test has just
  // made.
  auto members = run(fetch_members(reader, room, {}));
  EXPECT_TRUE(members) << members.error();
  // Two empty strings match no expected membership, so the caller's comparison fails as well.
  if (!members) return {};
  for (const auto& event : *members) {
    // The state key of a member event names the user it is about. The sender may be somebody else,
    // such as the moderator who kicked or invited them.
    if (event.at("state_key") != json::value(user.text())) continue;
    const auto& content = event.at("content").as_object();
    std::string reason;
    // A reason is optional and reads as empty when it is missing or not a string. The membership
    // is required: at() throws without it.
    if (const auto* r = content.if_contains("reason"); r && r->is_string()) reason = std::string(r->as_string());
    return {std::string(content.at("membership").as_string()), reason};
  }
  // Tells a user without any member event apart from one who has left, whose membership is
  // "leave".
  return {"absent", ""};
}

// One room goes through the whole cycle, and each step starts from the membership the previous one
// left behind, so the steps cannot be reordered freely.
TEST(RoomMembership, CreatedRoomIsJoinedThroughAnAliasAndModerated) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  auto bob = make_person(*server, "bob");
  auto carol = make_person(*server, "carol");
  ASSERT_TRUE(alice && bob && carol);

  const std::string alias_name = test::unique_localpart("hall");
  CreateRoomRequest request;
  request.name = "Hall";
  request.topic = "Where we meet";
  // This preset lets anyone join without an invitation, which Bob relies on below.
  request.preset = "public_chat";
  // Only the local part is sent. The server adds the "#" and its own name, and the join below
  // spells out the full alias.
  request.room_alias_name = alias_name;
  request.invite = {carol->id()};
  // Each entry is an event type, a state key and the content. The second one has the non-empty key
  // "slot", so reading it back also shows that the state key was carried along.
  request.initial_state = {{"m.room.guest_access", "", json::object{{"guest_access", "forbidden"}}},
                           {"io.tovanchat.test", "slot", json::object{{"answer", 42}}}};
  request.creation_content = json::object{{"io.tovanchat.origin", "scenario"}};
  auto room = run(create_room(*alice->api, request));
  ASSERT_TRUE(room) << room.error();

  // What the request carried is in the room's state as another member reads it.
  auto create = run(fetch_state_content(*alice->api, *room, "m.room.create", ""));
  // The result has two layers: the outer one fails when the request fails, the inner one is empty
  // when the room has no such state. Both are checked before the double dereference, and error()
  // is called only when the outer layer failed.
  ASSERT_TRUE(create && *create) << (create ? "no create event" : create.error());
  EXPECT_EQ((*create)->at("io.tovanchat.origin"), "scenario");
  auto custom = run(fetch_state_content(*alice->api, *room, "io.tovanchat.test", "slot"));
  ASSERT_TRUE(custom && *custom);
  EXPECT_EQ((*custom)->at("answer"), 42);
  EXPECT_EQ(membership_of(*alice->api, *room, carol->id()).first, "invite");

  // Bob joins through the alias, naming the routing server.
  auto alias = parse_room_id_or_alias("#" + alias_name + ":" + server->server_name);
  ASSERT_TRUE(alias) << alias.error();
  auto joined = run(join_room(*bob->api, *alias, {server->server_name}));
  ASSERT_TRUE(joined) << joined.error();
  // The alias has to resolve to the very room that the create call returned.
  EXPECT_EQ(*joined, *room);
  EXPECT_EQ(membership_of(*alice->api, *room, bob->id()).first, "join");

  // A routing server that is not a server name is refused before anything is sent.
  auto bad_via = run(join_room(*bob->api, *alias, {"example.org/path"}));
  ASSERT_FALSE(bad_via);
  EXPECT_EQ(bad_via.error(), kInvalidServerNameText);

  // Renamed and pinned: Bob reads the new state; state that was never set reads as absent.
  auto before_pin = run(fetch_state_content(*bob->api, *room, "m.room.pinned_events", ""));
  ASSERT_TRUE(before_pin) << before_pin.error();
  EXPECT_FALSE(before_pin->has_value());
  // Room state is addressed by type and state key, so a second m.room.name with the empty key
  // replaces the name given at creation.
  ASSERT_TRUE(run(send_state_event(*alice->api, *room, "m.room.name", "", json::object{{"name", "Great Hall"}})));
  // Pins are lists of event ids, so a message must exist first. The transaction id lets the server
  // recognise a repeated send as the same message.
  auto message = run(send_message_event(*alice->api, *room, "m.room.message",
                                        json::object{{"msgtype", "m.text"}, {"body", "pin me"}},
                                        test::unique_transaction_id()));
  ASSERT_TRUE(message) << message.error();
  ASSERT_TRUE(run(send_state_event(*alice->api, *room, "m.room.pinned_events", "",
                                   json::object{{"pinned", json::array{json::value(message->text())}}})));
  auto name = run(fetch_state_content(*bob->api, *room, "m.room.name", ""));
  ASSERT_TRUE(name && *name);
  EXPECT_EQ((*name)->at("name"), "Great Hall");
  auto pinned = run(fetch_state_content(*bob->api, *room, "m.room.pinned_events", ""));
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ((*pinned)->at("pinned"), json::array{json::value(message->text())});

  // Bob may not rename the room: the server's refusal arrives as the library's text.
  auto refused = run(send_state_event(*bob->api, *room, "m.room.name", "", json::object{{"name", "Mine"}}));
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The wording
  // the server adds after the bracket is left open.
  EXPECT_EQ(refused.error().rfind("the server returned an error: [403 / M_FORBIDDEN]", 0), 0u) << refused.error();

  // Kicked, banned and unbanned, each with its reason.
  ASSERT_TRUE(run(kick_user(*alice->api, *room, bob->id(), std::string("too loud"))));
  EXPECT_EQ(membership_of(*alice->api, *room, bob->id()), std::make_pair(std::string("leave"), std::string("too loud")));
  // Bob is already out of the room after the kick; a ban applies to him all the same and turns
  // "leave" into "ban".
  ASSERT_TRUE(run(ban_user(*alice->api, *room, bob->id(), std::string("still loud"))));
  EXPECT_EQ(membership_of(*alice->api, *room, bob->id()), std::make_pair(std::string("ban"), std::string("still loud")));
  // The room is public and Bob got in through this alias before, so the ban is what stands in his
  // way. The check fixes the status 403 but not the error code behind it.
  auto banned_join = run(join_room(*bob->api, *alias, {}));
  ASSERT_FALSE(banned_join);
  EXPECT_EQ(banned_join.error().rfind("the server returned an error: [403 / ", 0), 0u) << banned_join.error();
  ASSERT_TRUE(run(unban_user(*alice->api, *room, bob->id(), std::string("forgiven"))));
  // Lifting a ban does not bring the user back: the membership becomes "leave" and Bob has to join
  // again. He does so by room id this time, so both forms that parse_room_id_or_alias takes are
  // used for a join.
  EXPECT_EQ(membership_of(*alice->api, *room, bob->id()), std::make_pair(std::string("leave"), std::string("forgiven")));
  auto rejoined = run(join_room(*bob->api, *parse_room_id_or_alias(room->text()), {}));
  ASSERT_TRUE(rejoined) << rejoined.error();

  // Carol is invited again after declining; then leaves and forgets.
  ASSERT_TRUE(run(leave_room(*carol->api, *room)));
  EXPECT_EQ(membership_of(*alice->api, *room, carol->id()).first, "leave");
  ASSERT_TRUE(run(invite_user(*alice->api, *room, carol->id(), std::string("come back"))));
  EXPECT_EQ(membership_of(*alice->api, *room, carol->id()),
            std::make_pair(std::string("invite"), std::string("come back")));
  // A room can be forgotten only once it has been left, so the order of these two calls is fixed.
  ASSERT_TRUE(run(leave_room(*carol->api, *room)));
  ASSERT_TRUE(run(forget_room(*carol->api, *room)));
}

TEST(RoomMembership, LeavingAnUpgradedRoomAlsoLeavesItsPredecessor) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  auto bob = make_person(*server, "bob");
  ASSERT_TRUE(alice && bob);

  auto old_room = scenario::shared_public_room(*alice, *bob);
  ASSERT_TRUE(old_room);
  // The upgrade goes through the raw client API, and the server answers with the id of the
  // replacement room. The old id is encoded because it holds characters such as "!" and ":" and
  // stands inside a path.
  auto upgraded = test::client_call(*server, alice->account, "POST",
                                    "/_matrix/client/v3/rooms/" + test::encode_path_segment(old_room->text()) +
                                        "/upgrade",
                                    json::object{{"new_version", "11"}});
  ASSERT_TRUE(upgraded) << upgraded.error();
  auto new_room = parse_room_id(upgraded->at("replacement_room").as_string());
  ASSERT_TRUE(new_room);
  // The upgrade does not take Bob along, so he joins the replacement himself and is then in both
  // rooms.
  ASSERT_TRUE(run(join_room(*bob->api, *parse_room_id_or_alias(new_room->text()), {})));

  auto chain = run(fetch_predecessor_chain(*bob->api, *new_room));
  // The chain lists the predecessors without the room it was asked for, so one upgrade gives
  // exactly one entry.
  ASSERT_EQ(chain, std::vector<RoomId>{*old_room});
  // The chain was read while Bob was still a member and is handed over here, so that a single call
  // leaves both rooms.
  ASSERT_TRUE(run(leave_room(*bob->api, *new_room, std::nullopt, chain)));
  EXPECT_EQ(membership_of(*alice->api, *new_room, bob->id()).first, "leave");
  EXPECT_EQ(membership_of(*alice->api, *old_room, bob->id()).first, "leave");

  // A room one is not in cannot be left: that failure is the outcome.
  auto again = run(leave_room(*bob->api, *parse_room_id("!nowhere:" + server->server_name)));
  EXPECT_FALSE(again);
}

TEST(RoomDirectory, PublicRoomsAndSpaceHierarchyListTheirRooms) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  auto bob = make_person(*server, "bob");
  ASSERT_TRUE(alice && bob);

  // The marker sits in the room's name and is the search term too. It has to be unique on the
  // server, because the test expects exactly one hit.
  const std::string marker = test::unique_localpart("lobby");
  CreateRoomRequest published;
  published.name = "Lobby " + marker;
  published.preset = "public_chat";
  // The preset decides who may join, the visibility whether the directory lists the room. Without
  // this line the search would stay empty.
  published.visibility = "public";
  auto lobby = run(create_room(*alice->api, published));
  ASSERT_TRUE(lobby) << lobby.error();

  PublicRoomsRequest search;
  search.search_term = marker;
  search.limit = 50;
  // The server's directory search reads a room's name from statistics it brings up to date on its
  // own time after the room is made, so a search right after the create can still miss it.
  auto search_once = [&] { return run(fetch_public_rooms(*bob->api, search)); };
  auto found = search_once();
  // The loop repeats only while a search succeeds with no hits; an error or a first hit ends it at
  // once. After 30 seconds the empty result falls through to the size check, which then fails. The
  // steady clock keeps the wait independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (found && found->chunk.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    found = search_once();
  }
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->chunk.size(), 1u);
  EXPECT_EQ(found->chunk[0].at("room_id"), json::value(lobby->text()));
  EXPECT_EQ(found->chunk[0].at("name"), json::value("Lobby " + marker));

  CreateRoomRequest space_request;
  space_request.name = "Space";
  space_request.preset = "public_chat";
  // The type in the create event is what makes a room a space, and it cannot be added afterwards.
  space_request.creation_content = json::object{{"type", "m.space"}};
  auto space = run(create_room(*alice->api, space_request));
  ASSERT_TRUE(space) << space.error();
  std::vector<RoomId> children;
  for (int i = 0; i < 3; ++i) {
    CreateRoomRequest child;
    child.name = "Child " + std::to_string(i);
    child.preset = "public_chat";
    auto made = run(create_room(*alice->api, child));
    ASSERT_TRUE(made) << made.error();
    // The link is state in the space with the child's room id as state key, so the three children
    // do not overwrite one another. A child entry without a "via" list does not count as a link.
    ASSERT_TRUE(run(send_state_event(*alice->api, *space, "m.space.child", made->text(),
                                     json::object{{"via", json::array{json::value(server->server_name)}}})));
    children.push_back(*made);
  }

  // Two pages of two: the space itself, then its three children.
  std::vector<std::string> listed;
  HierarchyRequest page_request;
  page_request.limit = 2;
  // Two pages are expected. The bound of five tolerates short pages and still ends the loop if the
  // server keeps handing out tokens.
  for (int page = 0; page < 5; ++page) {
    auto page_result = run(fetch_space_hierarchy(*bob->api, *space, page_request));
    ASSERT_TRUE(page_result) << page_result.error();
    for (const auto& entry : page_result->rooms) listed.emplace_back(entry.at("room_id").as_string());
    // A missing token marks the last page; otherwise it becomes the start of the next request.
    if (!page_result->next_batch) break;
    page_request.from = page_result->next_batch;
  }
  // One space and three children make four; a page that was lost or delivered twice would change
  // the count.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], space->text());
  // Only the space has a fixed place in the list. The children are looked up wherever they appear.
  for (const auto& child : children) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), child.text()), listed.end()) << child.text();
  }
}

}  // namespace
}  // namespace tovan::matrix
