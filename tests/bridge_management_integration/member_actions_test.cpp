// "roomMemberAction", "inviteUser" and "roomLeave" against the run's homeserver: the guards in
// their order, each sending nothing, the role table, moderation with reasons, and leaving.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "management_scene.h"

namespace json = boost::json;
using namespace tovan;
using tovan::bridge::testing::kEmptyRevision;

namespace {

// Runs the bridge's member commands as Alice, who is signed in through the bridge, while Bob,
// Carol and Dave act directly on the homeserver. A case builds a room, sends a command, compares
// the answer's exact text and reads the room's state back from the server. Moderation payloads are
// built from the current view, because they carry the power revision and membership that the
// caller last saw. A second fixture places a stub server before the homeserver, so that a room can
// look as if it had no power levels.
class MemberActions : public tovan::bridge::testing::ManagementScene {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_signed_in("member", "member passphrase")); }

  // The payload of an action on `user` as the interface sends it, from the current view.
  json::object action(const std::string& room, const std::string& user, std::string name) {
    // The revision and the row come from one view, so they describe the same moment. The payload
    // goes stale once the room's roles or this user's membership change, and must then be built
    // again.
    json::value got = view(room);
    json::value row = member_row(got, user);
    // A user without a row gets "join" as expected membership, so a payload can still be built for
    // someone the view does not list. A test that needs another value overwrites it.
    return json::object{{"roomId", room}, {"userId", user}, {"action", std::move(name)},
                        {"expectedPowerRevision", got.at("powerRevision")},
                        {"expectedMembership", row.is_object() ? row.at("membership") : json::value("join")},
                        {"confirmed", true}};
  }
  // Reads through Bob's account rather than the bridge, so a check does not rest on what the
  // bridge believes. Bob must be able to read the room's state.
  json::value power_users(const std::string& room) {
    return state_content(bob, room, "m.room.power_levels").at("users");
  }
};

// An integer outside 0, 50 and 100 is refused with the same text as a level above one's own, such
// as 100 from a member at 50. A value that is absent or no integer, even 50.0, counts as no role
// at all. At own level 0 even granting 0 fails, with the text about the sender's role and not
// about the level.
TEST_F(MemberActions, RoleLevelsByOwnLevelAndTarget) {
  test::TestUser carol = another("member-carol");
  // A null `level` marks the row that sends no level, and "<ok>" stands for an empty object as
  // answer.
  struct Case { std::int64_t own; json::value level; std::string outcome; };
  // Each row gets a new room, so a level granted in one cannot affect the next. The override lets
  // level 50 send m.room.power_levels. Under the usual requirement of 100, the rows where Alice
  // has 50 could not succeed.
  for (const auto& [own, level, outcome] : std::vector<Case>{
           {100, 0, "<ok>"},
           {100, 50, "<ok>"},
           {100, 100, "<ok>"},
           {100, 75, "You cannot grant this power level."},
           {100, -1, "You cannot grant this power level."},
           {100, 50.0, "Select a member role"},
           {100, "50", "Select a member role"},
           {100, nullptr, "Select a member role"},
           {50, 50, "<ok>"},
           {50, 0, "<ok>"},
           {50, 100, "You cannot grant this power level."},
           {0, 0, "Your role cannot perform this action on this person."},
       }) {
    // Bob's room; Alice at `own`, Carol at the default level.
    const std::string room = room_with(bob, {&alice, &carol},
                                       json::object{{"room_version", "11"},
                                                    {"power_level_content_override",
                                                     json::object{{"users", json::object{{bob.user_id, 100},
                                                                                        {alice.user_id, own}}},
                                                                  {"events", json::object{{"m.room.power_levels", 50}}}}}});
    json::object payload = action(room, carol.user_id, "role");
    // The null row leaves the field out, so it tests a missing level and not a JSON null.
    if (!level.is_null()) payload["level"] = level;
    // The whole users map is kept, so a refusal that altered anybody's entry would show, not just
    // Carol's.
    const json::value before = power_users(room);
    auto result = bridge->command("roomMemberAction", payload);
    const std::string label = std::to_string(own) + " gives " + json::serialize(level);
    // A success with an unexpected body is serialized, so it fails the comparison and its content
    // appears in the message.
    EXPECT_EQ(result ? (*result == json::object() ? "<ok>" : json::serialize(*result)) : result.error(), outcome) << label;
    if (result) {
      // Carol starts without an entry, so the row granting 0 also shows that the command writes an
      // explicit 0 instead of leaving the default to apply.
      EXPECT_EQ(power_users(room).at(carol.user_id), level) << label;
    } else {
      EXPECT_EQ(power_users(room), before) << label;
    }
  }
}

// The order is shown by payloads that break two guards at once: the text returned belongs to the
// one checked first. With `confirmed` as "true" and a stale revision, the answer asks for
// confirmation, so that guard precedes the revision. A stale revision together with an absent user
// gives the revision's text, so the user is looked up later.
TEST_F(MemberActions, GuardsInOrderEachSendingNothing) {
  // Carol is needed as a reader: once Bob is banned, his account cannot be used to read the ban.
  test::TestUser carol = another("member-carol");
  const std::string room = room_with(alice, {&bob, &carol});
  // The rows alter copies of this one payload. Its revision stays current because no refused row
  // may change the power levels.
  const json::object good = action(room, bob.user_id, "kick");
  const json::value levels_before = state_content(bob, room, "m.room.power_levels");
  // Changes are applied before removals, so a key named in both ends up absent.
  auto with = [&](const json::object& changes, const std::vector<std::string>& removed = {}) {
    json::object payload = good;
    for (const auto& [key, value] : changes) payload[key] = value;
    for (const auto& key : removed) payload.erase(key);
    return payload;
  };
  struct Case { json::object payload; std::string outcome; };
  // The padded ID of Alice is still recognised as her own, so it is trimmed before the comparison,
  // and that guard comes before confirmation. "Kick" is not taken for "kick": it passes the
  // earlier guards and ends at the role refusal. The overlong reason is reported for a role change
  // too, although its other fields are in order.
  for (const auto& [payload, outcome] : std::vector<Case>{
           {with({}, {"action"}), "action is required"},
           {with({{"userId", 5}}), "userId is required"},
           {with({{"userId", "bob"}}), "leading sigil is incorrect or missing"},
           {with({{"userId", " " + alice.user_id + "\t"}, {"confirmed", false}}),
            "You cannot moderate your own account here. Use Leave room instead."},
           {with({{"action", "invite"}, {"userId", alice.user_id}}),
            "You cannot moderate your own account here. Use Leave room instead."},
           {with({{"confirmed", "true"}, {"expectedPowerRevision", "stale"}}), "Confirm this member action first."},
           {with({{"action", "Kick"}}, {"confirmed"}), "Confirm this member action first."},
           {with({}, {"expectedPowerRevision"}), "expectedPowerRevision is required"},
           {with({{"expectedPowerRevision", "stale"}, {"userId", "@gone:" + server.server_name}}),
            "Room roles changed elsewhere. Refresh members before trying again."},
           {with({{"userId", "@gone:" + server.server_name}}), "This person is no longer in the room. Refresh members."},
           {with({{"expectedMembership", "invite"}, {"reason", std::string(501, 'r')}}),
            "This person's membership changed. Refresh members."},
           {with({}, {"expectedMembership"}), "expectedMembership is required"},
           {with({{"action", "role"}, {"level", 50}, {"reason", std::string(501, 'r')}}),
            "Reasons must be 500 characters or fewer."},
           {with({{"action", "Kick"}}), "Your role cannot perform this action on this person."},
           {with({{"action", "unban"}}), "Your role cannot perform this action on this person."},
           {with({{"action", "invite"}}), "This person is already joined/invited, or must be unbanned first."},
       }) {
    // The label is cut to 160 characters, as some payloads carry a reason of 501.
    EXPECT_EQ(error("roomMemberAction", payload), outcome) << json::serialize(payload).substr(0, 160);
  }
  // All rows used the same room, so one look at the end covers them all: a kick that slipped
  // through would have left Bob at "leave".
  EXPECT_EQ(membership_of(room, bob.user_id), "join");
  EXPECT_EQ(state_content(bob, room, "m.room.power_levels"), levels_before);
  // An astral reason of 500 code points is within the limit, and a padded reason arrives padded.
  std::string astral;
  // Each repeat is four bytes of UTF-8, so the reason has 2000 bytes, and 1000 units in UTF-16. A
  // limit counted in either of those would refuse it.
  for (int i = 0; i < 500; ++i) astral += "\xF0\x9F\x8E\x89";
  // The base payload still fits here: Bob is joined and the revision has not moved.
  EXPECT_EQ(ok("roomMemberAction", with({{"action", "ban"}, {"reason", astral}})), json::object());
  EXPECT_EQ(state_content(carol, room, "m.room.member", bob.user_id).at("reason"), json::value(astral));
  // A new payload is needed, since the ban changed Bob's membership and the base one still expects
  // "join".
  json::object unban = action(room, bob.user_id, "unban");
  unban["reason"] = "  forgiven  ";
  EXPECT_EQ(ok("roomMemberAction", unban), json::object());
  EXPECT_EQ(state_content(carol, room, "m.room.member", bob.user_id).at("reason"), "  forgiven  ");
  // Lifting a ban ends at "leave"; it does not bring the person back into the room.
  EXPECT_EQ(membership_of(room, bob.user_id), "leave");
  // A blank reason is none.
  json::object ban = action(room, carol.user_id, "ban");
  ban["reason"] = " \t ";
  EXPECT_EQ(ok("roomMemberAction", ban), json::object());
  EXPECT_FALSE(state_content(bob, room, "m.room.member", carol.user_id).as_object().contains("reason"));
}

TEST_F(MemberActions, KickWithdrawsAnInvitationAndTurnsDownAKnock) {
  test::TestUser carol = another("member-carol"), dave = another("member-dave");
  const std::string room = room_with(alice, {&bob}, json::object{{"room_version", "11"}});
  // The rule must be in place before Dave knocks, or the server would refuse him.
  put_state(alice, room, "m.room.join_rules", json::object{{"join_rule", "knock"}});
  // An invitation goes through without confirmation, revision or expected membership. The padded
  // user ID is trimmed here, whereas "inviteUser" refuses a leading space.
  EXPECT_EQ(ok("roomMemberAction", json::object{{"roomId", room}, {"userId", " " + carol.user_id + " "},
                                                 {"action", "invite"}}),
            json::object());
  EXPECT_EQ(membership_of(room, carol.user_id), "invite");
  ASSERT_TRUE(test::client_call(server, dave, "POST", "/_matrix/client/v3/knock/" + test::encode_path_segment(room),
                                json::object{}));
  EXPECT_EQ(membership_of(room, dave.user_id), "knock");
  for (const auto* user : {&carol, &dave}) {
    // The payload takes "invite" for Carol and "knock" for Dave from the view. Expecting "join"
    // would stop at the membership guard before any kick.
    EXPECT_EQ(ok("roomMemberAction", action(room, user->user_id, "kick")), json::object());
    EXPECT_EQ(membership_of(room, user->user_id), "leave");
  }
  // Left members keep their entry: the view no longer lists them, and acting on them is refused.
  EXPECT_TRUE(member_row(view(room), carol.user_id).is_null());
  json::object kick = action(room, carol.user_id, "kick");
  // Without a row the helper filled in "join", which would give the text about a changed
  // membership. With "leave" that guard passes and the role check is reached.
  kick["expectedMembership"] = "leave";
  EXPECT_EQ(error("roomMemberAction", kick), "Your role cannot perform this action on this person.");
}

TEST_F(MemberActions, InviteUserLeavesTheDecisionToTheServer) {
  test::TestUser carol = another("member-carol");
  // Alice stays at level 0 while inviting needs 50, so the refusal has to come from the server.
  const std::string room = room_with(bob, {&alice}, json::object{{"power_level_content_override", json::object{{"invite", 50}}}});
  const std::string refused = error("inviteUser", json::object{{"roomId", room}, {"userId", carol.user_id}});
  // Just the prefix is compared, because the rest is the server's own wording.
  EXPECT_EQ(refused.rfind("the server returned an error: [403 / M_FORBIDDEN] ", 0), 0u) << refused;
  EXPECT_EQ(membership_of(room, carol.user_id), "<none>");
  struct Case { json::value payload; std::string outcome; };
  for (const auto& [payload, outcome] : std::vector<Case>{
           {json::object{{"roomId", room}}, "missing field `userId`"},
           {json::object{{"roomId", room}, {"userId", ""}}, "leading sigil is incorrect or missing"},
           {json::object{{"roomId", room}, {"userId", " " + carol.user_id}}, "leading sigil is incorrect or missing"},
           {json::object{{"roomId", room}, {"userId", "@carol"}}, "required colon is missing"},
           {json::object{{"roomId", "nope"}, {"userId", "nope"}}, "leading sigil is incorrect or missing"},
       }) {
    EXPECT_EQ(error("inviteUser", payload), outcome) << json::serialize(payload);
  }
  const std::string own = room_with(alice, {});
  // The unknown field `extra` is ignored and does not fail the command.
  EXPECT_EQ(ok("inviteUser", json::object{{"roomId", own}, {"userId", carol.user_id}, {"extra", 1}}), json::object());
  EXPECT_EQ(state_content(alice, own, "m.room.member", carol.user_id).at("membership"), "invite");
}

// The public preset carries over to the upgraded room, so Alice can join the replacement without
// an invitation.
TEST_F(MemberActions, LeavingNeedsConfirmationAndLeavesTheReplacedRoomToo) {
  const std::string room = room_with(bob, {&alice}, json::object{{"room_version", "10"}, {"preset", "public_chat"}});
  // Nothing but the boolean true confirms: the string "true" and the number 1 are refused like
  // false.
  for (json::value confirmed : {json::value(false), json::value("true"), json::value(1)})
    EXPECT_EQ(error("roomLeave", json::object{{"roomId", room}, {"confirmed", confirmed}}), "Confirm leaving this room first.");
  EXPECT_EQ(error("roomLeave", json::object{{"roomId", room}}), "Confirm leaving this room first.");
  EXPECT_EQ(membership_of(room, alice.user_id), "join");

  auto upgraded = test::client_call(server, bob, "POST", room_path(room) + "/upgrade", json::object{{"new_version", "11"}});
  ASSERT_TRUE(upgraded) << upgraded.error();
  const std::string replacement(upgraded->at("replacement_room").as_string());
  ASSERT_TRUE(test::join_room(server, alice, replacement));
  // Alice joined the replacement outside the bridge, which has to sync before it knows that room
  // and the one it replaced.
  bridge_sync();
  // The command names the replacement alone; leaving the older room as well is the command's own
  // doing.
  EXPECT_EQ(ok("roomLeave", json::object{{"roomId", replacement}, {"confirmed", true}}), json::object());
  EXPECT_EQ(membership_of(replacement, alice.user_id), "leave");
  EXPECT_EQ(membership_of(room, alice.user_id), "leave");
}

}  // namespace

namespace {

// Synapse always writes power levels, so a front hides them from the room's full-state answer.
class RoomWithoutPowerLevels : public tovan::bridge::testing::ManagementScene {};

TEST_F(RoomWithoutPowerLevels, RoleChangeWritesTheDefaultsWithTheNewLevel) {
  std::mutex mutex;
  std::string hidden;  // the state path of the room whose power levels are hidden
  // The handler may run while the test thread sets `hidden`, hence the lock around both uses.
  tovan::testing::StubServer front([&](const tovan::testing::StubRequest& request) {
    std::lock_guard lock(mutex);
    // The exact comparison limits the hiding to the full-state request; other requests are
    // forwarded unchanged.
    if (hidden.empty() || request.method != "GET" || request.target != hidden) return tovan::testing::forward();
    auto real = test::client_call(server, bob, "GET", hidden);
    json::array events;
    if (real)
      for (const auto& event : real->as_array())
        if (event.at("type") != "m.room.power_levels") events.push_back(event);
    return tovan::testing::respond_json(200, json::serialize(events));
  });
  ASSERT_NO_FATAL_FAILURE(set_up_behind(front, "nolevels"));
  for (std::string version : {"11", "12"}) {
    const std::string room = room_with(alice, {&bob}, json::object{{"room_version", version}});
    {
      std::lock_guard lock(mutex);
      // The path can be set only once the room exists, and each version's room replaces the one
      // before it.
      hidden = room_path(room) + "/state";
    }
    json::value got = view(room);
    EXPECT_EQ(got.at("powerRevision"), json::value(kEmptyRevision)) << version;
    EXPECT_EQ(member_row(got, alice.user_id).at("role"), version == "12" ? "Creator" : "Admin");
    EXPECT_EQ(ok("roomMemberAction", json::object{{"roomId", room}, {"userId", bob.user_id}, {"action", "role"},
                                                  {"level", 50}, {"expectedPowerRevision", kEmptyRevision},
                                                  {"expectedMembership", "join"}, {"confirmed", true}}),
              json::object());
    // In version 11 the creator has 100 only while no power levels exist, so the written event
    // must list Alice or she would drop to the default. In version 12 creators stand above all
    // levels and may not be listed in `users`, so Bob's entry is alone.
    const json::object expected =
        version == "12" ? json::object{{"users", json::object{{bob.user_id, 50}}}}
                        : json::object{{"users", json::object{{alice.user_id, 100}, {bob.user_id, 50}}}};
    // Comparing the whole content shows that just `users` is written, with none of the other
    // defaults spelled out.
    EXPECT_EQ(state_content(bob, room, "m.room.power_levels"), expected) << version;
  }
}

}  // namespace
