// "libraryThumbnail" against the run's homeserver, seen through a forwarding front that counts
// the media requests: server-side thumbnails of plain images and videos, encrypted thumbnails
// opened, the events that have none, and the thumbnail files a hostile sender can describe.

#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "bridge/bridge.h"
#include "encrypted_device.h"
#include "matrix/identifiers.h"
#include "matrix/media.h"
#include "matrix/media_content.h"
#include "tests/support/stub_server.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/bridge_timeline_integration/scene.h"
#include "tests/support/homeserver.h"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace tovan;

namespace {

// Drives the libraryThumbnail command through a real bridge and compares the stored files with
// what the server or the sender supplied. Alice's bridge logs in through a local front that
// forwards its traffic to the homeserver, while Bob uploads and sends straight to the server, so
// the request count covers the bridge alone. A test uploads media, sends messages that point at
// it, syncs the bridge and then asks for thumbnails by event ID. The answer is a path in the run's
// media folder, null or an error, and the tests also count the files left in that folder.
constexpr std::string_view kPassphrase = "library thumbnail store passphrase";

// Passed as initial_state when a room is created, so the room is encrypted before the first
// message is sent in it.
const json::array kEncryptedRoomState{
    {{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}};

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class LibraryThumbnails : public tovan::bridge::testing::SignedInBridge {
 protected:
  // The order matters: the front needs the server's base URL, and Bob's device needs the account
  // that register_users fills in. Without the ASSERT_NO_FATAL_FAILURE wrappers a fatal failure
  // inside a helper would end that helper, but not this method.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("thumbs"));
    front.forward_to(server.base_url);
    bob_device = matrix::testing::new_device(server, bob);
    ASSERT_TRUE(bob_device.encryption);
  }

  // Alice's bridge, signed in through the counting front.
  void sign_in_bridge() {
    ASSERT_NO_FATAL_FAILURE(open_bridge());
    // The homeserver given here is the front's URL, not the server's own. With server.base_url the
    // commands would still work, but media_requests would stay at zero and the counting checks
    // would mean nothing.
    auto signed_in = bridge->command("login", json::object{{"homeserver", front.url()},
                                                          {"userId", alice.user_id},
                                                          {"password", alice.password},
                                                          {"deviceName", "Tovan Chat"},
                                                          {"storePassphrase", kPassphrase}});
    ASSERT_TRUE(signed_in) << signed_in.error();
  }

  // The room list itself is dropped. The tests use the command to bring the bridge up to date with
  // what was sent before, so it has to come after the sends and before the thumbnail requests.
  void bridge_sync() { ok("rooms", nullptr); }

  std::size_t media_requests() {
    std::size_t count = 0;
    // The find result is a bool that adds 0 or 1. The count runs from the start of the test, so a
    // check for "no further request" takes a value before and compares it afterwards.
    for (const auto& request : front.requests()) count += request.target.find("/media/") != std::string::npos;
    return count;
  }

  // Uploads with Bob's client, past the front, so preparing a test does not raise the media count.
  // On failure the test is marked failed and carries on with an empty URI.
  std::string upload(std::string_view bytes, std::string content_type = "image/png") {
    auto uri = matrix::testing::run_async(matrix::upload_media(
        bob_device.client->api(), matrix::MediaUpload{std::move(content_type), std::string(bytes), std::nullopt, std::nullopt}));
    EXPECT_TRUE(uri) << (uri ? "" : uri.error());
    return uri ? uri->text() : std::string();
  }

  // Returns the description of the encrypted file as a JSON object, ready to go into a message as
  // "file" or "thumbnail_file". The tests below alter copies of it to build broken descriptions.
  json::object upload_encrypted(std::string_view bytes) {
    auto file = matrix::testing::run_async(matrix::upload_encrypted_media(bob_device.client->api(), bytes));
    EXPECT_TRUE(file) << (file ? "" : file.error());
    return file ? *file : json::object();
  }

  // What the server itself gives as the 360×200 thumbnail of the URI.
  std::string server_thumbnail(const std::string& uri) {
    auto parsed = matrix::parse_mxc_uri(uri);
    EXPECT_TRUE(parsed);
    if (!parsed) return {};
    // The size and the "scale" method must agree with what the command requests, because the
    // caller compares the bytes exactly. The request goes through Bob's client and so is not
    // counted.
    auto content = matrix::testing::run_async(
        matrix::download_thumbnail(bob_device.client->api(), *parsed, matrix::ThumbnailRequest{360, 200, "scale", false}));
    EXPECT_TRUE(content) << (content ? "" : content.error());
    return content ? content->bytes : std::string();
  }

  // Sends the content unencrypted as Bob, exactly as given, so a test can describe media in ways
  // that an ordinary client would not.
  std::string send(const std::string& room, json::object content) {
    auto sent = test::send_event(server, bob, room, "m.room.message", content);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    return sent ? *sent : std::string();
  }

  // For requests that must succeed, with a path or with null. Requests that must be refused go
  // through error() with the same payload.
  json::value thumbnail(const std::string& room, const std::string& event_id) {
    return ok("libraryThumbnail", json::object{{"roomId", room}, {"eventId", event_id}});
  }

  // The run's media folder, where every thumbnail must land.
  fs::path media_folder() const { return data.path / "korvane" / "temp" / ("media-" + std::to_string(::getpid())); }

  std::size_t files_in_media_folder() const {
    // The folder may not exist when nothing has been stored, and directory_iterator would throw on
    // a missing path, so that case counts as 0.
    if (!fs::exists(media_folder())) return 0;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(media_folder())) count += entry.is_regular_file();
    return count;
  }

  void expect_thumbnail_file(const json::value& answer, const std::string& bytes) {
    // The string check has to be fatal, since as_string below throws on another kind of value. It
    // ends this helper only, and the calling test goes on.
    ASSERT_TRUE(answer.is_string()) << json::serialize(answer);
    const fs::path path(std::string(answer.as_string()));
    EXPECT_EQ(path.parent_path(), media_folder());
    EXPECT_EQ(path.extension(), ".png");
    // A 64-character name shows that the file is not called after the message's body, which is a
    // short name such as "dot.png" chosen by the sender.
    EXPECT_EQ(path.stem().string().size(), 64u);
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(file_bytes(path), bytes);
  }

  // Forwards what it receives and keeps a record of the requests, which media_requests reads. It
  // has no target until SetUp calls forward_to.
  tovan::testing::StubServer front{[](const tovan::testing::StubRequest&) { return tovan::testing::forward(); }};
  matrix::testing::Device bob_device;
};

TEST_F(LibraryThumbnails, PlainImagesAndVideosGetTheServersThumbnailOnce) {
  sign_in_bridge();
  const std::string room = shared_room();
  const std::string picture = upload(bridge::scene::tiny_png());
  const std::string poster = upload(bridge::scene::tiny_png());  // another upload, another URI
  const std::string image = send(room, json::object{{"msgtype", "m.image"}, {"body", "dot.png"}, {"url", picture}});
  // A second event with the same URL, to tell a cache that goes by the media's source from one
  // that goes by the event.
  const std::string same_source = send(room, json::object{{"msgtype", "m.image"}, {"body", "again.png"}, {"url", picture}});
  // Nothing was uploaded under the video's own URL, so a picture can come only from thumbnail_url.
  const std::string video = send(room, json::object{{"msgtype", "m.video"},
                                                    {"body", "clip.mp4"},
                                                    {"url", "mxc://" + server.server_name + "/novideo"},
                                                    {"info", {{"thumbnail_url", poster}, {"mimetype", "video/mp4"}}}});
  // A null thumbnail_file has to count as absent. Taken as an encrypted description, it would end
  // in an error instead of the poster.
  const std::string null_file = send(room, json::object{{"msgtype", "m.video"},
                                                        {"body", "clip.mp4"},
                                                        {"url", "mxc://" + server.server_name + "/novideo"},
                                                        {"info", {{"thumbnail_file", nullptr}, {"thumbnail_url", poster}}}});
  bridge_sync();

  const std::string expected = server_thumbnail(picture);
  ASSERT_FALSE(expected.empty());
  const json::value first = thumbnail(room, image);
  expect_thumbnail_file(first, expected);
  // Again, and for another message of the same picture: the same file, no media request at all.
  const std::size_t before = media_requests();
  // Shows that the counter does see the first download. Otherwise the equality below would also
  // hold as 0 against 0 if the traffic went past the front.
  EXPECT_GE(before, 1u);
  EXPECT_EQ(thumbnail(room, image), first);
  EXPECT_EQ(thumbnail(room, same_source), first);
  EXPECT_EQ(media_requests(), before);

  // A video's poster comes from its thumbnail_url, also beside a null thumbnail_file.
  const json::value poster_path = thumbnail(room, video);
  expect_thumbnail_file(poster_path, server_thumbnail(poster));
  // Both URIs were uploaded from tiny_png, so different paths show that the stored name follows
  // the URI and not the picture.
  EXPECT_NE(poster_path, first);
  EXPECT_EQ(thumbnail(room, null_file), poster_path);
  // Four messages but two sources: the two images share the picture and the two videos share the
  // poster, which makes two files.
  EXPECT_EQ(files_in_media_folder(), 2u);
}

TEST_F(LibraryThumbnails, MessagesWithoutAThumbnailGiveNull) {
  sign_in_bridge();
  const std::string room = shared_room();
  const std::string picture = upload(bridge::scene::tiny_png());
  const std::string text = send(room, json::object{{"msgtype", "m.text"}, {"body", "words"}});
  // A web address is not an mxc URI. Fetching it would make the bridge contact a host that the
  // sender picked, so the expected answer is null.
  const std::string web = send(room, json::object{{"msgtype", "m.video"},
                                                  {"body", "clip.mp4"},
                                                  {"info", {{"thumbnail_url", "https://example.org/poster.png"}}}});
  const std::string empty = send(room, json::object{{"msgtype", "m.video"}, {"body", "clip.mp4"}, {"info", {{"thumbnail_url", ""}}}});
  const std::string web_image =
      send(room, json::object{{"msgtype", "m.image"}, {"body", "x.png"}, {"url", "https://example.org/x.png"}});
  // The URL is a real picture and the name ends in .png, so the null answer must come from the
  // message type.
  const std::string file = send(room, json::object{{"msgtype", "m.file"}, {"body", "x.png"}, {"url", picture}});
  // Sent as a valid image, like the one in the test above, so that the redaction alone accounts
  // for the missing thumbnail.
  const std::string redacted = send(room, json::object{{"msgtype", "m.image"}, {"body", "dot.png"}, {"url", picture}});
  auto redaction = test::client_call(server, bob, "PUT",
                                     "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/redact/" +
                                         test::encode_path_segment(redacted) + "/" + test::unique_transaction_id(),
                                     json::object());
  ASSERT_TRUE(redaction) << redaction.error();
  // The redaction is an event of its own, and its ID is asked for below as well.
  const std::string redaction_id(redaction->at("event_id").as_string());
  bridge_sync();
  for (const auto& [name, event] : std::vector<std::pair<std::string, std::string>>{{"text", text},
                                                                                    {"web address", web},
                                                                                    {"empty URL", empty},
                                                                                    {"image at a web address", web_image},
                                                                                    {"file", file},
                                                                                    {"redacted image", redacted},
                                                                                    {"redaction", redaction_id}}) {
    EXPECT_EQ(thumbnail(room, event), nullptr) << name;
  }
  // The null answers are reached from the events alone. The picture uploaded at the start does not
  // count, because Bob's upload went past the front.
  EXPECT_EQ(media_requests(), 0u);
  EXPECT_EQ(files_in_media_folder(), 0u);

  // Each payload is paired with the exact error text. An eventId of the wrong type, 7, is reported
  // like a missing one, while "event" is a string and gets as far as the identifier check.
  const std::vector<std::pair<json::value, std::string>> refusals = {
      {json::object{{"eventId", text}}, "roomId is required"},
      {json::object{{"roomId", room}}, "eventId is required"},
      {json::object{{"roomId", room}, {"eventId", 7}}, "eventId is required"},
      {json::object{{"roomId", room}, {"eventId", "event"}}, "leading sigil is incorrect or missing"},
      {json::object{{"roomId", "!elsewhere:" + server.server_name}, {"eventId", text}},
       "Room is not joined or is unavailable: !elsewhere:" + server.server_name},
  };
  for (const auto& [payload, expected] : refusals)
    EXPECT_EQ(error("libraryThumbnail", payload), expected) << json::serialize(payload);
  const std::string unknown =
      error("libraryThumbnail", json::object{{"roomId", room}, {"eventId", "$missing:" + server.server_name}});
  // The ID is well formed, so the request reaches the server. Only the error code is looked for,
  // as the rest of the text is the server's.
  EXPECT_NE(unknown.find("M_NOT_FOUND"), std::string::npos) << unknown;
}

TEST_F(LibraryThumbnails, EncryptedThumbnailsAreOpenedAndHostileOnesRefused) {
  const std::string room = shared_room(json::object{{"initial_state", kEncryptedRoomState}});
  // Bob's client has to learn of the room and its encryption before it can encrypt a message for
  // it.
  ASSERT_TRUE(matrix::testing::run_async(bob_device.client->sync(matrix::SyncSettings{})));
  const auto room_id = matrix::parse_room_id(room);
  ASSERT_TRUE(room_id);
  auto send_encrypted = [&](json::object content) {
    auto sent = matrix::testing::run_async(bob_device.encryption->send_room_event(
        *room_id, "m.room.message", std::move(content), test::unique_transaction_id()));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    return sent ? sent->text() : std::string();
  };
  const std::string picture = bridge::scene::tiny_png();
  const json::object small = upload_encrypted(picture);
  // The full image differs from the thumbnail by its extra bytes, so a command that opened "file"
  // by mistake would fail the byte comparison.
  const json::object whole = upload_encrypted(picture + "the whole image");
  // Written before Alice's bridge existed: its key never reaches it.
  const std::string unreadable = send_encrypted(json::object{
      {"msgtype", "m.image"}, {"body", "early.png"}, {"file", whole}, {"info", {{"thumbnail_file", small}}}});
  sign_in_bridge();
  bridge_sync();
  // Lets Bob's client learn of the device that Alice's bridge has just signed in with. Without it
  // the messages below could stay as unreadable to the bridge as the early one.
  ASSERT_TRUE(matrix::testing::run_async(bob_device.client->sync(matrix::SyncSettings{})));

  // The full image's description stays valid here, so the outcome of a request depends on the
  // thumbnail_file alone.
  auto image_with = [&](json::value thumbnail_file) {
    return send_encrypted(json::object{
        {"msgtype", "m.image"}, {"body", "pic.png"}, {"file", whole}, {"info", {{"thumbnail_file", std::move(thumbnail_file)}}}});
  };
  const std::string opened = image_with(small);
  // Has a full encrypted image but no thumbnail. The expected null shows that the command does not
  // fall back to the full image.
  const std::string without = send_encrypted(json::object{{"msgtype", "m.image"}, {"body", "pic.png"}, {"file", whole}});
  // A page where the picture should be: stored under the .png name as it came, never served as a page.
  const std::string page_bytes = "<html><script>alert(1)</script></html>";
  const std::string disguised = image_with(upload_encrypted(page_bytes));
  // A file of its own: the library serves a file it already opened from its cache by its URI.
  json::object wrong_hash = upload_encrypted(picture);
  wrong_hash["hashes"] = json::object{{"sha256", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"}};
  // These copies keep the URI of the thumbnail that is opened first below. Their errors are still
  // expected afterwards, so the description must be checked before a cached file is handed out.
  json::object wrong_version = small;
  wrong_version["v"] = "v1";
  json::object wrong_algorithm = small;
  wrong_algorithm["key"].as_object()["alg"] = "A128CTR";
  json::object no_iv = small;
  no_iv.erase("iv");
  const std::string hostile_hash = image_with(wrong_hash);
  const std::string hostile_version = image_with(wrong_version);
  const std::string hostile_algorithm = image_with(wrong_algorithm);
  const std::string hostile_missing = image_with(no_iv);
  const std::string hostile_string = image_with("mxc://example.org/file");
  bridge_sync();  // brings Bob's room key

  expect_thumbnail_file(thumbnail(room, opened), picture);
  expect_thumbnail_file(thumbnail(room, disguised), page_bytes);
  EXPECT_EQ(thumbnail(room, without), nullptr);
  // A message that cannot be decrypted counts as having no thumbnail and is not an error.
  EXPECT_EQ(thumbnail(room, unreadable), nullptr);
  const std::size_t stored = files_in_media_folder();
  // One file for the opened thumbnail and one for the disguised page.
  EXPECT_EQ(stored, 2u);
  for (const auto& [event, expected] : std::vector<std::pair<std::string, std::string>>{
           {hostile_hash, "The encrypted attachment does not match its hash."},
           {hostile_version, "The encrypted attachment has an unsupported version."},
           {hostile_algorithm, "The encrypted attachment uses an unsupported algorithm."},
           {hostile_missing, "The encrypted attachment description is invalid."},
           {hostile_string, "The encrypted attachment description is invalid."}}) {
    EXPECT_EQ(error("libraryThumbnail", json::object{{"roomId", room}, {"eventId", event}}), expected);
  }
  // A wrong hash shows only once the bytes have been fetched, so this also checks that a download
  // which fails late leaves nothing behind.
  EXPECT_EQ(files_in_media_folder(), stored) << "a refused thumbnail left a file";
}

}  // namespace
