// "verificationStatus" and "accountHealth" against the run's homeserver: a first device that made
// the account's cross-signing, a new device of an account whose keys live elsewhere, a backup and
// recovery made by another device, and a backup check the server never answers.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "bridge/bridge.h"
#include "encrypted_device.h"
#include "run_async.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/stub_server.h"

namespace json = boost::json;
using namespace tovan;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPassphrase = "encryption status store passphrase";

class EncryptionStatus : public tovan::bridge::testing::SignedInBridge {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("status"));
    front.forward_to(server.base_url);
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
    device_id = signed_in->at("deviceId").as_string();
    ASSERT_FALSE(device_id.empty());
  }

  json::object object_of(std::string_view name) {
    json::value answer = ok(name, json::object{});
    EXPECT_TRUE(answer.is_object()) << json::serialize(answer);
    return answer.is_object() ? answer.as_object() : json::object();
  }

  std::size_t backup_checks() const {
    std::size_t count = 0;
    for (const auto& request : front.requests())
      count += request.target.starts_with("/_matrix/client/v3/room_keys/version");
    return count;
  }

  std::atomic<bool> hold_backup_check{false};
  tovan::testing::StubServer front{[this](const tovan::testing::StubRequest& request) {
    if (hold_backup_check && request.target.starts_with("/_matrix/client/v3/room_keys/version"))
      return tovan::testing::stall();
    return tovan::testing::forward();
  }};
  std::string device_id;
};

TEST_F(EncryptionStatus, SignedOutGivesTheSignInText) {
  ASSERT_NO_FATAL_FAILURE(open_bridge());
  for (std::string_view name : {"verificationStatus", "accountHealth"})
    EXPECT_EQ(error(name, json::object{}), "Sign in before using the Matrix bridge.") << name;
  EXPECT_TRUE(front.requests().empty());
}

TEST_F(EncryptionStatus, FirstDeviceHoldsItsKeysAndHasNoRecovery) {
  ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
  // The payload is ignored.
  for (json::value payload : {json::value(json::object{}), json::value(nullptr), json::value("x")}) {
    json::value answer = ok("verificationStatus", payload);
    EXPECT_EQ(answer, (json::value{{"deviceId", device_id},
                                   {"hasMasterKey", true},
                                   {"hasSelfSigningKey", true},
                                   {"hasUserSigningKey", true},
                                   {"isVerified", true}}))
        << json::serialize(answer);
  }
  EXPECT_EQ(object_of("accountHealth"),
            (json::object{{"backupEnabled", false}, {"backupExists", false}, {"recoveryState", "Disabled"}}));
}

TEST_F(EncryptionStatus, NewDeviceOfAnAccountWithRecoveryElsewhere) {
  // Alice's first device makes the cross-signing keys and then recovery with a backup.
  auto first = matrix::testing::new_device(server, alice);
  ASSERT_TRUE(first.encryption);
  auto recovery = matrix::testing::run_async(first.encryption->enable_recovery());
  ASSERT_TRUE(recovery) << recovery.error();

  ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
  // The account's recovery exists, but this device holds neither its secrets nor the backup key.
  const json::object health = object_of("accountHealth");
  EXPECT_EQ(health,
            (json::object{{"backupEnabled", false}, {"backupExists", true}, {"recoveryState", "Incomplete"}}))
      << json::serialize(health);
  // Unsigned, and no private key here to sign with: nothing is uploaded.
  EXPECT_EQ(object_of("verificationStatus"), (json::object{{"deviceId", device_id},
                                                           {"hasMasterKey", false},
                                                           {"hasSelfSigningKey", false},
                                                           {"hasUserSigningKey", false},
                                                           {"isVerified", false}}));
  for (const auto& request : front.requests())
    EXPECT_NE(request.target, "/_matrix/client/v3/keys/signatures/upload") << request.target;
}

TEST_F(EncryptionStatus, BackupCheckThatNeverAnswersTimesOut) {
  ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
  hold_backup_check = true;
  const std::size_t before = backup_checks();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error("accountHealth", json::object{}), "Backup check timed out");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 30s);
  EXPECT_EQ(backup_checks(), before + 1);
  // The bridge goes on answering once the server does.
  hold_backup_check = false;
  EXPECT_EQ(object_of("accountHealth").at("backupExists"), json::value(false));
}

}  // namespace
