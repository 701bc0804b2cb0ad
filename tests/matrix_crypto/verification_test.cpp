// Verification of own devices by SAS, with the other device scripted message
// by message on libolm's key agreement, through the in-memory key server.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/signing.h"
#include "matrix/crypto/verification.h"
#include "matrix/crypto/verification_flow.h"
#include "tests/matrix_crypto/key_server.h"

namespace tovan::matrix::crypto {
namespace {
namespace json = boost::json;
using test_support::Device;
using test_support::KeyServer;

// Both sides of a flow belong to this one account, so the user ID appears twice in the SAS and MAC
// info strings and only the device IDs tell the sides apart.
constexpr std::string_view kUser = "@alice:example.org";

// The other device's side of a flow, written out step by step.
struct ScriptedPeer {
  // The script holds references only. The server and both devices have to outlive it, and a device
  // must not be replaced while a script refers to it.
  KeyServer& server;
  Device& self;   // our device under test
  Device& peer;   // its device keys and identity
  std::string flow_id;
  // Set this before calling commitment, which hashes it. When both sides send a start, it has to
  // be the one that wins.
  json::object start = {};  // the start that counts
  // Empty until the test reaches the key agreement. sas_bytes, mac_of and check_mac dereference
  // it, and they also need set_their_key to have been called.
  std::optional<detail::SasKeyAgreement> sas = {};
  std::string our_key = {};  // the key the device under test sent

  // Puts a plain, unencrypted to-device event into the inbox of the device under test, where it
  // waits until the next sync. The flow ID overwrites any transaction_id in the content.
  void send(std::string_view type, json::object content, std::string_view sender = kUser) {
    content["transaction_id"] = flow_id;
    server.inbox(self).push_back(json::object{{"sender", sender}, {"type", type}, {"content", std::move(content)}});
  }
  // The verification messages waiting for the peer, oldest first; others are dropped.
  std::vector<json::object> received() {
    // Empties the whole inbox, so a second call returns only what arrived since. Events of other
    // types, such as room keys, are lost with it.
    std::vector<json::object> out;
    for (auto& event : server.inbox(peer)) {
      auto object = event.as_object();
      if (std::string_view(object.at("type").as_string()).starts_with("m.key.verification.")) out.push_back(object);
    }
    server.inbox(peer).clear();
    return out;
  }
  // Expects exactly one waiting verification message and gives its content. A wrong count or type
  // marks the test as failed but does not stop it; with no message at all the result is an empty
  // object, and the caller's next at() throws.
  json::object only(std::string_view type) {
    auto messages = received();
    EXPECT_EQ(messages.size(), 1u);
    for (auto& m : messages) EXPECT_EQ(m.at("type").as_string(), type) << json::serialize(m);
    if (messages.empty()) return {};
    return messages.front().at("content").as_object();
  }
  void ready() { send("m.key.verification.ready", {{"from_device", peer.device_id}, {"methods", {"m.sas.v1"}}}); }
  // The transaction_id is already part of this object, although send would add it. The commitment
  // covers the full content as received, so a copy kept in start has to contain it too.
  json::object own_start() {
    return {{"from_device", peer.device_id},
            {"method", "m.sas.v1"},
            {"key_agreement_protocols", {"curve25519-hkdf-sha256"}},
            {"hashes", {"sha256"}},
            {"message_authentication_codes", {"hkdf-hmac-sha256.v2"}},
            {"short_authentication_string", {"decimal", "emoji"}},
            {"transaction_id", flow_id}};
  }
  // Hashes the key's base64 text, not its raw bytes, followed by the canonical JSON of the start.
  // The canonical form makes both sides hash the same bytes whatever the order of members in the
  // message. The result is unpadded base64.
  std::string commitment(std::string_view key) {
    auto canonical = base::canonical_json(start);
    auto digest = base::sha256(std::string(key) + *canonical);
    return base::encode_base64_unpadded(base::ByteView(digest));
  }
  // The SAS bytes as this side derives them.
  std::string sas_bytes(bool peer_started) {
    // The side whose start counts comes first in the info string. If NEWDEV started, it reads
    // user, NEWDEV, its key, user, OLDDEV, the peer's key and the flow ID, joined by '|'. With the
    // two sides swapped, the devices would show different strings.
    const auto peer_key = sas->public_key();
    std::string starter = peer_started ? peer.device_id + "|" + peer_key : self.device_id + "|" + our_key;
    std::string accepter = peer_started ? self.device_id + "|" + our_key : peer.device_id + "|" + peer_key;
    auto info = "MATRIX_KEY_VERIFICATION_SAS|" + std::string(kUser) + "|" + starter + "|" + std::string(kUser) + "|" +
                accepter + "|" + flow_id;
    // Six bytes serve both forms: the emoji take the first 42 bits, the decimals the first 39.
    return *sas->generate_bytes(info, 6);
  }
  // A MAC message over the given keys (key ID -> key), as this peer sends it.
  json::object mac_of(const std::map<std::string, std::string>& keys) {
    // The info names the sender first and the receiver second, here the peer and then our device.
    // check_mac has them the other way round, so a MAC cannot be sent back to its maker as the
    // other side's.
    auto base = "MATRIX_KEY_VERIFICATION_MAC" + std::string(kUser) + peer.device_id + std::string(kUser) +
                self.device_id + flow_id;
    json::object mac;
    std::string ids;
    // A std::map iterates in sorted order, and the list of key IDs under KEY_IDS has to be joined
    // in that order, or the receiver computes another MAC.
    for (const auto& [id, key] : keys) {
      mac[id] = *sas->mac(key, base + id, true);
      ids += (ids.empty() ? "" : ",") + id;
    }
    return {{"mac", mac}, {"keys", *sas->mac(ids, base + "KEY_IDS", true)}};
  }
  // Checks the MAC that the device under test sent; gives the key IDs it covered.
  std::vector<std::string> check_mac(const json::object& content) {
    // The device under test is the sender here, so it comes first, opposite to mac_of.
    auto base = "MATRIX_KEY_VERIFICATION_MAC" + std::string(kUser) + self.device_id + std::string(kUser) +
                peer.device_id + flow_id;
    std::vector<std::string> ids;
    for (const auto& [id, value] : content.at("mac").as_object()) ids.emplace_back(id);
    // The JSON object keeps its own member order, so the IDs are sorted before they are joined for
    // the KEY_IDS check. The caller also gets them sorted.
    std::sort(ids.begin(), ids.end());
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
    EXPECT_EQ(*sas->mac(joined, base + "KEY_IDS", true), content.at("keys").as_string());
    for (const auto& [id, value] : content.at("mac").as_object()) {
      // Cuts off "ed25519:", which is 8 characters. What remains is a device ID or, for the master
      // key, the public key itself. Only the device ID has to be replaced by the key it stands
      // for, since the MAC is computed over the key.
      std::string key = std::string(id).substr(8);
      if (key == self.device_id) key = self.machine->identity_keys().ed25519;
      EXPECT_EQ(*sas->mac(key, base + std::string(id), true), value.as_string()) << id;
    }
    return ids;
  }
};

// The fixture for flows between two devices of one account. NEWDEV is a real machine under test;
// OLDDEV also has a real machine, used for its keys, uploads and Olm messages, while a
// ScriptedPeer writes its side of the flow by hand. A test normally calls make_identity, then
// requested, then start_and_exchange_keys, because each step relies on what the step before it has
// left behind.
class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device IDs matter: NEWDEV sorts before OLDDEV, which decides whose start counts when
    // both sides send one.
    self = server.new_device(std::string(kUser), "NEWDEV");
    other = server.new_device(std::string(kUser), "OLDDEV");
  }
  // Makes the account's identity on `holder` and lets both devices learn it.
  void make_identity(Device& holder) {
    // Only the holder gets the private keys of the new identity; the other device merely sees the
    // public ones. An ASSERT that fails in this helper leaves the helper, not the test.
    auto upload = holder.machine->bootstrap_cross_signing();
    ASSERT_TRUE(upload.ok()) << upload.error();
    ASSERT_TRUE(holder.machine->receive_response(upload->id, server.handle(holder, *upload)).ok());
    server.flush(holder);
    server.flush(holder);
    learn();
  }
  void learn() {
    // Names the user in the sync so that both machines take in the account's current devices and
    // identity. A plain sync only brings what waits in the inbox.
    server.sync(*self, {std::string(kUser)});
    server.sync(*other, {std::string(kUser)});
  }
  std::string master_key() {
    auto identity = self->machine->own_identity();
    // Gives an empty text when this device knows no identity yet.
    return identity ? identity->master_key : std::string();
  }
  // Request and ready: gives the peer script with the flow ID.
  ScriptedPeer requested() {
    // Runs a request up to the ready phase. The answer to the request is passed to
    // receive_response, as a client would do after sending. The peer's ready only takes effect in
    // the sync that follows it, so the returned script belongs to a flow that can be started at
    // once, with an empty peer inbox.
    learn();
    auto request = self->machine->request_verification({"m.sas.v1"});
    EXPECT_TRUE(request.ok()) << (request.ok() ? "" : request.error());
    EXPECT_TRUE(self->machine->receive_response(request->second.id, server.handle(*self, request->second)).ok());
    // Fills the first four members; start, sas and our_key stay empty until the flow reaches them.
    ScriptedPeer peer{server, *self, *other, request->first};
    auto content = peer.only("m.key.verification.request");
    EXPECT_EQ(content.at("from_device").as_string(), "NEWDEV");
    EXPECT_EQ(content.at("methods"), (json::array{"m.sas.v1"}));
    EXPECT_EQ(content.at("transaction_id").as_string(), request->first);
    peer.ready();
    server.sync(*self);
    return peer;
  }
  // From ready to keys exchanged with this device starting.
  void start_and_exchange_keys(ScriptedPeer& peer) {
    auto start = self->machine->start_sas(peer.flow_id);
    // Two layers have to be checked: the call may fail, and it may succeed without giving a
    // request to send.
    ASSERT_TRUE(start.ok() && start->has_value());
    ASSERT_TRUE(self->machine->receive_response((*start)->id, server.handle(*self, **start)).ok());
    // Kept before the accept is built, since the commitment hashes exactly this content.
    peer.start = peer.only("m.key.verification.start");
    EXPECT_EQ(peer.start.at("message_authentication_codes"), (json::array{"hkdf-hmac-sha256.v2", "hkdf-hmac-sha256"}));
    peer.sas = detail::SasKeyAgreement::create();
    // The peer commits to its key before it has seen ours. Neither side can then pick a key to
    // steer the short string: ours is sent without knowing theirs, and theirs is already fixed by
    // the hash.
    peer.send("m.key.verification.accept", {{"method", "m.sas.v1"},
                                            {"key_agreement_protocol", "curve25519-hkdf-sha256"},
                                            {"hash", "sha256"},
                                            {"message_authentication_code", "hkdf-hmac-sha256.v2"},
                                            {"short_authentication_string", {"decimal", "emoji"}},
                                            {"commitment", peer.commitment(peer.sas->public_key())}});
    server.sync(*self);
    EXPECT_EQ(self->machine->sas_state(peer.flow_id)->phase, SasPhase::accepted);
    // The sync that took the accept also sent our key. The peer reveals its own key only after
    // that, in the send below.
    peer.our_key = std::string(peer.only("m.key.verification.key").at("key").as_string());
    ASSERT_TRUE(peer.sas->set_their_key(peer.our_key).ok());
    peer.send("m.key.verification.key", {{"key", peer.sas->public_key()}});
    server.sync(*self);
  }
  void send_start(ScriptedPeer& peer) {
    // Sends our start and leaves it waiting in the peer's inbox, where a test either reads it with
    // only or drops it with received.
    auto start = self->machine->start_sas(peer.flow_id);
    ASSERT_TRUE(start.ok() && start->has_value());
    ASSERT_TRUE(self->machine->receive_response((*start)->id, server.handle(*self, **start)).ok());
  }
  // Dereferences the state directly, so it may be called only while the flow has a SAS. Before a
  // start, or after one was taken back, there is none.
  SasPhase phase(const ScriptedPeer& peer) { return self->machine->sas_state(peer.flow_id)->phase; }

  // Members are built in this order: the server needs the clock, and the devices come from the
  // server. They are destroyed in the reverse order.
  base::TestClock clock{1700000000000};
  KeyServer server{clock};
  std::unique_ptr<Device> self, other;
};

TEST(SasString, EmojiAndDecimalsComeFromTheFixedBitsOfTheBytes) {
  // Seven 6-bit groups 0, 1, 2, 3, 4, 5, 63 and six trailing bits 101010.
  const std::string emoji_bytes("\x00\x10\x83\x10\x5F\xEA", 6);
  // In bits the bytes are 00000000 00010000 10000011 00010000 01011111 11101010. Cut into sixes
  // they give 0, 1, 2, 3, 4, 5, 63 and a rest of 101010 that is not used. The length 6 is passed
  // explicitly above because the text starts with a zero byte.
  auto emoji = sas_emoji_from_bytes(emoji_bytes);
  ASSERT_EQ(emoji.size(), 7u);
  std::vector<std::string> names;
  for (const auto& e : emoji) names.push_back(e.description);
  EXPECT_EQ(names, (std::vector<std::string>{"Dog", "Cat", "Lion", "Horse", "Unicorn", "Pig", "Pin"}));
  EXPECT_EQ(emoji[0].symbol, "\xF0\x9F\x90\xB6");  // U+1F436
  EXPECT_EQ(emoji[6].symbol, "\xF0\x9F\x93\x8C");  // U+1F4CC

  struct Case {
    std::string bytes;
    std::array<int, 3> decimals;
  };
  // Each number is 13 bits plus 1000, so it ranges from 0 + 1000 to 8191 + 1000 = 9191 and always
  // has four digits. Three of them use 39 of the 40 bits; the last bit is dropped, as the third
  // row shows.
  const Case cases[] = {
      {std::string(5, '\0'), {1000, 1000, 1000}},
      {std::string(5, '\xFF'), {9191, 9191, 9191}},
      // 0000000000001 | 0000000000010 | 0000000000011 | 0
      {std::string("\x00\x08\x00\x80\x06", 5), {1001, 1002, 1003}},
  };
  for (const auto& c : cases) EXPECT_EQ(sas_decimals_from_bytes(c.bytes), c.decimals);
}

// The texts are compared character by character, including whether they end in a full stop. A code
// that is not known still gets a text instead of an error.
TEST(SasString, EveryCancelCodeHasItsText) {
  EXPECT_EQ(verification_cancel_reason("m.mismatched_sas"), "The SAS did not match.");
  EXPECT_EQ(verification_cancel_reason("m.timeout"), "The verification process timed out.");
  EXPECT_EQ(verification_cancel_reason("m.accepted"),
            "A m.key.verification.request was accepted by a different device.");
  EXPECT_EQ(verification_cancel_reason("m.key_mismatch"), "The expected key did not match the verified one");
  EXPECT_EQ(verification_cancel_reason("org.example.other"), "Unknown cancel reason");
}

TEST_F(Verification, StartedHereBothSidesShowTheSameStringAndTheMasterKeyBecomesTrusted) {
  make_identity(*other);  // the old device holds the account's keys
  // The new device knows the identity from the server but has no reason to trust it yet. Only the
  // verification below may change that.
  ASSERT_FALSE(self->machine->own_identity()->trusted);
  auto peer = requested();
  auto request = self->machine->verification_request_state(peer.flow_id);
  EXPECT_EQ(request->phase, VerificationRequestPhase::ready);
  EXPECT_EQ(request->other_device, "OLDDEV");
  start_and_exchange_keys(peer);

  auto state = self->machine->sas_state(peer.flow_id);
  ASSERT_EQ(state->phase, SasPhase::keys_exchanged);
  EXPECT_TRUE(state->can_be_presented);
  // False because NEWDEV sent the start that counts, so its ID and key come first in the
  // derivation.
  auto bytes = peer.sas_bytes(false);
  auto expected = sas_emoji_from_bytes(bytes);
  ASSERT_EQ(state->emoji.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(state->emoji[i].description, expected[i].description) << i;
  EXPECT_EQ(state->decimals, sas_decimals_from_bytes(bytes));

  // Their MAC first, covering their device and the master key.
  const auto master = master_key();
  // This MAC arrives while our user has not confirmed yet. It has to be kept until then, without
  // an answer, and it is what lets confirm_sas send both the mac and the done message at once.
  peer.send("m.key.verification.mac", peer.mac_of({{"ed25519:OLDDEV", other->machine->identity_keys().ed25519},
                                                   {"ed25519:" + master, master}}));
  server.sync(*self);
  EXPECT_TRUE(peer.received().empty());  // nothing before the user confirms
  auto confirmed = self->machine->confirm_sas(peer.flow_id);
  ASSERT_TRUE(confirmed.ok());
  for (const auto& r : *confirmed) ASSERT_TRUE(self->machine->receive_response(r.id, server.handle(*self, r)).ok());
  // A second confirmation must fail, or a second MAC would go out for the same flow.
  EXPECT_FALSE(self->machine->confirm_sas(peer.flow_id).ok());  // once only
  auto messages = peer.received();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("type").as_string(), "m.key.verification.mac");
  // A new device does not vouch for an identity it has not verified yet.
  EXPECT_EQ(peer.check_mac(messages[0].at("content").as_object()), (std::vector<std::string>{"ed25519:NEWDEV"}));
  EXPECT_EQ(messages[1].at("type").as_string(), "m.key.verification.done");
  // Our side is finished, but the flow counts as done only when the peer's own done message has
  // arrived.
  EXPECT_EQ(phase(peer), SasPhase::confirmed);

  peer.send("m.key.verification.done", {});
  server.sync(*self);
  EXPECT_EQ(phase(peer), SasPhase::done);
  EXPECT_EQ(self->machine->verification_request_state(peer.flow_id)->phase, VerificationRequestPhase::done);
  // Trust comes from the peer's MAC, which covered the master key under the secret shared by the
  // two devices.
  EXPECT_TRUE(self->machine->own_identity()->trusted);
  // Without the self-signing key this device signs nothing.
  auto requests = self->machine->outgoing_requests();
  // The last path segment "upload" would show a signature upload or another key upload. This
  // device holds no private self-signing key, so it has nothing to sign OLDDEV with.
  for (const auto& r : *requests) EXPECT_NE(r.path.back(), "upload") << r.body;

  // The trust is stored.
  auto reopened = CryptoMachine::open(std::string(kUser), "NEWDEV", self->store, test_support::kPickleKey, clock);
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE((*reopened)->own_identity()->trusted);
}

// Here the device under test holds the private keys and confirms before the peer's MAC arrives,
// the reverse of the order in the test above. So confirm_sas sends only the mac, and the done
// message follows when the peer's MAC has been checked.
TEST_F(Verification, AHolderOfTheKeysSignsTheVerifiedDeviceAndVouchesForTheMasterKey) {
  make_identity(*self);
  auto peer = requested();
  start_and_exchange_keys(peer);
  auto confirmed = self->machine->confirm_sas(peer.flow_id);
  ASSERT_TRUE(confirmed.ok());
  for (const auto& r : *confirmed) ASSERT_TRUE(self->machine->receive_response(r.id, server.handle(*self, r)).ok());
  auto mac = peer.only("m.key.verification.mac");
  const auto master = master_key();
  // Sorted because the random master key may come before or after "NEWDEV" in the order of IDs,
  // while check_mac returns them sorted.
  std::vector<std::string> covered{"ed25519:NEWDEV", "ed25519:" + master};
  std::sort(covered.begin(), covered.end());
  EXPECT_EQ(peer.check_mac(mac), covered);

  peer.send("m.key.verification.mac", peer.mac_of({{"ed25519:OLDDEV", other->machine->identity_keys().ed25519}}));
  peer.send("m.key.verification.done", {});
  // Without this check, the loop over the devices at the end would also pass on an empty list.
  ASSERT_FALSE(self->machine->devices(kUser).empty());
  server.sync(*self);  // takes both, sends done and the signature
  EXPECT_EQ(phase(peer), SasPhase::done);
  EXPECT_EQ(peer.only("m.key.verification.done").at("transaction_id").as_string(), peer.flow_id);
  // The new signature is on the server by now. The machine sees it on the device only after it has
  // asked for the account's keys again, which needs a sync that names the user.
  server.sync(*self, {std::string(kUser)});
  for (const auto& device : self->machine->devices(kUser)) {
    EXPECT_TRUE(device.cross_signed) << device.device_id;
  }
}

TEST_F(Verification, AKeyThatDoesNotMatchTheCommitmentCancels) {
  make_identity(*other);
  auto peer = requested();
  send_start(peer);
  peer.start = peer.only("m.key.verification.start");
  // Two key pairs: the accept commits to one and the key message carries the other, as if the key
  // had been swapped after the commitment.
  peer.sas = detail::SasKeyAgreement::create();
  auto committed = detail::SasKeyAgreement::create();
  peer.send("m.key.verification.accept", {{"method", "m.sas.v1"},
                                          {"key_agreement_protocol", "curve25519-hkdf-sha256"},
                                          {"hash", "sha256"},
                                          {"message_authentication_code", "hkdf-hmac-sha256.v2"},
                                          {"short_authentication_string", {"decimal", "emoji"}},
                                          {"commitment", peer.commitment(committed.public_key())}});
  server.sync(*self);
  // Our key goes out in answer to the accept, since a commitment can be checked only once the
  // committed key is known. Reading it here also empties the inbox, so that the cancel is the only
  // message later.
  peer.only("m.key.verification.key");
  peer.send("m.key.verification.key", {{"key", peer.sas->public_key()}});  // not the committed one
  server.sync(*self);
  auto cancel = peer.only("m.key.verification.cancel");
  EXPECT_EQ(cancel.at("code").as_string(), "m.mismatched_commitment");
  auto state = self->machine->sas_state(peer.flow_id);
  EXPECT_EQ(state->phase, SasPhase::cancelled);
  EXPECT_EQ(state->cancel.reason, "The hash commitment did not match.");
  // No short string may be shown for a key that failed the commitment, or a user could still
  // compare and confirm it.
  EXPECT_TRUE(state->emoji.empty());
}

TEST_F(Verification, AMacOverAnotherKeyCancelsAndSignsNothing) {
  make_identity(*self);
  auto peer = requested();
  start_and_exchange_keys(peer);
  auto confirmed = self->machine->confirm_sas(peer.flow_id);
  for (const auto& r : *confirmed) ASSERT_TRUE(self->machine->receive_response(r.id, server.handle(*self, r)).ok());
  // Drops our own mac message, so that only the cancel is left for the check below.
  peer.received();
  // The MAC itself is computed correctly with the shared secret. It merely covers an Ed25519 key
  // other than the one known for OLDDEV, so comparing with the known device key is what has to
  // stop it.
  auto impostor = Account::create();
  peer.send("m.key.verification.mac", peer.mac_of({{"ed25519:OLDDEV", impostor.identity_keys().ed25519}}));
  // Waits in the same sync, right behind the wrong MAC. It must not complete a flow that the MAC
  // has just cancelled.
  peer.send("m.key.verification.done", {});
  // Forgets the uploads made while setting up, so that the loop below sees only requests sent from
  // here on.
  server.requests_seen.clear();
  server.sync(*self);
  EXPECT_EQ(peer.only("m.key.verification.cancel").at("code").as_string(), "m.key_mismatch");
  EXPECT_EQ(phase(peer), SasPhase::cancelled);
  EXPECT_EQ(self->machine->sas_state(peer.flow_id)->cancel.reason, "The expected key did not match the verified one");
  for (const auto& path_end : server.requests_seen) EXPECT_NE(path_end, "upload");
  // Fetches the devices anew, so that the check looks at what the server now holds and not at an
  // older local copy.
  server.sync(*self, {std::string(kUser)});
  for (const auto& device : self->machine->devices(kUser)) {
    if (device.device_id == "OLDDEV") {
      EXPECT_FALSE(device.cross_signed);
    }
  }
}

TEST_F(Verification, MessagesFromOtherUsersAndOtherDevicesAreIgnored) {
  make_identity(*other);
  auto peer = requested();
  send_start(peer);
  peer.start = peer.only("m.key.verification.start");
  // Someone else's cancel, and a start from a device the flow is not with.
  peer.send("m.key.verification.cancel", {{"code", "m.user"}, {"reason", "x"}}, "@mallory:example.org");
  // Matches the running flow in everything but the device ID, so from_device has to be compared
  // with the device that answered the request. The transaction ID alone is not enough.
  peer.send("m.key.verification.start", [&] {
    auto start = peer.own_start();
    start["from_device"] = "MALLORYDEV";
    return start;
  }());
  server.sync(*self);
  // Still our own start, waiting for an accept. Both foreign messages are dropped without an
  // answer, because a cancel sent in reply would end the flow for the real peer too.
  EXPECT_EQ(phase(peer), SasPhase::created);
  EXPECT_TRUE(peer.received().empty());
  EXPECT_EQ(self->machine->verification_request_state(peer.flow_id)->phase, VerificationRequestPhase::transitioned);
}

TEST_F(Verification, TenSilentMinutesCancelWithTimeout) {
  make_identity(*other);
  auto peer = requested();
  // The clock does not move while the request is set up, so the ten minutes count from here. After
  // 9 minutes the flow is alive, and at exactly 9 + 1 = 10 it is cancelled.
  clock.advance(std::chrono::minutes(9));
  server.flush(*self);
  EXPECT_EQ(self->machine->verification_request_state(peer.flow_id)->phase, VerificationRequestPhase::ready);
  clock.advance(std::chrono::minutes(1));
  // No message arrives in this test, so the timeout has to be noticed while requests are being
  // sent, not while events are being read.
  server.flush(*self);
  EXPECT_EQ(peer.only("m.key.verification.cancel").at("code").as_string(), "m.timeout");
  auto state = self->machine->verification_request_state(peer.flow_id);
  EXPECT_EQ(state->phase, VerificationRequestPhase::cancelled);
  EXPECT_EQ(state->cancel.reason, "The verification process timed out.");
}

TEST_F(Verification, AnUnknownTransactionIsAnsweredAndStartsOrCancelsAreNot) {
  make_identity(*other);
  learn();
  // The script is built by hand with a flow ID that no request ever had.
  ScriptedPeer peer{server, *self, *other, "no-such-flow"};
  peer.send("m.key.verification.key", {{"key", "abc"}});
  server.sync(*self);
  auto cancel = peer.only("m.key.verification.cancel");
  EXPECT_EQ(cancel.at("code").as_string(), "m.unknown_transaction");
  EXPECT_EQ(cancel.at("transaction_id").as_string(), "no-such-flow");
  // A start that belongs to no request is dropped, and a cancel is never answered with a cancel,
  // which would let two devices send cancels back and forth.
  peer.send("m.key.verification.start", peer.own_start());
  peer.send("m.key.verification.cancel", {{"code", "m.user"}, {"reason", "x"}});
  server.sync(*self);
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(Verification, WhenBothStartTheSmallerDeviceIdWins) {
  // Replaced before any script exists, because ScriptedPeer keeps a reference to the device. The
  // sort order of the new ID is the point of the test: A comes before N.
  other = server.new_device(std::string(kUser), "ABCDEV");
  make_identity(*other);
  // ABCDEV < NEWDEV: the other device's start counts, ours is dropped.
  auto peer = requested();
  send_start(peer);
  // Drops our start, which has lost and must not be used for the commitment.
  peer.received();
  // The peer's start is the one both sides hash, so it is kept here for the commitment check
  // below.
  peer.start = peer.own_start();
  peer.send("m.key.verification.start", peer.start);
  server.sync(*self);
  EXPECT_EQ(phase(peer), SasPhase::started);
  EXPECT_FALSE(self->machine->sas_state(peer.flow_id)->started_by_us);
  // The roles are now reversed: our device accepts and commits to its key, and the peer has to
  // send its key first.
  auto accept = self->machine->accept_sas(peer.flow_id);
  ASSERT_TRUE(accept.ok());
  ASSERT_TRUE(self->machine->receive_response(accept->id, server.handle(*self, *accept)).ok());
  auto accepted = peer.only("m.key.verification.accept");
  EXPECT_EQ(accepted.at("message_authentication_code").as_string(), "hkdf-hmac-sha256.v2");
  peer.sas = detail::SasKeyAgreement::create();
  peer.send("m.key.verification.key", {{"key", peer.sas->public_key()}});
  server.sync(*self);
  peer.our_key = std::string(peer.only("m.key.verification.key").at("key").as_string());
  // The commitment can be checked only now that our key is known. It covers that key and the
  // peer's start, which shows that our device dropped its own start for good.
  EXPECT_EQ(peer.commitment(peer.our_key), accepted.at("commitment").as_string());
  ASSERT_TRUE(peer.sas->set_their_key(peer.our_key).ok());
  // True because the peer's start counts, which puts ABCDEV and its key first in the info string.
  EXPECT_EQ(self->machine->sas_state(peer.flow_id)->decimals, sas_decimals_from_bytes(peer.sas_bytes(true)));
}

TEST_F(Verification, TheOldMacIsTakenOnlyWhenNothingBetterIsOffered) {
  struct Case {
    json::array offered;
    std::string chosen;  // empty: refused
  };
  // The first row lists the old method first, so the choice has to follow our preference and not
  // the order of the offer. The last row offers nothing we know.
  const Case cases[] = {
      {{"hkdf-hmac-sha256", "hkdf-hmac-sha256.v2"}, "hkdf-hmac-sha256.v2"},
      {{"hkdf-hmac-sha256"}, "hkdf-hmac-sha256"},
      {{"org.example.mac"}, ""},
  };
  make_identity(*other);
  for (const auto& c : cases) {
    // Each row runs a new flow. The row before it has to leave the peer's inbox empty, or the
    // request would not be the only message there; both branches below read their last message for
    // that reason.
    auto peer = requested();
    peer.start = peer.own_start();
    peer.start["message_authentication_codes"] = c.offered;
    peer.send("m.key.verification.start", peer.start);
    server.sync(*self);
    auto accept = self->machine->accept_sas(peer.flow_id);
    if (c.chosen.empty()) {
      EXPECT_FALSE(accept.ok());
      // accept_sas only returns the error. The cancel for the peer is queued and goes out with the
      // next requests.
      server.flush(*self);
      EXPECT_EQ(peer.only("m.key.verification.cancel").at("code").as_string(), "m.unknown_method");
      EXPECT_EQ(phase(peer), SasPhase::cancelled);
      continue;
    }
    ASSERT_TRUE(accept.ok());
    ASSERT_TRUE(self->machine->receive_response(accept->id, server.handle(*self, *accept)).ok());
    EXPECT_EQ(peer.only("m.key.verification.accept").at("message_authentication_code").as_string(), c.chosen);
  }
}

// The mirror of the test where the other device wins. Our start stays in force, and the peer gets
// no cancel for the start it sent, since it will drop that one by the same rule.
TEST_F(Verification, WhenBothStartOurStartCountsWhenOurDeviceIdIsSmaller) {
  make_identity(*other);
  // NEWDEV < OLDDEV: our start counts, theirs is ignored.
  auto peer = requested();
  send_start(peer);
  peer.received();
  peer.send("m.key.verification.start", peer.own_start());
  server.sync(*self);
  EXPECT_EQ(phase(peer), SasPhase::created);
  EXPECT_TRUE(self->machine->sas_state(peer.flow_id)->started_by_us);
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(Verification, AReadyFromASecondDeviceGetsAccepted) {
  auto third = server.new_device(std::string(kUser), "THIRDDEV");
  make_identity(*other);
  // learn covers only the two devices of the fixture, so the third one has to be synced by itself.
  server.sync(*third, {std::string(kUser)});
  auto peer = requested();
  // The request went to both; the one that did not answer hears m.accepted.
  ScriptedPeer late{server, *self, *third, peer.flow_id};
  auto messages = late.received();
  // First the request, then the cancel sent when OLDDEV answered. Its code tells THIRDDEV to stop
  // asking its user.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].at("type").as_string(), "m.key.verification.cancel");
  EXPECT_EQ(messages[1].at("content").at("code").as_string(), "m.accepted");
  late.ready();
  server.sync(*self);
  // A ready that arrives after another device was chosen gets the same cancel again, and the flow
  // stays with OLDDEV.
  EXPECT_EQ(late.only("m.key.verification.cancel").at("code").as_string(), "m.accepted");
  EXPECT_EQ(self->machine->verification_request_state(peer.flow_id)->other_device, "OLDDEV");
}

TEST_F(Verification, AStartOrAcceptThatWasNotSentIsTakenBack) {
  make_identity(*other);
  auto peer = requested();
  auto start = self->machine->start_sas(peer.flow_id);
  ASSERT_TRUE(start.ok() && start->has_value());
  // The start never reached the server. Without the step back below, our side would wait for an
  // accept to a message that the peer has never seen.
  self->machine->request_failed((*start)->id);
  self->machine->sas_step_not_sent(peer.flow_id);
  // The request is ready again and a new start goes out.
  EXPECT_EQ(self->machine->verification_request_state(peer.flow_id)->phase, VerificationRequestPhase::ready);
  EXPECT_FALSE(self->machine->sas_state(peer.flow_id).has_value());
  send_start(peer);
  EXPECT_EQ(peer.only("m.key.verification.start").at("transaction_id").as_string(), peer.flow_id);

  auto second = requested();
  second.start = second.own_start();
  second.send("m.key.verification.start", second.start);
  server.sync(*self);
  auto accept = self->machine->accept_sas(second.flow_id);
  ASSERT_TRUE(accept.ok());
  self->machine->request_failed(accept->id);
  self->machine->sas_step_not_sent(second.flow_id);
  // An accept that failed returns to the state before it, with the peer's start still in force, so
  // the user can accept again in the same flow.
  EXPECT_EQ(self->machine->sas_state(second.flow_id)->phase, SasPhase::started);
  EXPECT_TRUE(self->machine->accept_sas(second.flow_id).ok());
}

TEST_F(Verification, OlmEncryptedMessagesCountOnlyFromTheDeviceTheFlowIsWith) {
  auto third = server.new_device(std::string(kUser), "THIRDDEV");
  make_identity(*other);
  server.sync(*third, {std::string(kUser)});
  // Olm channels to this device from both others: a room key share sets them up.
  RoomCryptoInfo room;
  room.encryption = RoomEncryptionSettings{};
  // The room has only the account's own user, so sharing the room key reaches the other devices of
  // the account and sets up Olm sessions with them.
  room.joined = {std::string(kUser)};
  for (Device* device : {other.get(), third.get()}) {
    ASSERT_TRUE(device->machine->update_room("!own:example.org", room).ok());
    server.send_room_message(*device, "!own:example.org", "hello");
  }
  learn();
  // Drops what the setup has left behind, such as room keys, before the flow begins.
  server.inbox(*other).clear();
  server.inbox(*third).clear();
  auto request = self->machine->request_verification({"m.sas.v1"});
  ASSERT_TRUE(request.ok());
  ASSERT_TRUE(self->machine->receive_response(request->second.id, server.handle(*self, request->second)).ok());
  // Sends verification content through the machine of the given device, so that the message
  // arrives inside Olm. The receiver then knows from the session which device sent it, whatever
  // from_device says.
  auto encrypted = [&](Device& from, std::string_view type, json::object content) {
    content["transaction_id"] = request->first;
    auto message = from.machine->encrypt_to_device(type, content, {{std::string(kUser), "NEWDEV"}});
    ASSERT_TRUE(message.ok()) << message.error();
    ASSERT_TRUE(from.machine->receive_response(message->id, server.handle(from, *message)).ok());
  };
  // The third device claims to be the old one.
  encrypted(*third, "m.key.verification.ready", {{"from_device", "OLDDEV"}, {"methods", {"m.sas.v1"}}});
  server.sync(*self);
  // The content names OLDDEV but the Olm session belongs to THIRDDEV, so the ready is not taken
  // and the request still waits for an answer.
  EXPECT_EQ(self->machine->verification_request_state(request->first)->phase, VerificationRequestPhase::created);
  encrypted(*other, "m.key.verification.ready", {{"from_device", "OLDDEV"}, {"methods", {"m.sas.v1"}}});
  server.sync(*self);
  EXPECT_EQ(self->machine->verification_request_state(request->first)->other_device, "OLDDEV");
  encrypted(*third, "m.key.verification.cancel", {{"code", "m.user"}, {"reason", "no"}});
  server.sync(*self);
  // A cancel from a device outside the flow changes nothing. The same message from OLDDEV, sent
  // next, ends the flow.
  EXPECT_EQ(self->machine->verification_request_state(request->first)->phase, VerificationRequestPhase::ready);
  encrypted(*other, "m.key.verification.cancel", {{"code", "m.user"}, {"reason", "no"}});
  server.sync(*self);
  auto state = self->machine->verification_request_state(request->first);
  EXPECT_EQ(state->phase, VerificationRequestPhase::cancelled);
  EXPECT_EQ(state->cancel.code, "m.user");
  // Says who ended the flow: false here, because the cancel came from the peer.
  EXPECT_FALSE(state->cancel.by_us);
  EXPECT_EQ(state->cancel.reason, "The user cancelled the verification.");
}

// Shows that a valid cross-signature is not enough. After a full verification, the server swaps in
// another identity whose signatures are all correct, and the check of the own device has to fail
// because its master key is not the one that was verified.
TEST_F(Verification, OwnDeviceSignedUnderAReplacedIdentityFailsTheCheck) {
  make_identity(*other);
  auto peer = requested();
  start_and_exchange_keys(peer);
  const auto master = master_key();
  peer.send("m.key.verification.mac", peer.mac_of({{"ed25519:OLDDEV", other->machine->identity_keys().ed25519},
                                                   {"ed25519:" + master, master}}));
  server.sync(*self);
  auto confirmed = self->machine->confirm_sas(peer.flow_id);
  ASSERT_TRUE(confirmed.ok());
  for (const auto& r : *confirmed) {
    ASSERT_TRUE(self->machine->receive_response(r.id, server.handle(*self, r)).ok());
  }
  peer.send("m.key.verification.done", {});
  server.sync(*self);
  ASSERT_TRUE(self->machine->own_identity()->trusted);

  // A signature of our device by the account's real self-signing key: here the
  // old device's ordinary one (a manual verification there).
  auto sign = other->machine->verify_own_device_request();
  ASSERT_TRUE(sign.ok());
  auto body = json::parse(sign->body).as_object();
  auto ssk_signature = body.at(kUser).at("OLDDEV").at("signatures").at(kUser).as_object();
  EXPECT_EQ(ssk_signature.size(), 2u);  // device and self-signing key
  auto unsigned_check = self->machine->own_device_record();
  ASSERT_TRUE(unsigned_check.has_value());
  EXPECT_FALSE(unsigned_check->cross_signed_by_owner);

  // The server replaces the identity and signs this device under its own one.
  auto fake_master = SigningKey::generate();
  auto fake_ssk = SigningKey::generate();
  // Builds a cross-signing key object without signatures. The key ID is "ed25519:" followed by the
  // public key itself.
  auto key_object = [&](const SigningKey& key, std::string_view usage) {
    return json::object{{"keys", {{"ed25519:" + key.public_key(), key.public_key()}}},
                        {"usage", {usage}},
                        {"user_id", kUser}};
  };
  // Signed by the new master key, so the replaced identity is consistent in itself and cannot be
  // refused for a bad signature.
  auto ssk_object = key_object(fake_ssk, "self_signing");
  ASSERT_TRUE(sign_json(ssk_object, kUser, "ed25519:" + fake_master.public_key(),
                        [&](std::string_view m) { return fake_master.sign(m); })
                  .ok());
  OutgoingRequest replace{"replace", "POST", {"_matrix", "client", "v3", "keys", "device_signing", "upload"},
                          json::serialize(json::object{{"master_key", key_object(fake_master, "master")},
                                                       {"self_signing_key", ssk_object}})};
  server.handle(*other, replace);
  // Our real device keys, now also signed with the false self-signing key. The device part is
  // genuine; only the signer is not.
  auto device = json::parse(self->machine->signed_device_keys_json()).as_object();
  ASSERT_TRUE(sign_json(device, kUser, "ed25519:" + fake_ssk.public_key(),
                        [&](std::string_view m) { return fake_ssk.sign(m); })
                  .ok());
  OutgoingRequest signature{"sig", "POST", {"_matrix", "client", "v3", "keys", "signatures", "upload"},
                            json::serialize(json::object{{kUser, {{"NEWDEV", device}}}})};
  server.handle(*other, signature);
  // Both uploads reach our machine only through a sync that names the user.
  server.sync(*self, {std::string(kUser)});
  auto record = self->machine->own_device_record();
  ASSERT_TRUE(record.has_value());
  // An identity is known and its signature on our device holds, yet cross_signed_by_owner stays
  // false. That field also needs trust in the master key, and a warning to the user has to rest on
  // it instead of cross_signed.
  EXPECT_TRUE(record->owner_known);
  EXPECT_TRUE(record->device.cross_signed);  // the signature itself verifies
  EXPECT_FALSE(record->cross_signed_by_owner);
  // Trust belongs to the verified master key and does not pass to the one that replaced it.
  EXPECT_FALSE(self->machine->own_identity()->trusted);
}

TEST_F(Verification, OwnDeviceSignedByTheTrustedIdentityPassesTheCheck) {
  make_identity(*self);  // holds the private master key: trusted here
  auto record = self->machine->own_device_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->cross_signed_by_owner);
}

TEST_F(Verification, ManualVerificationFailsWhenTheUploadListsAFailureForTheDevice) {
  // Has to run before make_identity: without the private self-signing key there is nothing to sign
  // with, and the call must say so.
  EXPECT_FALSE(self->machine->verify_own_device_request().ok());  // no self-signing key here
  make_identity(*self);
  auto request = self->machine->verify_own_device_request();
  ASSERT_TRUE(request.ok());
  // This answer does not come from the key server. The upload endpoint can report success for the
  // whole request and still list single signatures as failed, so the body has to be read before
  // the device counts as signed.
  auto failed = self->machine->receive_response(
      request->id, json::parse(R"({"failures": {"@alice:example.org": {"NEWDEV": )"
                               R"({"errcode": "M_INVALID_SIGNATURE", "error": "Invalid signature"}}}})"));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("Invalid signature"), std::string::npos);
  // The failure must not block another attempt: a new request goes out and is accepted.
  auto again = self->machine->verify_own_device_request();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(self->machine->receive_response(again->id, server.handle(*self, *again)).ok());
}


// ---- secrets shared with own devices ----

// An identity made by the test, so that the test knows its private keys.
struct TestIdentity {
  // Three separate key pairs. The master key signs the other two in publish_identity, and the
  // tests use their seeds as the secrets to be shared.
  SigningKey master = SigningKey::generate();
  SigningKey self_signing = SigningKey::generate();
  SigningKey user_signing = SigningKey::generate();
};

// The form in which these secrets are sent and stored between clients: unpadded base64 of the
// private seed.
std::string seed_text(const SigningKey& key) { return base::encode_base64_unpadded(base::as_bytes(key.seed())); }

void publish_identity(KeyServer& server, Device& uploader, const TestIdentity& identity) {
  // Publishes the public halves through the given device, without telling its machine the private
  // ones. So neither device holds the secrets until a test hands them over.
  auto key_object = [](std::string_view usage, const SigningKey& key) {
    return json::object{{"keys", json::object{{"ed25519:" + key.public_key(), key.public_key()}}},
                        {"usage", json::array{usage}},
                        {"user_id", kUser}};
  };
  auto by_master = [&](std::string_view message) { return identity.master.sign(message); };
  auto ssk = key_object("self_signing", identity.self_signing);
  auto usk = key_object("user_signing", identity.user_signing);
  // Both keys need the master's signature, which is what ties them to the identity. It is added
  // before the objects are moved into the body.
  ASSERT_TRUE(sign_json(ssk, kUser, "ed25519:" + identity.master.public_key(), by_master).ok());
  ASSERT_TRUE(sign_json(usk, kUser, "ed25519:" + identity.master.public_key(), by_master).ok());
  json::object body{{"master_key", key_object("master", identity.master)},
                    {"self_signing_key", std::move(ssk)},
                    {"user_signing_key", std::move(usk)}};
  OutgoingRequest upload{"identity", "POST", {"_matrix", "client", "v3", "keys", "device_signing", "upload"},
                         base::write_compact(body)};
  server.handle(uploader, upload);
}

TEST_F(Verification, AfterTheFlowMissingSecretsAreAskedOfThatDeviceAndTakenOnlyAsAsked) {
  TestIdentity identity;
  publish_identity(server, *other, identity);
  auto third = server.new_device(std::string(kUser), "THIRDDEV");
  server.sync(*third, {std::string(kUser)});
  // Olm channels to this device from both others: a room key share sets them up.
  RoomCryptoInfo room;
  room.encryption = RoomEncryptionSettings{};
  room.joined = {std::string(kUser)};
  learn();
  // Sharing a room key opens the Olm sessions, which send_encrypted needs later to reach NEWDEV.
  for (Device* device : {other.get(), third.get()}) {
    ASSERT_TRUE(device->machine->update_room("!own:example.org", room).ok());
    server.send_room_message(*device, "!own:example.org", "hello");
  }
  learn();
  server.inbox(*other).clear();
  server.inbox(*third).clear();

  auto peer = requested();
  start_and_exchange_keys(peer);
  const auto master = identity.master.public_key();
  // Covers the master key, so that our device trusts the published identity when the flow ends and
  // has public keys to check incoming secrets against.
  peer.send("m.key.verification.mac", peer.mac_of({{"ed25519:OLDDEV", other->machine->identity_keys().ed25519},
                                                   {"ed25519:" + master, master}}));
  server.sync(*self);
  auto confirmed = self->machine->confirm_sas(peer.flow_id);
  ASSERT_TRUE(confirmed.ok());
  for (const auto& r : *confirmed) ASSERT_TRUE(self->machine->receive_response(r.id, server.handle(*self, r)).ok());
  peer.received();
  // No flow done yet: nothing asked.
  EXPECT_TRUE(server.inbox(*other).empty());
  // The peer's done message completes the flow, and only then does our device ask for what it
  // lacks.
  peer.send("m.key.verification.done", {});
  server.sync(*self);
  ASSERT_EQ(phase(peer), SasPhase::done);

  // One request per missing secret, to the device of the flow only.
  std::map<std::string, std::string> request_ids;  // name -> request ID
  for (const auto& event : server.inbox(*other)) {
    // The inbox may also hold messages of other types, which have nothing to do with the requests.
    if (event.at("type") != "m.secret.request") continue;
    const auto& content = event.at("content").as_object();
    EXPECT_EQ(content.at("action"), "request");
    EXPECT_EQ(content.at("requesting_device_id"), "NEWDEV");
    request_ids[std::string(content.at("name").as_string())] = std::string(content.at("request_id").as_string());
  }
  // Three cross-signing keys and the backup key, since this device holds none of them. Each
  // request has its own ID, which later decides under which name an answer is taken.
  EXPECT_EQ(request_ids.size(), 4u);
  ASSERT_TRUE(request_ids.count("m.cross_signing.master"));
  EXPECT_TRUE(request_ids.count("m.megolm_backup.v1"));
  // Counts by the prefix "m.secret.", so that both a request and a later cancellation to the third
  // device would show.
  auto secret_messages_to_third = [&] {
    return std::count_if(server.inbox(*third).begin(), server.inbox(*third).end(), [](const json::value& event) {
      return std::string_view(event.at("type").as_string()).starts_with("m.secret.");
    });
  };
  EXPECT_EQ(secret_messages_to_third(), 0);
  server.inbox(*other).clear();

  // The message is encrypted by the machine of the sending device, so the receiver can tell which
  // device answered and compare it with the one it asked.
  auto send_encrypted = [&](Device& from, std::string_view request_id, const std::string& secret) {
    auto message = from.machine->encrypt_to_device(
        "m.secret.send", json::object{{"request_id", request_id}, {"secret", secret}}, {{std::string(kUser), "NEWDEV"}});
    ASSERT_TRUE(message.ok()) << message.error();
    ASSERT_TRUE(from.machine->receive_response(message->id, server.handle(from, *message)).ok());
  };
  auto holds = [&](std::string_view name) { return self->machine->holds_secret(name); };
  const auto master_id = request_ids["m.cross_signing.master"];

  // Sent plain, even with the right request and value: ignored.
  server.inbox(*self).push_back(json::object{
      {"sender", kUser},
      {"type", "m.secret.send"},
      {"content", json::object{{"request_id", master_id}, {"secret", seed_text(identity.master)}}}});
  auto outcome = server.sync(*self);
  EXPECT_FALSE(holds("m.cross_signing.master"));
  // Encrypted by a device that was not asked: ignored.
  send_encrypted(*third, master_id, seed_text(identity.master));
  server.sync(*self);
  EXPECT_FALSE(holds("m.cross_signing.master"));
  // A request ID that was never asked: ignored.
  send_encrypted(*other, "never-asked", seed_text(identity.master));
  server.sync(*self);
  EXPECT_FALSE(holds("m.cross_signing.master"));
  // The right device answering a request with another name's key, or a key
  // that is not the published one: refused.
  send_encrypted(*other, request_ids["m.cross_signing.self_signing"], seed_text(identity.master));
  // A well-formed key under the right request ID from the right device. Only the comparison with
  // the published public key can refuse it.
  send_encrypted(*other, request_ids["m.cross_signing.user_signing"], seed_text(SigningKey::generate()));
  server.sync(*self);
  EXPECT_FALSE(holds("m.cross_signing.master"));
  EXPECT_FALSE(holds("m.cross_signing.self_signing"));
  EXPECT_FALSE(holds("m.cross_signing.user_signing"));

  // The asked device, encrypted, for the asked names, with the published keys.
  send_encrypted(*other, master_id, seed_text(identity.master));
  // The same request IDs as in the refused attempts. A refused answer must leave the request open,
  // or one bad message could keep the real secret from arriving.
  send_encrypted(*other, request_ids["m.cross_signing.self_signing"], seed_text(identity.self_signing));
  send_encrypted(*other, request_ids["m.cross_signing.user_signing"], seed_text(identity.user_signing));
  outcome = server.sync(*self);
  EXPECT_TRUE(holds("m.cross_signing.master"));
  EXPECT_TRUE(holds("m.cross_signing.self_signing"));
  EXPECT_TRUE(holds("m.cross_signing.user_signing"));
  EXPECT_TRUE(self->machine->own_identity()->trusted);
  // The secrets go no further than the machine.
  for (const auto& event : outcome.to_device) EXPECT_NE(event.type, "m.secret.send");
  // Only the old device was asked, so there is nobody to cancel the requests with.
  EXPECT_EQ(secret_messages_to_third(), 0);
  // They are kept sealed in the store.
  auto reopened = CryptoMachine::open(std::string(kUser), "NEWDEV", self->store, test_support::kPickleKey, clock);
  // The second machine reads the secret from the store with the same pickle key.
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE((*reopened)->holds_secret("m.cross_signing.self_signing"));
  // A second send for an answered request changes nothing.
  send_encrypted(*other, master_id, seed_text(SigningKey::generate()));
  server.sync(*self);
  // The late answer carried a new random key, so taking it would show as a lost or changed
  // identity.
  EXPECT_EQ(self->machine->own_identity()->master_key, master);
  EXPECT_TRUE(self->machine->own_identity()->trusted);
}

TEST_F(Verification, RequestsAreAnsweredOverOlmOnlyForTrustedOwnDevicesAndHeldSecrets) {
  TestIdentity identity;
  publish_identity(server, *other, identity);
  learn();
  std::map<std::string, base::Secret> secrets;
  secrets.emplace("m.cross_signing.master", base::Secret::from_text(seed_text(identity.master)));
  secrets.emplace("m.cross_signing.self_signing", base::Secret::from_text(seed_text(identity.self_signing)));
  secrets.emplace("m.cross_signing.user_signing", base::Secret::from_text(seed_text(identity.user_signing)));
  // No backup information is needed here, because the backup key is not among the imported
  // secrets.
  ASSERT_TRUE(self->machine->import_secrets(secrets, nullptr).ok());
  // Holding the private master key that matches the published one is enough for trust, without a
  // SAS flow.
  ASSERT_TRUE(self->machine->own_identity()->trusted);

  // A device of the account as a bare libolm account, so that the test reads what it gets.
  auto bare = Account::create();
  server.publish_bare_device(std::string(kUser), "BAREDEV", bare);
  server.sync(*self, {std::string(kUser)});
  // Puts a plain request into our inbox that claims to come from BAREDEV. Requests carry no
  // secret, so they may be unencrypted; the answer may not.
  auto ask = [&](std::string_view name, std::string_view request_id, std::string_view sender = kUser) {
    server.inbox(*self).push_back(json::object{{"sender", sender},
                                               {"type", "m.secret.request"},
                                               {"content", json::object{{"action", "request"},
                                                                        {"name", name},
                                                                        {"request_id", request_id},
                                                                        {"requesting_device_id", "BAREDEV"}}}});
  };
  // Only names the device for looking into its inbox. It has no machine behind it.
  Device bare_device{std::string(kUser), "BAREDEV"};
  auto claims = [&] { return std::count(server.requests_seen.begin(), server.requests_seen.end(), "claim"); };

  // Neither cross-signed nor verified: nothing, not even a session.
  const auto claims_before = claims();
  ask("m.cross_signing.master", "r1");
  server.sync(*self);
  server.flush(*self);
  // Claiming a one-time key would already be a reaction to a device that has not proved itself, so
  // the number of claims must stay the same.
  EXPECT_EQ(claims(), claims_before);
  EXPECT_EQ(server.waiting_to_device(bare_device), 0u);

  // Cross-signed by the identity trusted here.
  auto keys = self->machine->devices(kUser);
  auto listed = std::find_if(keys.begin(), keys.end(), [](const DeviceInfo& d) { return d.device_id == "BAREDEV"; });
  ASSERT_NE(listed, keys.end());
  auto device_keys = json::parse(listed->keys_json).as_object();
  // The server may add unsigned data, which signatures do not cover and which does not belong in
  // the upload.
  device_keys.erase("unsigned");
  ASSERT_TRUE(sign_json(device_keys, kUser, "ed25519:" + identity.self_signing.public_key(),
                        [&](std::string_view m) { return identity.self_signing.sign(m); })
                  .ok());
  OutgoingRequest signature{"sig", "POST", {"_matrix", "client", "v3", "keys", "signatures", "upload"},
                            base::write_compact(json::object{{kUser, json::object{{"BAREDEV", device_keys}}}})};
  // Published through OLDDEV, so that our machine has to learn of the signature from the server
  // and check it itself.
  server.handle(*other, signature);
  server.sync(*self, {std::string(kUser)});

  ask("m.cross_signing.master", "r2");
  ask("m.megolm_backup.v1", "r3");         // not held here
  ask("m.unknown.secret", "r4");            // not one of the account's secrets
  ask("m.cross_signing.self_signing", "r5", "@mallory:example.org");  // another user
  server.sync(*self);  // the session is claimed first
  // One claim for four requests: only r2 gets an answer, and there was no Olm session with BAREDEV
  // before.
  EXPECT_EQ(claims(), claims_before + 1);
  server.flush(*self);
  // Kept as a reference, so that the clear and the last check below act on the live inbox of the
  // server.
  auto& inbox = server.inbox(bare_device);
  ASSERT_EQ(inbox.size(), 1u);
  const auto& event = inbox.front().as_object();
  EXPECT_EQ(event.at("type"), "m.room.encrypted");
  const auto& content = event.at("content").as_object();
  const auto our_curve = self->machine->identity_keys().curve25519;
  // Olm content holds one ciphertext per recipient, found under the recipient's Curve25519 key.
  const auto& ciphertext = content.at("ciphertext").at(bare.identity_keys().curve25519).as_object();
  // The first message of a new session carries what the receiver needs to build its side, so the
  // inbound session is made from the message body and then decrypts the same body.
  auto session = Session::create_inbound(bare, our_curve, ciphertext.at("body").as_string());
  ASSERT_TRUE(session.ok()) << session.error();
  auto plaintext = session->decrypt(static_cast<int>(ciphertext.at("type").as_int64()), ciphertext.at("body").as_string());
  ASSERT_TRUE(plaintext.ok()) << plaintext.error();
  auto sent = json::parse(*plaintext).as_object();
  EXPECT_EQ(sent.at("type"), "m.secret.send");
  EXPECT_EQ(sent.at("recipient").as_string(), kUser);
  // The ID ties the answer to r2. With the count of one above, this shows that the other three
  // requests were left without an answer.
  EXPECT_EQ(sent.at("content").at("request_id"), "r2");
  EXPECT_EQ(sent.at("content").at("secret").as_string(), seed_text(identity.master));

  // A request cancelled before its answer went out gets none.
  inbox.clear();
  ask("m.cross_signing.user_signing", "r6");
  server.inbox(*self).push_back(json::object{{"sender", kUser},
                                             {"type", "m.secret.request"},
                                             {"content", json::object{{"action", "request_cancellation"},
                                                                      {"request_id", "r6"},
                                                                      {"requesting_device_id", "BAREDEV"}}}});
  // Request and cancellation arrive in the same sync, and the flush that would send the answer
  // comes after it. The Olm session already exists, so a missing session cannot explain the
  // silence.
  server.sync(*self);
  server.flush(*self);
  EXPECT_TRUE(inbox.empty());
}


// Import is all or nothing: every secret has to be checked before the first one is stored. Each
// row spoils one thing and leaves the others valid.
TEST_F(Verification, ImportedSecretsAreAllRefusedWhenOneDoesNotMatchWhatIsPublished) {
  TestIdentity identity;
  publish_identity(server, *other, identity);
  learn();
  const std::string backup_raw = random_bytes(32);
  auto backup_public = PkDecryption::from_private_key(backup_raw);
  ASSERT_TRUE(backup_public.ok());
  const json::value version_info = json::object{
      {"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
      {"version", "7"},
      {"auth_data", json::object{{"public_key", backup_public->public_key()}}}};
  const json::value other_backup = json::object{
      {"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
      {"version", "8"},
      {"auth_data", json::object{{"public_key", PkDecryption::from_private_key(random_bytes(32))->public_key()}}}};
  const auto backup_text = base::encode_base64_unpadded(base::as_bytes(backup_raw));

  struct Case {
    std::string_view what;
    std::string master, backup;
    // Points to one of the two objects above or is null when the account has no backup. Those
    // objects have to outlive the table.
    const json::value* info;
    std::string_view error;
  };
  const std::vector<Case> cases{
      {"another master key", seed_text(SigningKey::generate()), backup_text, &version_info,
       "The secret m.cross_signing.master does not match the account's published key"},
      {"another backup's key", seed_text(identity.master), backup_text, &other_backup,
       "The secret m.megolm_backup.v1 does not match the account's key backup"},
      {"no backup to check the key against", seed_text(identity.master), backup_text, nullptr,
       "The account has no key backup for the recovered backup key"},
      {"not a key", "c2hvcnQ", backup_text, &version_info, "The secret m.cross_signing.master is not a key"},
  };
  for (const auto& c : cases) {
    std::map<std::string, base::Secret> secrets;
    secrets.emplace("m.cross_signing.master", base::Secret::from_text(c.master));
    secrets.emplace("m.cross_signing.self_signing", base::Secret::from_text(seed_text(identity.self_signing)));
    secrets.emplace("m.cross_signing.user_signing", base::Secret::from_text(seed_text(identity.user_signing)));
    secrets.emplace("m.megolm_backup.v1", base::Secret::from_text(c.backup));
    auto imported = self->machine->import_secrets(secrets, c.info);
    ASSERT_FALSE(imported.ok()) << c.what;
    EXPECT_EQ(imported.error(), c.error) << c.what;
    for (auto name : {"m.cross_signing.master", "m.cross_signing.self_signing", "m.cross_signing.user_signing",
                      "m.megolm_backup.v1"}) {
      // Also covers the secrets that were valid in the row. One left behind would show that
      // storing began before the checks ended, and it would spoil the next row as well.
      EXPECT_FALSE(self->machine->holds_secret(name)) << c.what << ": " << name;
    }
    // Even with the right master key, as in the two rows about the backup, a refused import must
    // not create trust.
    EXPECT_FALSE(self->machine->own_identity()->trusted) << c.what;
  }

  std::map<std::string, base::Secret> secrets;
  secrets.emplace("m.cross_signing.master", base::Secret::from_text(seed_text(identity.master)));
  secrets.emplace("m.cross_signing.self_signing", base::Secret::from_text(seed_text(identity.self_signing)));
  secrets.emplace("m.cross_signing.user_signing", base::Secret::from_text(seed_text(identity.user_signing)));
  secrets.emplace("m.megolm_backup.v1", base::Secret::from_text(backup_text));
  // The same machine takes the correct set after four refusals, so a refused import leaves nothing
  // behind that blocks a later one.
  auto imported = self->machine->import_secrets(secrets, &version_info);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_TRUE(self->machine->holds_secret("m.megolm_backup.v1"));
  // The version comes from the backup information, not from the secret, so it has to be kept
  // together with the key.
  EXPECT_EQ(self->machine->backup()->version, "7");
  EXPECT_TRUE(self->machine->own_identity()->trusted);
  auto reopened = CryptoMachine::open(std::string(kUser), "NEWDEV", self->store, test_support::kPickleKey, clock);
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE((*reopened)->holds_secret("m.cross_signing.user_signing"));
  // The reopened machine has to know the backup, the secrets and the trust from the store alone.
  EXPECT_EQ((*reopened)->backup()->public_key, backup_public->public_key());
  EXPECT_TRUE((*reopened)->own_identity()->trusted);
}

}  // namespace
}  // namespace tovan::matrix::crypto
