// Recovery with a recovery key on the run's real homeserver: the account's
// secret storage is set up by another device on an independent client
// (tests/peer), and a new device of ours recovers from it.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/base64.h"
#include "base/crypto.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/crypto/recovery_key.h"
#include "matrix/crypto/secret_storage.h"
#include "tests/matrix_verification/peer_process.h"

namespace tovan::matrix {
namespace {

using namespace tovan::matrix::peer_testing;

std::string text(const json::value& value) { return value.is_string() ? std::string(value.as_string()) : ""; }

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
    auto registered = test::register_user(server, "recover");
    ASSERT_TRUE(registered) << (registered ? "" : registered.error());
    user = *registered;
    peer = std::make_unique<Peer>((folder.path / "peer.log").string());
  }

  // The peer makes the account's identity, its secret storage and a key backup.
  void peer_sets_up_recovery() {
    auto login = peer->call({{"cmd", "login"},
                             {"baseUrl", server.base_url},
                             {"user", user.localpart},
                             {"password", user.password}});
    ASSERT_TRUE(peer->call({{"cmd", "bootstrap"}}).at("ready").as_bool()) << peer->log();
    auto recovery = peer->call({{"cmd", "setUpRecovery"}});
    recovery_key = text(recovery.at("recoveryKey"));
    backup_version = text(recovery.at("backupVersion"));
    ASSERT_FALSE(recovery_key.empty()) << peer->log();
    ASSERT_FALSE(backup_version.empty()) << peer->log();
  }

  void sync_ours() {
    auto result = run_async(ours.client->sync(SyncSettings{}));
    ASSERT_TRUE(result) << (result ? "" : result.error());
  }
  bool until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      sync_ours();
      if (condition()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  RecoveryState state() const { return ours.encryption->recovery_state(); }

  // Nothing of a recovery is held here.
  void holds_nothing() {
    auto status = ours.encryption->cross_signing_status();
    EXPECT_FALSE(status.has_master);
    EXPECT_FALSE(status.has_self_signing);
    EXPECT_FALSE(status.has_user_signing);
    EXPECT_FALSE(ours.encryption->backup().has_value());
    EXPECT_FALSE(ours.encryption->own_identity()->trusted);
  }

  TempFolder folder;
  test::Homeserver server;
  test::TestUser user;
  std::unique_ptr<Peer> peer;
  Device ours;
  std::string recovery_key, backup_version;
};

TEST_F(Recovery, NewDeviceRecoversWithThePeersKeyAfterAWrongOneChangedNothing) {
  peer_sets_up_recovery();
  ASSERT_FALSE(HasFatalFailure());
  ours = new_device(server, user);
  ASSERT_TRUE(ours.encryption);
  EXPECT_EQ(state(), RecoveryState::unknown);
  EXPECT_EQ(recovery_state_word(state()), "Unknown");
  ASSERT_TRUE(until([&] { return ours.encryption->own_identity().has_value(); }));
  EXPECT_EQ(state(), RecoveryState::incomplete);
  EXPECT_EQ(recovery_state_word(state()), "Incomplete");

  // A well-formed key that is not the account's: the library's text, nothing kept.
  std::string other(32, '\0');
  for (auto& c : other) c = static_cast<char>(std::rand() & 0xff);
  auto wrong_text = crypto::encode_recovery_key(base::SecretView(other));
  auto wrong = run_async(ours.encryption->recover(wrong_text));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), crypto::kWrongSecretStorageKey);
  holds_nothing();
  EXPECT_EQ(state(), RecoveryState::incomplete);
  // A key that cannot be one is refused with its own text.
  auto garbled = run_async(ours.encryption->recover(base::SecretView(std::string_view("EsT0 not a key"))));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error(), crypto::kRecoveryKeyBadCharacter);

  // The peer's key, as a user might paste it: across lines.
  std::string pasted = recovery_key;
  pasted.insert(pasted.size() / 2, "\n");
  auto recovered = run_async(ours.encryption->recover(base::SecretView(std::string_view(pasted))));
  ASSERT_TRUE(recovered) << recovered.error();
  auto status = ours.encryption->cross_signing_status();
  EXPECT_TRUE(status.has_master);
  EXPECT_TRUE(status.has_self_signing);
  EXPECT_TRUE(status.has_user_signing);
  ASSERT_TRUE(ours.encryption->backup().has_value());
  EXPECT_EQ(ours.encryption->backup()->version, backup_version);
  EXPECT_TRUE(ours.encryption->own_identity()->trusted);
  EXPECT_EQ(state(), RecoveryState::enabled);
  EXPECT_EQ(recovery_state_word(state()), "Enabled");

  // The self-signing key now held signs this device on the next manual verification.
  EXPECT_FALSE(ours.encryption->own_device()->cross_signed_by_owner);
  auto signed_here = run_async(ours.encryption->verify_own_device());
  ASSERT_TRUE(signed_here) << signed_here.error();
  EXPECT_TRUE(until([&] { return ours.encryption->own_device()->cross_signed_by_owner; }));
  peer->call({{"cmd", "refreshKeys"}});
  EXPECT_TRUE(peer->call({{"cmd", "deviceStatus"}, {"deviceId", *ours.client->device_id()}})
                  .at("crossSigningVerified")
                  .as_bool())
      << peer->log();

  // What was recovered is kept sealed in the store: a restart still holds it.
  auto reopened = Encryption::open(ours.client);
  ASSERT_TRUE(reopened) << reopened.error();
  ours.encryption = *reopened;
  EXPECT_TRUE(ours.encryption->cross_signing_status().has_master);
  EXPECT_EQ(ours.encryption->backup()->version, backup_version);
}

TEST_F(Recovery, FreshAccountIsDisabled) {
  ours = new_device(server, user);  // makes the account's identity, no recovery
  ASSERT_TRUE(ours.encryption);
  EXPECT_EQ(state(), RecoveryState::unknown);
  sync_ours();
  EXPECT_EQ(state(), RecoveryState::disabled);
  EXPECT_EQ(recovery_state_word(state()), "Disabled");
  auto refused = run_async(ours.encryption->recover(
      crypto::encode_recovery_key(base::SecretView(std::string(32, '\x07')))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The account has no secret storage");
}

TEST_F(Recovery, APlantedSecretThatDoesNotMatchThePublishedKeyIsRefusedWithEverythingElse) {
  peer_sets_up_recovery();
  ASSERT_FALSE(HasFatalFailure());
  // Someone with the key (or the server, had it the key) replaces the
  // self-signing secret by a key of its own: it opens, but it is not the
  // account's published self-signing key.
  auto key = crypto::decode_recovery_key(recovery_key);
  ASSERT_TRUE(key) << key.error();
  auto default_key = test::client_call(server, user, "GET",
                                       "/_matrix/client/v3/user/" + user.user_id +
                                           "/account_data/m.secret_storage.default_key");
  ASSERT_TRUE(default_key) << default_key.error();
  const std::string key_id = text(default_key->at("key"));
  auto planted_seed = crypto::SigningKey::generate();
  auto planted_value = base::encode_base64_unpadded(base::as_bytes(planted_seed.seed()));
  json::object planted{
      {"encrypted",
       json::object{{key_id, crypto::encrypt_secret(*key, crypto::kSelfSigningKeySecret,
                                                    base::SecretView(std::string_view(planted_value)))}}}};
  ASSERT_TRUE(test::client_call(server, user, "PUT",
                                "/_matrix/client/v3/user/" + user.user_id +
                                    "/account_data/m.cross_signing.self_signing",
                                planted));

  ours = new_device(server, user);
  ASSERT_TRUE(ours.encryption);
  ASSERT_TRUE(until([&] { return ours.encryption->own_identity().has_value(); }));
  auto refused = run_async(ours.encryption->recover(base::SecretView(std::string_view(recovery_key))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The secret m.cross_signing.self_signing does not match the account's published key");
  // The master key and the backup key opened fine, yet none of it is kept.
  holds_nothing();
  EXPECT_EQ(state(), RecoveryState::incomplete);
  auto reopened = Encryption::open(ours.client);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_FALSE((*reopened)->cross_signing_status().has_master);
  EXPECT_FALSE((*reopened)->backup().has_value());
}

}  // namespace
}  // namespace tovan::matrix
