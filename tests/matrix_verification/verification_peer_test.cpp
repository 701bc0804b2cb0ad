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

constexpr std::string_view kPassphrase = "store passphrase for verification tests";

// The peer program as a child process: one JSON line in, one JSON line out.
class Peer {
 public:
  explicit Peer(std::string log_path) : log_path_(std::move(log_path)) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) dup2(log, STDERR_FILENO);
      close(to_child[1]);
      close(from_child[0]);
      execlp("node", "node", TOVAN_PEER_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~Peer() {
    if (pid_ <= 0) return;
    close(in_);  // the program ends when its input does
    for (int i = 0; i < 40; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        close(out_);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Runs a command; a failed one fails the test with the peer's text.
  json::object call(json::object command) {
    auto answer = try_call(std::move(command));
    EXPECT_TRUE(answer.at("ok").as_bool()) << json::serialize(answer) << "\npeer log:\n" << log();
    return answer;
  }
  json::object try_call(json::object command) {
    std::string line = json::serialize(command) + "\n";
    if (pid_ <= 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return {{"ok", false}, {"error", "the peer program is not running"}};
    }
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (true) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        auto text = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        auto parsed = base::parse_json(text);
        if (!parsed || !parsed->is_object()) return {{"ok", false}, {"error", "unreadable answer: " + text}};
        return parsed->as_object();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {{"ok", false}, {"error", "the peer did not answer in time"}};
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      auto got = read(out_, chunk, sizeof chunk);
      if (got <= 0) return {{"ok", false}, {"error", "the peer program ended"}};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  std::string log() const {
    std::ifstream file(log_path_);
    std::stringstream text;
    text << file.rdbuf();
    auto all = text.str();
    return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

struct Device {
  std::unique_ptr<TempFolder> folder = std::make_unique<TempFolder>();
  std::shared_ptr<Client> client;
  std::shared_ptr<Encryption> encryption;
};

Device new_device(const test::Homeserver& server, const test::TestUser& user) {
  Device device;
  auto client = Client::open(server.base_url, device.folder->path, base::SecretView(kPassphrase));
  EXPECT_TRUE(client) << (client ? "" : client.error());
  if (!client) return device;
  device.client = *client;
  auto session = run_async(device.client->login_password(
      user.localpart, base::SecretView(std::string_view(user.password)), "Tovan Chat"));
  EXPECT_TRUE(session) << (session ? "" : session.error());
  auto encryption = Encryption::create_for_new_device(device.client);
  EXPECT_TRUE(encryption) << (encryption ? "" : encryption.error());
  if (!encryption) return device;
  device.encryption = *encryption;
  auto set_up = run_async(device.encryption->set_up_new_device());
  EXPECT_TRUE(set_up) << set_up.error();
  return device;
}

std::string text(const json::value& value) { return value.is_string() ? std::string(value.as_string()) : ""; }

enum class Starter { us, peer, both };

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

  void sync_ours() {
    auto result = run_async(ours.client->sync(SyncSettings{}));
    ASSERT_TRUE(result) << (result ? "" : result.error());
  }
  // Syncs this device until the condition holds; the peer syncs on its own.
  bool until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      sync_ours();
      if (condition()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  json::object peer_state() { return peer->call({{"cmd", "state"}}); }
  std::string peer_request_phase() {
    auto state = peer_state();
    return state.at("request").is_object() ? text(state.at("request").at("phase")) : "";
  }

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
    peer->call({{"cmd", "refreshKeys"}});
    ASSERT_TRUE(peer->call({{"cmd", "deviceStatus"}, {"deviceId", our_device}}).at("known").as_bool());
  }

  // Request, ready and start (by whom the test says) up to both devices
  // showing their string; checks that the strings agree.
  void verify_up_to_emoji(Starter starter) {
    auto request = run_async(ours.encryption->request_verification({"m.sas.v1"}));
    ASSERT_TRUE(request) << (request ? "" : request.error());
    ASSERT_TRUE(until([&] { return peer_request_phase() == "requested"; })) << peer->log();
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
      ASSERT_TRUE(started->has_value());
    }
    ASSERT_TRUE(until([&] { return request->state().phase == crypto::VerificationRequestPhase::transitioned; }))
        << "request phase " << static_cast<int>(request->state().phase) << " " << request->state().cancel.code
        << "; peer " << json::serialize(peer_state()) << "\n" << peer->log();
    sas.emplace(*request->sas());
    // An exchange that the other device started is accepted here, as the
    // interface's poll does.
    ASSERT_TRUE(until([&] {
      auto phase = sas->state().phase;
      if (phase == crypto::SasPhase::started) {
        auto accepted = run_async(sas->accept());
        EXPECT_TRUE(accepted) << accepted.error();
      }
      return phase == crypto::SasPhase::keys_exchanged && peer_state().at("sas").is_object();
    })) << peer->log();
    if (starter == Starter::both) {
      // The start of the device with the smaller ID counted.
      EXPECT_EQ(sas->state().started_by_us, our_device < peer_device);
    } else {
      EXPECT_EQ(sas->state().started_by_us, starter == Starter::us);
    }

    auto ours_shown = sas->state();
    auto theirs = peer_state().at("sas").as_object();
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
    this->request.emplace(std::move(*request));
  }

  void both_confirm() {
    auto confirmed = run_async(sas->confirm());
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_FALSE(sas->can_be_presented());
    peer->call({{"cmd", "confirm"}});
    ASSERT_TRUE(until([&] {
      return sas->state().phase == crypto::SasPhase::done && text(peer_state().at("verifyResult")) == "done";
    })) << peer->log();
    EXPECT_EQ(request->state().phase, crypto::VerificationRequestPhase::done);
  }

  // The peer holds the account's keys; this device is new and gets verified.
  void new_device_verified_by_peer(Starter starter) {
    peer_logs_in(true);
    we_sign_in();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    devices_meet();
    ASSERT_FALSE(ours.encryption->own_device()->cross_signed_by_owner);
    ASSERT_FALSE(ours.encryption->own_identity()->trusted);
    verify_up_to_emoji(starter);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    both_confirm();
    EXPECT_TRUE(ours.encryption->own_identity()->trusted);
    // The peer signs this device; the next key query shows it.
    EXPECT_TRUE(until([&] {
      auto record = ours.encryption->own_device();
      return record && record->cross_signed_by_owner;
    })) << peer->log();
  }

  TempFolder folder;
  test::Homeserver server;
  test::TestUser user;
  std::unique_ptr<Peer> peer;
  Device ours;
  std::string our_device, peer_device;
  std::optional<VerificationRequest> request;
  std::optional<SasVerification> sas;
};

TEST_F(PeerVerification, NewDeviceStartsAndTheOldOneSignsIt) { new_device_verified_by_peer(Starter::us); }

TEST_F(PeerVerification, NewDeviceIsVerifiedWhenThePeerStarts) { new_device_verified_by_peer(Starter::peer); }

TEST_F(PeerVerification, BothStartAtOnceAndOneExchangeGoesOn) { new_device_verified_by_peer(Starter::both); }

TEST_F(PeerVerification, HolderOfTheKeysCrossSignsTheNewPeer) {
  we_sign_in();  // the first device makes the account's identity
  ASSERT_TRUE(ours.encryption->cross_signing_status().has_self_signing);
  peer_logs_in(false);
  devices_meet();
  EXPECT_FALSE(peer->call({{"cmd", "deviceStatus"}}).at("crossSigningVerified").as_bool());
  verify_up_to_emoji(Starter::us);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  both_confirm();
  EXPECT_TRUE(until([&] {
    peer->call({{"cmd", "refreshKeys"}});
    return peer->call({{"cmd", "deviceStatus"}}).at("crossSigningVerified").as_bool();
  })) << peer->log();
  for (const auto& device : ours.encryption->devices(user.user_id)) {
    if (device.device_id == peer_device) EXPECT_TRUE(device.cross_signed);
  }
}

TEST_F(PeerVerification, PeerSaysTheEmojiDifferAndNothingIsSignedOrTrusted) {
  peer_logs_in(true);
  we_sign_in();
  devices_meet();
  verify_up_to_emoji(Starter::us);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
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
  std::this_thread::sleep_for(1s);
  sync_ours();
  EXPECT_FALSE(ours.encryption->own_device()->cross_signed_by_owner);
  peer->call({{"cmd", "refreshKeys"}});
  EXPECT_FALSE(peer->call({{"cmd", "deviceStatus"}, {"deviceId", our_device}}).at("signedByOwner").as_bool());
}

TEST_F(PeerVerification, ManualVerificationFailsOnceTheServerHoldsAnotherIdentity) {
  we_sign_in();
  auto signed_here = run_async(ours.encryption->verify_own_device());
  EXPECT_TRUE(signed_here) << signed_here.error();
  ASSERT_TRUE(until([&] {
    auto record = ours.encryption->own_device();
    return record && record->cross_signed_by_owner;
  }));

  // Another device makes a new identity for the account.
  peer_logs_in(false);
  peer->call({{"cmd", "bootstrap"}, {"reset", true}});
  ASSERT_TRUE(until([&] { return !ours.encryption->own_identity()->trusted; })) << peer->log();
  EXPECT_FALSE(ours.encryption->own_device()->cross_signed_by_owner);
  // Our self-signing key is not the account's any more: the server lists a failure.
  auto refused = run_async(ours.encryption->verify_own_device());
  ASSERT_FALSE(refused);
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
  auto state = sas->state();
  EXPECT_EQ(state.phase, crypto::SasPhase::cancelled);
  EXPECT_EQ(state.cancel.code, "m.user");
  EXPECT_TRUE(state.cancel.by_us);
  EXPECT_EQ(state.cancel.reason, "The user cancelled the verification.");
  // The request is over with it: cancelling it too sends nothing and succeeds.
  EXPECT_TRUE(run_async(request->cancel()));
  EXPECT_TRUE(run_async(sas->cancel()));
  ASSERT_TRUE(until([&] { return peer_request_phase() == "cancelled"; })) << peer->log();
  EXPECT_EQ(text(peer_state().at("request").at("cancellationCode")), "m.user");
}

}  // namespace
