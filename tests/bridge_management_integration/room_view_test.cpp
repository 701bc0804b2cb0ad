// "roomManagement" against the run's homeserver: settings with their defaults and revisions,
// permissions, members with roles and the actions the signed-in user may take on each, and the
// rooms that are refused.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/secret.h"
#include "bridge/management/room_management.h"
#include "management_scene.h"
#include "matrix/client.h"
#include "run_async.h"

namespace json = boost::json;
using namespace tovan;
using tovan::bridge::testing::kEmptyRevision;

namespace {

// Runs the room-management commands as Alice against rooms made with chosen versions, members and
// power levels, and compares the answers with what the room's state must yield. Two tests read
// whole views: settings and revisions first, then roles and allowed actions from each actor's
// side. A third collects the rooms and payloads that are refused, with their exact texts. The last
// one calls the handler directly with a client of its own, which has to log in and sync before it
// can be asked about a room.
class RoomView : public tovan::bridge::testing::ManagementScene {
 protected:
  // A fatal assertion inside a helper only returns from that helper. The wrapper passes the
  // failure on to SetUp, so that a failed sign-in keeps the test body from running.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_signed_in("view", "view passphrase")); }
};

TEST_F(RoomView, SettingsDefaultsRevisionsAndMembersInVersion11And12) {
  // Version 12 takes a creator's power out of the power levels, so both runs share every
  // expectation except the owner's role and level further down.
  for (std::string version : {"11", "12"}) {
    const std::string room = room_with(bob, {&alice}, json::object{{"room_version", version}});
    json::value got = view(room);
    ASSERT_TRUE(got.is_object()) << version;
    EXPECT_EQ(got.at("roomId"), json::value(room));
    EXPECT_EQ(got.at("name"), "");
    EXPECT_EQ(got.at("topic"), "");
    EXPECT_TRUE(got.at("avatarMxcUri").is_null());
    EXPECT_EQ(got.at("encrypted"), false);
    EXPECT_EQ(got.at("joinRule"), "invite");  // private_chat sets it
    // "shared" is what the private_chat preset writes and also what Matrix assumes for a room
    // without the event, so this line does not tell the two apart.
    EXPECT_EQ(got.at("historyVisibility"), "shared");
    // Absent settings have the empty object's revision; present ones their content's.
    for (std::string_view setting : {"name", "topic", "avatar", "encryption"})
      EXPECT_EQ(got.at("revisions").at(setting), json::value(kEmptyRevision)) << setting;
    EXPECT_NE(got.at("revisions").at("joinRule"), json::value(kEmptyRevision));
    EXPECT_NE(got.at("powerRevision"), json::value(kEmptyRevision));
    // Alice stands at level 0, which is enough to invite but below what each listed setting asks
    // for, so "invite" is the one true entry in both versions.
    EXPECT_EQ(got.at("permissions"), (json::object{{"name", false}, {"topic", false}, {"avatar", false},
                                                   {"joinRule", false}, {"historyVisibility", false},
                                                   {"encryption", false}, {"invite", true}}))
        << version;
    json::value owner = member_row(got, bob.user_id);
    ASSERT_TRUE(owner.is_object());
    EXPECT_EQ(owner.at("role"), version == "12" ? "Creator" : "Admin");
    // The number alone does not give the role: in version 12 Bob shows 0 and is still "Creator",
    // while in version 11 his 100 makes him "Admin".
    EXPECT_EQ(owner.at("powerLevel"), version == "12" ? 0 : 100);
    json::value own = member_row(got, alice.user_id);
    ASSERT_TRUE(own.is_object());
    EXPECT_EQ(own.at("role"), "Member");
    EXPECT_EQ(own.at("displayName"), json::value(alice.localpart));
  }
}

// One actor at a time in a version 12 room of four members: the creator, an admin at 100, a
// moderator at 50 and a member at 0. Alice plays each part in turn.
TEST_F(RoomView, RolesFlagsAndAssignableLevelsFollowTheActor) {
  test::TestUser carol = another("view-carol"), dave = another("view-dave");
  struct Seat { std::string part; json::object expected; };
  // Builds the expected part of a member row. canUnban is fixed at false because all four people
  // are joined and nobody is banned.
  auto row = [](std::string role, bool kick, bool ban, json::array levels) {
    return json::object{{"role", role}, {"canKick", kick}, {"canBan", ban}, {"canUnban", false},
                        {"assignableLevels", std::move(levels)}};
  };
  const json::object own = row("", false, false, {});
  struct Case {
    std::string alice_part;
    std::vector<Seat> others;  // the other three parts and what Alice sees of each
    std::string own_role;
  };
  // An actor may act only on someone ranked below, and may assign levels up to the actor's own.
  // The moderator at 50 thus gets {0, 50} for the member at 0 and nothing for the admin at 100,
  // while the admin gets {0, 50, 100} for the moderator.
  std::vector<Case> cases = {
      {"creator", {{"admin", row("Admin", true, true, {0, 50, 100})}, {"moderator", row("Moderator", true, true, {0, 50, 100})},
                   {"member", row("Member", true, true, {0, 50, 100})}}, "Creator"},
      {"admin", {{"creator", row("Creator", false, false, {})}, {"moderator", row("Moderator", true, true, {0, 50, 100})},
                 {"member", row("Member", true, true, {0, 50, 100})}}, "Admin"},
      {"moderator", {{"creator", row("Creator", false, false, {})}, {"admin", row("Admin", false, false, {})},
                     {"member", row("Member", true, true, {0, 50})}}, "Moderator"},
      {"member", {{"creator", row("Creator", false, false, {})}, {"admin", row("Admin", false, false, {})},
                  {"moderator", row("Moderator", false, false, {})}}, "Member"},
  };
  for (const Case& c : cases) {
    std::map<std::string, const test::TestUser*> seats;
    seats[c.alice_part] = &alice;
    std::vector<const test::TestUser*> rest{&bob, &carol, &dave};
    // The pointer difference is the seat's index in c.others, which picks the user with the same
    // index in rest. In the "admin" case Bob is creator, Carol moderator and Dave member. The loop
    // variable must stay a reference, since a copy would lie outside the vector.
    for (const auto& seat : c.others) seats[seat.part] = rest[&seat - c.others.data()];
    // The creator is left out because version 12 does not accept power levels that list a creator.
    // The member is left out too and falls to the default level 0.
    json::object users{{seats["admin"]->user_id, 100}, {seats["moderator"]->user_id, 50}};
    const test::TestUser& creator = *seats["creator"];
    // Lowering the need for m.room.power_levels to 50 is what lets the moderator change levels at
    // all. With a higher need, the {0, 50} expected for the moderator's view of the member could
    // not hold.
    const std::string room = room_with(creator, {&alice, &bob, &carol, &dave},
                                       json::object{{"room_version", "12"},
                                                    {"power_level_content_override",
                                                     json::object{{"users", users},
                                                                  {"events", json::object{{"m.room.power_levels", 50}}}}}});
    json::value got = view(room);
    ASSERT_TRUE(got.is_object()) << c.alice_part;
    for (const auto& seat : c.others) {
      json::value entry = member_row(got, seats[seat.part]->user_id);
      ASSERT_TRUE(entry.is_object()) << c.alice_part << " sees " << seat.part;
      // Only the keys that row() fills are compared, so further fields in a member row do not
      // disturb this test.
      for (const auto& [key, value] : seat.expected)
        EXPECT_EQ(entry.at(key), value) << c.alice_part << " sees " << seat.part << ": " << key;
    }
    json::value mine = member_row(got, alice.user_id);
    ASSERT_TRUE(mine.is_object());
    EXPECT_EQ(mine.at("role"), json::value(c.own_role));
    // Nobody gets actions on their own row, not even the creator, who may act on everyone else.
    for (std::string_view key : {"canKick", "canBan", "canUnban"}) EXPECT_EQ(mine.at(key), false) << key;
    EXPECT_EQ(mine.at("assignableLevels"), json::array());
    // The name needs level 50, so the moderator just reaches it and only the member at 0 is turned
    // down.
    EXPECT_EQ(got.at("permissions").at("name"), c.alice_part != "member") << c.alice_part;
  }
}

// Each block isolates one cause of refusal: the metadata room, a membership that ended, an unknown
// room version, and finally a payload whose roomId is absent, of the wrong type or malformed.
TEST_F(RoomView, RefusedRoomsAndOperations) {
  // The personal metadata room needs both its marker and its exact name.
  auto metadata_room = [&](std::string name) {
    const std::string room = room_with(alice, {}, json::object{{"name", name}});
    put_state(alice, room, "io.tovanchat.owner", json::object{{"version", 1}, {"userId", alice.user_id}});
    return room;
  };
  const std::string marked = metadata_room(".tovanchat");
  // This room and the next carry the same marker as the first and differ by one trailing space or
  // one capital letter, so an exact comparison of names has to keep them manageable.
  const std::string trailing_space = metadata_room(".tovanchat ");
  const std::string other_case = metadata_room(".Tovanchat");
  bridge_sync();
  for (std::string_view name : {"roomManagement", "roomLeave", "roomUpdate", "roomMemberAction"})
    EXPECT_EQ(error(name, json::object{{"roomId", marked}, {"confirmed", true}}),
              "The personal metadata room cannot be managed as a chat room.")
        << name;
  EXPECT_TRUE(view(trailing_space).is_object());
  EXPECT_TRUE(view(other_case).is_object());
  // roomLeave was among the refused commands and was already confirmed. Reading the membership
  // from the server shows that the refusal came before anything was sent.
  EXPECT_EQ(state_content(alice, marked, "m.room.member", alice.user_id).at("membership"), "join");

  // Kicked while the bridge does not sync: the local copy still says joined, the server does not.
  const std::string kicked = room_with(bob, {&alice});
  ASSERT_TRUE(test::client_call(server, bob, "POST", room_path(kicked) + "/kick",
                                json::object{{"user_id", alice.user_id}}));
  EXPECT_EQ(error("roomManagement", json::object{{"roomId", kicked}}), "You are no longer joined to this room.");

  // An experimental room version has no known rules, whatever its power levels say.
  const std::string experimental = room_with(bob, {&alice}, json::object{{"room_version", "org.matrix.msc3757.11"}});
  EXPECT_EQ(error("roomManagement", json::object{{"roomId", experimental}}),
            "Unknown room version; cannot safely determine permissions");

  EXPECT_EQ(error("roomManagement", json::object{{"operation", "x"}}), "roomId is required");
  EXPECT_EQ(error("roomManagement", json::object{{"roomId", 7}}), "roomId is required");
  // A string passes the check for presence and type, so this one fails later, when it is parsed as
  // a room ID.
  EXPECT_EQ(error("roomManagement", json::object{{"roomId", "nope"}}), "leading sigil is incorrect or missing");
}

// The entry matches the operation only after the snapshot was loaded, so an unknown name still meets
// the loader's refusals first. The command table never hands it an unknown name; its own client does.
TEST_F(RoomView, UnknownOperationIsRefusedAfterTheStateWasLoaded) {
  const std::string joined = room_with(bob, {&alice});
  const std::string kicked = room_with(bob, {&alice});
  auto folder = std::filesystem::temp_directory_path() / test::unique_localpart("tovan-entry");
  std::filesystem::create_directories(folder);
  {
    // The enclosing block ends the client's life before its store folder is deleted at the end of
    // the test.
    auto client = matrix::Client::open(server.base_url, folder, base::SecretView(std::string_view("entry passphrase")));
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(matrix::testing::run_async(
        (*client)->login_password(alice.localpart, base::SecretView(std::string_view(alice.password)), "Entry")));
    // The sync has to come before the kick: it leaves both rooms joined in the local copy, so the
    // refusal for the kicked room cannot come from there.
    ASSERT_TRUE(matrix::testing::run_async((*client)->sync(matrix::SyncSettings{})));
    ASSERT_TRUE(test::client_call(server, bob, "POST", room_path(kicked) + "/kick",
                                  json::object{{"user_id", alice.user_id}}));
    auto answer = [&](const std::string& room, std::string_view name) {
      auto result = matrix::testing::run_async(
          bridge::handle_room_management_command(*client, nullptr, name, json::object{{"roomId", room}}));
      return result ? std::string("<ok>") : result.error();
    };
    // The three answers together prove the order. The same unknown name gives the operation error
    // in the joined room but the membership error in the kicked one, and the known name shows that
    // the joined room itself loads.
    EXPECT_EQ(answer(joined, "roomSettings"), "Unknown room-management operation");
    EXPECT_EQ(answer(kicked, "roomSettings"), "You are no longer joined to this room.");
    EXPECT_EQ(answer(joined, "roomManagement"), "<ok>");
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
