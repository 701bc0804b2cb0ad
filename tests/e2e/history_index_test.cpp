// Indexing a room's older history and loading the media library's thumbnails, through the real
// desktop host, core and bridge. The discovery page has no controls for them yet, so the steps send
// the core commands over the page's own host channel, as the page will.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "matrix/identifiers.h"
#include "matrix/media.h"
#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// More than one page of 100 holds, so the indexing test has to follow at least one continuation
// token.
constexpr int kBusyMessages = 150;

// Loads a media file the host has admitted as the page shows pictures; answers its size and the
// headers it was served with, or the failure.
constexpr char kLoadAdmittedPicture[] =
    "const done = arguments[arguments.length - 1];"
    "const url = 'asset://localhost/' + encodeURIComponent(arguments[0]);"
    "const img = new Image();"
    "img.onload = () => fetch(url).then("
    "  (r) => done({width: img.naturalWidth, height: img.naturalHeight, type: r.headers.get('content-type'),"
    "               nosniff: r.headers.get('x-content-type-options')}),"
    "  (e) => done({width: img.naturalWidth, height: img.naturalHeight, fetchError: String(e)}));"
    "img.onerror = () => done({error: 'the picture did not load'});"
    "img.src = url;";

// The first test prepares everything on the server before signing in: a long plain room, an
// encrypted room whose messages predate the user, and a picture in the lounge. Their IDs are kept
// in static members, and the later tests pass them to core commands and check both the answers and
// the coverage kept in the snapshot. Messages sent before the sign-in are history for the program,
// which is what indexing must fetch. The last test makes its own encrypted picture and needs only
// the session.
class IndexesHistoryAndLoadsLibraryThumbnails : public ProgramSession {
 protected:
  // A room of the second user's that the user has joined (through the API, before signing in).
  static std::string friends_room(const std::string& name, json::array initial_state) {
    json::value options = {{"name", name}, {"preset", "private_chat"}, {"initial_state", std::move(initial_state)}};
    return must(create_room(server_, friend_, options), "create " + name);
  }
  static void invite_and_join(const std::string& room) {
    // The `private_chat` preset admits only invited users, so the invitation has to come before
    // the join.
    must(client_call(server_, friend_, "POST", "/_matrix/client/v3/rooms/" + encode_path_segment(room) + "/invite",
                     json::object{{"user_id", me_.user_id}}),
         "invite the user");
    auto joined = join_room(server_, me_, room);
    // An exception ends the calling test, whereas an `ASSERT` in a helper would only leave the
    // helper and let the test go on without the room.
    if (!joined) throw std::runtime_error("the user could not join: " + joined.error());
  }

  static inline std::string busy_, early_secrets_, picture_event_;
};

TEST_F(IndexesHistoryAndLoadsLibraryThumbnails, SignInWithRoomsWrittenBefore) {
  busy_ = friends_room("Busy history", json::array());
  invite_and_join(busy_);
  // Each line carries its number, so the indexing test can tell exactly which message is missing.
  for (int i = 1; i <= kBusyMessages; ++i) must(send_text(server_, friend_, busy_, "Busy line " + std::to_string(i)), "fill the room");

  // The second user's device writes in an encrypted room before the user is in it; the history
  // stays readable to members ("shared"), but no key of it ever reaches the program's device.
  early_secrets_ = friends_room(
      "Early secrets",
      json::array{{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}},
                  {{"type", "m.room.history_visibility"}, {"state_key", ""}, {"content", {{"history_visibility", "shared"}}}}});
  // The device must first learn from a sync that the room exists and is encrypted; only then can
  // it encrypt for it.
  friend_device_sync();
  const auto room_id = must(matrix::parse_room_id(early_secrets_), "the early room's ID");
  for (const char* body : {"Before you came", "Still before you came"}) {
    auto sent = matrix::testing::run_async(friend_device_->encryption->send_room_event(
        room_id, "m.room.message", json::object{{"msgtype", "m.text"}, {"body", body}}, unique_transaction_id()));
    ASSERT_TRUE(sent) << sent.error();
  }
  // Joining comes after both messages on purpose: had the user been a member earlier, the sender
  // could have shared the room key with the user's devices, and the missing-key test would have
  // nothing to find.
  invite_and_join(early_secrets_);

  // A picture the second user sends in the plain room.
  const std::string png = base::to_string(must(base::decode_base64(kTestPictureBase64), "the test picture"));
  auto uri = matrix::testing::run_async(
      matrix::upload_media(friend_device_->client->api(), matrix::MediaUpload{"image/png", png, std::nullopt, std::nullopt}));
  ASSERT_TRUE(uri) << uri.error();
  // The picture is sent unencrypted with its plain address, in contrast to the pasted picture of
  // the last test, so the thumbnail can be asked of the server.
  picture_event_ = must(send_event(server_, friend_, lounge_, "m.room.message",
                                   json::object{{"msgtype", "m.image"},
                                                {"body", "friend-dot.png"},
                                                {"url", uri->text()},
                                                {"info", {{"mimetype", "image/png"}, {"w", 6}, {"h", 4}}}}),
                        "send the picture");

  sign_in();
  // Both rooms must be listed before the next tests send commands about them, since the first sync
  // may take a while.
  page().wait_until("the rooms written before",
                    "const names = [...document.querySelectorAll('.room-button')].map((b) => b.getAttribute('aria-label'));"
                    "return names.includes('Busy history') && names.includes('Early secrets');",
                    60s);
}

TEST_F(IndexesHistoryAndLoadsLibraryThumbnails, IndexingReachesTheBeginningOfABusyRoom) {
  json::value from = nullptr;
  // A set, so a message that appears on two pages counts once, and the order of pages does not
  // matter.
  std::set<std::string> bodies;
  int pages = 0;
  // The break skips the increment, so `pages` counts the answers that gave a further token: if the
  // third answer ends the history, it is 2. The limit of 10 keeps a token that never ends from
  // looping forever.
  for (; pages < 10; ++pages) {
    json::value answer = core_command_ok("historyPage", json::object{{"roomId", busy_}, {"from", from}});
    ASSERT_TRUE(answer.is_object()) << json::serialize(answer);
    // The room is not encrypted, so no page of it may report missing keys.
    EXPECT_EQ(answer.at("missingKeys"), 0);
    for (const auto& record : answer.at("events").as_array()) {
      // Other kinds of record, such as those from the room's creation, also come in the pages and
      // have no place among the expected lines.
      if (record.at("kind") == "message") bodies.insert(std::string(record.at("body").as_string()));
    }
    // Each answer's `next` becomes the following request's `from`. It is a string while more
    // history remains and null at the beginning of the room.
    from = answer.at("next");
    if (from.is_null()) break;
    ASSERT_TRUE(from.is_string()) << json::serialize(answer);
  }
  EXPECT_TRUE(from.is_null()) << "indexing did not end within 10 pages";
  EXPECT_GE(pages, 2) << "150 messages cannot fit one page of 100";
  for (int i = 1; i <= kBusyMessages; ++i) EXPECT_TRUE(bodies.contains("Busy line " + std::to_string(i))) << i;

  const json::value coverage = core_command_ok("snapshot").at("coverage");
  const json::array& complete = coverage.at("completeRooms").as_array();
  // Counting, and not just finding, also catches a room entered twice.
  EXPECT_EQ(std::count(complete.begin(), complete.end(), json::value(busy_)), 1) << json::serialize(coverage);
  // The entry must exist and be null: `at` throws if the room has no cursor at all.
  EXPECT_EQ(coverage.at("cursors").at(busy_), nullptr);
  // A lower bound, because the index may also hold messages of other rooms.
  EXPECT_GE(coverage.at("indexed").to_number<std::int64_t>(), kBusyMessages);
}

TEST_F(IndexesHistoryAndLoadsLibraryThumbnails, HistoryWithoutKeysMarksTheRoom) {
  // No `from` is given, so this reads the newest page. The room has just a few events, which puts
  // both unreadable messages on it.
  json::value answer = core_command_ok("historyPage", json::object{{"roomId", early_secrets_}});
  ASSERT_TRUE(answer.is_object()) << json::serialize(answer);
  EXPECT_GE(answer.at("missingKeys").to_number<std::int64_t>(), 2) << json::serialize(answer);
  EXPECT_EQ(json::serialize(answer).find("before you came"), std::string::npos) << "clear text without a key";
  const json::value coverage = core_command_ok("snapshot").at("coverage");
  const json::array& needs_keys = coverage.at("needsKeyRooms").as_array();
  EXPECT_NE(std::find(needs_keys.begin(), needs_keys.end(), json::value(early_secrets_)), needs_keys.end())
      << json::serialize(coverage);
  // The busy room was indexed in the test before and must stay unmarked, so the mark is shown to
  // be kept per room.
  EXPECT_EQ(std::find(needs_keys.begin(), needs_keys.end(), json::value(busy_)), needs_keys.end());
}

TEST_F(IndexesHistoryAndLoadsLibraryThumbnails, PlainPictureThumbnailShowsFromAnAdmittedFile) {
  const json::object payload{{"roomId", lounge_}, {"eventId", picture_event_}};
  const json::value path = core_command_ok("libraryThumbnail", payload);
  ASSERT_TRUE(path.is_string()) << json::serialize(path);
  const std::string text(path.as_string());
  // The file must lie in the program's own temporary folder under the test's data folder, with a
  // name that begins with "media-".
  EXPECT_EQ(text.rfind((data_home() / "korvane" / "temp").string() + "/media-", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 4), ".png");
  // The same path must come back, so a repeated request reuses the file and does not fill the
  // folder with copies.
  EXPECT_EQ(core_command_ok("libraryThumbnail", payload), path) << "a second call, another file";

  // The page can load the file only after the host has admitted it, and the path to load is the
  // one in the host's answer, not the one passed in.
  CommandAnswer admitted = host_command("approve_media", json::object{{"path", text}});
  ASSERT_TRUE(admitted.ok) << admitted.error;
  ASSERT_TRUE(admitted.value.is_string());
  const json::value shown =
      page().execute_async(kLoadAdmittedPicture, json::array{json::value(admitted.value.as_string())});
  ASSERT_TRUE(shown.is_object() && !shown.as_object().contains("error")) << json::serialize(shown);
  // Only a positive size is required, because the server decides the thumbnail's dimensions; the
  // loaded picture need not be 6 x 4 like the original.
  EXPECT_GT(shown.at("width").to_number<std::int64_t>(), 0);
  EXPECT_GT(shown.at("height").to_number<std::int64_t>(), 0);
  // Served only as a picture: whatever bytes a server sent, the engine never reads them as a page.
  ASSERT_FALSE(shown.as_object().contains("fetchError")) << json::serialize(shown);
  EXPECT_EQ(shown.at("type"), "image/png");
  EXPECT_EQ(shown.at("nosniff"), "nosniff");
}

TEST_F(IndexesHistoryAndLoadsLibraryThumbnails, PastedEncryptedPictureHasNoThumbnail) {
  const std::string name = "secret-dot.png";
  open_room("Demo secrets");
  paste_picture(name);
  page().click(page().find("button[aria-label=\"Send message\"]"));

  // The second user's device reads the room to find the picture's event.
  std::string event_id;
  for (int i = 0; i < 100 && event_id.empty(); ++i) {
    // Syncing in each round lets the second device receive the room key, which may arrive after
    // the event itself. An event that could not be opened in one round is tried again in the next.
    friend_device_sync();
    auto answer = must(client_call(server_, friend_, "GET",
                                   "/_matrix/client/v3/rooms/" + encode_path_segment(secrets_) + "/messages?dir=b&limit=20"),
                       "read the encrypted room as the second user");
    for (const auto& event : answer.at("chunk").as_array()) {
      matrix::DecryptedEvent opened = friend_device_->encryption->decrypt_room_event(secrets_, event);
      // Without its key an event has no clear content to compare, so it is passed over and not
      // treated as a failure.
      if (opened.undecryptable) continue;
      const json::value clear = json::parse(opened.json);
      // `body` stays null when the content is not an object or has no such field, so events of
      // other kinds are skipped without an exception.
      const json::value* body = clear.is_object() && clear.at("content").is_object()
                                    ? clear.at("content").as_object().if_contains("body")
                                    : nullptr;
      if (clear.at("type") == "m.room.message" && body != nullptr && *body == json::value(name)) {
        // This looks at the event as the server holds it, not at the decrypted copy, to prove that
        // the picture's message left the program encrypted.
        EXPECT_EQ(event.at("type"), "m.room.encrypted") << "sent in the clear";
        event_id = std::string(event.at("event_id").as_string());
        break;
      }
    }
    if (event_id.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(event_id.empty()) << "the second user never saw the pasted picture";
  // The command must succeed and answer null: for an encrypted picture a missing thumbnail is an
  // ordinary result, not an error.
  EXPECT_EQ(core_command_ok("libraryThumbnail", json::object{{"roomId", secrets_}, {"eventId", event_id}}), nullptr);
}

}  // namespace
}  // namespace tovan::test::e2e
