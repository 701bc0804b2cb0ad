// The own profile, reader profiles for read receipts and the joined spaces, through the
// bridge's own command entry, signed in with "login" against the run's homeserver.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "bridge/accounts/data_folders.h"
#include "bridge/bridge.h"
#include "bridge/people/receipt_profiles.h"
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

// Runs the bridge's people commands and compares their answers with state that the tests put on
// the homeserver directly over HTTP. `set_profile_field` and `upload_picture` change that state
// behind the bridge's back, and `server_profile` reads it back after a command. Rooms and spaces
// made this way are unknown to the bridge until a "rooms" command has synced, so that call comes
// before the commands that depend on them. Reader profiles arrive in two steps: the command
// answers at once with what is known locally, and `reader_updates` collects the completed entries
// from the event queue.
constexpr std::string_view kPassphrase = "people command store passphrase";
constexpr std::string_view kSignInFirst = "Sign in before using the Matrix bridge.";

// The prefix keeps a failure apart from a success whose JSON happens to hold the same words.
std::string outcome(const base::Result<json::value>& result) {
  return result ? base::write_compact(*result) : "error: " + result.error();
}

// Counts pieces, not bytes: "é" is two bytes in UTF-8, so 255 of them make a string of 510 bytes.
// This is what tells a limit in characters from one in bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Without a field this is the path of the whole profile, with one the path of that field alone.
// The field goes in unescaped, so it has to be a plain name such as "avatar_url".
std::string profile_path(const test::TestUser& user, std::string_view field = {}) {
  std::string path = "/_matrix/client/v3/profile/" + test::encode_path_segment(user.user_id);
  if (!field.empty()) path += "/" + std::string(field);
  return path;
}

// Writes with the user's own token and not through the bridge, so the bridge has to find the
// change out for itself. The field name serves twice, in the path and as the key of the body. A
// failed ASSERT returns from this function alone, which is why callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void set_profile_field(const test::Homeserver& server, const test::TestUser& user, std::string_view field,
                       json::value value) {
  auto set = test::client_call(server, user, "PUT", profile_path(user, field), json::object{{field, std::move(value)}});
  ASSERT_TRUE(set) << set.error();
}

// The user's profile as any other client reads it from the server (the server answers 404
// for a profile without any field).
json::object server_profile(const test::Homeserver& server, const test::TestUser& user) {
  auto response = test::client_request(server, user, "GET", profile_path(user));
  EXPECT_TRUE(response) << (response ? "" : response.error());
  // No response at all has already been recorded as a failure above; a 404 is a normal empty
  // profile and is not.
  if (!response || response->status == 404) return json::object();
  EXPECT_EQ(response->status, 200) << response->body;
  json::value profile = response->json();
  return profile.is_object() ? profile.as_object() : json::object();
}

// Uploads a tiny PNG in a client session of its own and returns its mxc URI, or an empty string
// after a recorded failure. The picture does not become anyone's avatar until the caller sets
// "avatar_url", and it does not enter the bridge's cache, so a file found there later was
// downloaded by the bridge.
std::string upload_picture(const test::Homeserver& server, const test::TestUser& user) {
  scene::Account uploader = scene::sign_in(server, user, false);
  EXPECT_TRUE(uploader.client);
  if (!uploader.client) return {};
  matrix::MediaUpload upload;
  upload.content_type = "image/png";
  upload.bytes = scene::tiny_png();
  auto uri = matrix::testing::run_async(matrix::upload_media(uploader.client->api(), upload));
  EXPECT_TRUE(uri) << (uri ? "" : uri.error());
  return uri ? uri->text() : std::string();
}

// Numbers the stretch of wall-clock time that the present moment falls in. The division drops the
// remainder, so two calls agree as long as no multiple of the period lies between them, however
// close together or far apart they are within it.
std::uint64_t reader_period() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(seconds) / kReaderKeyPeriodSeconds;
}

// Leaves the bridge signed out after `SetUp`, as the payload test needs; the other tests begin
// with `sign_in`. They share no accounts through the fixture beyond Alice.
class PeopleCommands : public tovan::bridge::testing::SignedInBridge {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(open_bridge());
  }

  // Only Alice: the tests register the other readers they need.
  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(register_user(alice, "people-alice"));
    // The qualifier is needed: this class's own `sign_in` hides the inherited one, so an
    // unqualified call with an argument would not compile.
    ASSERT_NO_FATAL_FAILURE(SignedInBridge::sign_in(kPassphrase));
  }

  // Every reader update queued within `patience`, waiting until `expected` have come.
  std::vector<json::object> reader_updates(std::size_t expected, std::chrono::milliseconds patience) {
    std::vector<json::object> updates;
    // A steady clock, so that a change of the system time neither cuts the wait short nor
    // stretches it. The deadline is looked at between waits, and a wait already begun may run past
    // it.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // With `expected` at 2 the loop ends as soon as two updates are there, though one batch may
    // bring more, and callers check the count. With 0 it runs for the whole of `patience`, which
    // is how a test shows that nothing comes.
    while (updates.size() < expected || expected == 0) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      auto events = bridge->wait_events(0, 200'000'000);
      if (!events) {
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // what has been gathered so far is returned.
        ADD_FAILURE() << events.error();
        break;
      }
      for (const auto& event : *events) {
        // Events of other kinds are taken off the queue here and dropped; a test that needs them
        // cannot read them afterwards.
        const json::value* list = event.as_object().if_contains("readerProfileUpdates");
        if (list && list->is_array())
          for (const auto& update : list->as_array()) updates.push_back(update.as_object());
      }
    }
    return updates;
  }

};

TEST_F(PeopleCommands, PayloadChecksComeInOrderAndSignInIsChecked) {
  // One ID over the limit of eight, next to a list that just meets it.
  const std::string nine_ids = R"(["@a:h","@b:h","@c:h","@d:h","@e:h","@f:h","@g:h","@h:h","@i:h"])";
  const std::string eight_ids = R"(["@a:h","@b:h","@c:h","@d:h","@e:h","@f:h","@g:h","@h:h"])";
  struct Case { std::string name, payload, expected; };
  // Signed out throughout, so the sign-in error marks a payload that passed. Display names are
  // measured in characters after trimming: 256 "é" are too many, while 255 between spaces pass
  // although they take 510 bytes. Request IDs are measured in bytes: 32 "é" (64 bytes) pass and 33
  // (66 bytes) do not. The room "nope" shows the order: too many readers, a reader that is no
  // string and a reader without a sigil are each reported ahead of it.
  for (const auto& [name, payload, expected] : std::vector<Case>{
           {"getProfile", "null", "error: Sign in before using the Matrix bridge."},
           {"spaces", "{}", "error: Sign in before using the Matrix bridge."},
           {"spaceList", "null", "error: Sign in before using the Matrix bridge."},
           // The name is read and measured before the sign-in is looked at.
           {"setDisplayName", "[]", "error: invalid length 0, expected struct Name with 1 element"},
           {"setDisplayName", R"(["a","b"])", "error: invalid length 2, expected fewer elements in array"},
           {"setDisplayName", "5", "error: invalid type: integer `5`, expected struct Name"},
           {"setDisplayName", R"({"displayName":5})", "error: invalid type: integer `5`, expected a string"},
           {"setDisplayName", R"({"displayName":")" + std::string(300, 'x') + R"("})",
            "error: Display names must be 255 characters or fewer."},
           {"setDisplayName", R"({"displayName":")" + repeat("é", 256) + R"("})",
            "error: Display names must be 255 characters or fewer."},
           {"setDisplayName", R"({"displayName":"  )" + repeat("é", 255) + R"(  "})", "error: Sign in before using the Matrix bridge."},
           {"setDisplayName", R"(["Alice"])", "error: Sign in before using the Matrix bridge."},
           {"setDisplayName", "{}", "error: Sign in before using the Matrix bridge."},
           // Reader profiles: room, request, list, each ID, then the room and the sign-in.
           {"receiptProfiles", "[]", "error: roomId is required"},
           {"receiptProfiles", R"({"roomId":5,"requestId":"r","userIds":[]})", "error: roomId is required"},
           {"receiptProfiles", R"({"roomId":"!r:h","userIds":[]})", "error: requestId is required"},
           {"receiptProfiles", R"({"roomId":"!r:h","requestId":"","userIds":[]})", "error: requestId is required"},
           {"receiptProfiles", R"({"roomId":"!r:h","requestId":")" + std::string(65, 'r') + R"(","userIds":[]})",
            "error: requestId is required"},
           {"receiptProfiles", R"({"roomId":"!r:h","requestId":")" + repeat("é", 33) + R"(","userIds":[]})",
            "error: requestId is required"},
           {"receiptProfiles", R"({"roomId":"!r:h","requestId":"r"})", "error: At most eight reader IDs are allowed"},
           {"receiptProfiles", R"({"roomId":"!r:h","requestId":"r","userIds":{}})",
            "error: At most eight reader IDs are allowed"},
           {"receiptProfiles", R"({"roomId":"nope","requestId":"r","userIds":)" + nine_ids + "}",
            "error: At most eight reader IDs are allowed"},
           {"receiptProfiles", R"({"roomId":"nope","requestId":"r","userIds":["@a:h",5]})", "error: Invalid reader ID"},
           {"receiptProfiles", R"({"roomId":"nope","requestId":"r","userIds":["bob"]})",
            "error: leading sigil is incorrect or missing"},
           {"receiptProfiles", R"({"roomId":"!r:h","requestId":")" + repeat("é", 32) + R"(","userIds":)" + eight_ids + "}",
            "error: Sign in before using the Matrix bridge."},
           {"receiptProfiles", R"({"roomId":"!r:h","requestId":")" + std::string(64, 'r') + R"(","userIds":[]})",
            "error: Sign in before using the Matrix bridge."}}) {
    // Payloads are written as JSON text; a typing slip in a row stops here instead of looking like
    // an answer of the bridge.
    auto value = base::parse_json(payload);
    ASSERT_TRUE(value) << payload;
    EXPECT_EQ(outcome(bridge->command(name, *value)), expected) << name << " " << payload;
  }
}

TEST_F(PeopleCommands, OwnProfileFollowsTheServer) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  // Trimmed before it is sent; 255 two-byte letters are 255 characters.
  EXPECT_EQ(ok("setDisplayName", json::object{{"displayName", "  Alice Example \t"}}), json::object());
  EXPECT_EQ(server_profile(server, alice).at("displayname"), "Alice Example");
  // An unknown key in the payload is ignored. The whole object is compared, so the two avatar keys
  // must be present as null and no further key may appear.
  EXPECT_EQ(ok("getProfile", json::object{{"ignored", true}}),
            (json::object{{"avatarMxcUri", nullptr}, {"avatarPath", nullptr}, {"displayName", "Alice Example"}}));
  const std::string long_name = repeat("é", 255);
  // The name may also come by position, as the one element of an array. The four spaces around it
  // are not counted, or 259 characters would be refused.
  EXPECT_EQ(ok("setDisplayName", json::array{json::value("  " + long_name + "  ")}), json::object());
  EXPECT_EQ(server_profile(server, alice).at("displayname"), long_name);

  // A name the server holds is shown as stored; a profile without any field is empty, not
  // a failure (the server trims names itself and answers 404 for an empty profile).
  ASSERT_NO_FATAL_FAILURE(set_profile_field(server, alice, "displayname", " \u3000 "));
  // U+3000 is the ideographic space, so this name is nothing but white space, and it is answered
  // as null like a missing one.
  EXPECT_EQ(ok("getProfile", nullptr),
            (json::object{{"avatarMxcUri", nullptr}, {"avatarPath", nullptr}, {"displayName", nullptr}}));

  // Each of these clears the name.
  for (const auto& payload : std::vector<json::value>{json::object{{"displayName", ""}},
                                                      json::object{{"displayName", "   "}},
                                                      json::object{{"displayName", nullptr}}, json::object{}}) {
    // Puts a name back in every round; otherwise a payload that did nothing would pass on the name
    // cleared by the round before.
    ASSERT_NO_FATAL_FAILURE(set_profile_field(server, alice, "displayname", "Before"));
    EXPECT_EQ(ok("setDisplayName", payload), json::object()) << json::serialize(payload);
    const json::object profile = server_profile(server, alice);
    const json::value* name = profile.if_contains("displayname");
    // The field may be gone, null or empty on the server; `getProfile` below has to turn whichever
    // it is into null.
    EXPECT_TRUE(!name || name->is_null() || *name == "") << json::serialize(profile);
    EXPECT_TRUE(ok("getProfile", nullptr).at("displayName").is_null());
  }

  // A new avatar is downloaded into the cache and its path answered; an empty URL is none.
  const std::string avatar = upload_picture(server, alice);
  ASSERT_FALSE(avatar.empty());
  ASSERT_NO_FATAL_FAILURE(set_profile_field(server, alice, "avatar_url", json::value(avatar)));
  const fs::path avatar_file = avatar_cache_dir(data.path, avatar);
  // Shows that the upload left nothing in the cache, so the file checked below can only come from
  // `getProfile`.
  EXPECT_FALSE(fs::exists(avatar_file));
  json::value profile = ok("getProfile", nullptr);
  EXPECT_EQ(profile.at("avatarMxcUri"), avatar);
  EXPECT_EQ(profile.at("avatarPath"), avatar_file.string());
  EXPECT_TRUE(fs::is_regular_file(avatar_file));
  // Found in the cache the next time, whatever the file holds.
  ASSERT_TRUE(base::write_file_atomic(avatar_file, std::string_view("kept")));
  EXPECT_EQ(ok("getProfile", nullptr).at("avatarPath"), avatar_file.string());
  // A second download would have put the picture back over these four bytes.
  EXPECT_EQ(*base::read_file(avatar_file), "kept");
  ASSERT_NO_FATAL_FAILURE(set_profile_field(server, alice, "avatar_url", ""));
  EXPECT_EQ(ok("getProfile", nullptr),
            (json::object{{"avatarMxcUri", nullptr}, {"avatarPath", nullptr}, {"displayName", nullptr}}));
}

TEST_F(PeopleCommands, ReaderProfilesAnswerAtOnceAndCompleteLater) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  auto b = test::register_user(server, "people-bob");
  auto c = test::register_user(server, "people-carol");
  auto d = test::register_user(server, "people-dave");
  // Checked before the three results are dereferenced below.
  ASSERT_TRUE(b && c && d);
  const test::TestUser bob = *b, carol = *c, dave = *d;
  // Bob joins with a name and a picture, Dave with neither picture nor a name of his own;
  // Carol is never in the room, so the store does not know her.
  const std::string bob_avatar = upload_picture(server, bob);
  const std::string carol_avatar = upload_picture(server, carol);
  ASSERT_NO_FATAL_FAILURE(set_profile_field(server, bob, "displayname", "Bob Builder"));
  ASSERT_NO_FATAL_FAILURE(set_profile_field(server, bob, "avatar_url", json::value(bob_avatar)));
  ASSERT_NO_FATAL_FAILURE(set_profile_field(server, carol, "displayname", "Carol"));
  ASSERT_NO_FATAL_FAILURE(set_profile_field(server, carol, "avatar_url", json::value(carol_avatar)));
  // Comes after the profile fields are set: the server copies a user's name and picture into the
  // membership event when they join, and that event is what the bridge learns about Bob. Done the
  // other way round, his first answer would depend on later profile changes reaching the room.
  auto room = test::create_room(server, bob, json::object{{"invite", json::array{json::value(alice.user_id),
                                                                                json::value(dave.user_id)}}});
  ASSERT_TRUE(room) << room.error();
  ASSERT_TRUE(test::join_room(server, alice, *room));
  ASSERT_TRUE(test::join_room(server, dave, *room));
  ASSERT_TRUE(test::send_text(server, bob, *room, "hello"));
  ASSERT_TRUE(test::send_text(server, dave, *room, "hi"));
  ok("rooms", nullptr);  // one sync: the bridge learns the room and its members
  (void)bridge->wait_events(0, 1);  // what the room list queued

  // Taken before the first request, so that finding the same number after the second one proves
  // both fell into one period.
  const std::uint64_t period = reader_period();
  // Bob is listed twice, first and last. The answer below has three entries, with him at his first
  // place, so a repeated reader is answered once and the order of the request is kept.
  json::object payload{{"roomId", *room},
                       {"requestId", "page-1"},
                       {"userIds", json::array{json::value(bob.user_id), json::value(carol.user_id),
                                               json::value(dave.user_id), json::value(bob.user_id)}}};
  json::value answer = ok("receiptProfiles", payload);
  // The full shape of one reader's entry. The keys are in alphabetical order on purpose: the
  // comparisons of serialized text further down depend on it, while comparing objects directly
  // does not.
  auto entry = [](const test::TestUser& user, json::value name, json::value path) {
    return json::object{{"avatarPath", std::move(path)},
                        {"displayName", std::move(name)},
                        {"presence", "unknown"},
                        {"userId", user.user_id}};
  };
  const json::value dave_name = json::value(dave.localpart);  // Synapse names a new user after the localpart
  // What is known without asking the server: Bob's name from his membership, but no path, as his
  // picture is not cached yet. Carol has set a name, yet gets her localpart until her lookup is
  // done.
  EXPECT_EQ(answer, (json::array{entry(bob, "Bob Builder", nullptr), entry(carol, json::value(carol.localpart), nullptr),
                                 entry(dave, dave_name, nullptr)}));

  // Bob's lookup only downloads; Carol's asks the server for her name and picture; Dave gets none.
  const fs::path bob_file = avatar_cache_dir(data.path, bob_avatar);
  const fs::path carol_file = avatar_cache_dir(data.path, carol_avatar);
  std::vector<json::object> updates = reader_updates(2, 10s);
  // Sorted by user because the two lookups may finish in either order. Two updates for the same
  // reader would fold into one entry and fail the size check, whose message gives the raw count.
  std::map<std::string, json::object> by_user;
  for (const auto& update : updates) {
    EXPECT_EQ(update.at("roomId"), *room);
    EXPECT_EQ(update.at("requestId"), "page-1");
    by_user[std::string(update.at("member").at("userId").as_string())] = update.at("member").as_object();
  }
  ASSERT_EQ(by_user.size(), 2u) << updates.size();
  // Compared as text, which also fixes the order of the keys; JSON objects compare equal in any
  // order.
  EXPECT_EQ(json::serialize(by_user[bob.user_id]),
            json::serialize(entry(bob, "Bob Builder", json::value(bob_file.string()))));
  EXPECT_EQ(json::serialize(by_user[carol.user_id]), json::serialize(entry(carol, "Carol", json::value(carol_file.string()))));
  EXPECT_TRUE(fs::is_regular_file(bob_file));
  EXPECT_TRUE(fs::is_regular_file(carol_file));

  // Asked again: Bob's picture is answered from the cache; nobody is looked up twice in one period.
  answer = ok("receiptProfiles", payload);
  // The path that came as a later update the first time is now part of the immediate answer.
  EXPECT_EQ(answer.at(0).at("avatarPath"), bob_file.string());
  // Her picture lies in the cache by now, but without a stored profile this answer has no picture
  // to tie to her.
  EXPECT_EQ(answer.at(1).at("avatarPath"), nullptr);  // Carol is still unknown to the store
  // Expecting none makes this wait the full 1.5 seconds, so a late update would still be caught.
  std::vector<json::object> repeated = reader_updates(0, 1500ms);
  // When the clock has moved into the next period, a new lookup is legitimate and the result says
  // nothing, so it is not judged.
  if (reader_period() == period) {
    EXPECT_TRUE(repeated.empty()) << repeated.size();
  }

  // Another request ID is another lookup, for the reader who still needs one.
  payload["requestId"] = "page-2";
  ok("receiptProfiles", payload);
  // Bob's picture is cached and Dave has none, which leaves Carol as the one reader still to be
  // looked up.
  std::vector<json::object> second = reader_updates(1, 10s);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].at("requestId"), "page-2");
  EXPECT_EQ(second[0].at("member").at("userId"), carol.user_id);

  // An empty list in a joined room is an empty answer; a room not joined is refused.
  EXPECT_EQ(ok("receiptProfiles", json::object{{"roomId", *room}, {"requestId", "r"}, {"userIds", json::array()}}),
            json::array());
  // A well-formed ID on the same server, so it passes the payload checks and is refused for not
  // being joined, with the ID at the end of the message.
  const std::string elsewhere = "!elsewhere:" + server.server_name;
  EXPECT_EQ(outcome(bridge->command("receiptProfiles", json::object{{"roomId", elsewhere},
                                                                     {"requestId", "r"},
                                                                     {"userIds", json::array()}})),
            "error: Room is not joined or is unavailable: " + elsewhere);
}

TEST_F(PeopleCommands, JoinedSpacesListTheirChildren) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  auto b = test::register_user(server, "people-bob");
  ASSERT_TRUE(b);
  const test::TestUser bob = *b;
  const json::array via{json::value(server.server_name)};
  // Builds the state event that ties a child to its space: the state key is the child's room ID
  // and `content` says how to reach it. Empty content stands for a child that was taken out.
  auto child = [&](std::string_view room_id, json::object content) {
    return json::object{{"type", "m.space.child"}, {"state_key", room_id}, {"content", std::move(content)}};
  };
  // The type in the creation content is what makes a room a space. It is a parameter so that near
  // misses can be made, and it replaces any creation content already in `options`.
  auto space_options = [](json::object options, std::string_view type = "m.space") {
    options["creation_content"] = json::object{{"type", type}};
    return options;
  };
  // Two real rooms, so that the children include IDs of rooms Alice has joined; most of the other
  // child IDs are made up.
  auto kept = test::create_room(server, alice, json::object{{"name", "Kept"}});
  auto ordered = test::create_room(server, alice, json::object{{"name", "Ordered"}});
  ASSERT_TRUE(kept && ordered);
  // Nothing is uploaded under this URI: the space list passes it on as text.
  const std::string picture = "mxc://" + server.server_name + "/spacepicture";
  // Nine children that differ mainly in "via". A child counts when "via" is an array with at least
  // one element, whatever that element is: [5] and [""] pass, while a missing key, null, a plain
  // string and [] do not. The state key is not checked either, so "not a room id" is listed.
  auto team = test::create_room(
      server, alice,
      space_options(json::object{
          {"name", "Team"},
          {"initial_state",
           json::array{child(*kept, {{"via", via}}),
                       child(*ordered, {{"via", json::array{5}}, {"order", "b"}, {"suggested", true}}),
                       child("not a room id", {{"via", via}, {"order", "a"}}),
                       child("!removed:" + server.server_name, {}),
                       child("!noroute:" + server.server_name, {{"via", json::array()}}),
                       child("!nullroute:" + server.server_name, {{"via", nullptr}}),
                       child("!stringroute:" + server.server_name, {{"via", "server"}}),
                       child("!blankroute:" + server.server_name, {{"via", json::array{""}}}),
                       child("!noviakey:" + server.server_name, {{"order", "c"}, {"suggested", true}}),
                       json::object{{"type", "m.room.avatar"}, {"state_key", ""}, {"content", {{"url", picture}}}}}}}));
  ASSERT_TRUE(team) << team.error();
  auto empty = test::create_room(server, alice, space_options(json::object{}));
  // Differs from the space type in case alone, and the next room by one trailing letter: the type
  // has to match exactly.
  auto not_space = test::create_room(server, alice, space_options(json::object{{"name", "Plain"}}, "M.SPACE"));
  auto suffixed = test::create_room(server, alice, space_options(json::object{{"name", "Suffixed"}}, "m.spaces"));
  auto plain = test::create_room(server, alice, json::object{{"name", "Plain room"}});
  // A proper space, but Alice is invited and has not joined, so it must stay out of her list.
  auto invited = test::create_room(
      server, bob, space_options(json::object{{"name", "Invited"}, {"invite", json::array{json::value(alice.user_id)}}}));
  ASSERT_TRUE(empty && not_space && suffixed && plain && invited);
  ok("rooms", nullptr);  // one sync

  json::value spaces = ok("spaces", json::object());
  // Both command names give the same answer, with an empty object or null as payload.
  EXPECT_EQ(ok("spaceList", nullptr), spaces);
  ASSERT_TRUE(spaces.is_array()) << json::serialize(spaces);
  std::map<std::string, json::object> by_id;
  for (const auto& entry : spaces.as_array()) {
    // Exactly id, name, avatarMxcUri and children: "order" and "suggested" from the child events
    // do not reach the answer.
    EXPECT_EQ(entry.as_object().size(), 4u) << json::serialize(entry);
    by_id[std::string(entry.at("id").as_string())] = entry.as_object();
  }
  // Of the rooms above, Team and the nameless space remain. The two children, the near misses, the
  // plain room and the invitation are left out.
  ASSERT_EQ(by_id.size(), 2u) << json::serialize(spaces);
  const json::object& listed = by_id.at(*team);
  EXPECT_EQ(listed.at("name"), "Team");
  EXPECT_EQ(listed.at("avatarMxcUri"), picture);
  // Collected into a set, so the order in which children are listed is not part of this check.
  std::set<std::string> children;
  for (const auto& id : listed.at("children").as_array()) children.insert(std::string(id.as_string()));
  EXPECT_EQ(children, (std::set<std::string>{*kept, *ordered, "not a room id", "!blankroute:" + server.server_name}));
  EXPECT_EQ(by_id.at(*empty),
            (json::object{{"avatarMxcUri", nullptr}, {"children", json::array()}, {"id", *empty}, {"name", "Empty Room"}}));
}

}  // namespace
