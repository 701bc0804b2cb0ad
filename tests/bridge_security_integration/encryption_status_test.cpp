// "verificationStatus", "accountHealth", "recoveryEnable" and "restoreRecoveryKey" against the run's
// homeserver: a first device that made the account's cross-signing, a new device of an account whose
// keys live elsewhere, a backup and recovery made by another device, a backup check the server never
// answers, and a new device restoring the account's secrets with its recovery key.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "bridge/bridge.h"
#include "bridge/bridge_state.h"
#include "bridge/dispatcher.h"
#include "bridge/runtime.h"
#include "bridge/security/encryption_status.h"
#include "encrypted_device.h"
#include "matrix/crypto/recovery_key.h"
#include "matrix/crypto/secret_storage.h"
#include "run_async.h"
#include "tests/bridge/state_without_client.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"
#include "tests/support/stub_server.h"

namespace json = boost::json;
using namespace tovan;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPassphrase = "encryption status store passphrase";

// The bridge talks to the homeserver through `front`, which records its requests and can hold back
// or refuse chosen ones. Devices made with `new_device` and direct `client_call`s go to `server`
// instead, so they act as the rest of the account and stay out of the record. What the record
// holds, or lacks, is how the tests prove that a refused command changed nothing on the server.
class EncryptionStatus : public tovan::bridge::testing::SignedInBridge {
 protected:
  // The bridge is not opened here. Some tests need it signed out, and others must first let
  // another device set up the account.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("status"));
    front.forward_to(server.base_url);
  }

  // Alice on the bridge through the front server, as a new device.
  void sign_in_through_front() {
    // The assertions return from this helper alone, so callers wrap it in
    // `ASSERT_NO_FATAL_FAILURE` to stop the test as well.
    ASSERT_NO_FATAL_FAILURE(open_bridge());
    auto signed_in = bridge->command("login", json::object{{"homeserver", front.url()},
                                                          {"userId", alice.user_id},
                                                          {"password", alice.password},
                                                          {"deviceName", "Tovan Chat"},
                                                          {"storePassphrase", kPassphrase}});
    ASSERT_TRUE(signed_in) << signed_in.error();
    // The server picks the device id at login. It is kept because the status answers must name
    // this very device.
    device_id = signed_in->at("deviceId").as_string();
    ASSERT_FALSE(device_id.empty());
  }

  // An answer that is no object is reported and replaced by an empty one, so the caller's
  // comparison fails instead of an exception ending the test.
  json::object object_of(std::string_view name) {
    json::value answer = ok(name, json::object{});
    EXPECT_TRUE(answer.is_object()) << json::serialize(answer);
    return answer.is_object() ? answer.as_object() : json::object();
  }

  // Counts requests of any method to the backup version path, so callers compare it with an
  // earlier count instead of expecting a fixed number.
  std::size_t backup_checks() const {
    std::size_t count = 0;
    for (const auto& request : front.requests())
      count += request.target.starts_with("/_matrix/client/v3/room_keys/version");
    return count;
  }

  // Requests to the front server whose target starts with `prefix` (and method, when given).
  std::vector<std::string> targets(std::string_view method, std::string_view prefix) const {
    std::vector<std::string> found;
    for (const auto& request : front.requests())
      if (request.method == method && request.target.starts_with(prefix)) found.push_back(request.target);
    return found;
  }

  // The result also serves as a prefix for `targets`: with the type "m.secret_storage" it matches
  // both the key descriptions and the default key.
  std::string account_data_path(std::string_view type) const {
    return "/_matrix/client/v3/user/" + test::encode_path_segment(alice.user_id) + "/account_data/" +
           std::string(type);
  }

  // The flags are atomic because the test sets them while the stub's callback may be reading them.
  // They stand before `front` so that they exist before its callback can run and outlive it.
  std::atomic<bool> hold_backup_check{false};
  std::atomic<bool> refuse_default_key{false};
  tovan::testing::StubServer front{[this](const tovan::testing::StubRequest& request) {
    // A stalled request is recorded but gets no answer, which leaves it to the bridge to give up.
    if (hold_backup_check && request.target.starts_with("/_matrix/client/v3/room_keys/version"))
      return tovan::testing::stall();
    // Refuses a single write of the default key. The flag clears itself, so a second attempt goes
    // through to the server.
    if (refuse_default_key && request.method == "PUT" &&
        request.target.ends_with("/account_data/m.secret_storage.default_key")) {
      refuse_default_key = false;
      return tovan::testing::respond_json(500, R"({"errcode":"M_UNKNOWN","error":"held back"})");
    }
    return tovan::testing::forward();
  }};
  std::string device_id;
};

// The sign-in check comes before any look at the payload: an empty object and one with a key in it
// get the same text.
TEST_F(EncryptionStatus, SignedOutGivesTheSignInText) {
  ASSERT_NO_FATAL_FAILURE(open_bridge());
  for (std::string_view name : {"verificationStatus", "accountHealth", "restoreRecoveryKey"})
    EXPECT_EQ(error(name, json::object{}), "Sign in before using the Matrix bridge.") << name;
  // Signed out, the key is never looked at.
  EXPECT_EQ(error("restoreRecoveryKey", json::object{{"recoveryKey", "EsTc 5rr1"}}),
            "Sign in before using the Matrix bridge.");
  // The bridge is open, but nobody has signed in, so nothing may have reached the server.
  EXPECT_TRUE(front.requests().empty());
}

// A new account has no cross-signing yet, so its first device makes the keys and signs itself.
// That is why it counts as verified right after the login.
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
  // With neither a backup nor secret storage on the account, the state is "Disabled", which is the
  // one state in these tests from which recovery can be set up.
  EXPECT_EQ(object_of("accountHealth"),
            (json::object{{"backupEnabled", false}, {"backupExists", false}, {"recoveryState", "Disabled"}}));
}

// The other device must come first. If the bridge signed in to the untouched account, it would
// make the cross-signing keys itself and be verified.
TEST_F(EncryptionStatus, NewDeviceOfAnAccountWithRecoveryElsewhere) {
  // Alice's first device makes the cross-signing keys and then recovery with a backup.
  auto first = matrix::testing::new_device(server, alice);
  ASSERT_TRUE(first.encryption);
  auto recovery = matrix::testing::run_async(first.encryption->enable_recovery());
  ASSERT_TRUE(recovery) << recovery.error();

  ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
  // The account's recovery exists, but this device holds neither its secrets nor the backup key.
  const json::object health = object_of("accountHealth");
  // `backupExists` speaks of the account and `backupEnabled` of this device. "Incomplete" means
  // that secret storage is there but its secrets have not been brought to this device.
  EXPECT_EQ(health,
            (json::object{{"backupEnabled", false}, {"backupExists", true}, {"recoveryState", "Incomplete"}}))
      << json::serialize(health);
  // Unsigned, and no private key here to sign with: nothing is uploaded.
  EXPECT_EQ(object_of("verificationStatus"), (json::object{{"deviceId", device_id},
                                                           {"hasMasterKey", false},
                                                           {"hasSelfSigningKey", false},
                                                           {"hasUserSigningKey", false},
                                                           {"isVerified", false}}));
  // A signature upload would mean that the device had tried to sign itself without holding the
  // account's keys.
  for (const auto& request : front.requests())
    EXPECT_NE(request.target, "/_matrix/client/v3/keys/signatures/upload") << request.target;
}

// The server takes the backup check and stays silent. Both commands that depend on the check must
// end by themselves with the same text.
TEST_F(EncryptionStatus, BackupCheckThatNeverAnswersTimesOut) {
  ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
  // Set only after the login, so that a backup check made while signing in is not held up.
  hold_backup_check = true;
  // Signing in may already have asked for the backup version, hence a count to compare with.
  const std::size_t before = backup_checks();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error("accountHealth", json::object{}), "Backup check timed out");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The limit is ten seconds. The lower bound shows that the bridge really waited, and the upper
  // one leaves room for a slow machine while still ruling out an endless wait.
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 30s);
  // One more request and no other: the check is not repeated after it times out.
  EXPECT_EQ(backup_checks(), before + 1);
  // The set-up meets the same limit and makes nothing.
  const auto start_enable = std::chrono::steady_clock::now();
  EXPECT_EQ(error("recoveryEnable", json::object{{"confirmed", true}}), "Backup check timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start_enable, 10s);
  // The set-up must give up before it writes anything, since a backup or a key made without
  // knowing the account's state could compete with existing ones.
  EXPECT_TRUE(targets("PUT", account_data_path("m.secret_storage")).empty());
  EXPECT_TRUE(targets("POST", "/_matrix/client/v3/room_keys/version").empty());
  // The bridge goes on answering once the server does.
  hold_backup_check = false;
  // The same session serves this call. The silent request must not have left the bridge blocked or
  // its client unusable.
  EXPECT_EQ(object_of("accountHealth"),
            (json::object{{"backupEnabled", false}, {"backupExists", false}, {"recoveryState", "Disabled"}}));
}

// The confirmation must be the boolean true in the field `confirmed`. The text "true", the number
// 1 and a bare true outside an object are all refused.
TEST_F(EncryptionStatus, RecoveryEnableNeedsTheConfirmationTrue) {
  ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
  const std::size_t before = front.requests().size();
  for (json::value payload : {json::value(json::object{}), json::value(json::object{{"confirmed", false}}),
                              json::value(json::object{{"confirmed", "true"}}),
                              json::value(json::object{{"confirmed", 1}}), json::value(true),
                              json::value(json::array{true}), json::value(nullptr)}) {
    EXPECT_EQ(error("recoveryEnable", payload), "Explicit recovery setup confirmation is required")
        << json::serialize(payload);
  }
  // An unchanged count shows that the refusal comes before the backup check, which would have been
  // one request.
  EXPECT_EQ(front.requests().size(), before);
}

// The first call sets recovery up and hands out the key. The second must not replace it, because a
// new key would make the one the user has written down worthless.
TEST_F(EncryptionStatus, RecoveryEnableOnceThenRefused) {
  ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
  json::value answer = ok("recoveryEnable", json::object{{"confirmed", true}});
  ASSERT_TRUE(answer.is_object()) << json::serialize(answer);
  // The answer holds the recovery key and nothing else.
  ASSERT_EQ(answer.as_object().size(), 1u);
  EXPECT_FALSE(answer.at("recoveryKey").as_string().empty());
  // The recovery state is read from synced account data.
  ok("rooms", nullptr);
  EXPECT_EQ(object_of("accountHealth"),
            (json::object{{"backupEnabled", true}, {"backupExists", true}, {"recoveryState", "Enabled"}}));
  // Counted after the health check, which makes a backup check of its own.
  const std::size_t before = front.requests().size();
  EXPECT_EQ(error("recoveryEnable", json::object{{"confirmed", true}}),
            "Existing or unknown recovery state: restore your existing recovery key instead");
  // Only the backup check went out.
  EXPECT_EQ(front.requests().size(), before + 1);
}

// The recovery state alone is not enough to decide whether a set-up may go ahead. Here it reads
// "Disabled", just as on a fresh account, and the backup on the server has to tip the decision.
TEST_F(EncryptionStatus, RecoveryEnableRefusesAnotherDevicesBackup) {
  auto first = matrix::testing::new_device(server, alice);
  ASSERT_TRUE(first.encryption);
  // The bridge signs in before the backup is made, so it learns of it from its own check and not
  // from the login.
  ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
  // Another device's backup with no secret storage: the state still reads "Disabled".
  auto made = test::client_call(server, alice, "POST", "/_matrix/client/v3/room_keys/version",
                                json::object{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                                             {"auth_data", {{"public_key", "bm90IGEgcmVhbCBrZXkgYXQgYWxs"}}}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(object_of("accountHealth"),
            (json::object{{"backupEnabled", false}, {"backupExists", true}, {"recoveryState", "Disabled"}}));
  EXPECT_EQ(error("recoveryEnable", json::object{{"confirmed", true}}),
            "Existing or unknown recovery state: restore your existing recovery key instead");
  // The refusal must come before the first write to secret storage, or the account would be left
  // with a key that nobody was shown.
  EXPECT_TRUE(targets("PUT", account_data_path("m.secret_storage")).empty());
}

// The first call gets as far as describing a storage key and making a backup, then fails on the
// default key. The second must pick up from there: starting over would leave a stray key and a
// second backup, and refusing would leave the user without recovery.
TEST_F(EncryptionStatus, RecoverySetUpFailedPartWayIsFinishedByTheNextCall) {
  ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
  // Set after the login and used up by the first write of the default key, so the second call
  // below meets a server that works.
  refuse_default_key = true;
  const std::string failed = error("recoveryEnable", json::object{{"confirmed", true}});
  EXPECT_FALSE(failed.starts_with("<ok")) << failed;
  // Its backup is on the server now, yet the device's own unfinished set-up is not refused.
  EXPECT_EQ(object_of("accountHealth").at("backupExists"), json::value(true));
  json::value answer = ok("recoveryEnable", json::object{{"confirmed", true}});
  ASSERT_TRUE(answer.is_object()) << json::serialize(answer);
  EXPECT_FALSE(answer.at("recoveryKey").as_string().empty());

  // One secret storage key, made by the first call and made the default by the second; one backup.
  const auto described = targets("PUT", account_data_path("m.secret_storage.key."));
  ASSERT_FALSE(described.empty());
  // The description may be written more than once, but always under the same key id. A second id
  // would mean that the second call had made a new key.
  for (const auto& target : described) EXPECT_EQ(target, described.front());
  // The key id is the part of the target after the prefix: a target ending in
  // "m.secret_storage.key.abc" gives "abc".
  const std::string key_id = described.front().substr(account_data_path("m.secret_storage.key.").size());
  auto default_key = test::client_call(server, alice, "GET", account_data_path("m.secret_storage.default_key"));
  ASSERT_TRUE(default_key) << default_key.error();
  EXPECT_EQ(default_key->at("key"), json::value(key_id));
  auto description = test::client_call(server, alice, "GET", account_data_path("m.secret_storage.key." + key_id));
  ASSERT_TRUE(description) << description.error();
  // The key text handed to the user is decoded and checked against the description on the server.
  // This proves that the text opens the storage that was really set up, and not one from the
  // abandoned attempt.
  auto raw = matrix::crypto::decode_recovery_key(answer.at("recoveryKey").as_string());
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE(matrix::crypto::check_secret_storage_key(description->as_object(), *raw));
  // Counted over both calls: the backup of the first is kept and used by the second.
  EXPECT_EQ(targets("POST", "/_matrix/client/v3/room_keys/version").size(), 1u);
  auto version = test::client_call(server, alice, "GET", "/_matrix/client/v3/room_keys/version");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->at("version"), json::value("1"));
  // The recovery state is read from synced account data.
  ok("rooms", nullptr);
  EXPECT_EQ(object_of("accountHealth"),
            (json::object{{"backupEnabled", true}, {"backupExists", true}, {"recoveryState", "Enabled"}}));
}

// The account's recovery made by Alice's first device; gives its recovery key.
std::string recovery_made_elsewhere(const test::Homeserver& server, const test::TestUser& user,
                                    matrix::testing::Device& first) {
  // The device goes into the caller's variable so that it stays alive for the whole test.
  first = matrix::testing::new_device(server, user);
  EXPECT_TRUE(first.encryption);
  // Fatal assertions cannot be used in a function that returns a value. A failure is recorded and
  // an empty string returned, which callers must check for.
  if (!first.encryption) return {};
  auto recovery = matrix::testing::run_async(first.encryption->enable_recovery());
  EXPECT_TRUE(recovery) << recovery.error();
  return recovery ? std::string(recovery->reveal_text()) : std::string();
}

// `key` with one character changed so that it no longer decodes: a typing slip.
std::string typing_slip(const std::string& key) {
  for (char other : std::string("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz")) {
    std::string changed = key;
    // Index 6 lies in the second group of a key written in fours: in "EsTc 5rr1" it is the first
    // r. Trying the character already there would change nothing.
    if (changed[6] == other) continue;
    changed[6] = other;
    // A changed key might by chance still decode, so the loop goes on until one does not.
    if (!matrix::crypto::decode_recovery_key(changed)) return changed;
  }
  ADD_FAILURE() << "no single change of the key fails to decode";
  return key;
}

// A well-formed recovery key that is not the account's.
std::string another_recovery_key() {
  // Random bytes of the right length, properly encoded, pass the decoding step. The key is then
  // refused at the account's secret storage, which is the later of the two checks.
  auto raw = base::random_bytes(matrix::crypto::kRecoveryKeyLength);
  EXPECT_TRUE(raw) << raw.error();
  base::Secret text = matrix::crypto::encode_recovery_key(base::SecretView(base::ByteView(*raw)));
  return std::string(text.reveal_text());
}

// A blank key, one that is no string, one under another name and a payload that is no object all
// count as missing.
TEST_F(EncryptionStatus, RestoreNeedsAKeyAndAsksNothingWithout) {
  ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
  const std::size_t before = front.requests().size();
  // The second payload consists of blanks alone, among them Unicode ones such as the no-break
  // space U+00A0 and the ideographic space U+3000. Trimming that knew only ASCII would take the
  // rest for a key and give a decoding error instead.
  for (json::value payload :
       {json::value(json::object{{"recoveryKey", ""}}),
        json::value(json::object{{"recoveryKey", " \t\r\n\v\f\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"}}),
        json::value(json::object{{"recoveryKey", 5}}), json::value(json::object{{"recoveryKey", nullptr}}),
        json::value(json::object{{"recoveryKey", json::array{"EsTc"}}}), json::value(json::object{}),
        json::value(json::object{{"key", "EsTc 5rr1"}}), json::value("EsTc 5rr1"), json::value(nullptr),
        json::value(json::array{"EsTc 5rr1"})}) {
    EXPECT_EQ(error("restoreRecoveryKey", payload), "Missing recovery key.") << json::serialize(payload);
  }
  // A missing key is noticed before the server is asked for anything.
  EXPECT_EQ(front.requests().size(), before);
}

// The wrong keys come first, on the same session that is restored afterwards. This shows both that
// they leave no trace and that they do not stand in the way of the right key.
TEST_F(EncryptionStatus, WrongKeysChangeNothingAndTheRightOneRestoresEverything) {
  matrix::testing::Device first;
  const std::string key = recovery_made_elsewhere(server, alice, first);
  ASSERT_FALSE(key.empty());
  ASSERT_NO_FATAL_FAILURE(sign_in_through_front());
  // What the device reports before the restore. After each wrong key both answers must still be
  // exactly these.
  const json::object unsigned_status{{"deviceId", device_id},
                                     {"hasMasterKey", false},
                                     {"hasSelfSigningKey", false},
                                     {"hasUserSigningKey", false},
                                     {"isVerified", false}};
  const json::object incomplete{{"backupEnabled", false}, {"backupExists", true}, {"recoveryState", "Incomplete"}};

  // The library's own texts, and nothing taken in.
  const std::string slip = typing_slip(key);
  struct Wrong {
    std::string key;
    std::string text;
  };
  // One wrong key for each stage: the slip fails to decode, while the foreign key decodes but does
  // not fit the account's secret storage. The user can tell a typing error from a wrong key by the
  // text.
  for (const auto& [wrong, text] :
       {Wrong{slip, matrix::crypto::decode_recovery_key(slip).error()},
        Wrong{another_recovery_key(), std::string(matrix::crypto::kWrongSecretStorageKey)}}) {
    EXPECT_EQ(error("restoreRecoveryKey", json::object{{"recoveryKey", wrong}}), text);
    EXPECT_EQ(object_of("accountHealth"), incomplete);
    EXPECT_EQ(object_of("verificationStatus"), unsigned_status);
  }
  EXPECT_TRUE(targets("POST", "/_matrix/client/v3/keys/signatures/upload").empty());

  // Spaces and a line break around the key, as a paste brings them: this device now holds the
  // account's keys, signs itself with them and reads the backup.
  json::value restored = ok("restoreRecoveryKey", json::object{{"recoveryKey", "  " + key + "\r\n"}});
  // The answer has the shape of `verificationStatus`, so the caller sees the new state without
  // asking again.
  EXPECT_EQ(restored, (json::value{{"deviceId", device_id},
                                   {"hasMasterKey", true},
                                   {"hasSelfSigningKey", true},
                                   {"hasUserSigningKey", true},
                                   {"isVerified", true}}))
      << json::serialize(restored);
  // There was none after the wrong keys, so this one upload is the device signing itself with the
  // restored key.
  EXPECT_EQ(targets("POST", "/_matrix/client/v3/keys/signatures/upload").size(), 1u);
  ok("rooms", nullptr);
  EXPECT_EQ(object_of("accountHealth"),
            (json::object{{"backupEnabled", true}, {"backupExists", true}, {"recoveryState", "Enabled"}}));
}

// The handler on a bridge state of its own, so that its auxiliary tasks and fetch keys can be seen.
class RestoreOnState : public tovan::bridge::testing::SignedInBridge {
 protected:
  // `first` holds the account's recovery, and `device` is a second device of the same account that
  // has yet to restore it. The state is filled by hand with the second device's client and
  // encryption, in place of a login through the bridge.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("restore"));
    key = recovery_made_elsewhere(server, alice, first);
    ASSERT_FALSE(key.empty());
    device = matrix::testing::new_device(server, alice);
    ASSERT_TRUE(device.encryption);
    state = tovan::bridge::testing::state_without_client();
    ASSERT_TRUE(state.runtime);
    state.client = device.client;
    state.encryption = device.encryption;
    // A background task that runs until it is aborted, and a fetch that was asked for.
    state.tasks.push_back(bridge::TaskHandle::spawn(
        state.runtime->executor(), [](std::shared_ptr<bridge::TaskHandle::Liveness>) -> boost::asio::awaitable<void> {
          // The loop has no end of its own, so a finished task means that something stopped it.
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
          for (;;) {
            timer.expires_after(20ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
          }
        }));
    // A copy of the handle is kept because a successful restore empties `state.tasks`, and the
    // test must still be able to ask whether the task ended.
    task = state.tasks.front();
    state.avatar_fetch_keys.insert("mxc://example.org/avatar");
  }

  // After a refused key the task is still running and has to be stopped here. After a successful
  // restore the list is already empty.
  void TearDown() override {
    for (const auto& handle : state.tasks) handle.abort();
  }

  // The handler with `payload`, which it may change.
  base::Result<json::value> restore(json::value& payload) {
    // The payload goes in by reference because the handler blanks the key's text in it, which the
    // tests check afterwards.
    return bridge::run_to_completion(state.runtime->executor(), bridge::handle_restore_recovery_key(state, payload));
  }

  // An abort need not take effect at once, so this polls up to 200 times at 10 ms, about two
  // seconds in all, and then gives the last answer.
  static bool ends(const bridge::TaskHandle& handle) {
    for (int i = 0; i < 200 && !handle.finished(); ++i) std::this_thread::sleep_for(10ms);
    return handle.finished();
  }

  matrix::testing::Device first, device;
  std::string key;
  bridge::BridgeState state;
  // Empty until `SetUp` has started the task.
  std::optional<bridge::TaskHandle> task;
};

// The running work may be dropped only once a key has proved right, or a typing error would cost
// the session its background tasks.
TEST_F(RestoreOnState, AWrongKeyLeavesTheTasksAndFetchesAlone) {
  json::value payload = json::object{{"recoveryKey", another_recovery_key()}};
  auto refused = restore(payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), matrix::crypto::kWrongSecretStorageKey);
  // The key's text is gone from the payload all the same.
  EXPECT_EQ(payload, (json::value{{"recoveryKey", ""}}));
  ASSERT_EQ(state.tasks.size(), 1u);
  // Five of the task's 20 ms rounds, enough for a wrongly sent abort to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(task->finished());
  EXPECT_EQ(state.avatar_fetch_keys, (std::set<std::string>{"mxc://example.org/avatar"}));
}

TEST_F(RestoreOnState, TheRightKeyAbortsTheTasksAndForgetsTheFetches) {
  // The blanks around the key must neither spoil it nor survive in the payload, whose field ends
  // up as an empty string.
  json::value payload = json::object{{"recoveryKey", "\n " + key + " \n"}};
  auto restored = restore(payload);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(payload, (json::value{{"recoveryKey", ""}}));
  EXPECT_TRUE(state.tasks.empty());
  // The handle is gone from the state, so the copy made in `SetUp` is asked. Dropping the handle
  // from the list would not be enough: the task itself must stop.
  EXPECT_TRUE(ends(*task));
  EXPECT_TRUE(state.avatar_fetch_keys.empty());
  EXPECT_EQ(restored->at("isVerified"), json::value(true));
  EXPECT_EQ(restored->at("hasSelfSigningKey"), json::value(true));
  EXPECT_TRUE(state.encryption->backups_enabled());
}

// Before its first sync a device cannot tell the account's recovery state, and sets nothing up.
class HealthBeforeASync : public tovan::bridge::testing::SignedInBridge {
 protected:
  // No bridge is opened and no login made through one, since the tests must decide for themselves
  // when a device syncs for the first time.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("unsynced"));
  }

  // A bridge state holding `device`, which has signed in but not synced.
  static bridge::BridgeState state_of(const matrix::testing::Device& device) {
    bridge::BridgeState state = tovan::bridge::testing::state_without_client();
    state.client = device.client;
    state.encryption = device.encryption;
    return state;
  }

  // Gives success and failure alike as one string, so a single comparison covers both and shows
  // the unexpected one in full. Since the JSON is compared as text, the order of its keys counts
  // here.
  static std::string text_of(const base::Result<json::value>& result) {
    return result ? json::serialize(*result) : result.error();
  }
};

// Two accounts are taken through the same steps: Alice's, which has recovery, and Bob's, which has
// none. Before the first sync they must both read "Unknown", and afterwards "Incomplete" and
// "Disabled".
TEST_F(HealthBeforeASync, TheStateIsUnknownAndRecoveryIsRefusedUntilTheFirstSync) {
  matrix::testing::Device first;
  ASSERT_FALSE(recovery_made_elsewhere(server, alice, first).empty());
  matrix::testing::Device later = matrix::testing::new_device(server, alice);
  matrix::testing::Device fresh_account = matrix::testing::new_device(server, bob);
  ASSERT_TRUE(later.encryption && fresh_account.encryption);
  struct Case {
    matrix::testing::Device* device;
    std::string unsynced, synced;
  };
  // The backup fields are the same before and after the sync because they come from asking the
  // server directly. The recovery state alone changes.
  for (const auto& [device, unsynced, synced] : std::initializer_list<Case>{
           {&later, R"({"backupEnabled":false,"backupExists":true,"recoveryState":"Unknown"})",
            R"({"backupEnabled":false,"backupExists":true,"recoveryState":"Incomplete"})"},
           {&fresh_account, R"({"backupEnabled":false,"backupExists":false,"recoveryState":"Unknown"})",
            R"({"backupEnabled":false,"backupExists":false,"recoveryState":"Disabled"})"}}) {
    bridge::BridgeState state = state_of(*device);
    EXPECT_EQ(text_of(bridge::dispatch_bridge_command(state, "accountHealth", json::object{})), unsynced);
    // Even on an account with no backup at all, an unknown state is never given a new key.
    EXPECT_EQ(text_of(bridge::dispatch_bridge_command(state, "recoveryEnable", json::object{{"confirmed", true}})),
              "Existing or unknown recovery state: restore your existing recovery key instead");
    // The state holds the same client, so this sync is what the next health check sees.
    auto synced_once = matrix::testing::run_async(device->client->sync(matrix::SyncSettings{}));
    ASSERT_TRUE(synced_once) << synced_once.error();
    EXPECT_EQ(text_of(bridge::dispatch_bridge_command(state, "accountHealth", json::object{})), synced);
  }
  // Bob's account still has no secret storage.
  auto default_key = test::client_call(server, bob, "GET",
                                       "/_matrix/client/v3/user/" + test::encode_path_segment(bob.user_id) +
                                           "/account_data/m.secret_storage.default_key");
  // The request for the default key must fail, since Bob's refused `recoveryEnable` may not have
  // written one.
  EXPECT_FALSE(default_key);
}

}  // namespace
