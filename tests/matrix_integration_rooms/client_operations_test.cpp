// The operations on a signed-in Client: what a write changed is in the store before any sync,
// the own user ID is the client's, and a client without a session refuses.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/secret.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "scenario.h"
#include "tests/support/homeserver.h"

namespace tovan::matrix {
namespace {

namespace json = boost::json;
using scenario::run;
using namespace std::chrono_literals;

// Gives a client a store directory of its own for one test. `path` is initialized before the
// constructor body creates the directory. The tests declare the folder before the signed-in
// client, so it is destroyed after that local, and the store's files are removed last.
struct StoreFolder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / test::unique_localpart("tovan-client-operations");
  StoreFolder() { std::filesystem::create_directories(path); }
  ~StoreFolder() { std::filesystem::remove_all(path); }
};

// Pairs two ways to reach one account: `account` for direct requests to the server through the
// test helpers, and `client` for the operations under test. Comparing the two shows whether store
// and server agree.
struct SignedIn {
  test::TestUser account;
  std::shared_ptr<Client> client;
};

// Registers a new user, opens a client on the folder's store and logs in by password. Each step
// needs the one before it, so a failure is recorded with EXPECT and ends the function with an
// empty optional. Callers must check the result before using it.
std::optional<SignedIn> sign_in(const test::Homeserver& server, const StoreFolder& folder, std::string_view prefix) {
  auto account = test::register_user(server, prefix);
  EXPECT_TRUE(account) << account.error();
  if (!account) return std::nullopt;
  auto client = Client::open(server.base_url, folder.path, base::SecretView(std::string_view("store passphrase")));
  EXPECT_TRUE(client) << client.error();
  if (!client) return std::nullopt;
  auto session = run((*client)->login_password(account->localpart, base::SecretView(std::string_view(account->password)),
                                               "Tovan Chat"));
  EXPECT_TRUE(session) << session.error();
  if (!session) return std::nullopt;
  return SignedIn{*account, *client};
}

// The two ends of one room upgrade: the room Bob joined and the replacement the server named in
// its answer.
struct Upgrade {
  RoomId old_room;
  RoomId new_room;
};

// Alice creates a room with `create`, Bob joins it through his client, and Alice upgrades it to version 11.
std::optional<Upgrade> upgrade_joined_room(const test::Homeserver& server, const test::TestUser& alice, Client& bob,
                                           json::object create) {
  // Alice acts through plain requests, so Bob's client learns of the room only through its own
  // join below.
  auto old_text = test::create_room(server, alice, std::move(create));
  EXPECT_TRUE(old_text) << old_text.error();
  if (!old_text) return std::nullopt;
  const RoomId old_room = *parse_room_id(*old_text);
  auto joined = run(join_room(bob, *parse_room_id_or_alias(old_room.text()), {}));
  EXPECT_TRUE(joined) << joined.error();
  if (!joined) return std::nullopt;
  // An upgrade creates the replacement room but does not move ordinary members into it. Bob is
  // therefore still in the old room only when this function returns, and each test decides how he
  // gets to the new one.
  auto upgraded = test::client_call(server, alice, "POST",
                                    "/_matrix/client/v3/rooms/" + test::encode_path_segment(old_room.text()) +
                                        "/upgrade",
                                    json::object{{"new_version", "11"}});
  EXPECT_TRUE(upgraded) << upgraded.error();
  if (!upgraded) return std::nullopt;
  return Upgrade{old_room, *parse_room_id(upgraded->at("replacement_room").as_string())};
}

// `user`'s membership in `room` as `viewer` reads it from the server; empty when it cannot be read.
std::string membership_seen_by(const test::Homeserver& server, const test::TestUser& viewer, const RoomId& room,
                               const std::string& user) {
  // Asks the server and not a client's store, so it shows what a leave really did there. The
  // viewer must be allowed to read the room's state; the tests pass Alice, who created the old
  // room and upgraded it.
  auto member = test::client_call(server, viewer, "GET",
                                  "/_matrix/client/v3/rooms/" + test::encode_path_segment(room.text()) +
                                      "/state/m.room.member/" + test::encode_path_segment(user));
  EXPECT_TRUE(member) << member.error();
  if (!member) return "";
  return std::string(member->at("membership").as_string());
}

TEST(ClientOperations, WritesAreInTheStoreBeforeTheNextSync) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = test::register_user(*server, "alice");
  ASSERT_TRUE(alice) << alice.error();
  StoreFolder folder;
  auto bob = sign_in(*server, folder, "bob");
  ASSERT_TRUE(bob);

  // Anyone in the room may set its topic.
  auto room_text = test::create_room(
      *server, *alice,
      json::object{{"preset", "public_chat"},
                   {"power_level_content_override", json::object{{"events", json::object{{"m.room.topic", 0}}}}}});
  ASSERT_TRUE(room_text) << room_text.error();
  const RoomId room = *parse_room_id(*room_text);
  // Shows that the store starts without the room. The test never calls sync, so the handle found
  // after the join comes from what the join itself recorded.
  EXPECT_FALSE(bob->client->room(room.text()));

  auto joined = run(join_room(*bob->client, *parse_room_id_or_alias(room.text()), {server->server_name}));
  ASSERT_TRUE(joined) << joined.error();
  auto handle = bob->client->room(room.text());
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->membership(), Membership::joined);

  // The topic Bob sets is his room's topic at once.
  auto topic = run(send_state_event(*bob->client, room, "m.room.topic", "", json::object{{"topic", "Set by Bob"}}));
  ASSERT_TRUE(topic) << topic.error();
  // The handle was taken before the topic was sent and is not fetched again, so it must show later
  // changes to the store and not a snapshot.
  EXPECT_EQ(handle->topic(), "Set by Bob");
  // The server agrees.
  auto served = test::client_call(*server, *alice, "GET",
                                  "/_matrix/client/v3/rooms/" + test::encode_path_segment(room.text()) +
                                      "/state/m.room.topic/");
  // Alice reads the topic with her own request, which shows that the new value reached the server
  // and not just Bob's store.
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->at("topic"), "Set by Bob");

  // A created room is joined at once too.
  CreateRoomRequest request;
  request.name = "Bob's own";
  auto created = run(create_room(*bob->client, request));
  ASSERT_TRUE(created) << created.error();
  auto own_room = bob->client->room(created->text());
  ASSERT_TRUE(own_room);
  EXPECT_EQ(own_room->membership(), Membership::joined);
}

TEST(ClientOperations, LeavingFollowsTheUpgradeChainTheStoreKnows) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = test::register_user(*server, "alice");
  ASSERT_TRUE(alice) << alice.error();
  StoreFolder folder;
  auto bob = sign_in(*server, folder, "bob");
  ASSERT_TRUE(bob);

  // The public preset lets Bob join both the old room and, further down, its replacement without
  // an invitation.
  auto upgrade = upgrade_joined_room(*server, *alice, *bob->client, json::object{{"preset", "public_chat"}});
  ASSERT_TRUE(upgrade);
  const auto [old_room, new_room] = *upgrade;
  ASSERT_TRUE(run(join_room(*bob->client, *parse_room_id_or_alias(new_room.text()), {})));

  // Before a sync the store knows no m.room.create of the new room: no chain.
  EXPECT_TRUE(known_predecessor_chain(*bob->client, new_room).empty());
  // The sync brings in the new room's m.room.create event, whose predecessor entry names the old
  // room. From then on the chain for the new room is the one-element list [old_room].
  auto synced = run(bob->client->sync(SyncSettings{}));
  ASSERT_TRUE(synced) << synced.error();
  ASSERT_EQ(known_predecessor_chain(*bob->client, new_room), std::vector<RoomId>{old_room});

  // Only the new room is passed, yet both memberships must end as "leave": the old room is reached
  // through the chain checked just above. Without the sync the chain would be empty and there
  // would be nothing to follow.
  ASSERT_TRUE(run(leave_room(*bob->client, new_room)));
  for (const RoomId& room : {new_room, old_room}) {
    EXPECT_EQ(membership_seen_by(*server, *alice, room, bob->account.user_id), "leave") << room.text();
  }
}

TEST(ClientOperations, DecliningAnInvitationLeavesNoOtherRoom) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = test::register_user(*server, "alice");
  ASSERT_TRUE(alice) << alice.error();
  StoreFolder folder;
  auto bob = sign_in(*server, folder, "bob");
  ASSERT_TRUE(bob);

  // Bob stays in the old room and is invited to its replacement. Version 11 lists Alice in the power
  // levels the upgrade copies, so she may invite there.
  auto upgrade = upgrade_joined_room(*server, *alice, *bob->client,
                                     json::object{{"preset", "public_chat"}, {"room_version", "11"}});
  ASSERT_TRUE(upgrade);
  const auto [old_room, new_room] = *upgrade;
  // The invitation puts the new room into Bob's store as invited, not joined, which is the one
  // thing that sets this case apart from the test before it.
  auto invited = test::client_call(*server, *alice, "POST",
                                   "/_matrix/client/v3/rooms/" + test::encode_path_segment(new_room.text()) +
                                       "/invite",
                                   json::object{{"user_id", bob->account.user_id}});
  ASSERT_TRUE(invited) << invited.error();
  auto synced = run(bob->client->sync(SyncSettings{}));
  ASSERT_TRUE(synced) << synced.error();
  auto invitation = bob->client->room(new_room.text());
  ASSERT_TRUE(invitation);
  // A precondition for the rest: if Bob were already joined, the leave below would exercise the
  // other case, in which the old room is left as well.
  ASSERT_EQ(invitation->membership(), Membership::invited);
  // The invite state names the old room as the one replaced.
  ASSERT_EQ(known_predecessor_chain(*bob->client, new_room), std::vector<RoomId>{old_room});

  // The chain is known here too, so what keeps Bob in the old room is that he was merely invited
  // to the new one. Declining must not carry over to rooms he is in.
  ASSERT_TRUE(run(leave_room(*bob->client, new_room)));
  // Each pair holds a room and the membership expected there. `std::pair` turns both literals into
  // `const char*`, which gives the list a single element type although "leave" and "join" differ
  // in length.
  for (auto [room, membership] : {std::pair{new_room, "leave"}, std::pair{old_room, "join"}}) {
    EXPECT_EQ(membership_seen_by(*server, *alice, room, bob->account.user_id), membership) << room.text();
  }
}

TEST(ClientOperations, OwnProfileAndAccountDataUseTheSignedInUser) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  StoreFolder folder;
  auto carol = sign_in(*server, folder, "carol");
  ASSERT_TRUE(carol);

  // A server can restrict which profile fields users may change, so the test asks first; the
  // custom field written below depends on the answer being yes.
  auto allowed = run(may_set_own_profile_field(*carol->client, "io.tovanchat.cosmetics"));
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_TRUE(*allowed);
  ASSERT_TRUE(run(set_display_name(*carol->client, std::string("Carol"))));
  ASSERT_TRUE(run(set_profile_field(*carol->client, "io.tovanchat.cosmetics", json::object{{"version", 1}})));
  // One fetch must return both the display name and the custom field, so setting the second may
  // not have dropped the first.
  auto profile = run(fetch_own_profile(*carol->client));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->at("displayname"), "Carol");
  EXPECT_EQ(profile->at("io.tovanchat.cosmetics"), (json::object{{"version", 1}}));
  ASSERT_TRUE(run(delete_profile_field(*carol->client, "io.tovanchat.cosmetics")));

  // No user ID is passed to either call; the client supplies its own. Reading the value back shows
  // that writing and reading address the same account.
  ASSERT_TRUE(run(set_account_data(*carol->client, "io.tovanchat.flag", json::object{{"on", true}})));
  auto data = run(fetch_account_data(*carol->client, "io.tovanchat.flag"));
  ASSERT_TRUE(data && *data);
  EXPECT_EQ(**data, (json::object{{"on", true}}));
}

// The rooms m.direct lists under `user`, as the server holds the account's data.
std::vector<std::string> direct_rooms(const test::Homeserver& server, const test::TestUser& owner,
                                      const std::string& user) {
  // The list comes back empty when the request fails as well as when the user has no entry. The
  // names are copied into strings because the parsed answer ends with this function.
  auto content = test::client_call(server, owner, "GET",
                                   "/_matrix/client/v3/user/" + test::encode_path_segment(owner.user_id) +
                                       "/account_data/m.direct");
  if (!content) return {};
  std::vector<std::string> rooms;
  if (const auto* list = content->as_object().if_contains(user)) {
    for (const auto& room : list->as_array()) rooms.emplace_back(room.as_string());
  }
  return rooms;
}

TEST(ClientOperations, DirectChatsAreMarkedOnCreateAndJoinAndUnmarkedOnForget) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  // Two clients run side by side, and each needs its own folder so that their stores stay apart.
  StoreFolder alice_folder;
  StoreFolder bob_folder;
  auto alice = sign_in(*server, alice_folder, "alice");
  auto bob = sign_in(*server, bob_folder, "bob");
  ASSERT_TRUE(alice && bob);

  CreateRoomRequest request;
  request.preset = "trusted_private_chat";
  // The flag travels with the invitation, and that is how Bob's side can tell later that the room
  // is meant as a direct chat.
  request.is_direct = true;
  request.invite = {*parse_user_id(bob->account.user_id)};
  auto room = run(create_room(*alice->client, request));
  ASSERT_TRUE(room) << room.error();
  // The test never edits m.direct itself, so this entry under Bob's ID was written as part of
  // creating the room.
  EXPECT_EQ(direct_rooms(*server, alice->account, bob->account.user_id), std::vector<std::string>{room->text()});
  // What was written is in the store before any sync: the room is a direct chat with Bob.
  auto created = alice->client->room(room->text());
  ASSERT_TRUE(created);
  // A failed or missing lookup becomes an empty list, which then fails the comparison instead of
  // ending the test with an exception.
  EXPECT_EQ(created->direct_targets().value_or({}), std::vector<std::string>{bob->account.user_id});

  // Bob learns of the invitation by sync; joining keeps it a direct chat with Alice.
  ASSERT_TRUE(run(bob->client->sync(SyncSettings{})));
  auto invited = bob->client->room(room->text());
  ASSERT_TRUE(invited);
  // The join has to start from an invitation, since that is what tells Bob's client who invited
  // him and that the chat is direct.
  ASSERT_EQ(invited->membership(), Membership::invited);
  auto joined = run(join_room(*bob->client, *parse_room_id_or_alias(room->text()), {}));
  ASSERT_TRUE(joined) << joined.error();
  // The entry is keyed by the other person: Alice's m.direct lists the room under Bob, and Bob's
  // lists it under Alice.
  EXPECT_EQ(direct_rooms(*server, bob->account, alice->account.user_id), std::vector<std::string>{room->text()});
  EXPECT_EQ(bob->client->room(room->text())->direct_targets().value_or({}),
            std::vector<std::string>{alice->account.user_id});

  // Left and forgotten: out of m.direct and out of the store.
  ASSERT_TRUE(run(leave_room(*bob->client, *room)));
  // The leave has to come first, because a Matrix server refuses to forget a room the user is
  // still in.
  ASSERT_TRUE(run(forget_room(*bob->client, *room)));
  EXPECT_TRUE(direct_rooms(*server, bob->account, alice->account.user_id).empty());
  EXPECT_FALSE(bob->client->room(room->text()));
}

TEST(ClientOperations, ClientWithoutSessionRefusesBeforeAnyRequest) {
  // This client is created without a store folder and is never logged in, so there is no user ID
  // for the operations to work with.
  auto client = Client::create("http://127.0.0.1:9");
  ASSERT_TRUE(client) << client.error();
  auto id = own_user_id(**client);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), kNotSignedInText);
  // Typing, profile and account data are tried in turn, since each needs the own user ID.
  // Comparing the exact text matters: a request that went out and failed would also give an error,
  // but with different wording.
  auto typing = run(set_typing(**client, *parse_room_id("!room:example.org"), true, 4000ms));
  ASSERT_FALSE(typing);
  EXPECT_EQ(typing.error(), kNotSignedInText);
  auto name = run(set_display_name(**client, std::string("Nobody")));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error(), kNotSignedInText);
  auto data = run(fetch_account_data(**client, "m.direct"));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), kNotSignedInText);
}

}  // namespace
}  // namespace tovan::matrix
