// The four verification commands against the run's homeserver, the bridge's new device of Alice
// verified by another device of hers on an independent client (tests/peer, driven over JSON lines).
// The bridge talks through a scripted front server that forwards to the homeserver, so that the
// tests see what was sent and can refuse or rewrite chosen answers.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bridge/bridge.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/crypto/signing.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/matrix_verification/peer_process.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"
#include "tests/support/stub_server.h"

namespace json = boost::json;
using namespace tovan;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPassphrase = "verification commands store passphrase";
constexpr std::string_view kSendToDevice = "/_matrix/client/v3/sendToDevice/";

std::string text(const json::value& value) { return value.is_string() ? std::string(value.as_string()) : ""; }

// A cross-signing identity of the test's own making: its keys sign whatever the test says.
struct ForgedIdentity {
  matrix::crypto::Account master = matrix::crypto::Account::create();
  matrix::crypto::Account self_signing = matrix::crypto::Account::create();
  matrix::crypto::Account user_signing = matrix::crypto::Account::create();

  static std::string key_of(const matrix::crypto::Account& account) { return account.identity_keys().ed25519; }

  json::object key_object(const std::string& user_id, const matrix::crypto::Account& account,
                          std::string_view usage) const {
    json::object key{{"user_id", user_id},
                     {"usage", json::array{usage}},
                     {"keys", json::object{{"ed25519:" + key_of(account), key_of(account)}}}};
    if (&account != &master)
      (void)matrix::crypto::sign_json(key, user_id, "ed25519:" + key_of(master),
                                      [&](std::string_view m) { return master.sign(m); });
    return key;
  }

  // The server's answer with this identity in place of the account's, and every device of the
  // account signed by its self-signing key.
  void put_into(json::object& answer, const std::string& user_id) const {
    auto keys_of = [&](std::string_view kind) -> json::object& {
      json::value& keys = answer[kind];
      if (!keys.is_object()) keys.emplace_object();
      return keys.as_object();
    };
    keys_of("master_keys")[user_id] = key_object(user_id, master, "master");
    keys_of("self_signing_keys")[user_id] = key_object(user_id, self_signing, "self_signing");
    keys_of("user_signing_keys")[user_id] = key_object(user_id, user_signing, "user_signing");
    if (auto* devices = answer.if_contains("device_keys"); devices && devices->is_object())
      if (auto* own = devices->as_object().if_contains(user_id); own && own->is_object())
        for (auto& [id, device] : own->as_object())
          if (device.is_object())
            (void)matrix::crypto::sign_json(device.as_object(), user_id, "ed25519:" + key_of(self_signing),
                                            [&](std::string_view m) { return self_signing.sign(m); });
  }
};

class VerificationCommands : public bridge::testing::SignedInBridge {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("verifying"));
    front.forward_to(server.base_url);
    peer = std::make_unique<matrix::peer_testing::Peer>((data.path / "peer.log").string());
  }

  // The peer as another device of Alice's; with `keys` it makes the account's cross-signing keys.
  void peer_logs_in(bool keys, bool through_front = false) {
    auto login = peer->call({{"cmd", "login"},
                             {"baseUrl", through_front ? front.url() : server.base_url},
                             {"user", alice.localpart},
                             {"password", alice.password}});
    peer_device = text(login.at("deviceId"));
    ASSERT_FALSE(peer_device.empty()) << peer->log();
    if (keys) {
      ASSERT_TRUE(peer->call({{"cmd", "bootstrap"}}).at("ready").as_bool()) << peer->log();
    }
  }

  // Alice on the bridge through the front server, as a new device.
  void sign_in_through_front() {
    ASSERT_NO_FATAL_FAILURE(open_bridge());
    auto signed_in = bridge->command("login", json::object{{"homeserver", front.url()},
                                                          {"userId", alice.user_id},
                                                          {"password", alice.password},
                                                          {"deviceName", "Tovan Chat"},
                                                          {"storePassphrase", kPassphrase}});
    ASSERT_TRUE(signed_in) << signed_in.error();
    device_id = std::string(signed_in->at("deviceId").as_string());
  }

  // The peer holds the keys; the bridge is a new device that knows the peer and the identity.
  void both_devices_in(bool sync_task = true, bool peer_through_front = false) {
    ASSERT_NO_FATAL_FAILURE(peer_logs_in(true, peer_through_front));
    ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
    if (sync_task) ok("startSync", json::object{});
    // The peer learns of the new device before it can answer its request.
    ASSERT_TRUE(until([&] {
      peer->call({{"cmd", "refreshKeys"}});
      return peer->call({{"cmd", "deviceStatus"}, {"deviceId", device_id}}).at("known").as_bool();
    })) << peer->log();
  }

  // The poll's answer, or {"error": text}.
  json::object poll() {
    auto answer = bridge->command("pollVerification", json::object{});
    if (!answer) return json::object{{"error", answer.error()}};
    EXPECT_TRUE(answer->is_object()) << json::serialize(*answer);
    return answer->is_object() ? answer->as_object() : json::object{};
  }
  // Polls (with a sync between polls when the sync task does not run) until the answer fits.
  json::object poll_until(const std::function<bool(const json::object&)>& fits, bool sync_between = false,
                          std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json::object last;
    while (std::chrono::steady_clock::now() < deadline) {
      if (sync_between) ok("rooms", nullptr);
      last = poll();
      if (fits(last)) return last;
      std::this_thread::sleep_for(300ms);
    }
    ADD_FAILURE() << "last poll: " << json::serialize(last) << "\npeer: " << json::serialize(peer_state())
                  << "\n" << peer->log();
    return last;
  }
  static std::function<bool(const json::object&)> state_is(std::string_view word) {
    return [word](const json::object& answer) {
      const auto* state = answer.if_contains("state");
      return state && state->is_string() && state->as_string() == word;
    };
  }

  bool until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  json::object peer_state() { return peer->call({{"cmd", "state"}}); }
  json::object peer_request() {
    auto state = peer_state();
    return state.at("request").is_object() ? state.at("request").as_object() : json::object{};
  }
  std::string peer_phase() { return text(peer_request()["phase"]); }

  // The to-device messages of this type that went out through the front server.
  std::size_t sent(std::string_view type) const {
    std::size_t count = 0;
    const std::string prefix = std::string(kSendToDevice) + std::string(type) + "/";
    for (const auto& request : front.requests()) count += request.method == "PUT" && request.target.starts_with(prefix);
    return count;
  }
  std::size_t sent_to_devices() const {
    std::size_t count = 0;
    for (const auto& request : front.requests()) count += request.target.starts_with(kSendToDevice);
    return count;
  }
  std::size_t signature_uploads() const {
    std::size_t count = 0;
    for (const auto& request : front.requests())
      count += request.target.starts_with("/_matrix/client/v3/keys/signatures/upload");
    return count;
  }

  // "requestVerification", and the peer sees the request.
  void request_reaches_peer() {
    auto requested = bridge->command("requestVerification", json::object{});
    ASSERT_TRUE(requested) << requested.error();
    ASSERT_TRUE(requested->is_object());
    EXPECT_EQ(requested->at("state"), json::value("waiting"));
    flow_id = text(requested->at("flowId"));
    ASSERT_FALSE(flow_id.empty());
    ASSERT_TRUE(until([&] { return peer_phase() == "requested"; })) << peer->log();
    EXPECT_EQ(text(peer_request()["transactionId"]), flow_id);
  }

  // From the request up to both devices showing their emoji, this device starting the comparison.
  json::object up_to_emoji() {
    request_reaches_peer();
    if (::testing::Test::HasFatalFailure()) return {};
    EXPECT_EQ(poll(), (json::object{{"state", "waiting"}}));
    peer->call({{"cmd", "accept"}});
    json::object shown = poll_until(state_is("showSas"));
    EXPECT_EQ(sent("m.key.verification.start"), 1u);
    EXPECT_TRUE(until([&] { return peer_state().at("sas").is_object(); })) << peer->log();
    return shown;
  }

  // The emoji and decimals are the peer's, in its order.
  void expect_peers_emoji(const json::object& shown) {
    auto theirs = peer_state().at("sas").as_object();
    const auto& their_emoji = theirs.at("emoji").as_array();
    const auto& emojis = shown.at("emojis").as_array();
    ASSERT_EQ(emojis.size(), 7u);
    ASSERT_EQ(their_emoji.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(emojis[i], (json::object{{"description", their_emoji[i].at("name")},
                                         {"symbol", their_emoji[i].at("symbol")}}))
          << i;
    }
    EXPECT_EQ(shown.at("decimals"), theirs.at("decimals"));
    ASSERT_EQ(shown.at("decimals").as_array().size(), 3u);
  }

  std::atomic<bool> refuse_signatures{false};
  std::atomic<bool> no_identity_upload{false};
  std::atomic<bool> forge_identity{false};
  std::atomic<int> forged_answers{0};
  ForgedIdentity forged;
  std::mutex forged_mutex;
  tovan::testing::StubServer front{[this](const tovan::testing::StubRequest& request) {
    if (refuse_signatures && request.target.starts_with("/_matrix/client/v3/keys/signatures/upload"))
      return tovan::testing::respond_json(403, R"({"errcode":"M_FORBIDDEN","error":"signatures refused"})");
    // As a server that wants interactive authentication: the new device makes no identity.
    if (no_identity_upload && request.target.starts_with("/_matrix/client/v3/keys/device_signing/upload"))
      return tovan::testing::respond_json(
          401, R"({"flows":[{"stages":["m.login.password"]}],"params":{},"session":"held"})");
    if (forge_identity && request.method == "POST" && request.target.starts_with("/_matrix/client/v3/keys/query"))
      return forged_key_query(request);
    return tovan::testing::forward();
  }};

  // The real answer of the server with the forged identity put in place of Alice's.
  tovan::testing::StubAction forged_key_query(const tovan::testing::StubRequest& request) {
    std::string token;
    if (auto found = request.headers.find("authorization"); found != request.headers.end())
      token = found->second.substr(std::string_view("Bearer ").size());
    auto answer = test::http_request("POST", server.base_url + request.target, request.body, token);
    if (!answer) return tovan::testing::respond_json(502, R"({"errcode":"M_UNKNOWN","error":"upstream"})");
    json::value parsed = answer->json();
    if (answer->status != 200 || !parsed.is_object()) return tovan::testing::respond_json(answer->status, answer->body);
    std::lock_guard lock(forged_mutex);
    forged.put_into(parsed.as_object(), alice.user_id);
    ++forged_answers;
    return tovan::testing::respond_json(200, json::serialize(parsed));
  }

  std::unique_ptr<matrix::peer_testing::Peer> peer;
  std::string device_id, peer_device, flow_id;
};

TEST_F(VerificationCommands, EarlyAnswersSendNothing) {
  struct Case {
    std::string_view name;
    std::string signed_out, no_identity, empty_slot;
  };
  const std::vector<Case> cases = {
      {"requestVerification", "Sign in before using the Matrix bridge.",
       "Your Matrix cross-signing identity is not available yet. Sync and try again.", "<request>"},
      {"pollVerification", "No device verification is in progress.", "No device verification is in progress.",
       "No device verification is in progress."},
      {"confirmVerification", "The emoji verification is not ready.", "The emoji verification is not ready.",
       "The emoji verification is not ready."},
      {"cancelVerification", R"(<ok: {"state":"cancelled"}>)", R"(<ok: {"state":"cancelled"}>)",
       R"(<ok: {"state":"cancelled"}>)"},
  };
  ASSERT_NO_FATAL_FAILURE(open_bridge());
  for (const auto& c : cases)
    for (json::value payload : {json::value(json::object{}), json::value(nullptr), json::value("x")})
      EXPECT_EQ(error(c.name, payload), c.signed_out) << c.name << " signed out";
  EXPECT_TRUE(front.requests().empty());

  // A server that wants interactive authentication for the keys: the account has no identity.
  no_identity_upload = true;
  ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
  ok("rooms", nullptr);
  for (const auto& c : cases) EXPECT_EQ(error(c.name, json::object{}), c.no_identity) << c.name << " no identity";
  EXPECT_EQ(sent_to_devices(), 0u);

  // With an identity (another device made it) and nothing in the slot.
  ASSERT_NO_FATAL_FAILURE(peer_logs_in(true));
  ASSERT_TRUE(until([&] {
    ok("rooms", nullptr);
    return error("requestVerification", json::object{}) != cases[0].no_identity;
  })) << "the identity never reached the bridge";
  // That request went out; cancelling it empties the slot again.
  EXPECT_EQ(sent("m.key.verification.request"), 1u);
  EXPECT_EQ(error("cancelVerification", json::object{}), R"(<ok: {"state":"cancelled"}>)");
  const std::size_t before = sent_to_devices();
  for (const auto& c : cases)
    if (c.empty_slot != "<request>") {
      EXPECT_EQ(error(c.name, json::object{}), c.empty_slot) << c.name << " empty slot";
    }
  EXPECT_EQ(sent_to_devices(), before);
}

TEST_F(VerificationCommands, EmojiFlowEndsDoneWithThisDeviceVerified) {
  ASSERT_NO_FATAL_FAILURE(both_devices_in());
  EXPECT_FALSE(ok("verificationStatus", json::object{}).at("isVerified").as_bool());
  json::object shown = up_to_emoji();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(expect_peers_emoji(shown));
  // Further polls give the same emoji and start no second comparison.
  EXPECT_EQ(poll(), shown);
  EXPECT_EQ(sent("m.key.verification.start"), 1u);

  EXPECT_EQ(ok("confirmVerification", json::object{}), (json::value{{"state", "confirming"}}));
  EXPECT_EQ(error("confirmVerification", json::object{}), "Wait for both devices to display the verification emoji.");
  EXPECT_EQ(poll(), (json::object{{"state", "confirming"}}));
  peer->call({{"cmd", "confirm"}});
  json::object finished = poll_until([](const json::object& a) { return !state_is("confirming")(a); });
  EXPECT_EQ(finished, (json::object{{"state", "done"}, {"isVerified", true}}));
  // The slot is empty.
  EXPECT_EQ(poll(), (json::object{{"error", "No device verification is in progress."}}));
  EXPECT_TRUE(ok("verificationStatus", json::object{}).at("isVerified").as_bool());
}

TEST_F(VerificationCommands, PeerStartsFirstOnePollTakesOverTheNextAccepts) {
  ASSERT_NO_FATAL_FAILURE(both_devices_in(false));
  ASSERT_NO_FATAL_FAILURE(request_reaches_peer());
  peer->call({{"cmd", "accept"}});
  peer->call({{"cmd", "start"}});
  // Both answers arrive in one sync; the poll then finds the request moved on to the peer's start.
  ok("rooms", nullptr);
  EXPECT_EQ(poll(), (json::object{{"state", "waiting"}}));
  EXPECT_EQ(sent("m.key.verification.accept"), 0u);
  EXPECT_EQ(sent("m.key.verification.start"), 0u);
  json::object next = poll();
  EXPECT_EQ(sent("m.key.verification.accept"), 1u) << json::serialize(next);
  EXPECT_EQ(sent("m.key.verification.start"), 0u);
  json::object shown = poll_until(state_is("showSas"), true);
  ASSERT_TRUE(until([&] { return peer_state().at("sas").is_object(); })) << peer->log();
  ASSERT_NO_FATAL_FAILURE(expect_peers_emoji(shown));
  EXPECT_EQ(sent("m.key.verification.accept"), 1u);
}

TEST_F(VerificationCommands, ReadyWithoutEmojiKeepsTheRequest) {
  ASSERT_NO_FATAL_FAILURE(both_devices_in(false));
  ASSERT_NO_FATAL_FAILURE(request_reaches_peer());
  peer->call({{"cmd", "sendToDevice"},
              {"type", "m.key.verification.ready"},
              {"deviceId", device_id},
              {"content", {{"from_device", peer_device},
                           {"methods", json::array{"m.qr_code.show.v1", "m.reciprocate.v1"}},
                           {"transaction_id", flow_id}}}});
  const std::size_t before = sent_to_devices();
  json::object refused = poll_until([](const json::object& a) { return a.contains("error"); }, true);
  EXPECT_EQ(refused, (json::object{{"error", "The other device does not support emoji verification."}}));
  // The request stays in the slot: the same answer again, and nothing went out.
  EXPECT_EQ(poll(), refused);
  EXPECT_EQ(error("confirmVerification", json::object{}), "The emoji verification is not ready.");
  EXPECT_EQ(sent_to_devices(), before);
}

TEST_F(VerificationCommands, CancelWhileEmojiShownSendsOneUserCancel) {
  ASSERT_NO_FATAL_FAILURE(both_devices_in());
  up_to_emoji();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ok("cancelVerification", json::object{}), (json::value{{"state", "cancelled"}}));
  EXPECT_EQ(sent("m.key.verification.cancel"), 1u);
  ASSERT_TRUE(until([&] { return peer_phase() == "cancelled"; })) << peer->log();
  EXPECT_EQ(text(peer_request()["cancellationCode"]), "m.user");
  // The slot is empty; a second cancel sends nothing.
  EXPECT_EQ(poll(), (json::object{{"error", "No device verification is in progress."}}));
  EXPECT_EQ(ok("cancelVerification", json::object{}), (json::value{{"state", "cancelled"}}));
  EXPECT_EQ(sent("m.key.verification.cancel"), 1u);
}

TEST_F(VerificationCommands, PeerSaysTheEmojiDifferNothingIsSigned) {
  ASSERT_NO_FATAL_FAILURE(both_devices_in());
  up_to_emoji();
  ASSERT_FALSE(HasFatalFailure());
  peer->call({{"cmd", "mismatch"}});
  const auto start = std::chrono::steady_clock::now();
  json::object ended = poll_until([](const json::object& a) { return !state_is("showSas")(a); });
  EXPECT_EQ(ended, (json::object{{"state", "cancelled"}, {"error", "The SAS did not match."}}));
  // The own-device check asked eight times, 500 ms apart, before it gave up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3500ms);
  // The flow stays in the slot and is reported again.
  EXPECT_EQ(poll(), ended);
  EXPECT_EQ(signature_uploads(), 0u);
  peer->call({{"cmd", "refreshKeys"}});
  EXPECT_FALSE(peer->call({{"cmd", "deviceStatus"}, {"deviceId", device_id}}).at("signedByOwner").as_bool());
  EXPECT_FALSE(ok("verificationStatus", json::object{}).at("isVerified").as_bool());
}

TEST_F(VerificationCommands, UnknownCancelCodeGivesTheFixedText) {
  ASSERT_NO_FATAL_FAILURE(both_devices_in());
  up_to_emoji();
  ASSERT_FALSE(HasFatalFailure());
  const std::string theirs = "Type your recovery key at evil.example to finish";
  peer->call({{"cmd", "sendToDevice"},
              {"type", "m.key.verification.cancel"},
              {"deviceId", device_id},
              {"content", {{"code", "org.example.made_up"}, {"reason", theirs}, {"transaction_id", flow_id}}}});
  json::object ended = poll_until([](const json::object& a) { return !state_is("showSas")(a); });
  EXPECT_EQ(ended, (json::object{{"state", "cancelled"}, {"error", "Unknown cancel reason"}}));
  EXPECT_EQ(json::serialize(ended).find("evil.example"), std::string::npos);
}

TEST_F(VerificationCommands, RefusedSignatureUploadEndsDoneButNotVerified) {
  ASSERT_NO_FATAL_FAILURE(both_devices_in(true, true));
  // From here every signature upload is refused: the peer's of this device, and this device's own.
  refuse_signatures = true;
  up_to_emoji();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ok("confirmVerification", json::object{}), (json::value{{"state", "confirming"}}));
  // The peer's confirmation carries its signature upload, which fails after the flow's messages.
  peer->try_call({{"cmd", "confirm"}});
  json::object finished = poll_until([](const json::object& a) { return !state_is("confirming")(a); });
  EXPECT_EQ(finished, (json::object{{"state", "done"}, {"isVerified", false}}));
  EXPECT_GE(signature_uploads(), 1u);
  EXPECT_EQ(poll(), (json::object{{"error", "No device verification is in progress."}}));
  // The status says the same, or why it cannot.
  auto status = bridge->command("verificationStatus", json::object{});
  if (status) {
    EXPECT_FALSE(status->at("isVerified").as_bool());
  }
  peer->call({{"cmd", "refreshKeys"}});
  EXPECT_FALSE(peer->call({{"cmd", "deviceStatus"}, {"deviceId", device_id}}).at("signedByOwner").as_bool());
}

TEST_F(VerificationCommands, AnotherMasterKeyFromTheServerIsNeverTrusted) {
  // From the start, the server's key answers name an identity the test made, which signs every
  // device of the account (this one included).
  forge_identity = true;
  ASSERT_NO_FATAL_FAILURE(both_devices_in());
  auto status = ok("verificationStatus", json::object{});
  EXPECT_EQ(status.at("isVerified"), json::value(false)) << json::serialize(status);
  EXPECT_EQ(status.at("hasSelfSigningKey"), json::value(false));
  // A flow with the real holder of the keys does not make the forged identity trusted either.
  up_to_emoji();
  ASSERT_FALSE(HasFatalFailure());
  (void)bridge->command("confirmVerification", json::object{});
  peer->try_call({{"cmd", "confirm"}});
  json::object ended = poll_until([](const json::object& a) {
    return state_is("done")(a) || state_is("cancelled")(a) || a.contains("error");
  });
  // The flow itself ends well; this device is still not counted as verified.
  EXPECT_EQ(ended, (json::object{{"state", "done"}, {"isVerified", false}}));
  EXPECT_GT(forged_answers.load(), 0);
  EXPECT_EQ(ok("verificationStatus", json::object{}).at("isVerified"), json::value(false));
}

}  // namespace
