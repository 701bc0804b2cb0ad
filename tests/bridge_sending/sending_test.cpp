// Sending and media transfer of the bridge, against the run's homeserver: Alice acts through the
// bridge functions on her own client; Bob, a second client, checks what arrived.

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/base64.h"
#include "bridge/sending/durable_send.h"
#include "bridge/sending/joined_room.h"
#include "bridge/sending/media_download.h"
#include "bridge/sending/reactions.h"
#include "bridge/sending/redaction.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/media.h"
#include "matrix/timeline_requests.h"
#include "encrypted_device.h"
#include "run_async.h"
#include "temp_folder.h"
#include "tests/support/homeserver.h"

namespace tovan::bridge {
namespace {

namespace json = boost::json;
using matrix::testing::run_async;
using matrix::testing::TempFolder;

using matrix::testing::Device;
using matrix::testing::new_device;

// Runs one sync with default settings and waits for it. Rooms are made, joined and left through
// plain server calls, so a Device's client learns of them only here; a test that skips this gets
// "Room is not joined or is unavailable" from the bridge. A failed sync is recorded but does not
// stop the caller.
void sync_now(Device& device) {
  auto result = run_async(device.client->sync(matrix::SyncSettings{}));
  EXPECT_TRUE(result) << (result ? "" : result.error());
}

// Sets the room up with server calls alone: the creator opens it with an invitation and the
// invitee joins at once. On failure it returns an empty ID and the calling test runs on, so later
// errors about a missing sigil can stem from here. No Device knows the room until its next sync.
std::string create_room(const test::Homeserver& server, const test::TestUser& creator, const test::TestUser& invitee,
                        bool encrypted) {
  json::object options{{"preset", "private_chat"}, {"invite", json::array{json::value(invitee.user_id)}}};
  if (encrypted) {
    // Encryption is part of the room's initial state, so it is in force before anyone can send.
    // Turning it on afterwards would leave room for a plain first message.
    options["initial_state"] = json::array{json::object{
        {"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}};
  }
  auto room = test::create_room(server, creator, options);
  EXPECT_TRUE(room) << (room ? "" : room.error());
  // The EXPECT above does not end the function, so without this return the next lines would
  // dereference a failed result.
  if (!room) return {};
  EXPECT_TRUE(test::join_room(server, invitee, *room));
  return *room;
}

// The newest events of a room as a device of Bob's reads them (decrypted where it can).
std::vector<json::object> room_events(Device& reader, const std::string& room, std::string_view type) {
  // Room keys reach a device through sync, so reading without it could leave fresh events
  // undecrypted and the type filter below would drop them.
  sync_now(reader);
  matrix::MessagesRequest request;
  // Only one page is read. A test that puts more than 50 events in a room would no longer see the
  // oldest ones here, and its counts would be off.
  request.limit = 50;
  auto page = run_async(matrix::fetch_messages(reader.client->api(), *matrix::parse_room_id(room), request));
  EXPECT_TRUE(page) << (page ? "" : page.error());
  std::vector<json::object> out;
  if (!page) return out;
  for (const auto& event : page->chunk) {
    // Each event goes through decryption, plain ones too, and the type is compared afterwards. An
    // encrypted message is therefore found as m.room.message, while one that cannot be read does
    // not match that type.
    auto readable = json::parse(reader.encryption->decrypt_room_event(room, event).json).as_object();
    if (readable.at("type").as_string() == type) out.push_back(std::move(readable));
  }
  return out;
}

// Folds success and failure into one string so that a table can hold either. A success is JSON
// text, so a path comes out in quotes and an empty answer as null or {}; an error comes out as its
// bare message.
std::string outcome(const base::Result<json::value>& result) {
  return result ? json::serialize(*result) : result.error();
}

// The view borrows the string's bytes and owns nothing, so the string has to live until the
// coroutine reading it has finished.
base::ByteView view(const std::string& bytes) {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Binary mode keeps the bytes as they are for comparison with the sent ones. A file that cannot be
// opened reads as an empty string.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test two registered users with one device each. Alice's side goes through the bridge
// functions under test, and Bob's side is the independent witness. The ASSERTs in SetUp are fatal,
// so a test body never runs with a missing server, user or encryption object.
class Sending : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
    auto a = test::register_user(server, "alice");
    auto b = test::register_user(server, "bob");
    ASSERT_TRUE(a && b);
    alice_user = *a;
    bob_user = *b;
    alice = new_device(server, alice_user);
    bob = new_device(server, bob_user);
    ASSERT_TRUE(alice.encryption && bob.encryption);
  }

  // Sends as Alice and blocks until the answer is there. Leaving out the file means a part without
  // an attachment; an empty string would still count as a file, of zero bytes.
  base::Result<json::value> send(json::value payload, std::optional<std::string> file = std::nullopt) {
    std::optional<base::ByteView> bytes;
    // The view points into the by-value parameter, which lives until run_async has returned, so
    // the bytes stay valid for the whole send.
    if (file) bytes = view(*file);
    return run_async(send_durable_content(std::move(payload), alice.client, alice.encryption, bytes));
  }

  test::Homeserver server;
  test::TestUser alice_user, bob_user;
  Device alice, bob;
};

// Sends the same part twice under one transaction ID, as a retry after a lost answer would. Both
// calls must give the same event ID, and Bob must find a single message, which shows that the
// second call made no new event.
TEST_F(Sending, DurableSendIsOneEventPerTransactionId) {
  const std::string room = create_room(server, alice_user, bob_user, false);
  sync_now(alice);
  const json::object payload{{"roomId", room},
                             {"transactionId", "part-1"},
                             {"content", {{"msgtype", "m.text"}, {"body", "only once"}}},
                             {"contentType", nullptr}};
  auto first = send(payload);
  ASSERT_TRUE(first) << first.error();
  auto again = send(payload);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  // The answer holds eventId and nothing else; a further field would be a change of the contract
  // with the caller.
  ASSERT_EQ(first->as_object().size(), 1u);
  const auto messages = room_events(bob, room, "m.room.message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("content").at("body"), "only once");
  EXPECT_EQ(messages[0].at("event_id"), first->at("eventId"));

  // An empty transaction ID is a transaction ID like any other.
  json::object empty_id = payload;
  // Guards against a check that treats an empty string like a missing ID. Only acceptance is
  // tested here, not the reuse of the ID.
  empty_id["transactionId"] = "";
  EXPECT_TRUE(send(empty_id));
}

// Each row has a fault that must be reported with its exact text, and the plain room must still be
// empty afterwards. The two sends at the end show where contentType is not needed, so the checks
// are not stricter than they have to be.
TEST_F(Sending, DurableSendRefusesBadPartsBeforeAnyRequest) {
  const std::string plain = create_room(server, alice_user, bob_user, false);
  const std::string encrypted = create_room(server, alice_user, bob_user, true);
  const std::string left = create_room(server, alice_user, bob_user, false);
  sync_now(alice);
  // Alice leaves by a direct server call, after her client has already synced the room as joined.
  // The sync that follows is what turns it into a left room for the client.
  ASSERT_TRUE(test::client_call(server, alice_user, "POST",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(left) + "/leave",
                                json::object{}));
  sync_now(alice);
  // A null type leaves the contentType key out altogether, so those rows test an absent field. The
  // other three values are put in as given, whatever their JSON type, which lets a row pass a
  // number or a string in the wrong place.
  auto part = [](json::value room, json::value txn, json::value content, json::value type) {
    json::object p{{"roomId", room}, {"transactionId", txn}, {"content", content}};
    if (!type.is_null()) p["contentType"] = type;
    return json::value(p);
  };
  const json::value text{{"msgtype", "m.text"}, {"body", "x"}};
  const json::value file_content{{"msgtype", "m.file"}, {"body", "a.bin"}, {"url", "mxc://old/one"}};
  struct Case {
    std::string name;
    json::value payload;
    std::optional<std::string> file;
    std::string outcome;
  };
  // The room ID is looked at first: a payload that is no object fails as a missing roomId, and an
  // alias fails because it starts with # and not with !. In the last row the slash itself is the
  // bad token, character 2F at position 0, since no main type stands before it.
  for (const auto& c : std::vector<Case>{
           {"not an object", json::value("text"), std::nullopt, "roomId is required"},
           {"empty room", part("", "t", text, nullptr), std::nullopt, "leading sigil is incorrect or missing"},
           {"alias", part("#room:example.org", "t", text, nullptr), std::nullopt, "leading sigil is incorrect or missing"},
           {"left room", part(json::value(left), "t", text, nullptr), std::nullopt, "Room is not joined or is unavailable"},
           {"numeric txn", part(json::value(plain), 5, text, nullptr), std::nullopt, "transactionId is required"},
           {"string content", part(json::value(plain), "t", "hello", nullptr), std::nullopt, "Message content is required"},
           {"file without type", part(json::value(plain), "f1", file_content, nullptr), "bytes", "contentType is required"},
           {"type without slash", part(json::value(plain), "f2", file_content, "image"), "bytes",
            "mime parse error: a slash (/) was missing between the type and subtype"},
           {"type without main type", part(json::value(plain), "f3", file_content, "/png"), "bytes",
            "mime parse error: an invalid token was encountered, 2F at position 0"},
       }) {
    EXPECT_EQ(outcome(send(c.payload, c.file)), c.outcome) << c.name;
  }
  // The failures above sent nothing.
  EXPECT_TRUE(room_events(bob, plain, "m.room.message").empty());
  // A text part never reads contentType; an encrypted room needs none for a file.
  EXPECT_TRUE(send(part(json::value(plain), "t2", text, nullptr)));
  // The content type is missing just as in the "file without type" row, yet this send succeeds,
  // because the room is encrypted.
  EXPECT_TRUE(send(part(json::value(encrypted), "t3", file_content, nullptr), std::string("secret bytes")));
}

// Takes one picture the whole way, from Alice's send to the file in Bob's folders, first in a
// plain room and then in an encrypted one. The two runs share the folders but differ in where the
// file lands, which permissions it has and what the server holds.
TEST_F(Sending, FileReachesTheOtherUserPlainOrEncrypted) {
  const std::string plain = create_room(server, alice_user, bob_user, false);
  const std::string encrypted = create_room(server, alice_user, bob_user, true);
  sync_now(alice);
  sync_now(bob);
  std::string picture(200'000, '\0');
  // The shifted term changes the pattern from block to block: byte 0 is 0, byte 256 is 1 and byte
  // 512 is 2. With i * 31 alone the data would repeat every 256 bytes, and lost or swapped blocks
  // could go unnoticed.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 31 + (i >> 8));
  // The content carries an outdated url on purpose, to show that the send does not pass it on.
  const json::object content{{"msgtype", "m.image"}, {"body", "photo.png"}, {"filename", "photo.png"},
                             {"info", {{"mimetype", "image/png"}, {"size", picture.size()}}},
                             {"url", "mxc://stale/value"}};
  TempFolder data;
  const MediaFolders folders = media_folders(data.path, 4242);

  for (const bool in_encrypted : {false, true}) {
    const std::string& room = in_encrypted ? encrypted : plain;
    auto sent = send(json::object{{"roomId", room}, {"transactionId", in_encrypted ? "file-e" : "file-p"},
                                  {"content", content}, {"contentType", "image/png"}},
                     picture);
    ASSERT_TRUE(sent) << sent.error();
    const auto messages = room_events(bob, room, "m.room.message");
    ASSERT_EQ(messages.size(), 1u) << in_encrypted;
    const auto& got = messages[0].at("content").as_object();
    // Exactly one of the two keys may be present: file with the key material in an encrypted room,
    // url in a plain one.
    EXPECT_EQ(got.contains("file"), in_encrypted);
    EXPECT_EQ(got.contains("url"), !in_encrypted);  // the stale url is replaced, or dropped beside a file
    auto media = media_source_from_content(got);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->encrypted, in_encrypted);
    std::optional<std::string> source_json;
    // The description of the encrypted file travels as JSON text. Leaving it empty is what makes
    // the call below a plain download.
    if (in_encrypted) source_json = json::serialize(got.at("file"));
    auto path = run_async(download_media_to_cache(bob.client, folders, "photo.png", media->mxc_uri, "image/png", source_json));
    ASSERT_TRUE(path) << path.error();
    ASSERT_TRUE(path->is_string()) << json::serialize(*path);
    EXPECT_EQ(file_text(std::string(path->as_string())), picture);
    const std::filesystem::path file(std::string(path->as_string()));
    // Decrypted media goes to the temporary folder, which is removed as a whole at the end, while
    // plain media goes to the lasting cache.
    EXPECT_EQ(file.parent_path(), in_encrypted ? folders.temporary : folders.cache);
    if (in_encrypted) {
      struct stat folder_info {}, file_info {};
      ASSERT_EQ(::stat(folders.temporary.c_str(), &folder_info), 0);
      ASSERT_EQ(::stat(file.c_str(), &file_info), 0);
      // The mask drops the file type bits and keeps the permissions: 0700 lets only the owner into
      // the folder, and 0600 lets only the owner read or write the file.
      EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
      EXPECT_EQ(file_info.st_mode & 0777, 0600u);
      // The server never saw the picture.
      auto stored = run_async(matrix::download_media(bob.client->api(), media->source.uri));
      ASSERT_TRUE(stored);
      // This download skips decryption and returns the stored bytes as they are, so equality would
      // mean that the picture was uploaded in the clear.
      EXPECT_NE(stored->bytes, picture);
    }
    // A cache hit makes no request: no client is needed for it.
    auto again = run_async(download_media_to_cache(nullptr, folders, "photo.png", media->mxc_uri, "image/png", source_json));
    EXPECT_EQ(outcome(again), outcome(path));
    // The lookup without a download must compute the same path from the same inputs. If the two
    // drifted apart, files already stored would not be found.
    EXPECT_EQ(cached_media_path_string(folders, media->mxc_uri, "photo.png", "image/png", in_encrypted),
              std::optional<std::string>(std::string(path->as_string())));
  }
  // Clean-up takes the decrypted files with their folder and must leave the plain cache alone,
  // since that is meant to outlive it.
  remove_process_media(folders);
  EXPECT_FALSE(std::filesystem::exists(folders.temporary));
  EXPECT_TRUE(std::filesystem::exists(folders.cache));
}

// Uploads a genuine encrypted attachment and an unrelated one, then mixes their addresses and
// descriptions. Each mismatch must end in null or an exact error, with nothing left in the
// temporary folder, before the genuine pair is tried at the end.
TEST_F(Sending, TamperedOrMismatchedEncryptedMediaIsNeverStored) {
  const std::string plaintext = "the attachment's secret words";
  auto described = run_async(matrix::upload_encrypted_media(alice.client->api(), plaintext));
  ASSERT_TRUE(described) << described.error();
  // Has the same length as the plaintext, so the refusal below cannot come from a difference in
  // size.
  auto other = run_async(matrix::upload_media(alice.client->api(),
                                              matrix::MediaUpload{"application/octet-stream",
                                                                  std::string(plaintext.size(), 'x'), {}, {}}));
  ASSERT_TRUE(other) << other.error();
  const std::string genuine_url(described->at("url").as_string());
  json::object forged = *described;
  // The forged description keeps the genuine key and hash but points to the other upload. Asked
  // for under its own address it passes the address check and fails only on the bytes; asked for
  // under the genuine address it fails on the address.
  forged["url"] = other->text();
  TempFolder data;
  const MediaFolders folders = media_folders(data.path, 7);
  auto download = [&](std::string mxc, std::optional<std::string> source) {
    return outcome(run_async(download_media_to_cache(bob.client, folders, "a.txt", mxc, "text/plain", source)));
  };
  // Another ciphertext under the description's key and hash: null, and no file.
  EXPECT_EQ(download(other->text(), json::serialize(forged)), "null");
  // One event's description cannot name another attachment's cache file.
  EXPECT_EQ(download(genuine_url, json::serialize(forged)), "Media MXC URI does not match the encrypted file.");
  json::object old_version = *described;
  old_version["v"] = "v1";
  EXPECT_EQ(download(genuine_url, json::serialize(old_version)), "The encrypted attachment has an unsupported version.");
  // An address of nothing but blanks counts as missing, while in the next check a single leading
  // blank makes it invalid: it is not trimmed and then accepted.
  EXPECT_EQ(download("   ", json::serialize(*described)), "Media MXC URI is required.");
  EXPECT_EQ(download(" " + genuine_url, std::nullopt), "Media MXC URI is not valid.");
  EXPECT_EQ(download(genuine_url, std::string("[1]")), "invalid type: sequence, expected struct EncryptedFile");
  // An empty object is reported as an unsupported version, the same answer as for a wrong one, not
  // as a missing key or address.
  EXPECT_EQ(download(genuine_url, std::string("{}")), "The encrypted attachment has an unsupported version.");
  // The folder may be absent or exist empty; both are fine. This has to stand before the genuine
  // download, which is expected to put a file there.
  EXPECT_FALSE(std::filesystem::exists(folders.temporary) && !std::filesystem::is_empty(folders.temporary));
  // The genuine one decrypts; white space as sourceJson counts as none (a plain download).
  EXPECT_NE(download(genuine_url, json::serialize(*described)), "null");
  // A leading quote means the answer is a JSON string, that is a path. Neither null nor a bare
  // error text starts with one.
  EXPECT_EQ(download(other->text(), std::string("  ")).front(), '"');
}

TEST_F(Sending, RedactionRemovesTheMessageForTheOtherUser) {
  const std::string room = create_room(server, alice_user, bob_user, false);
  sync_now(alice);
  auto sent = test::send_text(server, alice_user, room, "to be deleted");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(outcome(run_async(redact_room_event(alice.client, room, *sent))), "{}");
  const auto messages = room_events(bob, room, "m.room.message");
  // A redacted event stays in the room's history. What shows the removal is its empty content and
  // the redacted_because entry, not a smaller count.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].at("content").as_object().empty());
  EXPECT_TRUE(messages[0].at("unsigned").as_object().contains("redacted_because"));

  struct Case {
    std::shared_ptr<matrix::Client> client;
    std::string room, event, outcome;
  };
  // The rows follow the order of the checks: without a client the sign-in error comes first,
  // although the room is empty too. The ID "!" has the right sigil and so gets as far as the
  // joined-room check. The last two rows have a good room, so the event ID decides.
  for (const auto& c : std::vector<Case>{
           {nullptr, "", "$x", "Sign in before using the Matrix bridge."},
           {alice.client, "", "$x", "leading sigil is incorrect or missing"},
           {alice.client, "!", "$x", "Room is not joined or is unavailable: !"},
           {alice.client, room, "abc", "leading sigil is incorrect or missing"},
           {alice.client, room, "$abc:bad_host!", "server name is not a valid IP address or domain name"},
       }) {
    EXPECT_EQ(outcome(run_async(redact_room_event(c.client, c.room, c.event))), c.outcome) << c.event;
  }
}

// The bridge's relation record for one room, as the bridge keeps it: events by ID, redacted IDs.
struct RelationRecord {
  // The state behind the two functions that access() hands out. They hold a pointer to this
  // object, so a record must outlive the calls using it and must not be moved meanwhile.
  std::vector<json::value> events;
  std::set<std::string> redacted;
  int page_records = 0;

  RoomRelations access() {
    return RoomRelations{
        [this](const json::value& event, bool replace) -> base::Status {
          if (!event.is_object()) return base::ok();
          const auto& o = event.as_object();
          // Counts the events stored with replace unset. The tests read it as a sign of whether a
          // removal had to fetch a page or found the reaction in the record.
          if (!replace) ++page_records;
          if (o.contains("redacts")) {
            const std::string target(o.at("redacts").as_string());
            // The ID is remembered as well as erased, because the redacted event may still turn up
            // later in a page and must not be added back.
            redacted.insert(target);
            std::erase_if(events, [&](const json::value& e) { return e.at("event_id") == json::value(target); });
            return base::ok();
          }
          const auto* type = o.if_contains("type");
          const auto* event_id = o.if_contains("event_id");
          if (!type || *type != "m.reaction" || !event_id || !event_id->is_string()) return base::ok();
          const std::string id(event_id->as_string());
          const auto* unsigned_data = o.if_contains("unsigned");
          const bool was_redacted = unsigned_data && unsigned_data->is_object() &&
                                    unsigned_data->as_object().contains("redacted_because");
          // A reaction counts as redacted if its redaction was seen here or if the server marked
          // the event itself, so the order of arrival does not matter.
          if (redacted.count(id) || was_redacted) return base::ok();
          for (auto& e : events) {
            if (e.at("event_id") == json::value(id)) {
              // One entry is kept per event ID. With replace set the newer copy takes its place;
              // without it the known one stays.
              if (replace) e = event;
              return base::ok();
            }
          }
          events.push_back(event);
          return base::ok();
        },
        [this]() -> base::Result<std::vector<json::value>> { return events; }};
  }
};

// Covers a quick removal from the record, a removal that first needs a page, and the refusals.
// Bob's reaction with the same key and Alice's with another key are there to prove that a removal
// takes no more than its own match.
TEST_F(Sending, ReactionsAreSentAndOnlyTheUsersOwnAreTakenBack) {
  const std::string room = create_room(server, alice_user, bob_user, true);
  sync_now(alice);
  sync_now(bob);
  auto target = run_async(alice.encryption->send_room_event(*matrix::parse_room_id(room), "m.room.message",
                                                            json::object{{"msgtype", "m.text"}, {"body", "react"}},
                                                            test::unique_transaction_id()));
  ASSERT_TRUE(target) << target.error();
  const std::string message = target->text();
  const std::string own = *alice.client->user_id();
  auto react = [&](Device& who, RelationRecord& record, const std::string& key) {
    return outcome(run_async(send_reaction(who.client, who.encryption, *who.client->user_id(), room, message, key,
                                           record.access())));
  };
  auto unreact = [&](RelationRecord& record, const std::string& key) {
    return outcome(run_async(remove_reaction(alice.client, alice.encryption, own, room, message, key, record.access())));
  };

  // Sent and removed at once: the removal finds the record and asks for no page.
  RelationRecord first;
  EXPECT_EQ(react(alice, first, "👍"), "{}");
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(first.events[0].at("content"),
            json::parse(R"({"m.relates_to":{"event_id":")" + message + R"(","key":"👍","rel_type":"m.annotation"}})"));
  EXPECT_EQ(unreact(first, "👍"), "{}");
  // Zero shows that the record filled by the send was enough. The check after it shows that the
  // removal was recorded as well, not only sent.
  EXPECT_EQ(first.page_records, 0);
  EXPECT_TRUE(first.events.empty());

  // An own reaction, one with another key, and Bob's with the same key. A fresh record finds
  // them in the one page it fetches; only Alice's with that key goes.
  RelationRecord scratch, bobs;
  EXPECT_EQ(react(alice, scratch, "🎉"), "{}");
  // A second identical reaction is sent; the server's answer decides, and is passed on.
  EXPECT_EQ(react(alice, scratch, "🎉"),
            "the server returned an error: [400 / M_DUPLICATE_ANNOTATION] Can't send same reaction twice");
  EXPECT_EQ(react(alice, scratch, "mxc://example.org/custom"), "{}");
  sync_now(bob);
  EXPECT_EQ(react(bob, bobs, "🎉"), "{}");
  RelationRecord fresh;
  EXPECT_EQ(unreact(fresh, " 🎉"), "{}");  // compared exactly: nothing matches
  // Nothing in the record matched, so a page was fetched, and the key with its leading blank still
  // matched nothing. The next call finds the reaction under the exact key.
  EXPECT_GT(fresh.page_records, 0);
  EXPECT_EQ(unreact(fresh, "🎉"), "{}");

  std::map<std::string, int> standing;  // sender + key of the reactions Bob still sees
  for (const auto& reaction : room_events(bob, room, "m.reaction")) {
    const auto& relation = reaction.at("content").as_object();
    // Redacted reactions come back with empty content, and reading the relation from them would
    // throw.
    if (relation.empty()) continue;  // redacted
    standing[std::string(reaction.at("sender").as_string()) + " " +
             std::string(relation.at("m.relates_to").at("key").as_string())]++;
  }
  // Alice's two removed reactions are gone. Left are her custom key and Bob's reaction, which
  // shares its key with one that was removed.
  EXPECT_EQ(standing, (std::map<std::string, int>{{own + " mxc://example.org/custom", 1}, {bob_user.user_id + " 🎉", 1}}));

  EXPECT_EQ(react(alice, fresh, "  "), "Event id and emoji are required.");
  // Both the client and the event ID are missing here, and the complaint is about the ID: the
  // arguments are checked before the sign-in. The next two calls have good arguments and reach the
  // sign-in error.
  EXPECT_EQ(outcome(run_async(send_reaction(nullptr, nullptr, std::nullopt, room, " ", "x", fresh.access()))),
            "Event id and emoji are required.");
  EXPECT_EQ(outcome(run_async(send_reaction(nullptr, nullptr, std::nullopt, room, message, "x", fresh.access()))),
            "Sign in before reacting.");
  EXPECT_EQ(outcome(run_async(remove_reaction(nullptr, nullptr, std::nullopt, room, message, "x", fresh.access()))),
            "Sign in before removing a reaction.");
  // A blank before a real event ID is not trimmed away; it fails the sigil check.
  EXPECT_EQ(outcome(run_async(send_reaction(alice.client, alice.encryption, own, room, " " + message, "x",
                                            fresh.access()))),
            "leading sigil is incorrect or missing");
}

// Needs no server: the first call matches in all respects, and the following ones each change one
// thing, be it sender, key, target, event type or relation type.
TEST(ReactionOwnership, OnlyTheUsersOwnAnnotationWithThatKeyCounts) {
  const auto event = [](std::string_view type, std::string_view sender, std::string_view rel_type,
                        std::string_view key) {
    return json::value{{"type", type}, {"sender", sender}, {"event_id", "$r"},
                       {"content", {{"m.relates_to", {{"rel_type", rel_type}, {"event_id", "$t"}, {"key", key}}}}}};
  };
  EXPECT_TRUE(is_own_reaction("@a:h", "$t", "k", event("m.reaction", "@a:h", "m.annotation", "k")));
  EXPECT_FALSE(is_own_reaction("@a:h", "$t", "k", event("m.reaction", "@b:h", "m.annotation", "k")));
  // Keys are compared with regard to case, so K does not match k.
  EXPECT_FALSE(is_own_reaction("@a:h", "$t", "k", event("m.reaction", "@a:h", "m.annotation", "K")));
  EXPECT_FALSE(is_own_reaction("@a:h", "$u", "k", event("m.reaction", "@a:h", "m.annotation", "k")));
  // An own edit or reply carrying the same target and key is not a reaction to take back.
  EXPECT_FALSE(is_own_reaction("@a:h", "$t", "k", event("m.room.message", "@a:h", "m.annotation", "k")));
  EXPECT_FALSE(is_own_reaction("@a:h", "$t", "k", event("m.reaction", "@a:h", "m.replace", "k")));
  // A missing event, and below it content that is no object, must give false and not throw, since
  // such data can come from the server.
  EXPECT_FALSE(is_own_reaction("@a:h", "$t", "k", json::value(nullptr)));
  EXPECT_FALSE(is_own_reaction("@a:h", "$t", "k", json::value{{"type", "m.reaction"}, {"sender", "@a:h"}, {"content", "x"}}));
}

}  // namespace
}  // namespace tovan::bridge
