/*
 * Runs whole crypto machines against an in-memory key server to check what they upload, accept,
 * refuse and remember, from device keys and Olm sessions to room keys, cross-signing and backup
 * import. A typical test creates devices, makes a room known to them, sends through the server and
 * looks at what the receiver got. The receiver has to sync before it decrypts, since the sync
 * brings the room key. State moves between devices by requests, except where a test edits an
 * inbox, an event or a store itself.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <deque>
#include <map>

#include "base/clock.h"
#include "base/json.h"
#include "base/secret.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/crypto/signing.h"
#include "tests/matrix_crypto/key_server.h"

namespace tovan::matrix::crypto {
namespace {
namespace json = boost::json;
using test_support::Device;
using test_support::KeyServer;
using test_support::encrypted_room;
using test_support::kPickleKey;

// Reduces a result to one string, so a failed decryption shows its reason right in the comparison
// that fails. A successful one must also be a room message.
std::string body_of(const RoomEventDecryption& result) {
  if (!result.decrypted) return "undecryptable: " + result.reason;
  auto event = json::parse(result.event_json).as_object();
  EXPECT_EQ(event.at("type").as_string(), "m.room.message");
  return std::string(event.at("content").at("body").as_string());
}

// Gives each test a fresh clock and key server, so no keys carry over between tests. The server
// keeps a reference to the clock, which is therefore declared first.
class CryptoMachineTest : public ::testing::Test {
 protected:
  // The devices learn "!r:example.org" as an encrypted room of Alice and Bob, then
  // send the requests that follow (every device learns it before any sends).
  void share_encrypted_room(std::initializer_list<Device*> devices) {
    const auto room = encrypted_room({"@alice:example.org", "@bob:example.org"});
    for (Device* device : devices) ASSERT_TRUE(device->machine->update_room("!r:example.org", room).ok());
    for (Device* device : devices) server.flush(*device);
  }

  base::TestClock clock{1700000000000};
  KeyServer server{clock};
};

TEST_F(CryptoMachineTest, FirstUploadCarriesSignedDeviceOneTimeAndFallbackKeys) {
  // Made by hand, because new_device would flush and so send the very upload that this test wants
  // to look at.
  Device device{"@alice:example.org", "ALICEDEV"};
  auto machine = CryptoMachine::create(device.user_id, device.device_id, device.store, kPickleKey, clock);
  ASSERT_TRUE(machine.ok());
  auto requests = (*machine)->outgoing_requests();
  ASSERT_TRUE(requests.ok());
  // Will point into requests, which has to stay alive and unchanged while the upload is examined.
  const OutgoingRequest* upload = nullptr;
  for (const auto& r : *requests) {
    if (r.path.back() == "upload") upload = &r;
  }
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->path, (std::vector<std::string>{"_matrix", "client", "v3", "keys", "upload"}));
  auto body = json::parse(upload->body).as_object();
  const auto& keys = (*machine)->identity_keys();
  const auto& device_keys = body.at("device_keys").as_object();
  EXPECT_EQ(device_keys.at("user_id").as_string(), "@alice:example.org");
  EXPECT_EQ(device_keys.at("keys").at("curve25519:ALICEDEV").as_string(), keys.curve25519);
  EXPECT_TRUE(verify_json_signature(device_keys, "@alice:example.org", "ed25519:ALICEDEV", keys.ed25519));
  const auto& otks = body.at("one_time_keys").as_object();
  // The machine keeps 50 one-time keys on the server. Each is a signed object of its own, so each
  // signature is checked.
  EXPECT_EQ(otks.size(), 50u);
  for (const auto& [id, key] : otks) {
    EXPECT_TRUE(std::string_view(id).starts_with("signed_curve25519:"));
    EXPECT_TRUE(verify_json_signature(key.as_object(), "@alice:example.org", "ed25519:ALICEDEV", keys.ed25519));
  }
  const auto& fallback = body.at("fallback_keys").as_object();
  ASSERT_EQ(fallback.size(), 1u);
  // The fallback mark is inside the signed object, so the signature checked next covers it too.
  EXPECT_TRUE(fallback.begin()->value().at("fallback").as_bool());
  EXPECT_TRUE(verify_json_signature(fallback.begin()->value().as_object(), "@alice:example.org", "ed25519:ALICEDEV",
                                    keys.ed25519));

  // While the upload is in flight nothing more is offered.
  auto again = (*machine)->outgoing_requests();
  ASSERT_TRUE(again.ok());
  for (const auto& r : *again) EXPECT_NE(r.path.back(), "upload");
}

TEST_F(CryptoMachineTest, OneTimeAndFallbackKeysAreToppedUpFromSyncCounts) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  EXPECT_EQ(server.one_time_keys_on_server(*alice), 50u);
  // Cleared so that the count covers this sync alone. The server still has all 50 keys, so no
  // upload is due.
  server.requests_seen.clear();
  server.sync(*alice);
  EXPECT_EQ(std::count(server.requests_seen.begin(), server.requests_seen.end(), "upload"), 0);

  // Others claimed 45 keys: the device brings the count back to 50.
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  for (int i = 0; i < 45; ++i) {
    json::object claim{{"one_time_keys", json::object{{"@alice:example.org",
                                                      json::object{{"ALICEDEV", "signed_curve25519"}}}}}};
    // Goes straight to the server without Bob's machine, which takes keys away but starts no
    // session. After 45 claims 5 of the 50 are left.
    server.handle(*bob, {"x", "POST", {"_matrix", "client", "v3", "keys", "claim"}, base::write_compact(claim)});
  }
  EXPECT_EQ(server.one_time_keys_on_server(*alice), 5u);
  // The sync reports 5 keys, and the flush inside it uploads the 45 that are lacking.
  server.sync(*alice);
  EXPECT_EQ(server.one_time_keys_on_server(*alice), 50u);

  // The fallback key was used: a new one is uploaded.
  server.drain_one_time_keys(*alice);
  json::object claim{{"one_time_keys", json::object{{"@alice:example.org",
                                                    json::object{{"ALICEDEV", "signed_curve25519"}}}}}};
  auto answer = server.handle(*bob, {"x", "POST", {"_matrix", "client", "v3", "keys", "claim"},
                                     base::write_compact(claim)});
  std::string used = answer.at("one_time_keys").at("@alice:example.org").at("ALICEDEV").as_object().begin()->key();
  server.requests_seen.clear();
  server.sync(*alice);
  // One upload carries both the new one-time keys and the new fallback key. The sync after it
  // reports 50 keys and an unused fallback key, so the count stays at 1.
  EXPECT_EQ(std::count(server.requests_seen.begin(), server.requests_seen.end(), "upload"), 1);
  server.sync(*alice);
  EXPECT_EQ(std::count(server.requests_seen.begin(), server.requests_seen.end(), "upload"), 1);
  answer = server.handle(*bob, {"x", "POST", {"_matrix", "client", "v3", "keys", "claim"}, base::write_compact(claim)});
  EXPECT_NE(answer.at("one_time_keys").at("@alice:example.org").at("ALICEDEV").as_object().begin()->key(), used);
}

TEST_F(CryptoMachineTest, OlmToDeviceMessagesFlowBothWaysAndReplaysAreRefused) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  ASSERT_NO_FATAL_FAILURE(share_encrypted_room({alice.get(), bob.get()}));

  // The room key share establishes Alice -> Bob over a pre-key message.
  auto event = server.send_room_message(*alice, "!r:example.org", "hello");
  // A single event, because Bob has one device to receive the room key.
  ASSERT_EQ(server.waiting_to_device(*bob), 1u);
  // A copy, taken before the sync empties the inbox; it is played again at the end.
  auto prekey = server.inbox(*bob).front();
  // Ciphertexts are filed under the receiver's curve25519 key. Type 0 is a pre-key message, which
  // carries what the receiver needs to set up the session.
  EXPECT_EQ(prekey.at("content").at("ciphertext").at(bob->machine->identity_keys().curve25519).at("type").as_int64(),
            0);
  auto outcome = server.sync(*bob);
  EXPECT_TRUE(outcome.refused.empty());
  ASSERT_EQ(outcome.new_room_keys.size(), 1u);
  EXPECT_TRUE(outcome.to_device.empty());  // room keys never leave the machine

  // Bob answers over the same session with a normal message.
  auto reply = bob->machine->encrypt_to_device("m.test", json::object{{"n", 1}},
                                               {{"@alice:example.org", "ALICEDEV"}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_TRUE(bob->machine->receive_response(reply->id, server.handle(*bob, *reply)).ok());
  auto sent = server.inbox(*alice).front();
  outcome = server.sync(*alice);
  ASSERT_EQ(outcome.to_device.size(), 1u);
  EXPECT_EQ(outcome.to_device[0].type, "m.test");
  EXPECT_EQ(outcome.to_device[0].sender, "@bob:example.org");
  EXPECT_EQ(outcome.to_device[0].content_json, R"({"n":1})");
  EXPECT_EQ(outcome.to_device[0].sender_curve25519, bob->machine->identity_keys().curve25519);
  EXPECT_EQ(outcome.to_device[0].sender_ed25519, bob->machine->identity_keys().ed25519);

  // The same ciphertext again, and Bob's pre-key message again: both refused.
  server.inbox(*alice).push_back(sent);
  outcome = server.sync(*alice);
  EXPECT_TRUE(outcome.to_device.empty());
  EXPECT_EQ(outcome.refused.size(), 1u);
  server.inbox(*bob).push_back(prekey);
  outcome = server.sync(*bob);
  EXPECT_TRUE(outcome.new_room_keys.empty());
  EXPECT_EQ(outcome.refused.size(), 1u);
}

TEST_F(CryptoMachineTest, RoomKeysCountOnlyWhenTheyCameOverOlm) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  ASSERT_NO_FATAL_FAILURE(share_encrypted_room({alice.get(), bob.get()}));
  // Made by the test and unknown to both machines, so whether Bob can read the event tells whether
  // he accepted this very key.
  auto outbound = OutboundGroupSession::create();
  auto payload = R"({"content":{"body":"x","msgtype":"m.text"},"room_id":"!r:example.org","type":"m.room.message"})";
  json::object key{{"algorithm", "m.megolm.v1.aes-sha2"}, {"room_id", "!r:example.org"},
                   {"session_id", outbound.id()}, {"session_key", outbound.session_key()}};
  json::value event = json::object{
      {"type", "m.room.encrypted"}, {"sender", "@alice:example.org"}, {"event_id", "$x"}, {"origin_server_ts", 1},
      {"content", json::object{{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", outbound.encrypt(payload)},
                               {"session_id", outbound.id()}}}};
  // In the clear, or forwarded without being asked for: neither is taken.
  server.inbox(*bob).push_back(json::object{{"sender", "@alice:example.org"}, {"type", "m.room_key"}, {"content", key}});
  auto forwarded = alice->machine->encrypt_to_device("m.forwarded_room_key", key, {{"@bob:example.org", "BOBDEV"}});
  EXPECT_FALSE(forwarded.ok());  // no session with Bob yet: share a room key first
  server.send_room_message(*alice, "!r:example.org", "opens a session");
  forwarded = alice->machine->encrypt_to_device("m.forwarded_room_key", key, {{"@bob:example.org", "BOBDEV"}});
  ASSERT_TRUE(forwarded.ok()) << forwarded.error();
  // The answer is not passed back to Alice's machine; the test only needs the event to reach Bob's
  // inbox.
  server.handle(*alice, *forwarded);
  auto outcome = server.sync(*bob);
  // Three events reach Bob in this sync: the key in the clear, the share that opened the session
  // and the forwarded key.
  EXPECT_EQ(outcome.new_room_keys.size(), 1u);  // only the real share
  EXPECT_TRUE(outcome.to_device.empty());
  EXPECT_FALSE(bob->machine->decrypt_room_event("!r:example.org", event).decrypted);

  // The same key over Olm as m.room_key is taken.
  auto shared = alice->machine->encrypt_to_device("m.room_key", key, {{"@bob:example.org", "BOBDEV"}});
  ASSERT_TRUE(shared.ok());
  server.handle(*alice, *shared);
  outcome = server.sync(*bob);
  // An entry of new_room_keys is the room ID, a space and the session ID.
  EXPECT_EQ(outcome.new_room_keys, std::vector<std::string>{"!r:example.org " + outbound.id()});
  EXPECT_TRUE(bob->machine->decrypt_room_event("!r:example.org", event).decrypted);
}

TEST_F(CryptoMachineTest, ToDeviceMessageWithForgedSenderIsRefused) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  // Only Alice needs to know the room. Bob's machine receives key shares without having been told
  // of it.
  ASSERT_NO_FATAL_FAILURE(share_encrypted_room({alice.get()}));
  server.send_room_message(*alice, "!r:example.org", "hello");
  // The server rewrites the outer sender: the encrypted envelope disagrees.
  server.inbox(*bob).front().as_object()["sender"] = "@mallory:example.org";
  auto outcome = server.sync(*bob);
  EXPECT_TRUE(outcome.new_room_keys.empty());
  EXPECT_EQ(outcome.refused.size(), 1u);
}

TEST_F(CryptoMachineTest, MegolmRoomMessagesFlowBothWays) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  ASSERT_NO_FATAL_FAILURE(share_encrypted_room({alice.get(), bob.get()}));

  auto first = server.send_room_message(*alice, "!r:example.org", "hello Bob");
  // Brings the room key to Bob; before this sync he would have nothing to decrypt the message
  // with.
  server.sync(*bob);
  auto result = bob->machine->decrypt_room_event("!r:example.org", first);
  EXPECT_EQ(body_of(result), "hello Bob");
  EXPECT_EQ(result.sender_curve25519, alice->machine->identity_keys().curve25519);
  EXPECT_EQ(result.sender_ed25519, alice->machine->identity_keys().ed25519);
  // Holds for a key that came over Olm from a device Bob knows. A key imported from the backup
  // does not earn it, as the backup test shows.
  EXPECT_TRUE(result.sender_device_verified);
  // The sender reads its own message.
  EXPECT_EQ(body_of(alice->machine->decrypt_room_event("!r:example.org", first)), "hello Bob");

  auto second = server.send_room_message(*bob, "!r:example.org", "hello Alice");
  server.sync(*alice);
  EXPECT_EQ(body_of(alice->machine->decrypt_room_event("!r:example.org", second)), "hello Alice");

  // A later message of the same session needs no new share.
  auto third = server.send_room_message(*alice, "!r:example.org", "again");
  // Bob's inbox was emptied by his sync, so a second share of the key would be seen waiting here.
  EXPECT_EQ(server.waiting_to_device(*bob), 0u);
  EXPECT_EQ(body_of(bob->machine->decrypt_room_event("!r:example.org", third)), "again");

  // Decryption is bound to the room the key was for.
  EXPECT_FALSE(bob->machine->decrypt_room_event("!other:example.org", third).decrypted);
}

TEST_F(CryptoMachineTest, ReplayedMegolmIndexUnderAnotherEventIsRefused) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  ASSERT_NO_FATAL_FAILURE(share_encrypted_room({alice.get()}));
  auto event = server.send_room_message(*alice, "!r:example.org", "pay 10");
  server.sync(*bob);
  EXPECT_EQ(body_of(bob->machine->decrypt_room_event("!r:example.org", event)), "pay 10");
  // The same event again (a re-fetch, a second timeline pass) is fine.
  EXPECT_EQ(body_of(bob->machine->decrypt_room_event("!r:example.org", event)), "pay 10");

  struct Case { std::string_view what; std::string event_id; std::int64_t ts; };
  // Both cases keep the ciphertext and thus the message index. The machine ties an index to the
  // event ID and timestamp it first came with, so a change in either one is enough to refuse it.
  for (const auto& c : std::initializer_list<Case>{{"other event ID", "$replay", event.at("origin_server_ts").as_int64()},
                                                   {"other timestamp", std::string(event.at("event_id").as_string()),
                                                    event.at("origin_server_ts").as_int64() + 1}}) {
    auto replay = event;
    replay.as_object()["event_id"] = c.event_id;
    replay.as_object()["origin_server_ts"] = c.ts;
    auto result = bob->machine->decrypt_room_event("!r:example.org", replay);
    EXPECT_FALSE(result.decrypted) << c.what;
    EXPECT_EQ(result.reason, "The message was replayed.") << c.what;
  }
}

TEST_F(CryptoMachineTest, UndecryptableEventsComeBackMarkedAndWhole) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  ASSERT_NO_FATAL_FAILURE(share_encrypted_room({alice.get()}));
  auto before = server.send_room_message(*alice, "!r:example.org", "before Carol");

  // Carol's device appears later: the key reaches her from its current index on.
  auto carol = server.new_device("@carol:example.org", "CAROLDEV");
  ASSERT_TRUE(alice->machine->update_room(
      "!r:example.org", encrypted_room({"@alice:example.org", "@bob:example.org", "@carol:example.org"})).ok());
  // A new member does not cause a new session: the first message has index 0 in it and this one
  // index 1, where Carol's copy of the key begins.
  auto after = server.send_room_message(*alice, "!r:example.org", "after Carol");
  server.sync(*carol);
  EXPECT_EQ(body_of(carol->machine->decrypt_room_event("!r:example.org", after)), "after Carol");

  auto garbled = after;
  garbled.as_object()["content"].as_object()["ciphertext"] = "AAAA";
  // An event ID of its own sets it apart from the message that Carol has already read.
  garbled.as_object()["event_id"] = "$garbled";
  auto other_algorithm = after;
  other_algorithm.as_object()["content"].as_object()["algorithm"] = "m.unknown";
  auto unknown_session = after;
  // Only the session ID is changed, so the lookup of the key fails before the ciphertext matters.
  unknown_session.as_object()["content"].as_object()["session_id"] = "unknown";
  struct Case { std::string_view what; json::value event; std::string_view reason; };
  for (const auto& c : std::initializer_list<Case>{
           {"sent before the device had the key", before, "The room key for this message does not reach back this far."},
           {"key never received", unknown_session, "The room key for this message is missing."},
           {"garbled ciphertext", garbled, "The message could not be decrypted."},
           {"unknown algorithm", other_algorithm, "The event uses an unsupported encryption algorithm."}}) {
    auto result = carol->machine->decrypt_room_event("!r:example.org", c.event);
    EXPECT_FALSE(result.decrypted) << c.what;
    EXPECT_EQ(result.reason, c.reason) << c.what;
    EXPECT_EQ(json::parse(result.event_json), c.event) << c.what;  // nothing lost
  }
}

TEST_F(CryptoMachineTest, MessageFromAnotherSenderUnderSomeonesKeyIsRefused) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  ASSERT_NO_FATAL_FAILURE(share_encrypted_room({alice.get()}));
  auto event = server.send_room_message(*alice, "!r:example.org", "mine");
  server.sync(*bob);
  // Changes the sender of the room event and not that of the key share. Bob has the right key, so
  // the refusal comes from comparing the sender with the key's owner.
  event.as_object()["sender"] = "@mallory:example.org";
  auto result = bob->machine->decrypt_room_event("!r:example.org", event);
  EXPECT_FALSE(result.decrypted);
  EXPECT_EQ(result.reason, "The message's sender does not own its room key.");
}

TEST_F(CryptoMachineTest, RoomKeyRotatesByCountTimeAndDeparture) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  RoomEncryptionSettings settings;
  // Two messages for each key, so the third one needs a new key.
  settings.rotation_period_msgs = 2;
  ASSERT_TRUE(alice->machine->update_room(
      "!r:example.org", encrypted_room({"@alice:example.org", "@bob:example.org"}, {}, settings)).ok());
  server.flush(*alice);
  auto session_of = [](const json::value& event) {
    return std::string(event.at("content").at("session_id").as_string());
  };
  auto m1 = server.send_room_message(*alice, "!r:example.org", "1");
  auto m2 = server.send_room_message(*alice, "!r:example.org", "2");
  auto m3 = server.send_room_message(*alice, "!r:example.org", "3");
  EXPECT_EQ(session_of(m1), session_of(m2));
  EXPECT_NE(session_of(m2), session_of(m3));

  // The message count cannot be the cause of the next rotation, since 3 was the first of two
  // messages allowed under its key. The time limit is left at its default, which the test takes to
  // be at most seven days.
  clock.advance(std::chrono::hours(24 * 7));
  auto m4 = server.send_room_message(*alice, "!r:example.org", "4");
  EXPECT_NE(session_of(m3), session_of(m4));

  // Bob leaves: the next key is new and never reaches him.
  server.sync(*bob);
  ASSERT_TRUE(alice->machine->update_room(
      "!r:example.org", encrypted_room({"@alice:example.org"}, {}, settings)).ok());
  auto m5 = server.send_room_message(*alice, "!r:example.org", "5");
  // Message 5 would be the second under its key, which the count allows, so this change comes from
  // the departure.
  EXPECT_NE(session_of(m4), session_of(m5));
  server.sync(*bob);
  EXPECT_EQ(body_of(bob->machine->decrypt_room_event("!r:example.org", m4)), "4");
  EXPECT_FALSE(bob->machine->decrypt_room_event("!r:example.org", m5).decrypted);
}

TEST_F(CryptoMachineTest, InvitedMembersGetKeysUnlessHistoryIsForJoinedOnly) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  struct Case { std::string_view visibility; bool bob_reads; };
  int n = 0;
  for (auto [visibility, bob_reads] : std::initializer_list<Case>{{"shared", true}, {"invited", true},
                                                                 {"joined", false}}) {
    // A new room for each case, so a key from an earlier case cannot help Bob to read.
    std::string room = "!r" + std::to_string(++n) + ":example.org";
    auto info = encrypted_room({"@alice:example.org"}, {"@bob:example.org"});
    info.history_visibility = visibility;
    ASSERT_TRUE(alice->machine->update_room(room, info).ok());
    server.flush(*alice);
    auto event = server.send_room_message(*alice, room, "hi");
    // Runs in the joined case too, so that a key sent to Bob by mistake would arrive and be
    // noticed.
    server.sync(*bob);
    EXPECT_EQ(bob->machine->decrypt_room_event(room, event).decrypted, bob_reads) << visibility;
  }
}

TEST_F(CryptoMachineTest, DeviceKeysWithBadSignaturesAreNotTrusted) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  // Spoils the next answer to a key query, here the one about Bob that the tracking makes due.
  server.tamper_next_query = true;
  ASSERT_TRUE(alice->machine->update_tracked_users({"@bob:example.org"}).ok());
  server.flush(*alice);
  EXPECT_TRUE(alice->machine->devices("@bob:example.org").empty());
  // The query counts as answered although the device was dropped: the list is current and empty.
  // The machine therefore does not ask again until it hears of a change.
  EXPECT_FALSE(alice->machine->is_user_outdated("@bob:example.org"));

  // A change notice makes the list outdated; the next query brings the device.
  server.sync(*alice, {"@bob:example.org"});
  auto devices = alice->machine->devices("@bob:example.org");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, "BOBDEV");
  EXPECT_EQ(devices[0].ed25519, bob->machine->identity_keys().ed25519);

  // Leaving every shared room stops the tracking.
  server.sync(*alice, {}, {"@bob:example.org"});
  EXPECT_FALSE(alice->machine->is_user_tracked("@bob:example.org"));
}

TEST_F(CryptoMachineTest, StateSurvivesReopeningUnderThePickleKey) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  ASSERT_NO_FATAL_FAILURE(share_encrypted_room({alice.get(), bob.get()}));
  auto first = server.send_room_message(*alice, "!r:example.org", "one");
  server.sync(*bob);
  ASSERT_EQ(body_of(bob->machine->decrypt_room_event("!r:example.org", first)), "one");
  // Kept by value, because the machine it comes from is destroyed below.
  const auto identity = bob->machine->identity_keys();

  // One account record per device.
  auto accounts = bob->store.load_all("account");
  ASSERT_TRUE(accounts.ok());
  ASSERT_EQ(accounts->size(), 1u);

  // The first machine goes before others try to open its store.
  bob->machine.reset();
  auto wrong = CryptoMachine::open(bob->user_id, bob->device_id, bob->store,
                                   base::SecretView(std::string_view("another key of thirty-two bytes!")), clock);
  EXPECT_FALSE(wrong.ok());
  // The further refusals are another device ID, creating over an account that exists and opening a
  // store with no account. None of them may harm the store, since the proper open below still has
  // to succeed.
  EXPECT_FALSE(CryptoMachine::open("@bob:example.org", "OTHERDEV", bob->store, kPickleKey, clock).ok());
  EXPECT_FALSE(CryptoMachine::create(bob->user_id, bob->device_id, bob->store, kPickleKey, clock).ok());
  MemoryRecordStore empty;
  EXPECT_FALSE(CryptoMachine::open(bob->user_id, bob->device_id, empty, kPickleKey, clock).ok());

  auto reopened = CryptoMachine::open(bob->user_id, bob->device_id, bob->store, kPickleKey, clock);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  bob->machine = std::move(reopened).value();
  EXPECT_EQ(bob->machine->identity_keys().curve25519, identity.curve25519);
  EXPECT_EQ(bob->machine->identity_keys().ed25519, identity.ed25519);
  // Inbound room keys, replay records, Olm sessions and device lists all came back.
  EXPECT_EQ(body_of(bob->machine->decrypt_room_event("!r:example.org", first)), "one");
  auto replay = first;
  replay.as_object()["event_id"] = "$again";
  EXPECT_FALSE(bob->machine->decrypt_room_event("!r:example.org", replay).decrypted);
  EXPECT_FALSE(bob->machine->is_user_outdated("@alice:example.org"));
  // Works without claiming a key first only because the Olm session with Alice was restored.
  auto reply = bob->machine->encrypt_to_device("m.test", json::object{{"after", "restart"}},
                                               {{"@alice:example.org", "ALICEDEV"}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_TRUE(bob->machine->receive_response(reply->id, server.handle(*bob, *reply)).ok());
  auto outcome = server.sync(*alice);
  ASSERT_EQ(outcome.to_device.size(), 1u);
  EXPECT_EQ(outcome.to_device[0].content_json, R"({"after":"restart"})");

  // Bob's outbound key survives too: Alice reads what he sends after the restart.
  auto second = server.send_room_message(*bob, "!r:example.org", "two");
  server.sync(*alice);
  EXPECT_EQ(body_of(alice->machine->decrypt_room_event("!r:example.org", second)), "two");
  server.requests_seen.clear();
  auto third = server.send_room_message(*bob, "!r:example.org", "three");
  EXPECT_EQ(std::count(server.requests_seen.begin(), server.requests_seen.end(), "m.room.encrypted"), 0);
}

TEST_F(CryptoMachineTest, DevicesWithoutOneTimeKeysAreSkippedNotWaitedFor) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  // Together with the fallback switched off, this makes a claim for Bob's device come back empty,
  // so no Olm session can start and no room key can be sent to him.
  server.drain_one_time_keys(*bob);
  server.allow_fallback = false;
  ASSERT_NO_FATAL_FAILURE(share_encrypted_room({alice.get()}));
  auto event = server.send_room_message(*alice, "!r:example.org", "nobody home");
  // A failed send gives null, so this shows that Alice could encrypt although one device got no
  // key.
  ASSERT_FALSE(event.is_null());
  server.sync(*bob);
  EXPECT_FALSE(bob->machine->decrypt_room_event("!r:example.org", event).decrypted);
}

TEST_F(CryptoMachineTest, SendingNeedsAnEncryptedRoomAndASharedKey) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  // A room that was never passed to update_room counts as not encrypted, and both sharing a key
  // and encrypting are refused for it.
  auto plain = alice->machine->prepare_room_send("!plain:example.org");
  EXPECT_FALSE(plain.ok());
  EXPECT_FALSE(alice->machine->encrypt_room_event("!plain:example.org", "m.room.message", {}).ok());
  ASSERT_TRUE(alice->machine->update_room("!r:example.org", encrypted_room({"@alice:example.org"})).ok());
  // The room is encrypted, but without prepare_room_send there is no shared key yet to encrypt
  // with.
  EXPECT_FALSE(alice->machine->encrypt_room_event("!r:example.org", "m.room.message", {}).ok());
  // Encryption, once on, is not switched off by later state.
  RoomCryptoInfo cleared;
  // The encryption settings are left unset on purpose; only the members are given.
  cleared.joined = {"@alice:example.org"};
  ASSERT_TRUE(alice->machine->update_room("!r:example.org", cleared).ok());
  EXPECT_TRUE(alice->machine->is_room_encrypted("!r:example.org"));
}

TEST_F(CryptoMachineTest, LostOlmSessionIsReplacedAfterUnreadableMessage) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  ASSERT_NO_FATAL_FAILURE(share_encrypted_room({alice.get(), bob.get()}));
  MemoryRecordStore bob_before = bob->store;  // Bob before he ever talked to Alice
  server.send_room_message(*alice, "!r:example.org", "hello");
  server.sync(*bob);
  // Encrypts over the session the sender already has and passes the request through the server.
  // The receiver's sync is left to the caller.
  auto send = [&](Device& from, std::string_view to_user, std::string_view to_device, int n) {
    auto request = from.machine->encrypt_to_device("m.test", json::object{{"n", n}},
                                                   {{std::string(to_user), std::string(to_device)}});
    ASSERT_TRUE(request.ok()) << request.error();
    ASSERT_TRUE(from.machine->receive_response(request->id, server.handle(from, *request)).ok());
  };
  // Bob's answer matters: until Alice has read one, she keeps sending pre-key messages, from which
  // a restored Bob could set up the session again and the loss would not show.
  send(*bob, "@alice:example.org", "ALICEDEV", 1);
  ASSERT_EQ(server.sync(*alice).to_device.size(), 1u);  // Alice now sends normal messages

  // Bob's device loses the session (restored from an older copy).
  bob->store = bob_before;
  auto reopened = CryptoMachine::open(bob->user_id, bob->device_id, bob->store, kPickleKey, clock);
  ASSERT_TRUE(reopened.ok());
  bob->machine = std::move(reopened).value();
  clock.advance(std::chrono::seconds(1));
  // Alice cannot know of the loss and writes over the old session.
  send(*alice, "@bob:example.org", "BOBDEV", 2);
  auto outcome = server.sync(*bob);  // refused; Bob asks for Alice's keys, then claims
  EXPECT_TRUE(outcome.to_device.empty());
  EXPECT_EQ(outcome.refused.size(), 1u);
  server.flush(*bob);  // the dummy over the new session
  clock.advance(std::chrono::seconds(1));
  outcome = server.sync(*alice);
  // The dummy has no content of interest. Reading it gives Alice the new session, and it is handed
  // out like other to-device events.
  ASSERT_EQ(outcome.to_device.size(), 1u);
  EXPECT_EQ(outcome.to_device[0].type, "m.dummy");
  EXPECT_TRUE(outcome.to_device[0].sender_device_known);

  // From now on Alice writes over the new session, and Bob reads it.
  send(*alice, "@bob:example.org", "BOBDEV", 3);
  outcome = server.sync(*bob);
  ASSERT_EQ(outcome.to_device.size(), 1u);
  // Message 2 stays lost; only what is sent after the new session was set up can be read.
  EXPECT_EQ(outcome.to_device[0].content_json, R"({"n":3})");
}

TEST_F(CryptoMachineTest, SessionsStartedFromTheFallbackKeyAreBounded) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto mallory = server.new_device("@mallory:example.org", "MALLORYDEV");
  // Without one-time keys the claim has to be answered with the fallback key.
  server.drain_one_time_keys(*alice);
  json::object claim{{"one_time_keys", json::object{{"@alice:example.org",
                                                    json::object{{"ALICEDEV", "signed_curve25519"}}}}}};
  auto answer = server.handle(*mallory, {"x", "POST", {"_matrix", "client", "v3", "keys", "claim"},
                                         base::write_compact(claim)});
  const auto& fallback = answer.at("one_time_keys").at("@alice:example.org").at("ALICEDEV").as_object();
  ASSERT_EQ(fallback.size(), 1u);
  const std::string fallback_key(fallback.begin()->value().at("key").as_string());

  // A peer starts session after session from the same fallback key.
  auto peer = Account::create();
  const auto peer_keys = peer.identity_keys();
  const auto& alice_keys = alice->machine->identity_keys();
  for (int i = 0; i < 12; ++i) {
    // Possible 12 times over since a fallback key, unlike a one-time key, is not discarded when a
    // session is started from it.
    auto session = Session::create_outbound(peer, alice_keys.curve25519, fallback_key);
    ASSERT_TRUE(session.ok());
    // The plaintext names the sender, the recipient and the ed25519 keys of both, so the receiver
    // can compare them with the outer event and with itself.
    json::object plaintext{{"type", "m.test"}, {"content", json::object{{"i", i}}},
                           {"sender", "@mallory:example.org"}, {"recipient", "@alice:example.org"},
                           {"recipient_keys", json::object{{"ed25519", alice_keys.ed25519}}},
                           {"keys", json::object{{"ed25519", peer_keys.ed25519}}}};
    auto message = session->encrypt(base::write_compact(plaintext));
    server.inbox(*alice).push_back(json::object{
        {"sender", "@mallory:example.org"}, {"type", "m.room.encrypted"},
        {"content", json::object{{"algorithm", "m.olm.v1.curve25519-aes-sha2"}, {"sender_key", peer_keys.curve25519},
                                 {"ciphertext", json::object{{alice_keys.curve25519,
                                                              json::object{{"type", message.type},
                                                                           {"body", message.body}}}}}}}});
  }
  auto outcome = server.sync(*alice);
  // All 12 messages are read, but only 10 sessions stay in the store: the bound is on what is kept
  // and not on what is delivered.
  EXPECT_EQ(outcome.to_device.size(), 12u);
  EXPECT_EQ(alice->store.count("olm_session"), 10u);
}

TEST_F(CryptoMachineTest, RoomKeysForManyDevicesGoOutInBoundedRequests) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  std::vector<Account> accounts;
  // 260 devices are ten more than one request of 250 holds, so a second, smaller request is
  // needed.
  for (int i = 0; i < 260; ++i) accounts.push_back(Account::create());
  for (int i = 0; i < 260; ++i) server.publish_bare_device("@crowd:example.org", "D" + std::to_string(i), accounts[i]);
  ASSERT_TRUE(alice->machine->update_room("!big:example.org",
                                          encrypted_room({"@alice:example.org", "@crowd:example.org"})).ok());
  server.flush(*alice);
  std::vector<std::size_t> sizes;
  // Goes on until the machine asks for nothing more, since the claims have to be answered before
  // the keys can be sent. Five rounds is a cap.
  for (int round = 0; round < 5; ++round) {
    auto requests = alice->machine->prepare_room_send("!big:example.org");
    ASSERT_TRUE(requests.ok()) << requests.error();
    if (requests->empty()) break;
    for (const auto& request : *requests) {
      // Other requests, such as key claims, are answered like these but not measured.
      if (request.path[3] == "sendToDevice") {
        auto body = json::parse(request.body);
        // All the devices belong to one user, so the size of that user's entry is the number of
        // devices in the request.
        sizes.push_back(body.at("messages").at("@crowd:example.org").as_object().size());
      }
      ASSERT_TRUE(alice->machine->receive_response(request.id, server.handle(*alice, request)).ok());
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{250, 10}));
  EXPECT_TRUE(alice->machine->encrypt_room_event("!big:example.org", "m.room.message", {{"body", "hi all"}}).ok());
}

TEST(SyncChanges, AreReadFromTheSyncResponse) {
  auto response = json::parse(R"({
    "next_batch": "s72595_4483_1934",
    "to_device": {"events": [{"type": "m.dummy", "sender": "@a:example.org", "content": {}}]},
    "device_lists": {"changed": ["@alice:example.com"], "left": ["@bob:example.com", 5]},
    "device_one_time_keys_count": {"signed_curve25519": 20},
    "device_unused_fallback_key_types": ["signed_curve25519"]
  })");
  // The result refers to the to-device events by pointer, so the response is kept in a variable
  // for as long as the changes are read.
  auto changes = sync_changes_from_response(response);
  ASSERT_NE(changes.to_device_events, nullptr);
  EXPECT_EQ(changes.to_device_events->size(), 1u);
  EXPECT_EQ(changes.changed_users, std::vector<std::string>{"@alice:example.com"});
  // The number 5 in the list is not a user ID; it is passed over and the rest is kept.
  EXPECT_EQ(changes.left_users, std::vector<std::string>{"@bob:example.com"});
  EXPECT_EQ(changes.one_time_key_count, 20);
  EXPECT_EQ(changes.unused_fallback_key_types, std::vector<std::string>{"signed_curve25519"});

  // A server may leave out zero counts; an old one may not list fallback keys at all.
  auto bare = sync_changes_from_response(json::parse(R"({"next_batch": "x"})"));
  EXPECT_EQ(bare.to_device_events, nullptr);
  // A missing count reads as 0, while a missing list has no value. The difference matters: an
  // empty list would mean that the fallback key was used.
  EXPECT_EQ(bare.one_time_key_count, 0);
  EXPECT_FALSE(bare.unused_fallback_key_types.has_value());
}

TEST_F(CryptoMachineTest, CrossSigningIsCreatedOnceAndSignsThisDevice) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  ASSERT_TRUE(alice->machine->needs_cross_signing_bootstrap());
  auto upload = alice->machine->bootstrap_cross_signing();
  ASSERT_TRUE(upload.ok()) << upload.error();
  EXPECT_EQ(upload->path, (std::vector<std::string>{"_matrix", "client", "v3", "keys", "device_signing", "upload"}));
  auto body = json::parse(upload->body).as_object();
  // The public master key is also the last part of its own key ID, so the one string gives both
  // the ID and the key for the checks below.
  auto master = std::string(body.at("master_key").at("keys").as_object().begin()->value().as_string());
  for (auto* name : {"self_signing_key", "user_signing_key"}) {
    EXPECT_TRUE(verify_json_signature(body.at(name).as_object(), "@alice:example.org", "ed25519:" + master, master))
        << name;
  }
  ASSERT_TRUE(alice->machine->receive_response(upload->id, server.handle(*alice, *upload)).ok());
  server.flush(*alice);  // this device's signature, then a fresh look at the identity
  server.flush(*alice);
  auto status = alice->machine->cross_signing_status();
  EXPECT_TRUE(status.has_master && status.has_self_signing && status.has_user_signing);
  EXPECT_TRUE(status.identity_published);
  EXPECT_TRUE(status.device_signed);
  EXPECT_FALSE(alice->machine->needs_cross_signing_bootstrap());

  // Another user sees the device as cross-signed.
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  ASSERT_TRUE(bob->machine->update_tracked_users({"@alice:example.org"}).ok());
  server.flush(*bob);
  auto devices = bob->machine->devices("@alice:example.org");
  ASSERT_EQ(devices.size(), 1u);
  // Alice's machine sent this signature to the signatures endpoint, and the server merged it into
  // the device keys that Bob's query returned.
  EXPECT_TRUE(devices[0].cross_signed);

  // The private keys come back sealed from the store.
  alice->machine.reset();
  auto reopened = CryptoMachine::open(alice->user_id, alice->device_id, alice->store, kPickleKey, clock);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  status = (*reopened)->cross_signing_status();
  EXPECT_TRUE(status.has_master && status.has_self_signing && status.has_user_signing);
}

TEST_F(CryptoMachineTest, RefusedCrossSigningUploadLeavesNoKeys) {
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  auto upload = alice->machine->bootstrap_cross_signing();
  ASSERT_TRUE(upload.ok());
  EXPECT_FALSE(alice->machine->bootstrap_cross_signing().ok());  // one at a time
  // A refused upload discards the new keys, unlike a failed backup batch, which is offered again.
  // The next bootstrap starts from nothing.
  alice->machine->request_failed(upload->id);  // e.g. the server wants interactive auth
  auto status = alice->machine->cross_signing_status();
  EXPECT_FALSE(status.has_master || status.has_self_signing || status.has_user_signing);
  // Checked in the store as well as in the machine, since a reopened machine would find any record
  // left there.
  EXPECT_EQ(alice->store.count("cross_signing"), 0u);
  EXPECT_TRUE(alice->machine->needs_cross_signing_bootstrap());
}

TEST_F(CryptoMachineTest, RoomKeysAreImportedFromTheBackupWithItsKey) {
  auto bob = server.new_device("@bob:example.org", "BOBDEV");
  // A room key from another device, and a message under it.
  auto outbound = OutboundGroupSession::create();
  // Exporting at index 0 gives the key from its first message on, in the form that a backup holds.
  auto exported = InboundGroupSession::create(outbound.session_key())->export_at(0);
  ASSERT_TRUE(exported.ok());
  auto payload = R"({"content":{"body":"from the backup","msgtype":"m.text"},"room_id":"!r:example.org","type":"m.room.message"})";
  json::value event = json::object{
      {"type", "m.room.encrypted"}, {"sender", "@alice:example.org"}, {"event_id", "$old"},
      {"origin_server_ts", 5},
      {"content", json::object{{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", outbound.encrypt(payload)},
                               {"session_id", outbound.id()}, {"sender_key", "curve"}, {"device_id", "ALICEDEV"}}}};
  // Shows that Bob lacks the key beforehand, so the later success can only come from the import.
  EXPECT_EQ(bob->machine->decrypt_room_event("!r:example.org", event).reason,
            "The room key for this message is missing.");

  auto private_key = random_bytes(32);
  auto public_key = PkDecryption::from_private_key(private_key)->public_key();
  // The private half is thrown away at once, so no one can open what is sealed to this key.
  auto other_key = PkDecryption::from_private_key(random_bytes(32))->public_key();
  json::value version = json::object{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                                     {"version", "3"},
                                     {"auth_data", json::object{{"public_key", public_key}}}};
  // Seals the same room key to the given public key, so the two entries in the answer differ in
  // who can open them and in the session ID they are filed under.
  auto backed_up = [&](const std::string& to_key) {
    json::object data{{"algorithm", "m.megolm.v1.aes-sha2"},
                      {"forwarding_curve25519_key_chain", json::array()},
                      {"sender_key", "curve"},
                      {"sender_claimed_keys", json::object{{"ed25519", "ed"}}},
                      {"session_key", *exported}};
    auto message = PkEncryption::for_public_key(to_key)->encrypt(base::write_compact(data));
    return json::object{{"first_message_index", 0}, {"forwarded_count", 0}, {"is_verified", false},
                        {"session_data", json::object{{"ephemeral", message.ephemeral_key},
                                                      {"ciphertext", message.ciphertext},
                                                      {"mac", message.mac}}}};
  };
  json::value answer = json::object{{"sessions", json::object{{outbound.id(), backed_up(public_key)},
                                                              {"other-session", backed_up(other_key)}}}};

  EXPECT_FALSE(bob->machine->import_backup_room_keys("!r:example.org", answer).ok());  // no key held yet
  EXPECT_FALSE(bob->machine->use_backup_key(random_bytes(32), version).ok());  // not this backup's key
  // The refused key before it leaves nothing behind that would stand in the way of the right one.
  ASSERT_TRUE(bob->machine->use_backup_key(private_key, version).ok());
  auto request = bob->machine->backup_room_keys_request("!r:example.org");
  ASSERT_TRUE(request.ok());
  // The path ends with the room, so the request asks for that room's keys alone; the version goes
  // into the query, as for uploads.
  EXPECT_EQ(request->path, (std::vector<std::string>{"_matrix", "client", "v3", "room_keys", "keys", "!r:example.org"}));
  EXPECT_EQ(request->query, (std::vector<std::pair<std::string, std::string>>{{"version", "3"}}));

  auto imported = bob->machine->import_backup_room_keys("!r:example.org", answer);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(*imported, 1u);  // the entry sealed to another key is skipped
  auto result = bob->machine->decrypt_room_event("!r:example.org", event);
  EXPECT_EQ(body_of(result), "from the backup");
  // Sealing an entry takes only the backup's public key, so the entry proves nothing about the
  // device the key came from. The message is readable, but its sender device does not count as
  // verified.
  EXPECT_FALSE(result.sender_device_verified);
  // Importing the same key again changes nothing.
  EXPECT_EQ(*bob->machine->import_backup_room_keys("!r:example.org", answer), 0u);

  bob->machine.reset();
  auto reopened = CryptoMachine::open(bob->user_id, bob->device_id, bob->store, kPickleKey, clock);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  // The backup's key and version are stored too, so a restarted machine can go on without being
  // given the key again.
  ASSERT_TRUE((*reopened)->backup().has_value());
  EXPECT_EQ((*reopened)->backup()->version, "3");
  EXPECT_EQ((*reopened)->backup()->public_key, public_key);
}

}  // namespace
}  // namespace tovan::matrix::crypto
