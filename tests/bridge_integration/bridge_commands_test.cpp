// The room, timeline, reaction and redaction commands through the bridge's own
// command entry, signed in with "login" against the run's homeserver, with a second
// user on the other side checking what reached the room.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "bridge/accounts/data_folders.h"
#include "bridge/bridge.h"
#include "matrix/media.h"
#include "tests/bridge_timeline_integration/scene.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// Drives Alice's side through bridge commands and checks the outcome twice: in the bridge's own
// answers, and in what the server shows Bob. Both tests prepare rooms and messages directly over
// the Matrix API, then call "rooms" so that the bridge learns of them before any other command
// names them. The first test follows an avatar and an edited message through the reading commands;
// the second adds and removes a reaction and then redacts a message.
constexpr std::string_view kPassphrase = "bridge command store passphrase";

// Gives the first object in the list whose member equals the value, or null when nothing matches
// or the list is no array. The pointer leads into the list itself, so it is good only while that
// list lives and is not reassigned.
const json::object* with_member(const json::value& list, std::string_view key, std::string_view value) {
  if (!list.is_array()) return nullptr;
  for (const auto& entry : list.as_array())
    if (const auto* o = entry.if_object(); o && o->contains(key) && o->at(key) == json::value(value)) return o;
  return nullptr;
}

class BridgeCommands : public tovan::bridge::testing::SignedInBridge {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_signed_in("wired", kPassphrase)); }

  json::value event_seen_by_bob(const std::string& room, const std::string& event_id) {
    auto event = test::client_call(server, bob, "GET",
                                   "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/event/" +
                                       test::encode_path_segment(event_id));
    EXPECT_TRUE(event) << (event ? "" : event.error());
    return event ? *event : json::value(nullptr);
  }

};

TEST_F(BridgeCommands, RoomListTimelineMembersAndReplyPreview) {
  // Bob's avatar for the room goes up through the library, so the server can thumbnail it.
  scene::Account uploader = scene::sign_in(server, bob, false);
  ASSERT_TRUE(uploader.client);
  matrix::MediaUpload upload;
  upload.content_type = "image/png";
  upload.bytes = scene::tiny_png();
  auto avatar = matrix::testing::run_async(matrix::upload_media(uploader.client->api(), upload));
  ASSERT_TRUE(avatar) << avatar.error();
  const std::string avatar_uri = avatar->text();

  const std::string room = shared_room(json::object{
      {"name", "Wired"},
      {"initial_state", json::array{json::object{
                            {"type", "m.room.avatar"}, {"state_key", ""}, {"content", {{"url", avatar_uri}}}}}}});
  auto hello = test::send_text(server, bob, room, "hello");
  ASSERT_TRUE(hello);
  // The replacement text is the one in m.new_content. The outer body with its star is the fallback
  // for clients that do not know edits, so it must not show up in the answers below.
  auto edit = test::send_event(server, bob, room, "m.room.message",
                               json::object{{"msgtype", "m.text"},
                                            {"body", "* hello, edited"},
                                            {"m.new_content", {{"msgtype", "m.text"}, {"body", "hello, edited"}}},
                                            {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", *hello}}}});
  ASSERT_TRUE(edit);

  // The room list syncs first (no sync task runs), then starts the avatar download in the background.
  json::value rooms = ok("rooms", nullptr);
  const json::object* summary = with_member(rooms, "id", room);
  ASSERT_TRUE(summary) << json::serialize(rooms);
  EXPECT_EQ(summary->at("name"), "Wired");
  EXPECT_EQ(summary->at("avatarMxcUri"), avatar_uri);
  EXPECT_TRUE(summary->at("lastMessageUnixMs").is_number());  // from the sync's newest event
  const fs::path avatar_file = avatar_cache_dir(data.path, avatar_uri);
  // The download goes on after "rooms" has answered, so the file is awaited for up to about 10
  // seconds, 100 waits of 100 ms.
  for (int i = 0; i < 100 && !fs::exists(avatar_file); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(avatar_file));
  // The path is asked for only once the file exists, because the first answer may have come before
  // the download ended.
  json::value again = ok("roomSummaries", json::object{{"roomIds", json::array{json::value(room)}}});
  ASSERT_EQ(again.as_array().size(), 1u);
  EXPECT_EQ(again.at(0).at("avatarPath"), avatar_file.string());

  // Timeline: the edit is applied to its message and not shown on its own.
  json::value items = ok("timeline", json::object{{"roomId", room}, {"limit", 20}});
  ASSERT_TRUE(items.is_array()) << json::serialize(items);
  const json::object* shown = with_member(items, "eventId", *hello);
  ASSERT_TRUE(shown) << json::serialize(items);
  EXPECT_EQ(shown->at("content").at("body"), "hello, edited");
  EXPECT_FALSE(with_member(items, "eventId", *edit));
  // "timelinePage" always answers the paged form.
  json::value page = ok("timelinePage", json::object{{"roomId", room}, {"limit", 20}, {"paged", false}});
  // The payload says paged is false, yet the answer is an object with events and history, where
  // "timeline" above gave a bare array.
  ASSERT_TRUE(page.is_object()) << json::serialize(page);
  EXPECT_TRUE(with_member(page.at("events"), "eventId", *hello));
  EXPECT_TRUE(page.at("history").is_array());

  json::value members = ok("members", json::object{{"roomId", room}});
  EXPECT_TRUE(with_member(members, "userId", bob.user_id)) << json::serialize(members);
  EXPECT_TRUE(with_member(members, "userId", alice.user_id)) << json::serialize(members);
  json::value info = ok("roomInfo", json::object{{"roomId", room}});
  // A room without pins answers with an empty array, not with null or a missing member.
  EXPECT_EQ(info.at("pinnedEventIds"), json::array()) << json::serialize(info);

  // The reply preview runs beside the locked commands and shows the latest edit.
  json::value preview = ok("replyPreview", json::object{{"roomId", room}, {"eventId", *hello}});
  EXPECT_EQ(preview.at("senderId"), bob.user_id);
  EXPECT_EQ(preview.at("content").at("body"), "hello, edited") << json::serialize(preview);
  const std::string other_room = shared_room();
  auto elsewhere = test::send_text(server, bob, other_room, "elsewhere");
  ASSERT_TRUE(elsewhere);
  // An event of another room must not be previewed under this room's ID, even though Alice is in
  // both. The check leaves the wording of the refusal open: rfind from position 0 gives 0 only for
  // a text that starts with "<ok".
  EXPECT_NE(error("replyPreview", json::object{{"roomId", room}, {"eventId", *elsewhere}}).rfind("<ok", 0), 0u);
}

TEST_F(BridgeCommands, ReactionsAndRedactionsReachTheOtherUser) {
  const std::string room = shared_room();
  auto hello = test::send_text(server, bob, room, "hello");
  // This message goes straight to the server as Alice, so the redaction below concerns an event
  // that the bridge did not send.
  auto own = test::send_text(server, alice, room, "sent by mistake");
  ASSERT_TRUE(hello && own);
  ok("rooms", nullptr);  // the bridge learns the room

  EXPECT_EQ(ok("sendReaction", json::object{{"roomId", room}, {"eventId", *hello}, {"emoji", "👍"}}), json::object());
  // The relations of the message, limited to annotations, are the reactions to it, so the edits or
  // replies of a room could not disturb the count.
  auto relations = test::client_call(server, bob, "GET",
                                     "/_matrix/client/v1/rooms/" + test::encode_path_segment(room) + "/relations/" +
                                         test::encode_path_segment(*hello) + "/m.annotation");
  ASSERT_TRUE(relations) << relations.error();
  const json::array& chunk = relations->at("chunk").as_array();
  ASSERT_EQ(chunk.size(), 1u) << json::serialize(*relations);
  EXPECT_EQ(chunk[0].at("sender"), alice.user_id);
  EXPECT_EQ(chunk[0].at("content").at("m.relates_to").at("key"), "👍");
  // The reaction is an event with an ID of its own. The ID is kept because removing the reaction
  // redacts this event, which is looked up again afterwards.
  const std::string reaction(chunk[0].at("event_id").as_string());

  json::value items = ok("timeline", json::object{{"roomId", room}, {"limit", 20}});
  const json::object* reacted = with_member(items, "eventId", *hello);
  ASSERT_TRUE(reacted) << json::serialize(items);
  ASSERT_EQ(reacted->at("reactions").as_array().size(), 1u) << json::serialize(*reacted);
  EXPECT_EQ(reacted->at("reactions").at(0).at("count"), 1);
  EXPECT_EQ(reacted->at("reactions").at(0).at("isMine"), true);

  // The removal names the message and the emoji, not the reaction's event, so the bridge has to
  // find that event itself.
  EXPECT_EQ(ok("removeReaction", json::object{{"roomId", room}, {"eventId", *hello}, {"emoji", "👍"}}), json::object());
  json::value removed = event_seen_by_bob(room, reaction);
  // A redacted event stays on the server under its ID but loses its content, so empty content is
  // the sign that the removal arrived.
  EXPECT_TRUE(removed.at("content").as_object().empty()) << json::serialize(removed);
  items = ok("timeline", json::object{{"roomId", room}, {"limit", 20}});
  ASSERT_TRUE(with_member(items, "eventId", *hello));
  // The message is looked up anew because assigning to items replaced the list that the earlier
  // pointer led into.
  EXPECT_TRUE(with_member(items, "eventId", *hello)->at("reactions").as_array().empty());

  EXPECT_EQ(ok("redactEvent", json::object{{"roomId", room}, {"eventId", *own}}), json::object());
  json::value redacted = event_seen_by_bob(room, *own);
  EXPECT_TRUE(redacted.at("content").as_object().empty()) << json::serialize(redacted);
  // The server attaches the redaction event itself, and its sender shows that the redaction was
  // made as Alice.
  EXPECT_EQ(redacted.at("unsigned").at("redacted_because").at("sender"), alice.user_id);
  items = ok("timeline", json::object{{"roomId", room}, {"limit", 20}});
  // A redacted message leaves the timeline altogether, while the one that lost its reaction stayed
  // with an empty reaction list.
  EXPECT_FALSE(with_member(items, "eventId", *own)) << json::serialize(items);

  // A room the account is not in is refused before anything is sent.
  EXPECT_EQ(error("redactEvent", json::object{{"roomId", "!nowhere:" + server.server_name}, {"eventId", *own}}),
            "Room is not joined or is unavailable: !nowhere:" + server.server_name);
}

}  // namespace
