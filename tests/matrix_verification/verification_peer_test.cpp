// Verification of own devices on the run's real homeserver, against another
// device of the same account on an independent client (tests/peer, a Node
// program driven over JSON lines).

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "matrix/client.h"
#include "base/base64.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/crypto/signing.h"
#include "tests/matrix_verification/peer_process.h"
#include "matrix/encryption.h"
#include "run_async.h"
#include "temp_folder.h"
#include "tests/support/homeserver.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::matrix;
using namespace tovan::matrix::testing;

namespace {

using namespace tovan::matrix::peer_testing;

// A null or a number gives "", so a comparison fails instead of throwing. A member that is absent
// still throws in at(), before this is called.
std::string text(const json::value& value) { return value.is_string() ? std::string(value.as_string()) : ""; }

// Who sends the start of the emoji exchange once the request is ready. The request itself comes
// from our device in each case; with both, the two starts cross.
enum class Starter { us, peer, both };

// Two devices of one account verify each other: ours in this process, the peer in its child
// process. A test signs both in, in the order that decides who holds the account's keys, then
// calls devices_meet, verify_up_to_emoji and both_confirm. Each stage leaves what the next one
// needs in the fixture: the device IDs first, then the request and the exchange.
class PeerVerification : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
    auto registered = test::register_user(server, "verify");
    ASSERT_TRUE(registered) << (registered ? "" : registered.error());
    user = *registered;
    peer = std::make_unique<Peer>((folder.path / "peer.log").string());
  }

  // A failed sync marks the test as failed but returns only from here, so until() still asks its
  // condition and goes on with its rounds.
  void sync_ours() {
    auto result = run_async(ours.client->sync(SyncSettings{}));
    ASSERT_TRUE(result) << (result ? "" : result.error());
  }
  // Syncs this device until the condition holds; the peer syncs on its own.
  bool until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    // The deadline is looked at only between rounds. A round that begins just before 60 seconds
    // still syncs and asks the condition, so the wait can run somewhat longer than the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      sync_ours();
      // Asked after the sync, so that it sees what this round brought. Even a condition that
      // already holds costs one sync.
      if (condition()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  json::object peer_state() { return peer->call({{"cmd", "state"}}); }
  // Gives "" while the peer has no request, so a wait for a certain phase simply goes on.
  std::string peer_request_phase() {
    auto state = peer_state();
    return state.at("request").is_object() ? text(state.at("request").at("phase")) : "";
  }

  // With bootstrap the peer makes the account's cross-signing identity and holds its keys. Without
  // it the peer is just another signed-in device, as the tests need where our device holds the
  // keys or where a reset follows.
  void peer_logs_in(bool bootstrap) {
    auto login = peer->call({{"cmd", "login"},
                             {"baseUrl", server.base_url},
                             {"user", user.localpart},
                             {"password", user.password}});
    peer_device = text(login.at("deviceId"));
    ASSERT_FALSE(peer_device.empty());
    if (bootstrap) {
      auto ready = peer->call({{"cmd", "bootstrap"}});
      ASSERT_TRUE(ready.at("ready").as_bool());
    }
  }
  // The order against peer_logs_in decides the roles. Signed in first, this device makes the
  // account's identity and holds its keys; after a peer that bootstrapped, it starts out unsigned
  // and without the secrets.
  void we_sign_in() {
    ours = new_device(server, user);
    ASSERT_TRUE(ours.encryption);
    our_device = *ours.client->device_id();
  }
  // Both devices know each other's keys and the account's identity.
  void devices_meet() {
    ASSERT_TRUE(until([&] {
      bool listed = false;
      for (const auto& device : ours.encryption->devices(user.user_id)) listed |= device.device_id == peer_device;
      return listed && ours.encryption->own_identity().has_value();
    })) << "this device never saw the peer and the identity";
    // The peer learns of our device from its own sync's device-list change, which may come later.
    ASSERT_TRUE(until([&] {
      peer->call({{"cmd", "refreshKeys"}});
      return peer->call({{"cmd", "deviceStatus"}, {"deviceId", our_device}}).at("known").as_bool();
    })) << "the peer never saw this device";
  }

  // Request, ready and start (by whom the test says) up to both devices
  // showing their string; checks that the strings agree.
  void verify_up_to_emoji(Starter starter) {
    // Only the SAS method is offered, so the flow can't go on in another way.
    auto request = run_async(ours.encryption->request_verification({"m.sas.v1"}));
    ASSERT_TRUE(request) << (request ? "" : request.error());
    ASSERT_TRUE(until([&] { return peer_request_phase() == "requested"; })) << peer->log();
    // The same ID on both sides shows that the peer took up this very request.
    EXPECT_EQ(text(peer_state().at("request").at("transactionId")), request->flow_id());
    peer->call({{"cmd", "accept"}});
    ASSERT_TRUE(until([&] { return request->state().phase == crypto::VerificationRequestPhase::ready; }));
    EXPECT_EQ(request->state().other_device, peer_device);

    // Both at once: the peer's start is out before ours, and neither side has
    // seen the other's when it sends its own (this device does not sync in between).
    if (starter == Starter::peer || starter == Starter::both) peer->call({{"cmd", "start"}});
    if (starter == Starter::us || starter == Starter::both) {
      auto started = run_async(request->start_sas());
      ASSERT_TRUE(started) << (started ? "" : started.error());
      // A successful start_sas may still carry no exchange, so the inner optional is checked on
      // its own.
      ASSERT_TRUE(started->has_value());
    }
    ASSERT_TRUE(until([&] { return request->state().phase == crypto::VerificationRequestPhase::transitioned; }))
        << "request phase " << static_cast<int>(request->state().phase) << " " << request->state().cancel.code
        << "; peer " << json::serialize(peer_state()) << "\n" << peer->log();
    // Taken from the request and not from start_sas: when the peer starts there is no result of
    // ours, and when both start the exchange that goes on may be the peer's.
    sas.emplace(*request->sas());
    // An exchange that the other device started is accepted here, as the
    // interface's poll does.
    ASSERT_TRUE(until([&] {
      // The phase is read once, before the accept. The round that accepts therefore returns false,
      // and the next one looks at the new phase after another sync.
      auto phase = sas->state().phase;
      if (phase == crypto::SasPhase::started) {
        auto accepted = run_async(sas->accept());
        EXPECT_TRUE(accepted) << accepted.error();
      }
      // Our phase tells only of this side. The peer must have its strings too, since as_object()
      // below throws when "sas" is still null.
      return phase == crypto::SasPhase::keys_exchanged && peer_state().at("sas").is_object();
    })) << peer->log();
    // IDs compare as strings. With our device "ABC" and the peer "ABD", ours is smaller, so our
    // start counts and started_by_us must be true; the other way round it must be false.
    if (starter == Starter::both) {
      // The start of the device with the smaller ID counted.
      EXPECT_EQ(sas->state().started_by_us, our_device < peer_device);
    } else {
      EXPECT_EQ(sas->state().started_by_us, starter == Starter::us);
    }

    auto ours_shown = sas->state();
    auto theirs = peer_state().at("sas").as_object();
    // The sizes are checked fatally because the loops below index both lists by position.
    ASSERT_EQ(ours_shown.emoji.size(), 7u);
    const auto& their_emoji = theirs.at("emoji").as_array();
    ASSERT_EQ(their_emoji.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(ours_shown.emoji[i].symbol, text(their_emoji[i].at("symbol"))) << i;
      EXPECT_EQ(ours_shown.emoji[i].description, text(their_emoji[i].at("name"))) << i;
    }
    const auto& decimals = theirs.at("decimals").as_array();
    ASSERT_EQ(decimals.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ours_shown.decimals[i], decimals[i].to_number<int>()) << i;
    EXPECT_TRUE(sas->can_be_presented());
    // The local request hides the member of the same name, which is filled only here, at the very
    // end. After an earlier fatal failure the member is still empty, so a test must check
    // HasFatalFailure() before both_confirm or its own code dereferences it.
    this->request.emplace(std::move(*request));
  }

  // Needs the exchange and the request that verify_up_to_emoji leaves in the fixture.
  void both_confirm() {
    auto confirmed = run_async(sas->confirm());
    ASSERT_TRUE(confirmed) << confirmed.error();
    // Our answer is given, so the strings are no longer there to be presented, though the peer has
    // yet to confirm.
    EXPECT_FALSE(sas->can_be_presented());
    peer->call({{"cmd", "confirm"}});
    // Each side ends on its own, so both are awaited: our phase through the syncs of until(), the
    // peer's through its reported result.
    ASSERT_TRUE(until([&] {
      return sas->state().phase == crypto::SasPhase::done && text(peer_state().at("verifyResult")) == "done";
    })) << peer->log();
    // Not waited for separately: the request has to be done as soon as its exchange is.
    EXPECT_EQ(request->state().phase, crypto::VerificationRequestPhase::done);
  }

  // The peer holds the account's keys; this device is new and gets verified.
  void new_device_verified_by_peer(Starter starter) {
    // The peer must bootstrap before we sign in. In the other order our device would make the
    // identity itself and have nothing to be verified for.
    peer_logs_in(true);
    we_sign_in();
    // An ASSERT in a helper returns from that helper only. Without this check the flow would run
    // on with a device that may not exist.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    devices_meet();
    // Signature and trust must both be absent before the flow, or finding them afterwards would
    // prove nothing.
    ASSERT_FALSE(ours.encryption->own_device()->cross_signed_by_owner);
    ASSERT_FALSE(ours.encryption->own_identity()->trusted);
    verify_up_to_emoji(starter);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    both_confirm();
    EXPECT_TRUE(ours.encryption->own_identity()->trusted);
    // The peer signs this device; the next key query shows it.
    EXPECT_TRUE(until([&] {
      // The record is an optional and is looked up anew in each round, as a sync may change it.
      auto record = ours.encryption->own_device();
      return record && record->cross_signed_by_owner;
    })) << peer->log();
  }

  // The peer makes the account's secret storage and a key backup; gives the recovery key.
  std::string peer_sets_up_recovery() {
    // Keeps the backup's version in the fixture, so that a test can tell whether our device ended
    // up with this very backup.
    auto recovery = peer->call({{"cmd", "setUpRecovery"}});
    backup_version = text(recovery.at("backupVersion"));
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_FALSE(backup_version.empty()) << peer->log();
    return text(recovery.at("recoveryKey"));
  }
  // True only with all three cross-signing keys and the backup together, so a wait on it covers
  // secrets that arrive one by one.
  bool we_hold_every_secret() {
    auto status = ours.encryption->cross_signing_status();
    return status.has_master && status.has_self_signing && status.has_user_signing && ours.encryption->backup();
  }

  // Comes first so that it is destroyed last, after the peer that writes its log in it.
  TempFolder folder;
  test::Homeserver server;
  test::TestUser user;
  std::string backup_version;
  std::unique_ptr<Peer> peer;
  Device ours;
  std::string our_device, peer_device;
  // Empty until verify_up_to_emoji fills them. Standing after ours, they are destroyed before the
  // device they belong to.
  std::optional<VerificationRequest> request;
  std::optional<SasVerification> sas;
};

TEST_F(PeerVerification, NewDeviceStartsAndTheOldOneSignsIt) { new_device_verified_by_peer(Starter::us); }

TEST_F(PeerVerification, NewDeviceIsVerifiedWhenThePeerStarts) { new_device_verified_by_peer(Starter::peer); }

// Which of the two starts goes on depends on the device IDs, so either outcome passes as long as
// it agrees with their order.
TEST_F(PeerVerification, BothStartAtOnceAndOneExchangeGoesOn) { new_device_verified_by_peer(Starter::both); }

TEST_F(PeerVerification, HolderOfTheKeysCrossSignsTheNewPeer) {
  we_sign_in();  // the first device makes the account's identity
  // The roles are turned round here: signing the peer takes the self-signing key, so our device
  // must hold it from the start.
  ASSERT_TRUE(ours.encryption->cross_signing_status().has_self_signing);
  peer_logs_in(false);
  devices_meet();
  // The state before the flow, without which the wait after the confirmation would show no change.
  EXPECT_FALSE(peer->call({{"cmd", "deviceStatus"}}).at("crossSigningVerified").as_bool());
  verify_up_to_emoji(Starter::us);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  both_confirm();
  EXPECT_TRUE(until([&] {
    peer->call({{"cmd", "refreshKeys"}});
    return peer->call({{"cmd", "deviceStatus"}}).at("crossSigningVerified").as_bool();
  })) << peer->log();
  // The same signature seen from our side; devices_meet has already found the peer in this list.
  for (const auto& device : ours.encryption->devices(user.user_id)) {
    if (device.device_id == peer_device) {
      EXPECT_TRUE(device.cross_signed);
    }
  }
}

TEST_F(PeerVerification, PeerSaysTheEmojiDifferAndNothingIsSignedOrTrusted) {
  peer_logs_in(true);
  we_sign_in();
  devices_meet();
  verify_up_to_emoji(Starter::us);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // Neither side has confirmed yet, so the peer's answer ends the exchange before anything could
  // be signed.
  peer->call({{"cmd", "mismatch"}});
  ASSERT_TRUE(until([&] { return sas->state().phase == crypto::SasPhase::cancelled; })) << peer->log();
  auto state = sas->state();
  EXPECT_EQ(state.cancel.code, "m.mismatched_sas");
  EXPECT_EQ(state.cancel.reason, "The SAS did not match.");
  EXPECT_FALSE(state.cancel.by_us);
  EXPECT_EQ(request->state().phase, crypto::VerificationRequestPhase::cancelled);
  // Confirming now is refused, and nothing is trusted or signed on either side.
  EXPECT_FALSE(run_async(sas->confirm()));
  EXPECT_FALSE(ours.encryption->own_identity()->trusted);
  // That something doesn't happen can only be checked after a wait: a signature sent by mistake
  // gets a second to reach the server, and the sync then lets our device see it.
  std::this_thread::sleep_for(1s);
  sync_ours();
  EXPECT_FALSE(ours.encryption->own_device()->cross_signed_by_owner);
  peer->call({{"cmd", "refreshKeys"}});
  EXPECT_FALSE(peer->call({{"cmd", "deviceStatus"}, {"deviceId", our_device}}).at("signedByOwner").as_bool());
}

TEST_F(PeerVerification, ManualVerificationFailsOnceTheServerHoldsAnotherIdentity) {
  we_sign_in();
  // First shows that signing works with the identity this device made, so that the refusal at the
  // end can be put down to the new identity.
  auto signed_here = run_async(ours.encryption->verify_own_device());
  EXPECT_TRUE(signed_here) << signed_here.error();
  ASSERT_TRUE(until([&] {
    auto record = ours.encryption->own_device();
    return record && record->cross_signed_by_owner;
  }));

  // Another device makes a new identity for the account.
  peer_logs_in(false);
  peer->call({{"cmd", "bootstrap"}, {"reset", true}});
  // Our device must notice from its syncs alone that the published identity is no longer the one
  // it trusted.
  ASSERT_TRUE(until([&] { return !ours.encryption->own_identity()->trusted; })) << peer->log();
  EXPECT_FALSE(ours.encryption->own_device()->cross_signed_by_owner);
  // Our self-signing key is not the account's any more: the server lists a failure.
  auto refused = run_async(ours.encryption->verify_own_device());
  ASSERT_FALSE(refused);
  // Only the part that names the device is compared; what follows in the text is left open.
  EXPECT_NE(refused.error().find("The server refused the signature of device " + our_device), std::string::npos)
      << refused.error();
}

TEST_F(PeerVerification, CancelHereEndsTheFlowOnThePeerWithTheUserCode) {
  peer_logs_in(true);
  we_sign_in();
  devices_meet();
  verify_up_to_emoji(Starter::us);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto cancelled = run_async(sas->cancel());
  ASSERT_TRUE(cancelled) << cancelled.error();
  // Read without a sync in between: our side must be cancelled as soon as cancel() completes,
  // whether or not the peer has heard of it.
  auto state = sas->state();
  EXPECT_EQ(state.phase, crypto::SasPhase::cancelled);
  EXPECT_EQ(state.cancel.code, "m.user");
  EXPECT_TRUE(state.cancel.by_us);
  EXPECT_EQ(state.cancel.reason, "The user cancelled the verification.");
  // The request is over with it: cancelling it too sends nothing and succeeds.
  EXPECT_TRUE(run_async(request->cancel()));
  EXPECT_TRUE(run_async(sas->cancel()));
  // The peer learns of it from its own sync, so its phase has to be waited for.
  ASSERT_TRUE(until([&] { return peer_request_phase() == "cancelled"; })) << peer->log();
  EXPECT_EQ(text(peer_state().at("request").at("cancellationCode")), "m.user");
}


TEST_F(PeerVerification, AfterTheFlowOurNewDeviceGetsTheSecretsFromThePeer) {
  peer_logs_in(true);
  ASSERT_FALSE(HasFatalFailure());
  // The backup must exist before the flow, as its key is among the secrets that
  // we_hold_every_secret asks for.
  ASSERT_FALSE(peer_sets_up_recovery().empty());
  we_sign_in();
  devices_meet();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(we_hold_every_secret());
  verify_up_to_emoji(Starter::us);
  ASSERT_FALSE(HasFatalFailure());
  both_confirm();
  // The flow being done is not enough: the secrets come in messages of their own, which the syncs
  // of until() bring in.
  ASSERT_TRUE(until([&] { return we_hold_every_secret(); }))
      << "flags " << ours.encryption->cross_signing_status().has_master
      << ours.encryption->cross_signing_status().has_self_signing
      << ours.encryption->cross_signing_status().has_user_signing << " backup "
      << ours.encryption->backup().has_value() << "\n" << peer->log();
  EXPECT_EQ(ours.encryption->backup()->version, backup_version);
  EXPECT_TRUE(ours.encryption->own_identity()->trusted);
  // Enabled although recover() was never called here: the secrets received from the peer suffice.
  EXPECT_EQ(ours.encryption->recovery_state(), RecoveryState::enabled);
  // Our requests went to the peer's device alone, from this device.
  auto requests = peer->call({{"cmd", "secretRequests"}}).at("requests").as_array();
  // With an empty list the loop below would check nothing and pass.
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_EQ(text(request.at("content").at("requesting_device_id")), our_device);
  }
}

TEST_F(PeerVerification, AfterTheFlowANewPeerGetsTheSecretsFromUs) {
  peer_logs_in(true);
  ASSERT_FALSE(HasFatalFailure());
  auto recovery_key = peer_sets_up_recovery();
  we_sign_in();
  // recover() is called only once the account's identity is known here.
  ASSERT_TRUE(until([&] { return ours.encryption->own_identity().has_value(); }));
  // The recovery key stands in for a verification with the first peer: it gives our device every
  // secret, so that it can be the one to hand them on.
  auto recovered = run_async(ours.encryption->recover(base::SecretView(std::string_view(recovery_key))));
  ASSERT_TRUE(recovered) << recovered.error();
  ASSERT_TRUE(we_hold_every_secret());
  // The first peer leaves; a new device of the peer's client signs in.
  peer->call({{"cmd", "stop"}});
  // The new child starts before the assignment destroys the old Peer. A log file of its own keeps
  // it from truncating the first one's.
  peer = std::make_unique<Peer>((folder.path / "second-peer.log").string());
  // No bootstrap: the account has its identity already, and the new peer must begin without the
  // secrets.
  peer_logs_in(false);
  devices_meet();
  ASSERT_FALSE(HasFatalFailure());
  auto before = peer->call({{"cmd", "secrets"}});
  EXPECT_FALSE(before.at("master").as_bool());
  EXPECT_FALSE(before.at("backup").as_bool());
  verify_up_to_emoji(Starter::us);
  ASSERT_FALSE(HasFatalFailure());
  both_confirm();
  // The syncs of until() matter on our side too: through them our device receives the peer's
  // requests and can answer.
  ASSERT_TRUE(until([&] {
    auto secrets = peer->call({{"cmd", "secrets"}});
    return secrets.at("master").as_bool() && secrets.at("selfSigning").as_bool() &&
           secrets.at("userSigning").as_bool() && secrets.at("backup").as_bool();
  })) << json::serialize(peer->call({{"cmd", "secrets"}})) << "\n" << peer->log();
}

TEST_F(PeerVerification, AnUnverifiedOwnDeviceAskingGetsNothing) {
  we_sign_in();  // holds the account's keys
  ASSERT_TRUE(ours.encryption->cross_signing_status().has_master);
  sync_ours();  // from here on, syncs tell of changed device lists
  // The test's own raw login publishes device and one-time keys, so that an
  // answer could reach it, but is neither verified nor cross-signed.
  auto account = crypto::Account::create();
  auto keys = account.identity_keys();
  // The device that came with the registration, the one client_call acts as when it is given this
  // user.
  const std::string raw_device = user.device_id;
  auto sign = [&](std::string_view message) { return account.sign(message); };
  json::object device_keys{{"algorithms", json::array{"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                           {"device_id", raw_device},
                           {"keys", json::object{{"curve25519:" + raw_device, keys.curve25519},
                                                 {"ed25519:" + raw_device, keys.ed25519}}},
                           {"user_id", user.user_id}};
  // Signed with the device's own ed25519 key, which makes it a well-formed device; no signature of
  // the account's self-signing key is added.
  ASSERT_TRUE(crypto::sign_json(device_keys, user.user_id, "ed25519:" + raw_device, sign));
  // The number matters: the count of 3 is compared at the end.
  account.generate_one_time_keys(3);
  json::object one_time_keys;
  // Each one-time key is signed by itself and filed under its algorithm and key ID, the form in
  // which the server hands it out on a claim.
  for (const auto& key : account.unpublished_one_time_keys()) {
    json::object item{{"key", key.key}};
    ASSERT_TRUE(crypto::sign_json(item, user.user_id, "ed25519:" + raw_device, sign));
    one_time_keys["signed_curve25519:" + key.key_id] = std::move(item);
  }
  auto uploaded = test::client_call(server, user, "POST", "/_matrix/client/v3/keys/upload",
                                    json::object{{"device_keys", device_keys}, {"one_time_keys", one_time_keys}});
  ASSERT_TRUE(uploaded) << uploaded.error();
  // Our device must list the asking device first. Otherwise silence could merely mean that it
  // didn't know the sender.
  ASSERT_TRUE(until([&] {
    for (const auto& device : ours.encryption->devices(user.user_id)) {
      if (device.device_id == raw_device) return true;
    }
    return false;
  }));

  for (std::string_view name : {"m.cross_signing.master", "m.cross_signing.self_signing"}) {
    json::object request{{"action", "request"},
                         {"name", name},
                         {"request_id", "raw-" + std::string(name)},
                         {"requesting_device_id", raw_device}};
    // Addressed to our device alone. Each request takes a fresh transaction ID, since the server
    // treats a repeated one as a resend and would not deliver it again.
    auto sent = test::client_call(
        server, user, "PUT", "/_matrix/client/v3/sendToDevice/m.secret.request/" + test::unique_transaction_id(),
        json::object{{"messages", json::object{{user.user_id, json::object{{our_device, request}}}}}});
    ASSERT_TRUE(sent) << sent.error();
  }
  // Five rounds with pauses of 200 ms give our device at least a second to receive the requests
  // and to send an answer, if it were to send one.
  for (int i = 0; i < 5; ++i) {
    sync_ours();
    std::this_thread::sleep_for(200ms);
  }
  // No session was even claimed, and nothing arrived.
  auto counts = test::client_call(server, user, "POST", "/_matrix/client/v3/keys/upload", json::object());
  ASSERT_TRUE(counts) << counts.error();
  // The empty upload adds no keys and just returns the counts. A claim takes one key from the
  // server, so a single session begun towards this device would leave 2.
  EXPECT_EQ(counts->at("one_time_key_counts").at("signed_curve25519").to_number<int>(), 3);
  auto synced = test::client_call(server, user, "GET", "/_matrix/client/v3/sync?timeout=0");
  ASSERT_TRUE(synced) << synced.error();
  // The server may leave the section out when there is nothing to deliver, which passes too.
  if (const auto* to_device = synced->as_object().if_contains("to_device")) {
    for (const auto& event : to_device->at("events").as_array()) {
      // A secret would normally come encrypted, so the outer type is checked as well as the plain
      // one.
      EXPECT_NE(text(event.at("type")), "m.room.encrypted") << json::serialize(event);
      EXPECT_NE(text(event.at("type")), "m.secret.send") << json::serialize(event);
    }
  }
}

}  // namespace
