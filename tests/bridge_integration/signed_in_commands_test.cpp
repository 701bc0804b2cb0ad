// The signed-in commands through the bridge's own command entry, signed in with "login" against
// the run's homeserver: typing notices, read state, read markers and public receipts, joining
// rooms and the invitation list. Other users on the same server check what reached them.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "bridge/bridge.h"
#include "temp_folder.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;

namespace {

constexpr std::string_view kPassphrase = "feature command store passphrase";

class FeatureCommands : public tovan::bridge::testing::SignedInBridge {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_signed_in("feat", kPassphrase)); }

  // One sync of the bridge (no sync task runs), so its store knows what the server has.
  void bridge_sync() { ok("rooms", nullptr); }

  std::string room_path(const std::string& room) {
    return "/_matrix/client/v3/rooms/" + test::encode_path_segment(room);
  }

  std::string account_data_path(const test::TestUser& user, const std::string& room, std::string_view type) {
    return "/_matrix/client/v3/user/" + test::encode_path_segment(user.user_id) + "/rooms/" +
           test::encode_path_segment(room) + "/account_data/" + test::encode_path_segment(type);
  }

  // The room's section of one sync of `user` (an initial one without `since`).
  json::value synced_room(const test::TestUser& user, const std::string& room, std::string* since = nullptr,
                          int timeout_ms = 0) {
    std::string path = "/_matrix/client/v3/sync?timeout=" + std::to_string(timeout_ms);
    if (since && !since->empty()) path += "&since=" + test::encode_path_segment(*since);
    auto answer = test::client_call(server, user, "GET", path);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    if (!answer) return nullptr;
    if (since) *since = std::string(answer->at("next_batch").as_string());
    const json::value* joined = answer->at("rooms").as_object().if_contains("join");
    if (!joined) return nullptr;
    const json::value* section = joined->as_object().if_contains(room);
    return section ? *section : json::value(nullptr);
  }

  // The content of the room's ephemeral event of `type` in that section, or null.
  static json::value ephemeral(const json::value& section, std::string_view type) {
    if (!section.is_object()) return nullptr;
    const json::value* events = section.as_object().if_contains("ephemeral");
    if (!events) return nullptr;
    for (const auto& event : events->at("events").as_array())
      if (event.at("type") == json::value(type)) return event.at("content");
    return nullptr;
  }

  // Bob's view of who types in the room, polled until `wanted` holds or ten syncs passed.
  bool bob_sees_typing(const std::string& room, std::string& since,
                       const std::function<bool(const json::array&)>& wanted) {
    for (int i = 0; i < 10; ++i) {
      json::value typing = ephemeral(synced_room(bob, room, &since, 2000), "m.typing");
      if (typing.is_object() && wanted(typing.at("user_ids").as_array())) return true;
    }
    return false;
  }

  // Where a user's public read receipt points in Bob's initial sync, or "".
  std::string public_receipt_seen_by_bob(const std::string& room, const std::string& user_id) {
    json::value receipts = ephemeral(synced_room(bob, room), "m.receipt");
    if (!receipts.is_object()) return {};
    for (const auto& [event_id, by_type] : receipts.as_object()) {
      const json::value* read = by_type.as_object().if_contains("m.read");
      if (read && read->as_object().contains(user_id)) return std::string(event_id);
    }
    return {};
  }

};

json::object readers_of(const std::string& room, json::array ids) {
  return json::object{{"roomId", room}, {"eventIds", std::move(ids)}};
}

TEST_F(FeatureCommands, TypingNoticesReachTheOtherMember) {
  const std::string room = shared_room();
  std::string since;
  (void)synced_room(bob, room, &since);
  bridge_sync();

  EXPECT_EQ(ok("typing", json::object{{"roomId", room}, {"typing", true}}), json::object());
  EXPECT_TRUE(bob_sees_typing(room, since, [&](const json::array& ids) {
    return ids.size() == 1 && ids[0] == json::value(alice.user_id);
  }));
  // Again within 3 s: nothing to send, still {}.
  EXPECT_EQ(ok("typing", json::object{{"roomId", room}, {"typing", true}}), json::object());
  // The string "true" means not typing: the notice is cleared at once.
  EXPECT_EQ(ok("typing", json::object{{"roomId", room}, {"typing", "true"}}), json::object());
  EXPECT_TRUE(bob_sees_typing(room, since, [](const json::array& ids) { return ids.empty(); }));
  // A second stop has nothing left to clear.
  EXPECT_EQ(ok("typing", json::object{{"roomId", room}}), json::object());

  // Only joined rooms: an invitation is refused before anything is sent.
  auto invited = test::create_room(server, bob, json::object{{"invite", json::array{json::value(alice.user_id)}}});
  ASSERT_TRUE(invited);
  bridge_sync();
  EXPECT_EQ(error("typing", json::object{{"roomId", *invited}, {"typing", true}}),
            "Room is not joined or is unavailable: " + *invited);
}

TEST_F(FeatureCommands, ReadStateListsOtherReadersFromTheStore) {
  const std::string room = shared_room();
  auto carol = test::register_user(server, "feat-carol");
  ASSERT_TRUE(carol);
  ASSERT_TRUE(test::client_call(server, bob, "POST", room_path(room) + "/invite",
                                json::object{{"user_id", carol->user_id}}));
  ASSERT_TRUE(test::join_room(server, *carol, room));
  auto first = test::send_text(server, bob, room, "first");
  auto second = test::send_text(server, bob, room, "second");
  auto third = test::send_text(server, bob, room, "third");
  ASSERT_TRUE(first && second && third);
  // Bob has read up to the second message; Carol only in a thread, which does not count.
  ASSERT_TRUE(test::client_call(server, bob, "POST", room_path(room) + "/receipt/m.read/" +
                                                         test::encode_path_segment(*second),
                                json::object()));
  ASSERT_TRUE(test::client_call(server, *carol, "POST",
                                room_path(room) + "/receipt/m.read/" + test::encode_path_segment(*third),
                                json::object{{"thread_id", "main"}}));
  bridge_sync();

  // An event listed twice gives its readers twice; an event nobody's receipt points at gives none.
  json::value state = ok("readState", readers_of(room, json::array{json::value(*first), json::value(*second),
                                                                   json::value(*third), json::value(*second)}));
  ASSERT_TRUE(state.is_object()) << json::serialize(state);
  const json::array& readers = state.at("readers").as_array();
  ASSERT_EQ(readers.size(), 2u) << json::serialize(state);
  for (const auto& reader : readers) {
    EXPECT_EQ(reader.at("roomId"), json::value(room));
    EXPECT_EQ(reader.at("eventId"), json::value(*second));
    EXPECT_EQ(reader.at("userId"), json::value(bob.user_id));
    EXPECT_GT(reader.at("timestamp").as_int64(), 0);
  }

  // 100 listed IDs are served (well-formed IDs the store knows nothing of add nobody); 101 are not.
  json::array hundred;
  for (int i = 0; i < 99; ++i) hundred.push_back(json::value("$unknown" + std::to_string(i)));
  hundred.push_back(json::value(*second));
  json::value full = ok("readState", readers_of(room, hundred));
  EXPECT_EQ(full.at("readers").as_array().size(), 1u) << json::serialize(full);
  hundred.push_back(json::value(*first));
  EXPECT_EQ(error("readState", readers_of(room, hundred)), "At most 100 visible events are supported");
  for (const json::value& wrong : {json::value("x"), json::value(nullptr), json::value(json::object())}) {
    EXPECT_EQ(error("readState", json::object{{"roomId", room}, {"eventIds", wrong}}),
              "At most 100 visible events are supported");
  }
  EXPECT_EQ(error("readState", json::object{{"roomId", room}}), "At most 100 visible events are supported");
  EXPECT_EQ(error("readState", readers_of(room, json::array{json::value(*second), 5})), "Invalid event ID");
  EXPECT_EQ(error("readState", readers_of(room, json::array{json::value(*second), nullptr})), "Invalid event ID");
  EXPECT_EQ(error("readState", readers_of(room, json::array{"abc"})), "leading sigil is incorrect or missing");
  json::value none = ok("readState", readers_of(room, json::array()));
  EXPECT_EQ(none.at("readers"), json::array());
  // Nothing yet in the store of the account's own receipts.
  EXPECT_EQ(none.at("readEventId"), json::value(nullptr)) << json::serialize(none);
}

TEST_F(FeatureCommands, PublicReceiptAndMarkReadMoveWhatTheServerKeeps) {
  const std::string room = shared_room();
  auto first = test::send_text(server, bob, room, "first");
  auto second = test::send_text(server, bob, room, "second");
  ASSERT_TRUE(first && second);
  bridge_sync();

  // A public receipt: Bob sees it, and the own read position follows once synced.
  EXPECT_EQ(ok("publicReceipt", json::object{{"roomId", room}, {"eventId", *first}}), json::object());
  EXPECT_EQ(public_receipt_seen_by_bob(room, alice.user_id), *first);
  bridge_sync();
  EXPECT_EQ(ok("readState", readers_of(room, json::array())).at("readEventId"), json::value(*first));
  // The own receipt is never among the readers.
  EXPECT_EQ(ok("readState", readers_of(room, json::array{json::value(*first)})).at("readers"), json::array());

  // "markRead": the fully-read marker and the private receipt move, the public one stays.
  EXPECT_EQ(ok("markRead", json::object{{"roomId", room}, {"eventId", *second}}), json::object());
  auto fully_read = test::client_call(server, alice, "GET", account_data_path(alice, room, "m.fully_read"));
  ASSERT_TRUE(fully_read) << fully_read.error();
  EXPECT_EQ(fully_read->at("event_id"), json::value(*second));
  EXPECT_EQ(public_receipt_seen_by_bob(room, alice.user_id), *first);
  bridge_sync();
  // The private receipt is the newer one now.
  EXPECT_EQ(ok("readState", readers_of(room, json::array())).at("readEventId"), json::value(*second));

  // Both commands clear the room's "marked unread" flag once their request went through.
  for (std::string_view command : {"markRead", "publicReceipt"}) {
    ASSERT_TRUE(test::client_call(server, alice, "PUT", account_data_path(alice, room, "m.marked_unread"),
                                  json::object{{"unread", true}}));
    bridge_sync();
    EXPECT_EQ(ok(command, json::object{{"roomId", room}, {"eventId", *second}}), json::object()) << command;
    auto flag = test::client_call(server, alice, "GET", account_data_path(alice, room, "m.marked_unread"));
    ASSERT_TRUE(flag) << flag.error();
    EXPECT_EQ(flag->at("unread"), json::value(false)) << command;
  }

  // The server's refusal comes back as its own text.
  EXPECT_NE(error("markRead", json::object{{"roomId", room}, {"eventId", "$not-an-event"}}).rfind("<ok", 0), 0u);
  EXPECT_EQ(error("publicReceipt", json::object{{"roomId", room}, {"eventId", "nope"}}),
            "leading sigil is incorrect or missing");
  EXPECT_EQ(error("publicReceipt", json::object{{"roomId", room}}), "eventId is required");
}

TEST_F(FeatureCommands, InvitationsAreListedJoinedAndRejected) {
  EXPECT_EQ(ok("invitations", json::object()), json::array());
  auto party = test::create_room(server, bob, json::object{{"name", "Party"},
                                                           {"invite", json::array{json::value(alice.user_id)}}});
  auto unnamed = test::create_room(server, bob, json::object{{"invite", json::array{json::value(alice.user_id)}}});
  ASSERT_TRUE(party && unnamed);
  bridge_sync();

  json::value listed = ok("invitations", json::object());
  ASSERT_TRUE(listed.is_array()) << json::serialize(listed);
  ASSERT_EQ(listed.as_array().size(), 2u) << json::serialize(listed);
  for (const auto& entry : listed.as_array()) {
    if (entry.at("id") == json::value(*party)) {
      EXPECT_EQ(entry.at("name"), "Party");
    } else {
      EXPECT_EQ(entry.at("id"), json::value(*unnamed));
      // Named after its other member, Bob, by his display name (his localpart).
      EXPECT_EQ(entry.at("name"), json::value(bob.localpart)) << json::serialize(listed);
    }
  }

  // Joining an invitation: the room ID comes back and the room is no invitation any more.
  const json::value joined_party = json::object{{"roomId", *party}};
  EXPECT_EQ(ok("joinRoom", json::object{{"roomId", *party}}), joined_party);
  auto members = test::client_call(server, bob, "GET", room_path(*party) + "/joined_members");
  ASSERT_TRUE(members) << members.error();
  EXPECT_TRUE(members->at("joined").as_object().contains(alice.user_id));
  listed = ok("invitations", json::object());
  ASSERT_EQ(listed.as_array().size(), 1u) << json::serialize(listed);
  EXPECT_EQ(listed.at(0).at("id"), json::value(*unnamed));
  EXPECT_EQ(error("rejectInvitation", json::object{{"roomId", *party}}), "Invitation is no longer available");

  // Rejecting: Alice has left on the server, the room is gone from the list, and a second
  // rejection finds nothing to decline.
  EXPECT_EQ(ok("rejectInvitation", json::object{{"roomId", *unnamed}}), json::object());
  auto membership = test::client_call(server, bob, "GET",
                                      room_path(*unnamed) + "/state/m.room.member/" +
                                          test::encode_path_segment(alice.user_id));
  ASSERT_TRUE(membership) << membership.error();
  EXPECT_EQ(membership->at("membership"), "leave");
  // ... and forgotten: even a sync that asks for left rooms leaves it out.
  auto with_left = test::client_call(
      server, alice, "GET",
      "/_matrix/client/v3/sync?timeout=0&filter=" + test::encode_path_segment(R"({"room":{"include_leave":true}})"));
  ASSERT_TRUE(with_left) << with_left.error();
  const json::value* left = with_left->at("rooms").as_object().if_contains("leave");
  EXPECT_FALSE(left && left->as_object().contains(*unnamed)) << json::serialize(*with_left);
  EXPECT_EQ(ok("invitations", json::object()), json::array());
  EXPECT_EQ(error("rejectInvitation", json::object{{"roomId", *unnamed}}), "Invitation is no longer available");
  EXPECT_EQ(error("rejectInvitation", json::object{{"roomId", "#party:" + server.server_name}}),
            "leading sigil is incorrect or missing");
}

TEST_F(FeatureCommands, JoinByAliasThroughRoutingServers) {
  const std::string alias_name = test::unique_localpart("feat-lounge");
  auto lounge = test::create_room(server, bob, json::object{{"preset", "public_chat"}, {"room_alias_name", alias_name}});
  ASSERT_TRUE(lounge);
  json::array ten;
  for (int i = 0; i < 10; ++i) ten.push_back(json::value(server.server_name));  // duplicates stay
  // Eleven names are refused before any request, valid or not.
  json::array eleven = ten;
  eleven.push_back(json::value(server.server_name));
  const std::string alias = "#" + alias_name + ":" + server.server_name;
  EXPECT_EQ(error("joinRoom", json::object{{"roomId", alias}, {"via", eleven}}), "Too many routing servers");
  EXPECT_EQ(error("joinRoom", json::object{{"roomId", alias}, {"via", json::array{"bad host"}}}),
            "Invalid routing server");

  // The alias resolves: the answer is the room ID, and the room is joined at once.
  const json::value joined_lounge = json::object{{"roomId", *lounge}};
  EXPECT_EQ(ok("joinRoom", json::object{{"roomId", alias}, {"via", ten}}), joined_lounge);
  EXPECT_EQ(ok("typing", json::object{{"roomId", *lounge}, {"typing", true}}), json::object());
  // A `via` that is no array names no servers. With the sync task running, the join pauses it,
  // syncs once and starts it again, all without a warning.
  auto second = test::create_room(server, bob, json::object{{"preset", "public_chat"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(ok("startSync", nullptr), (json::object{{"running", true}}));
  const json::value joined_second = json::object{{"roomId", *second}};
  EXPECT_EQ(ok("joinRoom", json::object{{"roomId", *second}, {"via", "not a list"}}), joined_second);
  // The task runs again: what Bob says next reaches the queue through it.
  ASSERT_TRUE(bridge->wait_events(0, 0));  // drop what came before
  ASSERT_TRUE(test::send_text(server, bob, *second, "welcome"));
  bool task_answered = false;
  for (int i = 0; i < 40 && !task_answered; ++i) {
    auto events = bridge->wait_events(0, 500'000'000);
    ASSERT_TRUE(events) << events.error();
    for (const auto& event : *events) task_answered = task_answered || event.at("kind") == "syncOk";
  }
  EXPECT_TRUE(task_answered);
  EXPECT_EQ(ok("stopSync", nullptr), json::object());
  // The server's refusal: an unknown alias.
  EXPECT_NE(error("joinRoom", json::object{{"roomId", "#nobody-" + alias_name + ":" + server.server_name}})
                .rfind("<ok", 0),
            0u);
}

}  // namespace
