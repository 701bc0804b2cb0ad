// End-to-end encryption between clients of ours on the run's real homeserver:
// each device is a matrix::Client on its own store with its own Encryption.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/encryption.h"
#include "matrix/media.h"
#include "matrix/media_content.h"
#include "encrypted_device.h"
#include "run_async.h"
#include "temp_folder.h"
#include "tests/support/homeserver.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::matrix;
using namespace tovan::matrix::testing;

namespace {

// The restore test reopens a device's folder itself, so it has to use the passphrase that the
// device's store was made with.
constexpr std::string_view kPassphrase = kDevicePassphrase;

// Runs one sync to its end. A failed sync is recorded without stopping the test and gives an empty
// response, so a following synced_event finds nothing and the caller's ASSERT ends the test there.
SyncResponse sync_now(Device& device) {
  auto result = run_async(device.client->sync(SyncSettings{}));
  EXPECT_TRUE(result) << (result ? "" : result.error());
  return result ? std::move(*result) : SyncResponse{};
}

// The room's timeline event with this ID in a sync response.
std::optional<SyncTimelineEvent> synced_event(const SyncResponse& response, std::string_view room_id,
                                             std::string_view event_id) {
  // Only joined rooms are searched. An event of a room the user is merely invited to comes back as
  // nullopt, the same as an unknown ID.
  for (const auto& room : response.joined) {
    if (room.room_id != room_id) continue;
    for (const auto& event : room.timeline) {
      auto parsed = json::parse(event.json);
      if (parsed.as_object().at("event_id").as_string() == event_id) return event;
    }
  }
  return std::nullopt;
}

// An event that is not a message gives its type in angle brackets, so a failed comparison shows
// what came instead: an event that is still encrypted gives "<m.room.encrypted>" rather than an
// exception over the missing body.
std::string body_of(const std::string& event_json) {
  auto event = json::parse(event_json).as_object();
  if (event.at("type") != "m.room.message") return "<" + std::string(event.at("type").as_string()) + ">";
  return std::string(event.at("content").at("body").as_string());
}

// The caller does not say whether to encrypt: send_room_event settles that from the room, and the
// same helper serves the encrypted and the plain rooms. A failed send gives an empty ID. The room
// text must be a valid room ID, as the parse result is dereferenced unchecked.
std::string send_text(Device& device, const std::string& room, std::string_view text) {
  auto sent = run_async(device.encryption->send_room_event(
      *parse_room_id(room), "m.room.message", json::object{{"msgtype", "m.text"}, {"body", text}},
      test::unique_transaction_id()));
  EXPECT_TRUE(sent) << (sent ? "" : sent.error());
  return sent ? sent->text() : std::string();
}

// Encryption is part of the initial state, so the room has no unencrypted beginning. Both users
// are members on return, but neither client has heard of the room yet: callers sync both before
// they send.
std::string create_encrypted_room(const test::Homeserver& server, const test::TestUser& creator,
                                  const test::TestUser& invitee) {
  json::object options{
      {"preset", "private_chat"},
      {"invite", json::array{json::value(invitee.user_id)}},
      {"initial_state", json::array{json::object{{"type", "m.room.encryption"},
                                                 {"state_key", ""},
                                                 {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
  auto room = test::create_room(server, creator, options);
  EXPECT_TRUE(room) << (room ? "" : room.error());
  if (!room) return {};
  auto joined = test::join_room(server, invitee, *room);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(joined) << joined.error();
  return *room;
}

// What the server holds of an event, as another session fetches it.
json::object event_on_server(const test::Homeserver& server, const test::TestUser& user, const std::string& room,
                             const std::string& event_id) {
  // A plain request that goes past Encryption, so the result is the event as the server stores it.
  // Room and event IDs contain characters such as "!" and "$" and are encoded before they go into
  // the path.
  auto event = test::client_call(server, user, "GET",
                                 "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/event/" +
                                     test::encode_path_segment(event_id));
  EXPECT_TRUE(event) << (event ? "" : event.error());
  return event ? event->as_object() : json::object{};
}

// The test framework builds a new fixture for each test and runs SetUp again, so the users are
// registered anew and no test sees the rooms or devices of another.
class EncryptedRooms : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = test::running_homeserver();
    // A fatal failure in SetUp keeps the test body from running, which is why the tests use the
    // server and the users without checking them again.
    ASSERT_TRUE(running) << running.error();
    server = *running;
    auto a = test::register_user(server, "alice");
    auto b = test::register_user(server, "bob");
    ASSERT_TRUE(a && b);
    alice = *a;
    bob = *b;
  }
  test::Homeserver server;
  test::TestUser alice, bob;
};

TEST_F(EncryptedRooms, TwoUsersExchangeMessagesAndALaterDeviceReadsOnlyNewOnes) {
  Device alice1 = new_device(server, alice);
  Device bob1 = new_device(server, bob);
  ASSERT_TRUE(alice1.encryption && bob1.encryption);
  // A first sign-in of an account without an identity makes one and signs the device.
  auto identity = alice1.encryption->cross_signing_status();
  // On failure the three flags are printed in the order they are tested, which shows how far the
  // making of the identity came.
  EXPECT_TRUE(identity.has_master && identity.identity_published && identity.device_signed) << identity.has_master << identity.identity_published << identity.device_signed;

  const std::string room = create_encrypted_room(server, alice, bob);
  sync_now(alice1);
  sync_now(bob1);
  // The members of an encrypted room are tracked from the first sync that shows it.
  bool alice_device_known = false;
  // One match among the devices Bob's client knows for Alice is enough; other devices of hers
  // would not disturb the check.
  for (const auto& device : bob1.encryption->devices(alice.user_id))
    alice_device_known |= device.device_id == alice1.client->device_id();
  EXPECT_TRUE(alice_device_known);

  const std::string hello = send_text(alice1, room, "hello bob");
  ASSERT_FALSE(hello.empty());
  // The server only ever holds the ciphertext.
  auto stored = event_on_server(server, bob, room, hello);
  // Both checks are needed: the type shows that the event was sent encrypted, and the search
  // through the whole serialized event would catch the text in a field outside the ciphertext.
  EXPECT_EQ(stored["type"], "m.room.encrypted");
  EXPECT_EQ(json::serialize(stored).find("hello bob"), std::string::npos);

  // A single sync has to do for both the room key, which travels as a to-device message, and the
  // event itself. The key must be taken in before the timeline is decrypted, or the event would be
  // marked undecryptable here.
  auto seen_by_bob = synced_event(sync_now(bob1), room, hello);
  ASSERT_TRUE(seen_by_bob);
  EXPECT_FALSE(seen_by_bob->undecryptable);
  EXPECT_EQ(body_of(seen_by_bob->json), "hello bob");

  // A Megolm session belongs to one sending device, so Bob's reply goes out under a session of his
  // own. This direction tests key sharing from him to Alice, which the first message does not.
  const std::string reply = send_text(bob1, room, "hi alice");
  ASSERT_FALSE(reply.empty());
  auto seen_by_alice = synced_event(sync_now(alice1), room, reply);
  ASSERT_TRUE(seen_by_alice);
  EXPECT_FALSE(seen_by_alice->undecryptable);
  EXPECT_EQ(body_of(seen_by_alice->json), "hi alice");

  // Bob signs in on a third device; Alice's next sync learns of it before she writes again.
  Device bob2 = new_device(server, bob);
  ASSERT_TRUE(bob2.encryption);
  auto bob_identity = bob2.encryption->cross_signing_status();
  EXPECT_TRUE(bob_identity.identity_published);  // made by his first device, not again
  // The identity's private master key stays with the first device. The new one finds the identity
  // published but cannot act as its owner.
  EXPECT_FALSE(bob_identity.has_master);
  sync_now(alice1);
  const std::string later = send_text(alice1, room, "for every device of bob");
  ASSERT_FALSE(later.empty());

  // This response is kept because both the new and the old event are looked up in it. A further
  // sync continues from where this one ended and would not bring them again.
  auto first_sync = sync_now(bob2);
  auto new_one = synced_event(first_sync, room, later);
  ASSERT_TRUE(new_one);
  EXPECT_FALSE(new_one->undecryptable);
  EXPECT_EQ(body_of(new_one->json), "for every device of bob");
  // What was written before the device existed is listed, marked undecryptable.
  auto old_one = synced_event(first_sync, room, reply);
  ASSERT_TRUE(old_one);
  // The key for the reply was shared before this device existed, so there was nothing to send it
  // to the device with.
  EXPECT_TRUE(old_one->undecryptable);
  EXPECT_EQ(json::parse(old_one->json).at("type"), "m.room.encrypted");
  // This reads the client's own list for the room, at most 50 events, and so checks that an
  // undecryptable event is stored too and not just handed out in the sync response.
  auto listed = bob2.client->room(room)->latest_events(50);
  ASSERT_TRUE(listed) << listed.error();
  bool reply_listed = false;
  for (const auto& text : *listed) reply_listed |= json::parse(text).at("event_id") == json::value(reply);
  EXPECT_TRUE(reply_listed);
  // The same for a fetched event: kept as received, with the reason.
  auto fetched = bob2.encryption->decrypt_room_event(room, json::value(event_on_server(server, bob, room, hello)));
  // The encrypted flag stays set on a failed decryption, so a caller can tell an event that could
  // not be opened from one that was plain from the start.
  EXPECT_TRUE(fetched.encrypted);
  EXPECT_TRUE(fetched.undecryptable);
  EXPECT_FALSE(fetched.reason.empty());
  EXPECT_EQ(json::parse(fetched.json).at("event_id"), json::value(hello));

  // The first device of bob still reads along, and a fetched event decrypts there.
  auto for_bob1 = synced_event(sync_now(bob1), room, later);
  // This device last synced before the third device signed in, so the message shows that Alice's
  // sharing with the new device did not leave out the old one.
  ASSERT_TRUE(for_bob1);
  EXPECT_EQ(body_of(for_bob1->json), "for every device of bob");
  // The earlier sync already decrypted this event once. Opening it again shows that the session is
  // kept from its first index and that a repeated message index is accepted for the same event.
  auto refetched = bob1.encryption->decrypt_room_event(room, json::value(event_on_server(server, bob, room, hello)));
  EXPECT_FALSE(refetched.undecryptable) << refetched.reason;
  EXPECT_EQ(body_of(refetched.json), "hello bob");
}

TEST_F(EncryptedRooms, RestoredDeviceKeepsItsKeysAndNeverMakesNewOnes) {
  Device alice1 = new_device(server, alice);
  Device bob1 = new_device(server, bob);
  ASSERT_TRUE(alice1.encryption && bob1.encryption);
  const std::string room = create_encrypted_room(server, alice, bob);
  sync_now(alice1);
  sync_now(bob1);
  // Noted before the shutdown: this is the device's long-term identity key, and equality after
  // reopening proves that the account was loaded and not made anew.
  const std::string curve = bob1.encryption->device_curve25519_key();
  // The session has to be copied out while the client still exists, since user ID, device ID and
  // token are read from it.
  Session session{*bob1.client->user_id(), *bob1.client->device_id(),
                  base::Secret::from_text(bob1.client->api().tokens().access_token), std::nullopt};
  // Both objects are let go before the store is opened a second time. The folder still belongs to
  // bob1 and so stays on disk.
  bob1.encryption.reset();
  bob1.client.reset();

  auto client = Client::open(server.base_url, bob1.folder->path, base::SecretView(kPassphrase));
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->restore_session(session));
  // A store that already holds keys must be refused here. New keys under the same device ID would
  // not match the ones other users already know for it.
  EXPECT_FALSE(Encryption::create_for_new_device(*client));
  auto restored = Encryption::open(*client);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)->device_curve25519_key(), curve);
  // The reopened pair takes the place of the old one in bob1, so the helpers that take a Device
  // work on it as before.
  bob1.client = *client;
  bob1.encryption = *restored;

  // Alice is told nothing of the restart. Her room key is sealed to the identity key she knew
  // before, so the message opens only if the restored account still has its private part.
  const std::string text = send_text(alice1, room, "after the restart");
  auto seen = synced_event(sync_now(bob1), room, text);
  ASSERT_TRUE(seen);
  EXPECT_EQ(body_of(seen->json), "after the restart");

  // A store that never had encryption keys is not given any at restore.
  TempFolder empty;
  // The same valid session on an empty folder: signing in works, and the missing keys are the one
  // difference from the case above.
  auto bare = Client::open(server.base_url, empty.path, base::SecretView(kPassphrase));
  ASSERT_TRUE(bare) << bare.error();
  ASSERT_TRUE((*bare)->restore_session(session));
  EXPECT_FALSE(Encryption::open(*bare));
}

TEST_F(EncryptedRooms, AttachmentRoundTripsAndATamperedOneIsRefused) {
  Device alice1 = new_device(server, alice);
  Device bob1 = new_device(server, bob);
  ASSERT_TRUE(alice1.encryption && bob1.encryption);
  const std::string room = create_encrypted_room(server, alice, bob);
  sync_now(alice1);
  sync_now(bob1);

  base::Bytes picture(70000);
  // Each value is cut to eight bits. Multiples of 7 alone would repeat every 256 bytes; the added
  // i / 251 shifts them, so byte 0 is 0 while byte 256 is 1792 + 1 = 1793, which is 1. Blocks
  // swapped or repeated in transit would therefore show.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  auto file = run_async(upload_encrypted_media(alice1.client->api(), std::string(picture.begin(), picture.end())));
  ASSERT_TRUE(file) << file.error();
  // The file object with the key and the hash goes inside the message content, so it reaches the
  // server only within the event's ciphertext.
  json::object content{{"msgtype", "m.file"}, {"body", "picture.bin"}, {"file", *file}};
  auto sent = run_async(alice1.encryption->send_room_event(*parse_room_id(room), "m.room.message", content,
                                                           test::unique_transaction_id()));
  ASSERT_TRUE(sent) << sent.error();

  // The server holds ciphertext only.
  auto raw = run_async(download_media(bob1.client->api(), *parse_mxc_uri(file->at("url").as_string())));
  ASSERT_TRUE(raw) << raw.error();
  // Attachments are encrypted with AES in counter mode, which adds no padding, so the sizes agree
  // and only the comparison of the bytes below can tell ciphertext from the picture.
  EXPECT_EQ(raw->bytes.size(), picture.size());
  EXPECT_NE(raw->bytes, std::string(picture.begin(), picture.end()));

  auto received = synced_event(sync_now(bob1), room, sent->text());
  ASSERT_TRUE(received);
  ASSERT_FALSE(received->undecryptable);
  // Taken from what Bob received and not from Alice's local object, so key, hash and address must
  // all have come through the encrypted event intact.
  json::value received_file = json::parse(received->json).at("content").at("file");
  auto source = encrypted_media_source(received_file);
  ASSERT_TRUE(source) << source.error();
  auto clear = run_async(fetch_media_content(*bob1.client, MediaRequest{*source, std::nullopt}, false));
  ASSERT_TRUE(clear) << clear.error();
  EXPECT_EQ(*clear, std::string(picture.begin(), picture.end()));

  // One changed byte of ciphertext under the same key and hash: refused.
  std::string tampered = raw->bytes;
  // The lowest bit of byte 35000 is flipped. In counter mode this would change just the same bit
  // of the picture and raise no error, so the hash is what has to notice it.
  tampered[tampered.size() / 2] ^= 0x01;
  MediaUpload upload;
  upload.content_type = "application/octet-stream";
  upload.bytes = tampered;
  auto uploaded = run_async(upload_media(bob1.client->api(), std::move(upload)));
  ASSERT_TRUE(uploaded) << uploaded.error();
  json::value forged = received_file;
  // The address alone is replaced. Key, counter block and hash remain those of the real file, and
  // the download itself succeeds.
  forged.as_object()["url"] = uploaded->text();
  auto forged_source = encrypted_media_source(forged);
  ASSERT_TRUE(forged_source) << forged_source.error();
  // The forged source was accepted as well formed just above, so the refusal has to come from
  // fetching and checking the bytes.
  EXPECT_FALSE(run_async(fetch_media_content(*bob1.client, MediaRequest{*forged_source, std::nullopt}, false)));
}

TEST_F(EncryptedRooms, UnencryptedRoomGetsPlainEvents) {
  Device alice1 = new_device(server, alice);
  ASSERT_TRUE(alice1.encryption);
  auto room = test::create_room(server, alice, json::object{{"preset", "private_chat"}});
  ASSERT_TRUE(room) << room.error();
  // The client learns from this sync that the room exists and has no encryption state.
  sync_now(alice1);
  const std::string id = send_text(alice1, *room, "in the clear");
  auto stored = event_on_server(server, alice, *room, id);
  EXPECT_EQ(stored["type"], "m.room.message");
  EXPECT_EQ(stored["content"].at("body"), "in the clear");
}

}  // namespace

namespace {

// The result holds raw bytes, zeros possibly among them, so its length must be taken from the
// string and not from a terminator.
std::string random_text(std::size_t count) {
  auto bytes = base::random_bytes(count);
  return std::string(bytes->begin(), bytes->end());
}

TEST_F(EncryptedRooms, RoomKeysFromTheBackupMakeAnOldMessageReadable) {
  Device bob1 = new_device(server, bob);
  ASSERT_TRUE(bob1.encryption);
  const std::string room = create_encrypted_room(server, alice, bob);
  sync_now(bob1);

  // A message from a device whose room key never reached this one.
  auto outbound = crypto::OutboundGroupSession::create();
  // The session key is taken before anything is encrypted and so starts at index 0, the index of
  // the one message below. Taken after encrypting, it would start at 1 and could not open that
  // message.
  auto exported = crypto::InboundGroupSession::create(outbound.session_key())->export_at(0);
  ASSERT_TRUE(exported) << exported.error();
  // The same value stands in the event and in the backed-up session data, so that both name one
  // sender for the session.
  const std::string sender_key = "c2VuZGVyIGN1cnZlMjU1MTkga2V5IG9mIHRoZSB0ZXN0";
  // The room ID is part of the encrypted payload, because a Megolm receiver compares it with the
  // room in which the event was found.
  json::object payload{{"type", "m.room.message"},
                       {"room_id", room},
                       {"content", json::object{{"msgtype", "m.text"}, {"body", "kept in the backup"}}}};
  auto sent = test::send_event(server, alice, room, "m.room.encrypted",
                               json::object{{"algorithm", "m.megolm.v1.aes-sha2"},
                                            {"ciphertext", outbound.encrypt(base::write_compact(payload))},
                                            {"session_id", outbound.id()},
                                            {"sender_key", sender_key},
                                            {"device_id", "ELSEWHERE"}});
  ASSERT_TRUE(sent) << sent.error();
  auto synced = synced_event(sync_now(bob1), room, *sent);
  ASSERT_TRUE(synced);
  EXPECT_TRUE(synced->undecryptable);

  // Bob's backup on the server holds that room key, sealed to the backup's public key.
  const std::string private_key = random_text(32);
  auto decryption = crypto::PkDecryption::from_private_key(private_key);
  ASSERT_TRUE(decryption) << decryption.error();
  auto version = test::client_call(server, bob, "POST", "/_matrix/client/v3/room_keys/version",
                                   json::object{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                                                {"auth_data", json::object{{"public_key", decryption->public_key()}}}});
  ASSERT_TRUE(version) << version.error();
  const std::string version_text(version->at("version").as_string());
  // This is the part of the backup the server cannot read. It is sealed as a whole, and the sealed
  // parts then go into the upload under the session's ID.
  json::object session_data{{"algorithm", "m.megolm.v1.aes-sha2"},
                            {"forwarding_curve25519_key_chain", json::array()},
                            {"sender_key", sender_key},
                            {"sender_claimed_keys", json::object{{"ed25519", "claimed"}}},
                            {"session_key", *exported}};
  auto sealed = crypto::PkEncryption::for_public_key(decryption->public_key())->encrypt(base::write_compact(session_data));
  auto stored = test::client_call(
      server, bob, "PUT",
      "/_matrix/client/v3/room_keys/keys/" + test::encode_path_segment(room) + "/" +
          test::encode_path_segment(outbound.id()) + "?version=" + version_text,
      json::object{{"first_message_index", 0},
                   {"forwarded_count", 0},
                   {"is_verified", false},
                   {"session_data", json::object{{"ephemeral", sealed.ephemeral_key},
                                                 {"ciphertext", sealed.ciphertext},
                                                 {"mac", sealed.mac}}}});
  ASSERT_TRUE(stored) << stored.error();

  // The wrong key comes first: its public half differs from the one in the backup's auth_data, so
  // it must be refused, and the refusal must not keep the right key from being taken afterwards.
  EXPECT_FALSE(run_async(bob1.encryption->use_backup_key(base::SecretView(std::string_view(random_text(32))))));
  auto used = run_async(bob1.encryption->use_backup_key(base::SecretView(std::string_view(private_key))));
  ASSERT_TRUE(used) << used.error();
  auto imported = run_async(bob1.encryption->import_room_keys_from_backup(room));
  ASSERT_TRUE(imported) << imported.error();
  // The backup holds one session for this room, so one import is reported, however many messages
  // the session covers.
  EXPECT_EQ(*imported, 1u);

  // The event is fetched again instead of synced, since the sync that brought it is over. Nothing
  // but the import has changed since it was undecryptable.
  auto fetched = bob1.encryption->decrypt_room_event(room, json::value(event_on_server(server, bob, room, *sent)));
  EXPECT_FALSE(fetched.undecryptable) << fetched.reason;
  EXPECT_EQ(body_of(fetched.json), "kept in the backup");
}

}  // namespace

namespace {

TEST_F(EncryptedRooms, RoomCreatedJustNowIsEncryptedBeforeAnySyncShowsIt) {
  Device alice1 = new_device(server, alice);
  Device bob1 = new_device(server, bob);
  ASSERT_TRUE(alice1.encryption && bob1.encryption);
  CreateRoomRequest request;
  request.preset = "private_chat";
  request.invite.push_back(*parse_user_id(bob.user_id));
  request.initial_state.push_back({"m.room.encryption", "", json::object{{"algorithm", "m.megolm.v1.aes-sha2"}}});
  // The room is made through the client under test here, not through the test helper, so that its
  // store knows of the room without a sync.
  auto created = run_async(create_room(*alice1.client, request));
  ASSERT_TRUE(created) << created.error();
  const std::string room = created->text();
  // Bob joins by a direct request that Alice's client does not see. To reach his device it has to
  // learn the members from the server when it sends.
  ASSERT_TRUE(test::join_room(server, bob, room));

  // Alice's store has the room but none of its state: the state is asked for first.
  const std::string id = send_text(alice1, room, "straight after creating");
  ASSERT_FALSE(id.empty());
  auto stored = event_on_server(server, bob, room, id);
  // Had the client taken the absence of encryption state in its store to mean a plain room, the
  // text would have gone out in the clear and this would read m.room.message.
  EXPECT_EQ(stored["type"], "m.room.encrypted");
  EXPECT_EQ(json::serialize(stored).find("straight after creating"), std::string::npos);
  auto seen = synced_event(sync_now(bob1), room, id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(body_of(seen->json), "straight after creating");
}

}  // namespace

namespace {

TEST_F(EncryptedRooms, InvitedMemberReadsWhatWasSentWhileInvited) {
  Device alice1 = new_device(server, alice);
  Device bob1 = new_device(server, bob);
  ASSERT_TRUE(alice1.encryption && bob1.encryption);
  // The same room as create_encrypted_room makes, except that Bob is left as an invited member.
  json::object options{
      {"preset", "private_chat"},
      {"invite", json::array{json::value(bob.user_id)}},
      {"initial_state", json::array{json::object{{"type", "m.room.encryption"},
                                                 {"state_key", ""},
                                                 {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
  auto room = test::create_room(server, alice, options);
  ASSERT_TRUE(room) << room.error();
  // This shows Alice's client the encryption state and the invitation; the room key must then go
  // to invited members as well as joined ones.
  sync_now(alice1);
  sync_now(bob1);

  const std::string id = send_text(alice1, *room, "sent while you were invited");
  ASSERT_FALSE(id.empty());
  sync_now(bob1);  // the room key arrives while Bob is still invited
  // Joining comes after the key has arrived. A to-device message is not delivered again once a
  // later sync confirms it, so the key must have been kept for a room Bob was not yet in.
  ASSERT_TRUE(test::join_room(server, bob, *room));
  sync_now(bob1);

  auto fetched = bob1.encryption->decrypt_room_event(*room, json::value(event_on_server(server, bob, *room, id)));
  EXPECT_FALSE(fetched.undecryptable) << fetched.reason;
  EXPECT_EQ(body_of(fetched.json), "sent while you were invited");
}

}  // namespace
