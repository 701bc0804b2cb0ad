// The room list, room information and member commands against the run's homeserver.

#include "scene.h"

#include "matrix/media.h"

using namespace tovan;
using namespace tovan::bridge;
using namespace tovan::bridge::scene;

namespace {

// Checks the room list, room summaries, room information and member handlers by calling them
// directly with a context made from a signed-in account, not through a bridge object. The tests
// build rooms and profiles on a real homeserver through plain client calls, then sync the account,
// because the handlers are checked against what that sync brought in. Avatars are a shared theme:
// the room list passes their download to a scheduler, room information answers with the file
// already in place, and both report paths from the account's avatar cache. The helpers at the top
// upload a test picture and pick summaries out of a JSON answer by room ID.
std::string upload_png(Account& account) {
  matrix::MediaUpload upload;
  upload.content_type = "image/png";
  upload.bytes = tiny_png();
  auto uri = run_async(matrix::upload_media(account.client->api(), upload));
  EXPECT_TRUE(uri) << (uri ? "" : uri.error());
  return uri ? uri->text() : std::string();
}

// Keeps the order of the answer, which the roomSummaries check relies on. Anything but an array
// gives an empty list, so a failed command shows up as a mismatch and does not throw here.
std::vector<std::string> ids_of(const json::value& summaries) {
  std::vector<std::string> ids;
  if (!summaries.is_array()) return ids;
  for (const auto& summary : summaries.as_array()) ids.emplace_back(summary.at("id").as_string());
  return ids;
}

// The pointer leads into the given value, so the caller must keep that value in a variable for as
// long as the pointer is used. It is null when no summary has the ID.
const json::object* summary_of(const json::value& summaries, std::string_view id) {
  if (!summaries.is_array()) return nullptr;
  for (const auto& summary : summaries.as_array())
    if (summary.at("id").as_string() == id) return &summary.as_object();
  return nullptr;
}

class BridgeRooms : public ::testing::Test {
 protected:
  // Registers the accounts but signs none of them in, since the last test acts as Bob and the
  // others as Alice.
  void SetUp() override {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
    auto a = test::register_user(server, "alice");
    auto b = test::register_user(server, "bob");
    auto c = test::register_user(server, "carol");
    // Has to be fatal and come before the results are dereferenced below.
    ASSERT_TRUE(a && b && c);
    alice_user = *a;
    bob = *b;
    carol = *c;
  }
  test::Homeserver server;
  test::TestUser alice_user, bob, carol;
};

TEST_F(BridgeRooms, RoomListLeavesOutSpacesMetadataRoomAndInvitationsAndSchedulesAvatarsOnce) {
  Account alice = sign_in(server, alice_user, true);
  ASSERT_TRUE(alice.client);
  // An empty context stands for a bridge without a session and must give an error, not an empty
  // list.
  EXPECT_EQ(error_of(run_async(handle_rooms(RoomCommandContext{}))), "Sign in before using the Matrix bridge.");
  auto empty = run_async(handle_rooms(room_context(alice)));
  // An account without rooms gets an empty array, not null.
  EXPECT_EQ(value_or_fail(empty), json::array());

  const std::string avatar = upload_png(alice);
  auto named = test::create_room(server, alice_user,
                                 json::object{{"name", "Team"},
                                              {"topic", ""},
                                              {"initial_state", json::array{json::object{{"type", "m.room.avatar"},
                                                                                         {"state_key", ""},
                                                                                         {"content", {{"url", avatar}}}}}}});
  // Bob is invited but does not join, so this also shows that an invited member counts towards a
  // direct chat.
  auto pair = test::create_room(server, alice_user, json::object{{"invite", json::array{json::value(bob.user_id)}}});
  auto space = test::create_room(server, alice_user, json::object{{"name", "Space"},
                                                                   {"creation_content", {{"type", "m.space"}}}});
  // Has the name, the encryption, the owner marker and a single member. The look-alike below
  // differs only in its second member, yet it must stay in the list.
  auto metadata = test::create_room(
      server, alice_user,
      json::object{{"name", ".tovanchat"},
                   {"initial_state",
                    json::array{json::object{{"type", "m.room.encryption"},
                                             {"state_key", ""},
                                             {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}},
                                json::object{{"type", "io.tovanchat.owner"},
                                             {"state_key", ""},
                                             {"content", {{"userId", alice_user.user_id}, {"version", 1}}}}}}});
  // A look-alike: same name and marker, but another member.
  auto lookalike = test::create_room(
      server, alice_user,
      json::object{{"name", ".tovanchat"},
                   {"invite", json::array{json::value(carol.user_id)}},
                   {"initial_state",
                    json::array{json::object{{"type", "m.room.encryption"},
                                             {"state_key", ""},
                                             {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}},
                                json::object{{"type", "io.tovanchat.owner"},
                                             {"state_key", ""},
                                             {"content", {{"userId", alice_user.user_id}, {"version", 1}}}}}}});
  // Alice is invited here and does not join, so the room must be missing from the list.
  auto invited_to = test::create_room(server, bob, json::object{{"invite", json::array{json::value(alice_user.user_id)}}});
  ASSERT_TRUE(named && pair && space && metadata && lookalike && invited_to);
  // The handlers answer from what the client has synced. Without this, the rooms made above would
  // be unknown to it.
  sync_now(alice);

  // Collects the downloads that the handler asks for, so the test can count them and look at their
  // arguments.
  ScheduledFetches fetches;
  json::value listed = value_or_fail(run_async(handle_rooms(room_context(alice, &fetches))));
  std::vector<std::string> ids = ids_of(listed);
  // Both lists are sorted because this check is about which rooms appear: three of the six,
  // without the space, the metadata room and the invitation.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{*named, *pair, *lookalike};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  const json::object* team = summary_of(listed, *named);
  ASSERT_TRUE(team);
  // The number of fields is fixed so that one added or dropped by accident is noticed. A
  // deliberate change to the summary has to change this number too.
  EXPECT_EQ(team->size(), 14u);
  EXPECT_EQ(team->at("name"), "Team");
  EXPECT_EQ(team->at("kind"), 0);
  EXPECT_EQ(team->at("topic"), "");
  EXPECT_EQ(team->at("spaceId"), nullptr);
  EXPECT_EQ(team->at("isEncrypted"), false);
  EXPECT_EQ(team->at("avatarMxcUri"), avatar);
  EXPECT_EQ(team->at("avatarPath"), nullptr);  // not cached yet: the download is the scheduler's
  // The room has a name and Alice as its sole member, so there is no other person to report, and
  // the presence below is "unknown" for the same reason.
  EXPECT_EQ(team->at("directUserId"), nullptr);
  EXPECT_EQ(team->at("presence"), "unknown");
  EXPECT_EQ(team->at("notificationMode"), "all");  // the server's default rules notify for messages
  EXPECT_GT(team->at("lastMessageUnixMs").as_uint64(), 0u);

  // An unnamed room with the own user and one invited other counts as a direct chat.
  const json::object* direct = summary_of(listed, *pair);
  // Must be fatal, as the lines below read through the pointer.
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->at("kind"), 1);
  EXPECT_EQ(direct->at("directUserId"), bob.user_id);
  // No topic was set in this room, and that is reported as null.
  EXPECT_EQ(direct->at("topic"), nullptr);
  // Encrypted through its initial state, in contrast to the "Team" room above.
  EXPECT_EQ(summary_of(listed, *lookalike)->at("isEncrypted"), true);

  // Only one listed room has an avatar, so there is one call. It is keyed by the room's ID and
  // names that one URI.
  ASSERT_EQ(fetches.calls.size(), 1u);
  EXPECT_EQ(fetches.calls[0].key, *named);
  EXPECT_FALSE(fetches.calls[0].fetch_room_keys);
  EXPECT_EQ(fetches.calls[0].uris, std::vector<std::string>{avatar});

  // Once the avatar is in the cache, the summary carries its path.
  auto path = run_async(download_avatar(*alice.client, alice.avatar_cache(), avatar, 40, 40));
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::exists(*path));
  // This context has no collector for downloads, so the handler must also cope without a
  // scheduler.
  json::value again = value_or_fail(run_async(handle_rooms(room_context(alice))));
  EXPECT_EQ(summary_of(again, *named)->at("avatarPath"), *path);

  // roomSummaries: the library's order, one per room, unknown and excluded IDs dropped.
  auto requested = run_async(handle_room_summaries(
      room_context(alice), {*pair, *named, *named, "!unknown:x", "not-a-room", *space, *metadata, *invited_to}));
  // The expected order is taken from the full list and not from the request, which named the pair
  // first.
  std::vector<std::string> in_list_order;
  for (const auto& id : ids_of(listed))
    if (id == *pair || id == *named) in_list_order.push_back(id);
  EXPECT_EQ(ids_of(value_or_fail(requested)), in_list_order);
  // An empty request means no rooms, not all of them.
  EXPECT_EQ(value_or_fail(run_async(handle_room_summaries(room_context(alice), {}))), json::array());
}

TEST_F(BridgeRooms, SummaryKindNameAndTimeFallbacks) {
  Account alice = sign_in(server, alice_user, false);
  ASSERT_TRUE(alice.client);
  auto alone = test::create_room(server, alice_user, json::object{});
  // The public_chat preset lets Bob join without an invitation. The room has a name on purpose,
  // since a name would otherwise keep a room of two from counting as direct.
  auto marked = test::create_room(server, alice_user,
                                  json::object{{"name", "Named direct"}, {"preset", "public_chat"}, {"is_direct", true}});
  // The same kind of room with the same two members, but without the m.direct entry, so the two
  // differ in the marking.
  auto named_pair = test::create_room(server, alice_user, json::object{{"name", "Named pair"}, {"preset", "public_chat"}});
  ASSERT_TRUE(alone && marked && named_pair);
  ASSERT_TRUE(test::join_room(server, bob, *marked));
  ASSERT_TRUE(test::join_room(server, bob, *named_pair));
  // Stores the account data that maps Bob to the marked room. It belongs to Alice's account and
  // not to the room, so it remains when Bob leaves later.
  ASSERT_TRUE(test::client_call(server, alice_user, "PUT",
                                "/_matrix/client/v3/user/" + test::encode_path_segment(alice_user.user_id) +
                                    "/account_data/m.direct",
                                json::object{{bob.user_id, json::array{json::value(*marked)}}}));
  sync_now(alice);

  RoomCommandContext context = room_context(alice);
  // Returning nothing for the other rooms leaves their time to the handler's own fallback.
  context.last_message_time = [&](std::string_view id) -> std::optional<std::uint64_t> {
    if (id == *alone) return 7;  // the sync step's value wins over the library's newer event
    return std::nullopt;
  };
  json::value listed = value_or_fail(run_async(handle_rooms(context)));
  const json::object* empty = summary_of(listed, *alone);
  ASSERT_TRUE(empty);
  // With neither a name nor another member to name it after, the room gets this fixed text.
  EXPECT_EQ(empty->at("name"), "Empty Room");
  // Being unnamed is not enough for a direct chat: this room lacks the second person that the pair
  // in the test above had.
  EXPECT_EQ(empty->at("kind"), 0);
  EXPECT_EQ(empty->at("lastMessageUnixMs"), 7);
  const json::object* direct = summary_of(listed, *marked);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->at("kind"), 1);  // marked direct, whatever its name
  EXPECT_EQ(direct->at("directUserId"), bob.user_id);
  EXPECT_EQ(summary_of(listed, *named_pair)->at("kind"), 0);  // two members, but named and not marked

  // The other person leaves the marked chat: still direct, with nobody to name.
  ASSERT_TRUE(test::client_call(server, bob, "POST",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(*marked) + "/leave",
                                json::object{}));
  // Bob's departure must reach Alice's client before the summary is asked for again.
  sync_now(alice);
  json::value after = value_or_fail(run_async(handle_room_summaries(room_context(alice), {*marked})));
  ASSERT_EQ(after.as_array().size(), 1u);
  // The kind still follows the account data. Counting members would turn the chat into an ordinary
  // room as soon as the other person left.
  EXPECT_EQ(after.at(0).at("kind"), 1);
  EXPECT_EQ(after.at(0).at("directUserId"), nullptr);
  // With nobody left to name, the presence falls back to "unknown" and there is no avatar to
  // borrow.
  EXPECT_EQ(after.at(0).at("presence"), "unknown");
  EXPECT_EQ(after.at(0).at("avatarMxcUri"), nullptr);
}

TEST_F(BridgeRooms, NotificationModeFollowsTheAccountsRoomRules) {
  Account alice = sign_in(server, alice_user, false);
  ASSERT_TRUE(alice.client);
  auto muted = test::create_room(server, alice_user, json::object{{"name", "Muted"}});
  auto quiet = test::create_room(server, alice_user, json::object{{"name", "Quiet"}});
  ASSERT_TRUE(muted && quiet);
  // An override rule that matches the room's ID and has no actions silences the room completely,
  // because override rules are evaluated before the other kinds.
  ASSERT_TRUE(test::client_call(server, alice_user, "PUT",
                                "/_matrix/client/v3/pushrules/global/override/" + test::encode_path_segment(*muted),
                                json::object{{"actions", json::array()},
                                             {"conditions", json::array{json::object{{"kind", "event_match"},
                                                                                     {"key", "room_id"},
                                                                                     {"pattern", *muted}}}}}));
  // A room rule without actions stops ordinary messages, but rules evaluated earlier can still
  // notify for mentions, hence "mentions" and not "mute".
  ASSERT_TRUE(test::client_call(server, alice_user, "PUT",
                                "/_matrix/client/v3/pushrules/global/room/" + test::encode_path_segment(*quiet),
                                json::object{{"actions", json::array()}}));
  sync_now(alice);
  json::value listed = value_or_fail(run_async(handle_rooms(room_context(alice))));
  EXPECT_EQ(summary_of(listed, *muted)->at("notificationMode"), "mute");
  EXPECT_EQ(summary_of(listed, *quiet)->at("notificationMode"), "mentions");
  // The client's cached mode must agree with the text in the summary.
  EXPECT_EQ(alice.client->room(*muted)->cached_notification_mode(), matrix::NotificationMode::mute);
}

TEST_F(BridgeRooms, RoomInfoAnswersPinnedEventsAndCachesTheThumbnail) {
  Account alice = sign_in(server, alice_user, false);
  ASSERT_TRUE(alice.client);
  const std::string avatar = upload_png(alice);
  auto room = test::create_room(server, alice_user,
                                json::object{{"name", "Info"},
                                             {"topic", "About"},
                                             {"initial_state", json::array{json::object{{"type", "m.room.avatar"},
                                                                                        {"state_key", ""},
                                                                                        {"content", {{"url", avatar}}}}}}});
  auto plain = test::create_room(server, alice_user, json::object{{"name", "Plain"}});
  ASSERT_TRUE(room && plain);
  auto first = test::send_text(server, alice_user, *room, "first");
  auto second = test::send_text(server, alice_user, *room, "second");
  ASSERT_TRUE(first && second);
  // The later message is pinned first, so an answer sorted by time would differ from the stored
  // order.
  ASSERT_TRUE(test::client_call(server, alice_user, "PUT",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(*room) +
                                    "/state/m.room.pinned_events/",
                                json::object{{"pinned", json::array{json::value(*second), json::value(*first)}}}));
  sync_now(alice);

  // Three refusals in turn: no session, an ID that does not parse, and a well-formed ID of a room
  // the account is not in.
  EXPECT_EQ(error_of(run_async(handle_room_info(RoomCommandContext{}, *room))),
            "Sign in before using the Matrix bridge.");
  EXPECT_EQ(error_of(run_async(handle_room_info(room_context(alice), "room"))), "leading sigil is incorrect or missing");
  EXPECT_EQ(error_of(run_async(handle_room_info(room_context(alice), "!nowhere:x"))),
            "Room is not joined or is unavailable: !nowhere:x");

  json::value info = value_or_fail(run_async(handle_room_info(room_context(alice), *room)));
  EXPECT_EQ(info.at("pinnedEventIds"), (json::array{json::value(*second), json::value(*first)}));
  const json::object& record = info.at("room").as_object();
  // A shorter record than the 14 fields of a list summary. As there, the count guards against
  // fields added or lost by accident.
  EXPECT_EQ(record.size(), 10u);
  EXPECT_EQ(record.at("name"), "Info");
  EXPECT_EQ(record.at("topic"), "About");
  EXPECT_EQ(record.at("kind"), 0);
  EXPECT_EQ(record.at("isEncrypted"), false);
  EXPECT_EQ(record.at("avatarMxcUri"), avatar);
  // Nothing was downloaded beforehand in this test, so a path here means that the handler fetched
  // the picture before it answered. The room list instead gives null and leaves the download to
  // the scheduler.
  ASSERT_TRUE(record.at("avatarPath").is_string());
  const std::filesystem::path path(std::string(record.at("avatarPath").as_string()));
  // The path must be the one the cache computes for this URI, so that later lookups find the same
  // file.
  EXPECT_EQ(path, *alice.avatar_cache()(avatar));
  EXPECT_GT(std::filesystem::file_size(path), 0u);
  // No temporary file is left beside it.
  std::size_t files = 0;
  // Counts every regular file in the folder, so a leftover under any name would raise the number
  // above 1.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);

  json::value without = value_or_fail(run_async(handle_room_info(room_context(alice), *plain)));
  // A room without pins gives an empty array, while a missing avatar gives null for both the URI
  // and the path.
  EXPECT_EQ(without.at("pinnedEventIds"), json::array());
  EXPECT_EQ(without.at("room").at("avatarMxcUri"), nullptr);
  EXPECT_EQ(without.at("room").at("avatarPath"), nullptr);
}

TEST_F(BridgeRooms, MembersListsJoinedAndInvitedWithPresenceAndCachedAvatars) {
  Account alice = sign_in(server, alice_user, false);
  ASSERT_TRUE(alice.client);
  const std::string avatar = upload_png(alice);
  // The profile is set before the room is created, so that Alice's membership there carries the
  // name and the avatar.
  ASSERT_TRUE(test::client_call(server, alice_user, "PUT",
                                "/_matrix/client/v3/profile/" + test::encode_path_segment(alice_user.user_id) +
                                    "/avatar_url",
                                json::object{{"avatar_url", avatar}}));
  ASSERT_TRUE(test::client_call(server, alice_user, "PUT",
                                "/_matrix/client/v3/profile/" + test::encode_path_segment(alice_user.user_id) +
                                    "/displayname",
                                json::object{{"displayname", "Alice A."}}));
  auto room = test::create_room(server, alice_user, json::object{{"name", "People"}, {"preset", "public_chat"}});
  ASSERT_TRUE(room);
  ASSERT_TRUE(test::join_room(server, bob, *room));
  // Carol stays invited and does not join. She must still be listed, unlike the user below who
  // joins and leaves again.
  ASSERT_TRUE(test::client_call(server, alice_user, "POST",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(*room) + "/invite",
                                json::object{{"user_id", carol.user_id}}));
  auto gone = test::register_user(server, "gone");
  ASSERT_TRUE(gone);
  ASSERT_TRUE(test::join_room(server, *gone, *room));
  ASSERT_TRUE(test::client_call(server, *gone, "POST",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(*room) + "/leave",
                                json::object{}));
  // Bob sets this himself, as a user can change only their own presence. It has to happen before
  // Alice's sync, which brings it to her client.
  ASSERT_TRUE(test::client_call(server, bob, "PUT",
                                "/_matrix/client/v3/presence/" + test::encode_path_segment(bob.user_id) + "/status",
                                json::object{{"presence", "unavailable"}}));
  sync_now(alice);
  // Fills the cache first, so that Alice's entry can be checked for a path.
  ASSERT_TRUE(run_async(download_avatar(*alice.client, alice.avatar_cache(), avatar, 40, 40)));

  EXPECT_EQ(error_of(run_async(handle_members(room_context(alice), "!nowhere:x"))),
            "Room is not joined or is unavailable: !nowhere:x");
  json::value members = value_or_fail(run_async(handle_members(room_context(alice), *room)));
  ASSERT_TRUE(members.is_array());
  // Keyed by user ID so that the checks do not depend on the order in which the members are
  // listed.
  std::map<std::string, json::object> by_user;
  for (const auto& member : members.as_array())
    by_user.emplace(std::string(member.at("userId").as_string()), member.as_object());
  // Alice and Bob have joined and Carol is invited, which makes three.
  EXPECT_EQ(by_user.size(), 3u);
  EXPECT_FALSE(by_user.count(gone->user_id));
  ASSERT_TRUE(by_user.count(alice_user.user_id) && by_user.count(bob.user_id) && by_user.count(carol.user_id));
  const json::object& own = by_user[alice_user.user_id];
  EXPECT_EQ(own.size(), 5u);
  EXPECT_EQ(own.at("displayName"), "Alice A.");
  EXPECT_EQ(own.at("avatarMxcUri"), avatar);
  EXPECT_EQ(own.at("avatarPath").as_string(), alice.avatar_cache()(avatar)->string());
  EXPECT_EQ(by_user[bob.user_id].at("displayName"), bob.localpart);  // Synapse names a user by the localpart
  EXPECT_EQ(by_user[bob.user_id].at("avatarMxcUri"), nullptr);
  // Bob has set no avatar, so there is neither a URI nor a path.
  EXPECT_EQ(by_user[bob.user_id].at("avatarPath"), nullptr);
  EXPECT_EQ(by_user[bob.user_id].at("presence"), "unavailable");  // as the sync stored it
  EXPECT_EQ(by_user[carol.user_id].at("presence"), "unknown");     // nothing stored for her
  // Alice's own presence is not fixed above, so it is checked only to be one of the four known
  // words.
  for (const auto& [user, member] : by_user) {
    const std::string presence(member.at("presence").as_string());
    EXPECT_TRUE(presence == "online" || presence == "unavailable" || presence == "offline" || presence == "unknown")
        << presence;
  }
}

TEST_F(BridgeRooms, BannedIsItsOwnMembership) {
  Account victim = sign_in(server, bob, false);
  ASSERT_TRUE(victim.client);
  auto room = test::create_room(server, alice_user, json::object{{"preset", "public_chat"}});
  // The second room is there for comparison: Bob leaves it himself, which must not be reported as
  // a ban.
  auto left = test::create_room(server, alice_user, json::object{{"preset", "public_chat"}});
  ASSERT_TRUE(room && left);
  ASSERT_TRUE(test::join_room(server, bob, *room));
  ASSERT_TRUE(test::join_room(server, bob, *left));
  // Bob's client first sees both rooms as joined, so the sync after the ban and the departure has
  // to change a membership it already holds.
  sync_now(victim);
  ASSERT_TRUE(test::client_call(server, alice_user, "POST",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(*room) + "/ban",
                                json::object{{"user_id", bob.user_id}}));
  ASSERT_TRUE(test::client_call(server, bob, "POST",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(*left) + "/leave",
                                json::object{}));
  sync_now(victim);
  EXPECT_EQ(victim.client->room(*room)->membership(), matrix::Membership::banned);
  EXPECT_EQ(victim.client->room(*left)->membership(), matrix::Membership::left);
  // Of the two rooms Bob is no longer in, the filter must return just the banned one.
  EXPECT_EQ(victim.client->rooms(matrix::Membership::banned).size(), 1u);
  // For the member list, a banned room counts as not joined and gives the same text as an unknown
  // room, even though the client still holds the room.
  EXPECT_EQ(error_of(run_async(handle_members(room_context(victim), *room))),
            "Room is not joined or is unavailable: " + *room);
}

}  // namespace
