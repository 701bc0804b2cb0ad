// Joining with shared history on the run's real homeserver: the inviter is a
// device made here from the library's crypto machine (so that the test can
// hand it good and bad bundles), the invitee a full client of ours whose
// join_room imports what the inviter shared.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "matrix/api.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/crypto/attachments.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/crypto/room_key_bundle.h"
#include "matrix/encryption.h"
#include "matrix/media.h"
#include "encrypted_device.h"
#include "run_async.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::matrix;
using namespace tovan::matrix::testing;
using crypto::RoomKeyBundleReport;

namespace {

// The machine protects the state it writes with this key. The store lives in memory with its
// device, so the value only has to stay the same while the test runs, and several devices can
// share it.
const base::Secret kSenderPickleKey = base::Secret::from_text("pickle key of the inviting test device");

// The inviting user's device: the library's crypto machine on a memory store,
// its requests sent to the homeserver as they come.
class InvitingDevice {
 public:
  // The checks here do not stop the constructor by themselves, since gtest's fatal assertions
  // cannot be used in one. After an early return machine_ is null, and the methods that use it
  // must not be called.
  InvitingDevice(const test::Homeserver& server, const test::TestUser& user, bool cross_sign) : server_(server) {
    auto session = test::log_in(server, user);
    EXPECT_TRUE(session) << (session ? "" : session.error());
    if (!session) return;
    // Logging in makes a separate device for the user, so two InvitingDevices of one user have
    // different device IDs and tokens.
    user_ = *session;
    auto client = Client::create(server.base_url);
    EXPECT_TRUE(client);
    client_ = *client;
    // This client merely carries requests to the server. It gets no Encryption of its own, so the
    // machine below is the one holder of the device's keys.
    EXPECT_TRUE(client_->restore_session(
        Session{user_.user_id, user_.device_id, base::Secret::from_text(user_.access_token), std::nullopt}));
    auto machine = crypto::CryptoMachine::create(user_.user_id, user_.device_id, store_, kSenderPickleKey,
                                                 base::system_clock());
    EXPECT_TRUE(machine) << (machine ? "" : machine.error());
    machine_ = std::move(*machine);
    // The first requests are answered before the machine is asked about cross-signing, so it
    // decides with the server's replies in hand.
    settle();
    // Without cross_sign the device is left as it is, published but not signed by its user's
    // identity. The last test needs just such a sender.
    if (cross_sign && machine_->needs_cross_signing_bootstrap()) {
      auto upload = machine_->bootstrap_cross_signing();
      EXPECT_TRUE(upload) << (upload ? "" : upload.error());
      if (!upload) return;
      send({*upload});
      settle();
    }
  }

  const std::string& device_id() const { return user_.device_id; }
  std::string curve25519() const { return machine_->identity_keys().curve25519; }

  // A Megolm session of this device, a message under it sent to the room, and its export.
  struct Sent {
    std::string event_id;
    std::string text;
  };
  // The caller owns the session, and each encrypt moves it on by one index. The machine is not
  // told of the session and shares its key with nobody, so a receiver can open these messages only
  // with a key handed over in a bundle.
  Sent send_encrypted_text(crypto::OutboundGroupSession& session, const std::string& room, const std::string& text) {
    json::object clear{{"type", "m.room.message"},
                       {"room_id", room},
                       {"content", json::object{{"msgtype", "m.text"}, {"body", text}}}};
    json::object content{{"algorithm", "m.megolm.v1.aes-sha2"},
                         {"ciphertext", session.encrypt(base::write_compact(clear))},
                         {"session_id", session.id()},
                         {"sender_key", curve25519()},
                         {"device_id", device_id()}};
    auto sent = test::send_event(server_, user_, room, "m.room.encrypted", content);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    // The text is returned even if sending failed, with an empty event ID, so the list of expected
    // texts stays complete.
    return {sent ? *sent : std::string(), text};
  }

  // Sends the bundle message for `room` to the invitee's device over Olm. An
  // Olm channel is made first by sharing a room key of a room that exists only
  // in this machine's mind.
  void send_bundle_message(const std::string& room, const json::object& file, const std::string& invitee,
                           const std::string& invitee_device) {
    // The made-up room never exists on the server. Sharing its key makes the machine query the
    // invitee's devices and open Olm sessions with them, and those are what encrypt_to_device
    // needs afterwards.
    crypto::RoomCryptoInfo channel;
    channel.encryption = crypto::RoomEncryptionSettings{};
    // Both users count as joined, which makes the invitee's devices receivers of the channel's
    // room key.
    channel.joined = {user_.user_id, invitee};
    ASSERT_TRUE(machine_->update_room("!channel:test.invalid", channel));
    // The requests come in stages, because a later one can need the answer to an earlier one, such
    // as a one-time key claimed before it is used. An empty list means the key is shared; the
    // limit of ten rounds keeps a stuck exchange from looping for ever.
    for (int round = 0; round < 10; ++round) {
      auto requests = machine_->prepare_room_send("!channel:test.invalid");
      ASSERT_TRUE(requests) << requests.error();
      if (requests->empty()) break;
      send(std::move(*requests));
    }
    // The message is addressed to one device, not to the invitee's other devices.
    auto message = machine_->encrypt_to_device(crypto::kRoomKeyBundleType,
                                               json::object{{"room_id", room}, {"file", file}},
                                               {{invitee, invitee_device}});
    ASSERT_TRUE(message) << message.error();
    send({*message});
  }

  // Uploads bytes as media of this user; gives the content URI.
  std::string upload(std::string bytes) {
    MediaUpload media{"application/octet-stream", std::move(bytes), std::nullopt, std::nullopt};
    auto uri = run_async(upload_media(client_->api(), std::move(media)));
    EXPECT_TRUE(uri) << (uri ? "" : uri.error());
    return uri ? uri->text() : std::string();
  }

 private:
  // Answers can give rise to new requests, so the machine is asked again until it has none, for at
  // most eight rounds. A fatal failure leaves this function alone: the caller goes on.
  void settle() {
    for (int round = 0; round < 8; ++round) {
      auto requests = machine_->outgoing_requests();
      ASSERT_TRUE(requests) << requests.error();
      if (requests->empty()) return;
      send(std::move(*requests));
    }
  }
  // Each request is reported back to the machine by its ID, with the answer or as failed. Without
  // that the machine could not move on to the next stage.
  void send(std::vector<crypto::OutgoingRequest> requests) {
    for (auto& request : requests) {
      ApiCall call;
      call.method = request.method;
      call.path = request.path;
      call.query = request.query;
      // An empty body means a request without one. Parsing the empty string as JSON would throw.
      if (!request.body.empty()) call.body = json::parse(request.body);
      auto answer = run_async(client_->api().call(std::move(call)));
      // A refused request fails the test but does not end the loop, so the machine still hears the
      // outcome of the remaining requests.
      if (!answer.ok) {
        machine_->request_failed(request.id, answer.errcode);
        ADD_FAILURE() << "the inviting device's request failed: " << answer.error;
        continue;
      }
      EXPECT_TRUE(machine_->receive_response(request.id, answer.body));
    }
  }
  // A reference, not a copy: the Homeserver passed in has to outlive the device.
  const test::Homeserver& server_;
  test::TestUser user_;
  std::shared_ptr<Client> client_;
  // Declared before machine_ and therefore destroyed after it, so the store outlives the machine
  // created on it.
  crypto::MemoryRecordStore store_;
  std::unique_ptr<crypto::CryptoMachine> machine_;
};

// A pointer lets the fixture hold the device as an empty member until SetUp has registered its
// user.
std::unique_ptr<InvitingDevice> inviting_device(const test::Homeserver& server, const test::TestUser& user,
                                                bool cross_sign) {
  return std::make_unique<InvitingDevice>(server, user, cross_sign);
}

// What a bundle's file holds and how it is described, before any tampering.
struct BundleFile {
  // The bytes to upload are kept apart from the key, so a test can upload the right file and then
  // describe it wrongly.
  std::string ciphertext;
  // Besides the key this holds the hash and the address of the file. The address is filled in by
  // file_object once the upload has given one.
  crypto::AttachmentKey key;
};

BundleFile encrypt_bundle(const std::string& plaintext) {
  auto encrypted = crypto::encrypt_attachment(base::as_bytes(plaintext));
  EXPECT_TRUE(encrypted);
  return {std::string(encrypted->ciphertext.begin(), encrypted->ciphertext.end()), std::move(encrypted->key)};
}

// The session supplies just its ID here; the key material is the exported string. The room is a
// parameter of its own, so that a bundle can name a room other than the one where the session was
// used.
std::string bundle_json(const std::string& room_id, const crypto::OutboundGroupSession& session,
                        std::string_view exported, const std::string& sender_key) {
  json::object key{{"algorithm", "m.megolm.v1.aes-sha2"},
                   {"room_id", room_id},
                   {"sender_key", sender_key},
                   {"sender_claimed_keys", json::object{{"ed25519", "claimed"}}},
                   {"session_id", session.id()},
                   {"session_key", exported}};
  return base::write_compact(json::object{{"room_keys", json::array{key}}, {"withheld", json::array()}});
}

// Alice plays the inviter through an InvitingDevice, Bob runs the client under test. A test makes
// a room with history_room, sends its bundle over Olm, syncs Bob and joins; then it compares the
// report on the bundle with what Bob can read.
class SharedHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
    auto a = test::register_user(server, "inviter");
    auto b = test::register_user(server, "invitee");
    ASSERT_TRUE(a && b);
    alice = *a;
    bob = *b;
    bob_device = new_device(server, bob);
    ASSERT_TRUE(bob_device.encryption);
    // Signed by Alice's identity, which a bundle needs in order to be accepted from her.
    sender = inviting_device(server, alice, true);
  }

  // A room of Alice's with shared history and two encrypted messages under one
  // Megolm session; Bob is invited once they are sent.
  struct HistoryRoom {
    std::string room_id;
    // A new session for each room, so keys imported for one room cannot open the messages of
    // another.
    crypto::OutboundGroupSession session = crypto::OutboundGroupSession::create();
    std::string exported;
    std::vector<InvitingDevice::Sent> messages;
  };
  HistoryRoom history_room(bool invite = true) {
    HistoryRoom out;
    // Exported before the two messages are encrypted. The export starts at index 0 and so covers
    // both, at indexes 0 and 1; made after them it would start at 2 and open neither.
    out.exported = *crypto::InboundGroupSession::create(out.session.session_key())->export_at(0);
    // With shared visibility the server lets Bob fetch events from before his invitation once he
    // has joined. What he can read then depends on the keys alone.
    json::object options{
        {"preset", "private_chat"},
        {"initial_state",
         json::array{json::object{{"type", "m.room.encryption"},
                                  {"state_key", ""},
                                  {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}},
                     json::object{{"type", "m.room.history_visibility"},
                                  {"state_key", ""},
                                  {"content", {{"history_visibility", "shared"}}}}}}};
    auto room = test::create_room(server, alice, options);
    EXPECT_TRUE(room) << (room ? "" : room.error());
    out.room_id = room ? *room : std::string();
    for (const char* text : {"the first earlier message", "the second earlier message"})
      out.messages.push_back(sender->send_encrypted_text(out.session, out.room_id, text));
    // The invitation comes last, so both messages date from a time when Bob had no part in the
    // room.
    if (invite) invite_bob(out.room_id);
    return out;
  }
  void invite_bob(const std::string& room_id) {
    auto invited = test::client_call(server, alice, "POST",
                                     "/_matrix/client/v3/rooms/" + test::encode_path_segment(room_id) + "/invite",
                                     json::object{{"user_id", bob.user_id}});
    EXPECT_TRUE(invited) << (invited ? "" : invited.error());
  }
  // Writes the address into the file's key before turning it into JSON, so a changed hash or key
  // has to be set before this call to appear in the result.
  json::object file_object(BundleFile& file, std::string url) {
    file.key.url = std::move(url);
    return crypto::encrypted_file_object(file.key);
  }
  // On failure the assertion returns before the response is written, so the caller's object is
  // left as it was. Callers wrap the call in ASSERT_NO_FATAL_FAILURE, since a fatal failure leaves
  // just this function.
  void sync_bob(SyncResponse* response = nullptr) {
    auto synced = run_async(bob_device.client->sync(SyncSettings{}));
    ASSERT_TRUE(synced) << synced.error();
    if (response) *response = std::move(*synced);
  }
  // How many of the room's cached events show this text.
  std::size_t cached_with(const std::string& room_id, const std::string& text) {
    // Looks in the client's own cache, whereas read() asks the server again. An unknown room is
    // turned into a failed result, which is reported and counted as zero.
    auto room = bob_device.client->room(room_id);
    auto events = room ? room->latest_events(50) : base::Result<std::vector<std::string>>(base::fail("no room"));
    EXPECT_TRUE(events) << (events ? "" : events.error());
    std::size_t count = 0;
    if (events)
      for (const auto& event : *events) count += event.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  // Joins through the client under test, since its join_room is what takes up a waiting bundle; a
  // direct request to the server would pass that by.
  void join(const std::string& room_id) {
    auto joined = run_async(join_room(*bob_device.client, *parse_room_id_or_alias(room_id), {}));
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->text(), room_id);
  }
  // The messages as Bob reads them from the server now: texts, or "undecryptable".
  std::vector<std::string> read(const HistoryRoom& room) {
    std::vector<std::string> out;
    for (const auto& message : room.messages) {
      auto event = test::client_call(server, bob, "GET",
                                     "/_matrix/client/v3/rooms/" + test::encode_path_segment(room.room_id) +
                                         "/event/" + test::encode_path_segment(message.event_id));
      EXPECT_TRUE(event) << (event ? "" : event.error());
      // A message that cannot be fetched is left out. The result is then shorter than the expected
      // list, and the comparison in the test fails as well.
      if (!event) continue;
      // Decrypts with the keys Bob holds at this moment, so the same room can read as
      // "undecryptable" before an import and as text after it.
      auto decrypted = bob_device.encryption->decrypt_room_event(room.room_id, *event);
      if (decrypted.undecryptable) {
        out.push_back("undecryptable");
        continue;
      }
      out.emplace_back(json::parse(decrypted.json).at("content").at("body").as_string());
    }
    return out;
  }
  // Lists the texts in the order they were sent, the order read() keeps too, so the two vectors
  // can be compared directly.
  std::vector<std::string> texts(const HistoryRoom& room) {
    std::vector<std::string> out;
    for (const auto& message : room.messages) out.push_back(message.text);
    return out;
  }
  // Takes the first report for the room, whoever sent the bundle; where several senders name one
  // room, the overload with a sender is needed. The report is a copy, so a test has to ask again
  // after a join or a sync.
  std::optional<RoomKeyBundleReport> report_for(const std::string& room_id) {
    for (auto& report : bob_device.encryption->room_key_bundle_reports())
      if (report.room_id == room_id) return report;
    return std::nullopt;
  }
  // The room's own bundle, uploaded by Alice and named to Bob's device by `from`; Bob syncs.
  void send_room_bundle(InvitingDevice& from, HistoryRoom& room) {
    // Content and upload come from the fixture's own device whatever `from` is. A bundle sent by
    // another device differs in its Olm sender alone, so a refusal can be put down to that.
    auto file = encrypt_bundle(bundle_json(room.room_id, room.session, room.exported, sender->curve25519()));
    auto url = sender->upload(file.ciphertext);
    ASSERT_NO_FATAL_FAILURE(from.send_bundle_message(room.room_id, file_object(file, url), bob.user_id,
                                                     bob_device.client->device_id().value()));
    ASSERT_NO_FATAL_FAILURE(sync_bob());
  }
  std::optional<RoomKeyBundleReport> report_for(const std::string& room_id, const std::string& sender) {
    for (auto& report : bob_device.encryption->room_key_bundle_reports())
      if (report.room_id == room_id && report.sender == sender) return report;
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so `sender`, which keeps a reference to this server,
  // goes first.
  test::Homeserver server;
  test::TestUser alice, bob;
  Device bob_device;
  std::unique_ptr<InvitingDevice> sender;
};

// Two entries, one for each message that history_room sends.
const std::vector<std::string> kUndecryptable{"undecryptable", "undecryptable"};

TEST_F(SharedHistory, JoiningOnTheInvitationImportsTheSharedKeysAndOpensEarlierMessages) {
  auto room = history_room();
  auto file = encrypt_bundle(bundle_json(room.room_id, room.session, room.exported, sender->curve25519()));
  auto url = sender->upload(file.ciphertext);
  ASSERT_NO_FATAL_FAILURE(
      sender->send_bundle_message(room.room_id, file_object(file, url), bob.user_id, bob_device.client->device_id().value()));
  ASSERT_NO_FATAL_FAILURE(sync_bob());
  auto kept = report_for(room.room_id);  // kept, not taken before the join
  ASSERT_TRUE(kept);
  // Waiting means that the sync has stored the message but taken no keys from it: until Bob
  // accepts an invitation there is no inviter to check the sender against.
  EXPECT_EQ(kept->state, RoomKeyBundleReport::State::waiting);

  ASSERT_NO_FATAL_FAILURE(join(room.room_id));
  auto report = report_for(room.room_id);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->state, RoomKeyBundleReport::State::imported) << report->reason;
  // The count is of sessions, not messages: both messages were encrypted under one session, so it
  // is 1.
  EXPECT_EQ(report->imported, 1u);
  EXPECT_EQ(report->sender, alice.user_id);
  EXPECT_EQ(read(room), texts(room));
}

TEST_F(SharedHistory, BadBundlesImportNothingAndTheJoinStillSucceeds) {
  const std::string bob_device_id = bob_device.client->device_id().value();
  // A case is a way to damage the bundle and the refusal it must lead to. The file function is
  // called with the case's own room, after that room and its messages exist.
  struct Case {
    const char* name;
    // Gives the file object of the bundle message for the room.
    std::function<json::object(HistoryRoom&)> file;
    // Just the start is compared, because the download error goes on with a text that comes from
    // the failed request.
    std::string reason_starts;
  };
  // The cases about the file start from this correct bundle and spoil one thing, so the reason
  // given can be tied to it.
  auto good_bundle = [&](HistoryRoom& room) {
    return bundle_json(room.room_id, room.session, room.exported, sender->curve25519());
  };
  const std::vector<Case> cases = {
      {"the file is not on the server",
       [&](HistoryRoom& room) {
         auto file = encrypt_bundle(good_bundle(room));
         // The file is encrypted but not uploaded, and the address names media that the server
         // does not have.
         return file_object(file, "mxc://" + server.server_name + "/doesnotexist");
       },
       "The room key bundle could not be downloaded: "},
      {"the hash does not match",
       [&](HistoryRoom& room) {
         auto file = encrypt_bundle(good_bundle(room));
         auto url = sender->upload(file.ciphertext);
         // Replaced after the upload with 32 bytes of 7, the length of a SHA-256 value, so it
         // fails as a mismatch and not as a malformed hash.
         file.key.sha256 = base::Bytes(32, 7);
         return file_object(file, url);
       },
       "The room key bundle could not be decrypted: The encrypted attachment does not match its hash."},
      {"the key is not the one it was encrypted with",
       [&](HistoryRoom& room) {
         auto file = encrypt_bundle(good_bundle(room));
         auto url = sender->upload(file.ciphertext);
         // The hash covers the ciphertext and still fits, and counter mode decrypts with a wrong
         // key without an error. The result is noise, so the failure appears only at the parsing
         // of the JSON.
         file.key.key = base::Bytes(32, 9);
         return file_object(file, url);
       },
       "The room key bundle is not JSON"},
      {"JSON that is not a bundle",
       [&](HistoryRoom&) {
         // Decrypts and parses well, but has no room_keys member.
         auto file = encrypt_bundle(R"({"keys":[]})");
         return file_object(file, sender->upload(file.ciphertext));
       },
       "The room key bundle holds no room keys"},
      {"sessions of another room only",
       [&](HistoryRoom& room) {
         // The session and its key are the right ones and would open the messages. The foreign
         // room ID in the entry is what must keep them from being imported.
         auto file = encrypt_bundle(bundle_json("!another:" + server.server_name, room.session, room.exported,
                                                sender->curve25519()));
         return file_object(file, sender->upload(file.ciphertext));
       },
       "The room key bundle holds only sessions of other rooms"},
      {"larger than 32 MiB",
       [&](HistoryRoom&) {
         // The ciphertext is as long as the text, so the file is 1024 bytes over the limit. It is
         // spaces throughout, yet the expected reason is the size and not the JSON. The homeserver
         // has to accept an upload this large for the case to work.
         auto file = encrypt_bundle(std::string(crypto::kMaxRoomKeyBundleBytes + 1024, ' '));
         return file_object(file, sender->upload(file.ciphertext));
       },
       "The room key bundle is larger than 32 MiB"},
  };
  for (const auto& c : cases) {
    // Puts the case's name into failures below, including those inside the helpers, which would
    // otherwise show the same lines for every case.
    SCOPED_TRACE(c.name);
    // Bob's device is shared by the cases, so each gets a new room, and its report and messages
    // cannot be mistaken for those of an earlier one.
    auto room = history_room();
    ASSERT_NO_FATAL_FAILURE(sender->send_bundle_message(room.room_id, c.file(room), bob.user_id, bob_device_id));
    ASSERT_NO_FATAL_FAILURE(sync_bob());
    ASSERT_NO_FATAL_FAILURE(join(room.room_id));
    auto report = report_for(room.room_id);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->state, RoomKeyBundleReport::State::refused);
    // rfind with position 0 tries no other place, so a result of 0 means that the reason starts
    // with the expected text.
    EXPECT_EQ(report->reason.rfind(c.reason_starts, 0), 0u) << report->reason;
    EXPECT_EQ(report->imported, 0u);
    EXPECT_EQ(read(room), kUndecryptable);
    // A refused bundle must not undo or block the join: Bob is a member, and just the earlier
    // messages stay closed to him.
    auto joined = bob_device.client->room(room.room_id);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->membership(), Membership::joined);
  }
}

TEST_F(SharedHistory, BundleArrivingAfterTheJoinIsImportedByTheNextSync) {
  auto room = history_room();
  ASSERT_NO_FATAL_FAILURE(sync_bob());
  ASSERT_NO_FATAL_FAILURE(join(room.room_id));
  ASSERT_NO_FATAL_FAILURE(sync_bob());  // the joined room's timeline, cached undecryptable
  // No bundle has been sent yet, so the join had nothing to import and no report was made.
  EXPECT_FALSE(report_for(room.room_id));
  EXPECT_EQ(read(room), kUndecryptable);
  // The cache holds the events as ciphertext, in which the text cannot be found. This is the state
  // the later import has to mend.
  EXPECT_EQ(cached_with(room.room_id, room.messages[0].text), 0u);

  auto file = encrypt_bundle(bundle_json(room.room_id, room.session, room.exported, sender->curve25519()));
  auto url = sender->upload(file.ciphertext);
  ASSERT_NO_FATAL_FAILURE(sender->send_bundle_message(room.room_id, file_object(file, url), bob.user_id,
                                                      bob_device.client->device_id().value()));
  SyncResponse response;
  // The response is kept this time, because the client names in it the rooms for which the sync
  // brought keys.
  ASSERT_NO_FATAL_FAILURE(sync_bob(&response));
  auto report = report_for(room.room_id);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->state, RoomKeyBundleReport::State::imported) << report->reason;
  EXPECT_EQ(read(room), texts(room));
  // The cached timeline is decrypted again, and the sync that brought the bundle names the room.
  EXPECT_EQ(response.rooms_with_new_keys, std::vector<std::string>{room.room_id});
  // A count of exactly 1 shows that the readable event took the place of the encrypted one and was
  // not cached beside it.
  for (const auto& message : room.messages) EXPECT_EQ(cached_with(room.room_id, message.text), 1u) << message.text;
}

// Anyone who reaches Bob's device over Olm can send bundles: Carol's 300, one of them for the
// room Alice invites him to, neither push out Alice's bundle nor take its place.
TEST_F(SharedHistory, AnotherSendersBundlesNeitherPushOutNorReplaceTheInvitersBundle) {
  const std::string bob_device_id = bob_device.client->device_id().value();
  auto c = test::register_user(server, "stranger");
  ASSERT_TRUE(c);
  const test::TestUser carol = *c;
  // Carol's device is signed by her own identity, so her bundle cannot be refused for coming from
  // an unsigned device.
  auto carols_device = inviting_device(server, carol, true);
  auto room = history_room();
  // Alice's bundle arrives first and is thus the oldest, the one that a common limit dropping the
  // oldest would push out.
  ASSERT_NO_FATAL_FAILURE(send_room_bundle(*sender, room));

  // This bundle is correct and holds the keys of Alice's room. Who sent it is the one thing
  // against it.
  auto carols_file = encrypt_bundle(bundle_json(room.room_id, room.session, room.exported, sender->curve25519()));
  const auto carols_object = file_object(carols_file, carols_device->upload(carols_file.ciphertext));
  // Of 300 bundles 256 are kept. Number 150 is for the real room and lies both in the first 256 (0
  // to 255) and in the last 256 (44 to 299), so it survives whichever end is dropped. At a hundred
  // messages a sync, a little over 300 need four syncs, and the five below leave room.
  for (int n = 0; n < 300; ++n) {
    const std::string made_up = "!made-up-" + std::to_string(n) + ":" + server.server_name;
    ASSERT_NO_FATAL_FAILURE(carols_device->send_bundle_message(n == 150 ? room.room_id : made_up, carols_object,
                                                               bob.user_id, bob_device_id));
  }
  // The server hands out a hundred to-device messages a sync.
  for (int round = 0; round < 5; ++round) ASSERT_NO_FATAL_FAILURE(sync_bob());
  std::size_t carols = 0;
  for (const auto& report : bob_device.encryption->room_key_bundle_reports()) carols += report.sender == carol.user_id;
  // The limit counts per sender: Carol fills hers with 256, and Alice's bundle is kept beyond that
  // number.
  EXPECT_EQ(carols, 256u);
  ASSERT_TRUE(report_for(room.room_id, carol.user_id));

  ASSERT_NO_FATAL_FAILURE(join(room.room_id));
  // Two reports name this room now, so the sender has to be given to pick the right one.
  auto report = report_for(room.room_id, alice.user_id);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->state, RoomKeyBundleReport::State::imported) << report->reason;
  EXPECT_EQ(read(room), texts(room));
  auto carols_report = report_for(room.room_id, carol.user_id);
  ASSERT_TRUE(carols_report);
  // Refused at the join, when the accepted invitation shows that Alice is the inviter.
  EXPECT_EQ(carols_report->state, RoomKeyBundleReport::State::refused);
  EXPECT_EQ(carols_report->reason,
            "The room key bundle came from a user other than the one whose invitation was accepted");
}

TEST_F(SharedHistory, PlaintextBundleAndBundleFromAnUnsignedDeviceAreRefused) {
  const std::string bob_device_id = bob_device.client->device_id().value();
  // In the clear, straight through the server.
  auto plain_room = history_room();
  auto plain_file = encrypt_bundle(bundle_json(plain_room.room_id, plain_room.session, plain_room.exported,
                                               sender->curve25519()));
  auto plain_url = sender->upload(plain_file.ciphertext);
  // To-device content is laid out by user and then by device. The bundle is the same kind as in
  // the good case and goes to the same device; it merely lacks the Olm layer.
  json::object messages{
      {bob.user_id,
       json::object{{bob_device_id, json::object{{"room_id", plain_room.room_id},
                                                 {"file", file_object(plain_file, plain_url)}}}}}};
  auto sent = test::client_call(server, alice, "PUT",
                                "/_matrix/client/v3/sendToDevice/" +
                                    test::encode_path_segment(crypto::kRoomKeyBundleType) + "/" +
                                    test::unique_transaction_id(),
                                json::object{{"messages", messages}});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_NO_FATAL_FAILURE(sync_bob());
  ASSERT_NO_FATAL_FAILURE(join(plain_room.room_id));
  EXPECT_FALSE(report_for(plain_room.room_id));  // never kept
  EXPECT_EQ(read(plain_room), kUndecryptable);

  // Over Olm, but from a device of the inviter that her identity did not sign.
  auto unsigned_sender = inviting_device(server, alice, false);
  auto room = history_room();
  ASSERT_NO_FATAL_FAILURE(send_room_bundle(*unsigned_sender, room));
  ASSERT_NO_FATAL_FAILURE(join(room.room_id));
  auto report = report_for(room.room_id);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->state, RoomKeyBundleReport::State::refused);
  EXPECT_EQ(report->reason, "The room key bundle came from a device that the inviting user did not sign");
  // The report names the device that sent the message, not the one that made and uploaded the
  // bundle, which here is `sender`.
  EXPECT_EQ(report->sender_device, unsigned_sender->device_id());
  EXPECT_EQ(read(room), kUndecryptable);
}

}  // namespace
