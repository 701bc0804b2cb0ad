// Room key bundles at the machine: what is kept from the to-device message,
// when a bundle is due, which sending devices are refused, what the reader
// takes from a bundle, and what survives a restart.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <map>
#include <set>

#include "base/clock.h"
#include "base/json.h"
#include "matrix/crypto/attachments.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/crypto/room_key_bundle.h"
#include "tests/matrix_crypto/key_server.h"

namespace tovan::matrix::crypto {
namespace {
namespace json = boost::json;
using test_support::Device;
using test_support::KeyServer;
using test_support::encrypted_room;
using test_support::kPickleKey;

constexpr std::string_view kAlice = "@alice:example.org";
constexpr std::string_view kBob = "@bob:example.org";
constexpr std::string_view kHistoryRoom = "!history:example.org";
constexpr std::string_view kOtherRoom = "!elsewhere:example.org";

// A Megolm session of the inviter's, a message under it, and its export.
struct EarlierMessage {
  // Each instance starts with a fresh session of its own, so two earlier messages do not share a
  // session ID.
  OutboundGroupSession outbound = OutboundGroupSession::create();
  std::string exported;
  json::value event;
};

// The event does not pass through the server: tests hand it straight to decrypt_room_event. Bob
// was not sent the session's key, so a bundle is his one way to open it.
EarlierMessage earlier_message(std::string_view room_id, std::string_view body, std::string_view sender_key) {
  EarlierMessage out;
  // Exported before the encryption below. session_key() starts at the session's current index, so
  // after one message it would start at 1 and an export at 0 would no longer be possible.
  out.exported = *InboundGroupSession::create(out.outbound.session_key())->export_at(0);
  // Matrix puts the room ID inside the Megolm payload as well as on the event, so that a
  // ciphertext cannot be passed off as belonging to another room.
  json::object clear{{"type", "m.room.message"},
                     {"room_id", room_id},
                     {"content", json::object{{"msgtype", "m.text"}, {"body", body}}}};
  out.event = json::object{
      {"type", "m.room.encrypted"},
      {"sender", kAlice},
      {"event_id", "$" + out.outbound.id().substr(0, 8)},
      {"origin_server_ts", 5},
      {"room_id", room_id},
      {"content", json::object{{"algorithm", "m.megolm.v1.aes-sha2"},
                               {"ciphertext", out.outbound.encrypt(base::write_compact(clear))},
                               {"session_id", out.outbound.id()},
                               {"sender_key", sender_key},
                               {"device_id", "ALICEDEV"}}}};
  return out;
}

// One entry of a bundle's room_keys. It carries the exported form of the session, the one that
// InboundGroupSession::import reads. The room ID is a parameter of its own and is not checked
// against the message's event, so the caller must pass the same room to both helpers.
json::object bundled_key(std::string_view room_id, const EarlierMessage& message, std::string_view sender_key) {
  return json::object{{"algorithm", "m.megolm.v1.aes-sha2"},
                      {"room_id", room_id},
                      {"sender_key", sender_key},
                      {"sender_claimed_keys", json::object{{"ed25519", "claimed"}}},
                      {"session_id", message.outbound.id()},
                      {"session_key", message.exported}};
}

// Gives each test Alice's signed device, Bob's device and an Olm channel between them. The usual
// path is send_bundle, then server.sync(*bob) to deliver the message, then
// room_joined_by_invitation to name the inviter, then take_due_bundle to check, decrypt and
// import. Tests that change the order of delivery and join do so on purpose. One file is held at a
// time, in ciphertext, so a test that sends further bundles must save and put back the one it
// wants to import.
class RoomKeyBundles : public ::testing::Test {
 protected:
  // Cross-signing comes first because a bundle from a device that the inviter did not sign is
  // refused when it is taken. The channel uses a room other than kHistoryRoom, so that opening it
  // gives Bob no key to the history.
  void SetUp() override {
    alice = server.new_device(std::string(kAlice), "ALICEDEV");
    bob = server.new_device(std::string(kBob), "BOBDEV");
    // Alice's device is signed by her cross-signing identity.
    auto upload = alice->machine->bootstrap_cross_signing();
    ASSERT_TRUE(upload.ok()) << upload.error();
    // The request is carried by hand: the server's answer goes back to the machine under the
    // request's own ID.
    ASSERT_TRUE(alice->machine->receive_response(upload->id, server.handle(*alice, *upload)).ok());
    server.flush(*alice);
    server.flush(*alice);
    // An Olm channel from Alice to Bob: a room key of another room.
    ASSERT_TRUE(alice->machine->update_room("!channel:example.org",
                                           encrypted_room({std::string(kAlice), std::string(kBob)})).ok());
    server.flush(*alice);
    server.send_room_message(*alice, "!channel:example.org", "opens the channel");
    // Bob takes in the channel's key here, before a test sends its first bundle.
    server.sync(*bob);
    history = earlier_message(kHistoryRoom, "said before the invitation", alice->machine->identity_keys().curve25519);
  }

  // Uploads (here: keeps) the encrypted bundle and sends its message from `from`.
  void send_bundle(Device& from, std::string_view room_id, const std::string& bundle_text,
                   std::string_view type = kRoomKeyBundleType) {
    // Each call encrypts anew and replaces ciphertext, which plays the part of the uploaded file.
    // All bundles share one URL, so the file belonging to a message is simply the last one sent.
    auto encrypted = encrypt_attachment(base::as_bytes(bundle_text));
    // A failed ASSERT leaves this helper but not the test that called it, which is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(encrypted.ok());
    // Set before the file object is built below, since the URL travels in the message together
    // with the key.
    encrypted->key.url = "mxc://example.org/bundle";
    ciphertext = std::move(encrypted->ciphertext);
    json::object content{{"room_id", room_id}, {"file", encrypted_file_object(encrypted->key)}};
    auto message = from.machine->encrypt_to_device(type, content, {{std::string(kBob), "BOBDEV"}});
    ASSERT_TRUE(message.ok()) << message.error();
    ASSERT_TRUE(from.machine->receive_response(message->id, server.handle(from, *message)).ok());
  }
  // An empty list gives a well-formed bundle without keys. That is enough for tests that count
  // kept bundles and do not open them.
  std::string bundle_of(std::initializer_list<json::object> keys) {
    json::array room_keys;
    for (const auto& key : keys) room_keys.push_back(key);
    return base::write_compact(json::object{{"room_keys", std::move(room_keys)}, {"withheld", json::array()}});
  }
  // Bob's side of an import: the sender checked, the file decrypted, the keys taken.
  base::Result<std::size_t> take_due_bundle(std::string_view room_id) {
    (void)bob->machine->update_tracked_users({std::string(kAlice)});
    // Carries the requests that tracking Alice gave rise to, so that Bob's machine knows her
    // devices and their signatures before it is asked about the sending device.
    server.flush(*bob);
    // There are three outcomes: a failure, such as a refused sender; success without a value,
    // while the machine cannot decide yet; and the key of the file. The second becomes an error
    // here, so a test does not mistake it for an import.
    auto key = bob->machine->room_key_bundle_download(room_id);
    if (!key) return key.failure();
    if (!*key) return base::fail("still waiting");
    // Works on the last file sent. If a later send_bundle has replaced it, this key no longer fits
    // the ciphertext.
    auto plaintext = decrypt_attachment(**key, ciphertext);
    if (!plaintext) return plaintext.failure();
    return bob->machine->import_room_key_bundle(room_id, std::string(plaintext->begin(), plaintext->end()));
  }
  // A device of another user with an Olm channel to Bob.
  std::unique_ptr<Device> stranger(const std::string& user_id, const std::string& device_id) {
    // EXPECT is used because ASSERT needs a function that returns void. The device gets no
    // cross-signing identity, and Bob does not sync here: the channel's key reaches him with the
    // caller's next sync.
    auto device = server.new_device(user_id, device_id);
    EXPECT_TRUE(device->machine->update_room("!channel:example.org",
                                             encrypted_room({user_id, std::string(kBob)})).ok());
    server.flush(*device);
    server.send_room_message(*device, "!channel:example.org", "opens a channel of " + user_id);
    return device;
  }
  // The pointer leads into the reports member, which the next call of either overload replaces.
  // Use it before calling again, and do not keep it across a change in the machine: it shows the
  // state at the time of the call.
  const RoomKeyBundleReport* report_for(std::string_view room_id, std::string_view sender) {
    reports = bob->machine->room_key_bundle_reports();
    for (const auto& report : reports)
      if (report.room_id == room_id && report.sender == sender) return &report;
    return nullptr;
  }
  // Looks at the stored record itself, since the reports do not show whether the file's key is
  // still held. Records are filed under the room ID, a newline and the sender. A missing record
  // fails the test, so that "no key kept" is not confused with "nothing kept".
  bool file_key_kept(std::string_view room_id, std::string_view sender) {
    auto record = bob->store.load("room_key_bundle", std::string(room_id) + "\n" + std::string(sender));
    EXPECT_TRUE(record.ok() && record->has_value());
    return record.ok() && record->has_value() && json::parse(**record).as_object().contains("file");
  }
  // With bundles from several senders this gives the first in the machine's order; the overload
  // above picks out one sender.
  const RoomKeyBundleReport* report_for(std::string_view room_id) {
    reports = bob->machine->room_key_bundle_reports();
    for (const auto& report : reports)
      if (report.room_id == room_id) return &report;
    return nullptr;
  }

  // Declared before the server, which is built on it. Reopened machines get the same clock, so
  // advancing it moves the time since a join for all of them.
  base::TestClock clock{1700000000000};
  KeyServer server{clock};
  std::unique_ptr<Device> alice;
  std::unique_ptr<Device> bob;
  EarlierMessage history;
  // The encrypted file of the latest send_bundle call. The to-device message holds its key and URL
  // but not these bytes.
  base::Bytes ciphertext;
  std::vector<RoomKeyBundleReport> reports;
};

// Follows one bundle through its whole life: waiting after the sync, due after the join, imported
// after the take, and still imported after a restart.
TEST_F(RoomKeyBundles, KeptBundleIsImportedAtTheJoinAndOpensEarlierMessagesAsImportedKeys) {
  const auto curve = alice->machine->identity_keys().curve25519;
  ASSERT_NO_FATAL_FAILURE(send_bundle(*alice, kHistoryRoom, bundle_of({bundled_key(kHistoryRoom, history, curve)})));
  auto outcome = server.sync(*bob);
  EXPECT_TRUE(outcome.refused.empty());
  EXPECT_TRUE(outcome.to_device.empty());  // the message stays with the machine
  ASSERT_NE(report_for(kHistoryRoom), nullptr);
  EXPECT_EQ(report_for(kHistoryRoom)->state, RoomKeyBundleReport::State::waiting);
  EXPECT_EQ(report_for(kHistoryRoom)->sender_device, "ALICEDEV");
  // Kept, not taken: nothing is due before the user accepts Alice's invitation.
  EXPECT_TRUE(bob->machine->room_key_bundles_due().empty());
  // The starting point for the check below: the same event opens after the import, so it must be
  // the bundle that opened it.
  EXPECT_FALSE(bob->machine->decrypt_room_event(kHistoryRoom, history.event).decrypted);

  ASSERT_TRUE(bob->machine->room_joined_by_invitation(kHistoryRoom, kAlice).ok());
  using Due = std::vector<std::pair<std::string, std::string>>;
  // Compares the whole list, so an extra room or a wrong inviter fails as well. Each entry pairs
  // the room with the user who sent the bundle.
  EXPECT_EQ(bob->machine->room_key_bundles_due(), (Due{{std::string(kHistoryRoom), std::string(kAlice)}}));
  auto imported = take_due_bundle(kHistoryRoom);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(*imported, 1u);

  auto opened = bob->machine->decrypt_room_event(kHistoryRoom, history.event);
  ASSERT_TRUE(opened.decrypted) << opened.reason;
  EXPECT_NE(opened.event_json.find("said before the invitation"), std::string::npos);
  EXPECT_FALSE(opened.sender_device_verified);  // only Alice's word
  EXPECT_EQ(report_for(kHistoryRoom)->state, RoomKeyBundleReport::State::imported);
  EXPECT_EQ(report_for(kHistoryRoom)->imported, 1u);
  EXPECT_TRUE(bob->machine->room_key_bundles_due().empty());

  // The keys, and the report without the file's key, come back from the store.
  bob->machine.reset();
  // Nothing is synced into this second machine, so what it can open and report comes from the
  // store.
  auto reopened = CryptoMachine::open(bob->user_id, bob->device_id, bob->store, kPickleKey, clock);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_TRUE((*reopened)->decrypt_room_event(kHistoryRoom, history.event).decrypted);
  auto kept = (*reopened)->room_key_bundle_reports();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].state, RoomKeyBundleReport::State::imported);
  auto record = bob->store.load("room_key_bundle", std::string(kHistoryRoom) + "\n" + std::string(kAlice));
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_FALSE(json::parse(**record).as_object().contains("file"));
}

// All cases use the same room and sender, so each new bundle takes the place of the one refused
// before it. That also shows that a refusal does not block a later bundle: every round gets as far
// as reading the content and fails for its own reason.
TEST_F(RoomKeyBundles, BadBundleContentImportsNothingAndIsReportedOnce) {
  const auto curve = alice->machine->identity_keys().curve25519;
  auto elsewhere = earlier_message(kOtherRoom, "another room", curve);
  struct Case {
    const char* name;
    std::string bundle;
    std::string reason;
  };
  // The last two cases both leave no usable session but give different reasons. A whole entry for
  // another room is recognised as such, while the number 1 and the entry without a session count
  // as unreadable.
  const std::vector<Case> cases = {
      {"not JSON", "this is no bundle", "The room key bundle is not JSON"},
      {"no room_keys", R"({"withheld":[]})", "The room key bundle holds no room keys"},
      {"room_keys not an array", R"({"room_keys":{}})", "The room key bundle holds no room keys"},
      {"only another room", bundle_of({bundled_key(kOtherRoom, elsewhere, curve)}),
       "The room key bundle holds only sessions of other rooms"},
      {"malformed entries", R"({"room_keys":[1,{"room_id":"!history:example.org","algorithm":"x"}]})",
       "The room key bundle holds no sessions of the room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(send_bundle(*alice, kHistoryRoom, c.bundle));
    server.sync(*bob);
    ASSERT_TRUE(bob->machine->room_joined_by_invitation(kHistoryRoom, kAlice).ok());
    auto imported = take_due_bundle(kHistoryRoom);
    EXPECT_FALSE(imported.ok());
    // EXPECT does not stop the test, so error() is read behind a check of its own.
    if (!imported.ok()) {
      EXPECT_EQ(imported.error(), c.reason);
    }
    ASSERT_NE(report_for(kHistoryRoom), nullptr);
    EXPECT_EQ(report_for(kHistoryRoom)->state, RoomKeyBundleReport::State::refused);
    EXPECT_EQ(report_for(kHistoryRoom)->reason, c.reason);
    // Once refused it is no longer due: the failure is not repeated.
    EXPECT_TRUE(bob->machine->room_key_bundles_due().empty());
    EXPECT_FALSE(bob->machine->decrypt_room_event(kHistoryRoom, history.event).decrypted);
    // The session of the other room was intact in its bundle, so this shows that it was left out
    // and not merely unreadable.
    EXPECT_FALSE(bob->machine->decrypt_room_event(kOtherRoom, elsewhere.event).decrypted);
  }
}

TEST_F(RoomKeyBundles, OnlyTheJoinedRoomsSessionsAreTaken) {
  const auto curve = alice->machine->identity_keys().curve25519;
  auto elsewhere = earlier_message(kOtherRoom, "another room", curve);
  // The other room's entry stands first, so a count of 1 also shows that skipping it does not end
  // the reading.
  ASSERT_NO_FATAL_FAILURE(send_bundle(*alice, kHistoryRoom,
                                      bundle_of({bundled_key(kOtherRoom, elsewhere, curve),
                                                 bundled_key(kHistoryRoom, history, curve)})));
  server.sync(*bob);
  ASSERT_TRUE(bob->machine->room_joined_by_invitation(kHistoryRoom, kAlice).ok());
  auto imported = take_due_bundle(kHistoryRoom);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(*imported, 1u);
  EXPECT_TRUE(bob->machine->decrypt_room_event(kHistoryRoom, history.event).decrypted);
  EXPECT_FALSE(bob->machine->decrypt_room_event(kOtherRoom, elsewhere.event).decrypted);
  // Nor is the other room's session taken under the joined room's name.
  EXPECT_FALSE(bob->machine->decrypt_room_event(kHistoryRoom, elsewhere.event).decrypted);
}

TEST_F(RoomKeyBundles, BundleArrivingAfterTheJoinIsDueWithinADayOnly) {
  const auto curve = alice->machine->identity_keys().curve25519;
  // The join is remembered although no bundle is there yet; the one that arrives an hour later
  // becomes due by it.
  ASSERT_TRUE(bob->machine->room_joined_by_invitation(kHistoryRoom, kAlice).ok());
  EXPECT_TRUE(bob->machine->room_key_bundles_due().empty());
  clock.advance(std::chrono::hours(1));
  // Under the type's stable name, as current senders send it.
  ASSERT_NO_FATAL_FAILURE(send_bundle(*alice, kHistoryRoom, bundle_of({bundled_key(kHistoryRoom, history, curve)}),
                                      kStableRoomKeyBundleType));
  server.sync(*bob);
  ASSERT_EQ(bob->machine->room_key_bundles_due().size(), 1u);
  auto imported = take_due_bundle(kHistoryRoom);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_TRUE(bob->machine->decrypt_room_event(kHistoryRoom, history.event).decrypted);

  // A day after another join, a bundle for that room is kept but never due.
  auto late = earlier_message(kOtherRoom, "too late", curve);
  ASSERT_TRUE(bob->machine->room_joined_by_invitation(kOtherRoom, kAlice).ok());
  // One millisecond past the window, counted from the join just above. The first room's bundle is
  // already imported, so an empty due list below speaks for this room.
  clock.advance(std::chrono::milliseconds(kRoomKeyBundleWindowMs + 1));
  ASSERT_NO_FATAL_FAILURE(send_bundle(*alice, kOtherRoom, bundle_of({bundled_key(kOtherRoom, late, curve)})));
  server.sync(*bob);
  EXPECT_TRUE(bob->machine->room_key_bundles_due().empty());
  ASSERT_NE(report_for(kOtherRoom), nullptr);
  // Too late is not the same as refused: the bundle stays waiting and no reason is recorded
  // against it.
  EXPECT_EQ(report_for(kOtherRoom)->state, RoomKeyBundleReport::State::waiting);
}

TEST_F(RoomKeyBundles, BundlesFromOtherSendersOrInTheClearAreRefused) {
  const auto curve = alice->machine->identity_keys().curve25519;
  const auto bundle = bundle_of({bundled_key(kHistoryRoom, history, curve)});

  // In the clear: never kept.
  json::object plain{{"room_id", kHistoryRoom},
                     {"file", json::object{{"v", "v2"}, {"url", "mxc://example.org/bundle"}}}};
  // Put straight into Bob's inbox, past encrypt_to_device. Both names of the type are tried, which
  // gives the two refusals expected below.
  for (auto type : {kRoomKeyBundleType, kStableRoomKeyBundleType})
    server.inbox(*bob).push_back(json::object{{"sender", kAlice}, {"type", type}, {"content", plain}});
  auto outcome = server.sync(*bob);
  // The refusal shows in the outcome of the sync and leaves no report behind, unlike a bundle
  // refused for its sender.
  EXPECT_EQ(outcome.refused, std::vector<std::string>(2, "A room key bundle that was not encrypted was ignored"));
  EXPECT_TRUE(bob->machine->room_key_bundle_reports().empty());

  // From a user other than the inviter: kept, but the join does not make it due.
  auto carol = server.new_device("@carol:example.org", "CAROLDEV");
  ASSERT_TRUE(carol->machine->update_room("!channel:example.org",
                                         encrypted_room({"@carol:example.org", std::string(kBob)})).ok());
  server.flush(*carol);
  server.send_room_message(*carol, "!channel:example.org", "opens another channel");
  // The text is the valid bundle that Alice's device could have sent, so nothing but the sender
  // can be the cause of what follows.
  ASSERT_NO_FATAL_FAILURE(send_bundle(*carol, kHistoryRoom, bundle));
  server.sync(*bob);
  ASSERT_TRUE(bob->machine->room_joined_by_invitation(kHistoryRoom, kAlice).ok());
  EXPECT_TRUE(bob->machine->room_key_bundles_due().empty());

  // From a second device of the inviter that her identity did not sign: refused at the join.
  auto unsigned_device = server.new_device(std::string(kAlice), "ALICEOTHER");
  ASSERT_TRUE(unsigned_device->machine->update_room("!channel:example.org",
                                                   encrypted_room({std::string(kAlice), std::string(kBob)})).ok());
  server.flush(*unsigned_device);
  server.send_room_message(*unsigned_device, "!channel:example.org", "opens a third channel");
  ASSERT_NO_FATAL_FAILURE(send_bundle(*unsigned_device, kHistoryRoom, bundle));
  server.sync(*bob);
  // Being due depends on the user, and this device does belong to Alice. Its missing signature
  // comes out when the bundle is taken.
  ASSERT_EQ(bob->machine->room_key_bundles_due().size(), 1u);
  auto imported = take_due_bundle(kHistoryRoom);
  ASSERT_FALSE(imported.ok());
  EXPECT_EQ(imported.error(), "The room key bundle came from a device that the inviting user did not sign");
  EXPECT_EQ(report_for(kHistoryRoom)->sender_device, "ALICEOTHER");
  EXPECT_EQ(report_for(kHistoryRoom)->state, RoomKeyBundleReport::State::refused);
  EXPECT_FALSE(bob->machine->decrypt_room_event(kHistoryRoom, history.event).decrypted);
}

// Both orders must end alike: a bundle already waiting is refused by the join, and one that comes
// later is refused on arrival.
TEST_F(RoomKeyBundles, OnceTheInviterIsKnownTheRoomsBundlesFromOthersAreRefused) {
  const auto curve = alice->machine->identity_keys().curve25519;
  const std::string carol_id = "@carol:example.org";
  auto carol = stranger(carol_id, "CAROLDEV");
  constexpr std::string_view kReason =
      "The room key bundle came from a user other than the one whose invitation was accepted";
  struct Case {
    const char* name;
    bool before_the_join;
  };
  for (auto c : {Case{"kept before the join", true}, Case{"arriving after the join", false}}) {
    SCOPED_TRACE(c.name);
    const std::string room = std::string("!") + (c.before_the_join ? "before" : "after") + ":example.org";
    // Names Alice's key as the sender key, so the contents do not point to Carol. The refusal has
    // to come from who sent the message.
    auto theirs = earlier_message(room, "carol's word", curve);
    if (c.before_the_join) {
      ASSERT_NO_FATAL_FAILURE(send_bundle(*carol, room, bundle_of({bundled_key(room, theirs, curve)})));
      server.sync(*bob);
      ASSERT_NE(report_for(room, carol_id), nullptr);
      EXPECT_EQ(report_for(room, carol_id)->state, RoomKeyBundleReport::State::waiting);
      EXPECT_TRUE(file_key_kept(room, carol_id));
    }
    ASSERT_TRUE(bob->machine->room_joined_by_invitation(room, kAlice).ok());
    if (!c.before_the_join) {
      ASSERT_NO_FATAL_FAILURE(send_bundle(*carol, room, bundle_of({bundled_key(room, theirs, curve)})));
      // The refusal of an encrypted bundle is told in its report, so the outcome of the sync stays
      // empty.
      EXPECT_TRUE(server.sync(*bob).refused.empty());
    }
    const auto* report = report_for(room, carol_id);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->state, RoomKeyBundleReport::State::refused);
    EXPECT_EQ(report->reason, kReason);
    // Without the file's key the refused bundle can no longer be opened, while its report stays
    // for the reason.
    EXPECT_FALSE(file_key_kept(room, carol_id));
    EXPECT_TRUE(bob->machine->room_key_bundles_due().empty());
    EXPECT_FALSE(bob->machine->room_key_bundle_download(room).ok());

    // The inviter's own bundle for the room is still taken.
    auto hers = earlier_message(room, "alice's word", curve);
    // Records are kept by room and sender, so Alice's bundle stands beside Carol's refused one and
    // does not replace it. The last check of the loop relies on that.
    ASSERT_NO_FATAL_FAILURE(send_bundle(*alice, room, bundle_of({bundled_key(room, hers, curve)})));
    server.sync(*bob);
    auto imported = take_due_bundle(room);
    ASSERT_TRUE(imported.ok()) << imported.error();
    EXPECT_TRUE(bob->machine->decrypt_room_event(room, hers.event).decrypted);
    EXPECT_FALSE(bob->machine->decrypt_room_event(room, theirs.event).decrypted);
    EXPECT_EQ(report_for(room, carol_id)->state, RoomKeyBundleReport::State::refused);
  }
  // The refusal survives a restart.
  bob->machine.reset();
  auto reopened = CryptoMachine::open(bob->user_id, bob->device_id, bob->store, kPickleKey, clock);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  // Put back into the device because report_for asks bob->machine.
  bob->machine = std::move(*reopened);
  EXPECT_EQ(report_for("!before:example.org", carol_id)->reason, kReason);
}

// Carol's device may keep 256 bundles. She sends 300, and six of the first 256 become finished
// reports. To get back to 256, 44 must go: the six finished ones (250 to 255), then the 38 oldest
// waiting ones (0 to 37). What stays is 38 to 249, which is 212, and 256 to 299, which is 44.
TEST_F(RoomKeyBundles, OneSendingDeviceCannotPushOutAnothersBundle) {
  const auto curve = alice->machine->identity_keys().curve25519;
  const std::string carol_id = "@carol:example.org";
  auto carol = stranger(carol_id, "CAROLDEV");
  auto room_of = [](int n) {
    char name[32];
    std::snprintf(name, sizeof name, "!r%03d:example.org", n);
    return std::string(name);
  };
  auto carols_bundle = [&](int n) {
    // One step per bundle gives each a time of its own, so it is clear which is the oldest.
    clock.advance(std::chrono::milliseconds(1));
    send_bundle(*carol, room_of(n), bundle_of({}));
    server.sync(*bob);
  };
  // Alice's bundle is the oldest of all.
  ASSERT_NO_FATAL_FAILURE(send_bundle(*alice, kHistoryRoom, bundle_of({bundled_key(kHistoryRoom, history, curve)})));
  server.sync(*bob);
  // Carol's sends overwrite ciphertext, so Alice's file is set aside here and put back before the
  // import.
  const auto alices_file = ciphertext;
  for (int n = 0; n < 256; ++n) ASSERT_NO_FATAL_FAILURE(carols_bundle(n));
  // Six of Carol's become finished reports: those rooms were joined on Alice's invitations.
  for (int n = 250; n < 256; ++n) ASSERT_TRUE(bob->machine->room_joined_by_invitation(room_of(n), kAlice).ok());
  for (int n = 256; n < 300; ++n) ASSERT_NO_FATAL_FAILURE(carols_bundle(n));

  // Carol's kept: her 256 newest waiting ones; her finished reports went first.
  std::set<std::string> carols;
  for (const auto& report : bob->machine->room_key_bundle_reports())
    if (report.sender == carol_id) carols.insert(report.room_id);
  EXPECT_EQ(carols.size(), 256u);
  // Picks both sides of each boundary: 37 and 38 around the oldest kept one, 249 to 256 around the
  // finished block, and the two ends.
  for (auto [n, kept] : std::initializer_list<std::pair<int, bool>>{
           {0, false}, {37, false}, {38, true}, {249, true}, {250, false}, {255, false}, {256, true}, {299, true}}) {
    EXPECT_EQ(carols.contains(room_of(n)), kept) << room_of(n);
    // A dropped bundle must leave the store too, or it would be back after a restart.
    EXPECT_EQ(bob->store.load("room_key_bundle", room_of(n) + "\n" + carol_id)->has_value(), kept) << room_of(n);
  }

  ASSERT_TRUE(bob->machine->room_joined_by_invitation(kHistoryRoom, kAlice).ok());
  // The key that Bob's machine kept belongs to this file, not to the last one Carol sent.
  ciphertext = alices_file;
  auto imported = take_due_bundle(kHistoryRoom);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(*imported, 1u);
  EXPECT_TRUE(bob->machine->decrypt_room_event(kHistoryRoom, history.event).decrypted);
}

// Device IDs are the sender's own word: many devices of one user still keep at most 1024.
TEST_F(RoomKeyBundles, ManyDevicesOfOneUserCannotPushOutAnotherUsersBundle) {
  const auto curve = alice->machine->identity_keys().curve25519;
  ASSERT_NO_FATAL_FAILURE(send_bundle(*alice, kHistoryRoom, bundle_of({bundled_key(kHistoryRoom, history, curve)})));
  server.sync(*bob);
  const auto alices_file = ciphertext;
  const std::string carol_id = "@carol:example.org";
  // Five devices with 210 bundles each make 1050. Each device stays under its own limit of 256, so
  // it is the limit per user that drops 26 and leaves 1024.
  for (int device = 0; device < 5; ++device) {
    auto carol = stranger(carol_id, "CAROL" + std::to_string(device));
    for (int n = 0; n < 210; ++n) {
      clock.advance(std::chrono::milliseconds(1));
      const std::string room = "!r" + std::to_string(device) + "-" + std::to_string(n) + ":example.org";
      ASSERT_NO_FATAL_FAILURE(send_bundle(*carol, room, bundle_of({})));
    }
    // Bob takes a device's 210 bundles in one sync. The device is gone after this round, but what
    // he kept from it still counts against Carol.
    server.sync(*bob);
  }
  std::map<std::string, std::size_t> kept;
  for (const auto& report : bob->machine->room_key_bundle_reports()) ++kept[report.sender];
  // Compares the whole map: Alice's one bundle is not counted with Carol's, although it is older
  // than all of hers.
  EXPECT_EQ(kept, (std::map<std::string, std::size_t>{{std::string(kAlice), 1}, {carol_id, 1024}}));

  ASSERT_TRUE(bob->machine->room_joined_by_invitation(kHistoryRoom, kAlice).ok());
  ciphertext = alices_file;
  auto imported = take_due_bundle(kHistoryRoom);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_TRUE(bob->machine->decrypt_room_event(kHistoryRoom, history.event).decrypted);
}

TEST_F(RoomKeyBundles, DueBundleSurvivesARestartBeforeItsImport) {
  const auto curve = alice->machine->identity_keys().curve25519;
  ASSERT_NO_FATAL_FAILURE(send_bundle(*alice, kHistoryRoom, bundle_of({bundled_key(kHistoryRoom, history, curve)})));
  server.sync(*bob);
  ASSERT_TRUE(bob->machine->room_joined_by_invitation(kHistoryRoom, kAlice).ok());
  // Stopped after the download: the machine is gone before the import.
  (void)bob->machine->update_tracked_users({std::string(kAlice)});
  server.flush(*bob);
  // Handing out the file's key does not count as taking the bundle. It must stay due until the
  // import, or a stop in between would lose the history.
  ASSERT_TRUE(bob->machine->room_key_bundle_download(kHistoryRoom).ok());
  bob->machine.reset();
  auto reopened = CryptoMachine::open(bob->user_id, bob->device_id, bob->store, kPickleKey, clock);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  bob->machine = std::move(*reopened);
  // No sync and no second join come after the restart, so both the bundle and the accepted
  // invitation were read from the store.
  EXPECT_EQ(bob->machine->room_key_bundles_due().size(), 1u);
  // Goes through the whole take again, including the download, as a restarted client would.
  auto imported = take_due_bundle(kHistoryRoom);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(*imported, 1u);
  EXPECT_TRUE(bob->machine->decrypt_room_event(kHistoryRoom, history.event).decrypted);
}

// Of the four entries one is taken. The second is whole but names "!b:x", so it counts under
// other_rooms, even though it has no claimed keys. The third lacks session_key and the fourth is a
// plain string, which makes two malformed. The withheld list is counted by itself.
TEST(RoomKeyBundleReader, CountsWhatItLeavesOut) {
  auto read = read_room_key_bundle(
      R"({"room_keys":[{"algorithm":"m.megolm.v1.aes-sha2","room_id":"!a:x","sender_key":"s","session_id":"i",)"
      R"("session_key":"k","sender_claimed_keys":{"ed25519":"e"}},)"
      R"({"algorithm":"m.megolm.v1.aes-sha2","room_id":"!b:x","sender_key":"s","session_id":"j","session_key":"k"},)"
      R"({"algorithm":"m.megolm.v1.aes-sha2","room_id":"!a:x","sender_key":"s","session_id":"n"},"text"],)"
      R"("withheld":[{"code":"io.element.msc4268.history_not_shared"}]})",
      "!a:x");
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->room_keys.size(), 1u);
  EXPECT_EQ(read->room_keys[0].session_id, "i");
  EXPECT_EQ(read->room_keys[0].claimed_ed25519, "e");
  EXPECT_EQ(read->room_keys[0].session_key, "k");
  EXPECT_EQ(read->other_rooms, 1u);
  EXPECT_EQ(read->malformed, 2u);
  EXPECT_EQ(read->withheld, 1u);
}

}  // namespace
}  // namespace tovan::matrix::crypto
