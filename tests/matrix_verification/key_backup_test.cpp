// Key backup and the recovery set-up on the run's real homeserver: our set-up
// read by the independent peer and by a new device of ours, the peer's set-up
// read by us, uploads that stop when another client replaces the backup, the
// refusals, and a set-up that fails at each server step in turn behind a
// forwarding stub and is finished by the next run with the same key.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "base/base64.h"
#include "base/crypto.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/crypto/recovery_key.h"
#include "matrix/crypto/secret_storage.h"
#include "matrix/detail/transport.h"
#include "matrix/room.h"
#include "tests/support/stub_server.h"
#include "tests/matrix_verification/peer_process.h"

namespace tovan::matrix {
namespace {

using namespace tovan::matrix::peer_testing;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

std::string text(const json::value& value) { return value.is_string() ? std::string(value.as_string()) : ""; }

bool sync(Device& device) {
  auto result = run_async(device.client->sync(SyncSettings{}));
  EXPECT_TRUE(result) << (result ? "" : result.error());
  return static_cast<bool>(result);
}

bool until(Device& device, const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!sync(device)) return false;
    if (condition()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// For an effect that another thread brings about (no sync shows it): checks
// `condition` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A new device of ours whose requests all go through the forwarder.
Device device_behind(const std::string& url, const test::TestUser& user) {
  test::Homeserver through;
  through.base_url = url;
  return new_device(through, user);
}

class KeyBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
    auto registered = test::register_user(server, "backup");
    ASSERT_TRUE(registered) << (registered ? "" : registered.error());
    user = *registered;
  }

  std::string user_path(std::string_view rest) const {
    return "/_matrix/client/v3/user/" + user.user_id + std::string(rest);
  }

  // The server's current backup version; empty when it has none.
  std::string server_backup_version() {
    auto answer = test::client_request(server, user, "GET", "/_matrix/client/v3/room_keys/version");
    if (!answer || answer->status != 200) return "";
    auto body = base::parse_json(answer->body);
    return body && body->is_object() ? text(body->as_object().at("version")) : "";
  }

  // A backup version made by "another client", with a key nobody here holds.
  std::string foreign_backup() {
    auto other = crypto::PkDecryption::from_private_key(std::string(32, '\x42'));
    EXPECT_TRUE(other);
    json::object body{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                      {"auth_data", json::object{{"public_key", other->public_key()}}}};
    auto made = test::client_call(server, user, "POST", "/_matrix/client/v3/room_keys/version", body);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? text(made->at("version")) : "";
  }

  std::string encrypted_room(const std::vector<std::string>& invite = {}) {
    json::array invited;
    for (const auto& id : invite) invited.emplace_back(id);
    json::object options{
        {"invite", invited},
        {"initial_state",
         json::array{json::object{{"type", "m.room.encryption"},
                                  {"state_key", ""},
                                  {"content", json::object{{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
    auto room = test::create_room(server, user, options);
    EXPECT_TRUE(room) << (room ? "" : room.error());
    return room ? *room : "";
  }

  std::string send(Device& device, const std::string& room, const std::string& body) {
    auto room_id = parse_room_id(room);
    EXPECT_TRUE(room_id);
    EXPECT_TRUE(until(device, [&] { return device.client->room(room).has_value(); }));
    auto sent = run_async(device.encryption->send_room_event(
        *room_id, "m.room.message", json::object{{"msgtype", "m.text"}, {"body", body}},
        test::unique_transaction_id()));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    return sent ? std::string(sent->text()) : "";
  }

  // An event as the server holds it, decrypted by a device of ours.
  DecryptedEvent read(Device& device, const std::string& room, const std::string& event_id) {
    auto event = test::client_call(server, user, "GET", "/_matrix/client/v3/rooms/" + room + "/event/" + event_id);
    EXPECT_TRUE(event) << (event ? "" : event.error());
    if (!event) return {};
    return device.encryption->decrypt_room_event(room, *event);
  }

  static std::string body_of(const DecryptedEvent& event) {
    auto parsed = base::parse_json(event.json);
    if (!parsed || !parsed->is_object()) return "";
    const auto* content = parsed->as_object().if_contains("content");
    return content && content->is_object() && content->as_object().contains("body")
               ? text(content->as_object().at("body"))
               : "";
  }

  TempFolder folder;
  test::Homeserver server;
  test::TestUser user;
};

TEST_F(KeyBackup, OurSetUpIsReadByThePeerAndKeptFilledForANewDeviceWhoseObserversAreTold) {
  auto other_user = test::register_user(server, "sender");
  ASSERT_TRUE(other_user);
  Device ours = new_device(server, user);
  ASSERT_TRUE(ours.encryption);
  ASSERT_TRUE(until(ours, [&] { return ours.encryption->cross_signing_status().has_master; }));
  EXPECT_FALSE(ours.encryption->backups_enabled());
  auto exists = run_async(ours.encryption->backup_exists_on_server());
  ASSERT_TRUE(exists) << exists.error();
  EXPECT_FALSE(*exists);

  const std::string room = encrypted_room({other_user->user_id});
  const std::string before = send(ours, room, "sent before the set-up");

  auto key = run_async(ours.encryption->enable_recovery());
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(ours.encryption->backups_enabled());
  exists = run_async(ours.encryption->backup_exists_on_server());
  ASSERT_TRUE(exists && *exists);
  ASSERT_TRUE(ours.encryption->backup());
  EXPECT_EQ(ours.encryption->backup()->version, server_backup_version());
  EXPECT_TRUE(until(ours, [&] { return ours.encryption->recovery_state() == RecoveryState::enabled; }));
  auto setting = test::client_call(server, user, "GET", user_path("/account_data/m.key_backup"));
  ASSERT_TRUE(setting);
  EXPECT_TRUE(setting->at("enabled").as_bool());

  // The peer, a new device of the account, opens the secret storage with our key.
  Peer peer((folder.path / "peer.log").string());
  peer.call({{"cmd", "login"}, {"baseUrl", server.base_url}, {"user", user.localpart}, {"password", user.password}});
  auto opened = peer.call({{"cmd", "useRecoveryKey"}, {"recoveryKey", std::string(key->reveal_text())}});
  EXPECT_TRUE(opened.at("trusted").as_bool()) << peer.log();
  EXPECT_TRUE(opened.at("matchesDecryptionKey").as_bool()) << peer.log();
  EXPECT_EQ(text(opened.at("backupVersion")), ours.encryption->backup()->version);
  EXPECT_FALSE(text(peer.call({{"cmd", "readSecret"}, {"name", "m.cross_signing.master"}}).at("secret")).empty());
  auto restored = peer.call({{"cmd", "restoreBackup"}});
  EXPECT_GE(restored.at("imported").as_int64(), 1) << peer.log();
  auto read_by_peer = peer.call({{"cmd", "readEvent"}, {"roomId", room}, {"eventId", before}});
  EXPECT_EQ(text(read_by_peer.at("body")), "sent before the set-up") << peer.log();
  peer.call({{"cmd", "stop"}});

  // Another account's message (its room key comes over Olm only to ours) goes
  // into the backup within a few syncs.
  Device sender = new_device(server, *other_user);
  ASSERT_TRUE(sender.encryption);
  ASSERT_TRUE(test::join_room(server, *other_user, room));
  const std::string after = send(sender, room, "received after the set-up");

  // A later device of ours gets no room key from anyone: only the backup has it.
  Device later = new_device(server, user);
  ASSERT_TRUE(later.encryption);
  ASSERT_TRUE(until(later, [&] {
    auto cached = later.client->room(room);
    if (!cached) return false;
    auto events = cached->latest_events(20);
    return events && std::any_of(events->begin(), events->end(),
                                 [&](const std::string& e) { return e.find(after) != std::string::npos; });
  }));
  EXPECT_TRUE(read(later, room, after).undecryptable);

  ASSERT_TRUE(until(ours, [&] {
    // Ours receives the key and sends it up with the next syncs.
    auto stored = test::client_call(server, user, "GET",
                                    "/_matrix/client/v3/room_keys/keys/" + room + "?version=" +
                                        ours.encryption->backup()->version);
    return stored && stored->at("sessions").as_object().size() >= 2;
  }));

  ASSERT_TRUE(until(later, [&] { return later.encryption->own_identity().has_value(); }));
  auto recovered = run_async(later.encryption->recover(*key));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_TRUE(later.encryption->backups_enabled());
  auto imported = run_async(later.encryption->import_room_keys_from_backup(room));
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_GE(*imported, 2u);
  EXPECT_EQ(body_of(read(later, room, after)), "received after the set-up");
  EXPECT_EQ(body_of(read(later, room, before)), "sent before the set-up");

  // The cached event is stored readable and the next sync names the room.
  auto next = run_async(later.client->sync(SyncSettings{}));
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(std::find(next->rooms_with_new_keys.begin(), next->rooms_with_new_keys.end(), room),
            next->rooms_with_new_keys.end());
  auto cached = later.client->room(room)->latest_events(20);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(std::any_of(cached->begin(), cached->end(), [](const std::string& e) {
    return e.find("received after the set-up") != std::string::npos;
  }));
}

TEST_F(KeyBackup, ANewDeviceOfOursReadsThePeersMessagesFromThePeersBackup) {
  Peer peer((folder.path / "peer.log").string());
  peer.call({{"cmd", "login"}, {"baseUrl", server.base_url}, {"user", user.localpart}, {"password", user.password}});
  ASSERT_TRUE(peer.call({{"cmd", "bootstrap"}}).at("ready").as_bool()) << peer.log();
  const std::string room = text(peer.call({{"cmd", "createEncryptedRoom"}}).at("roomId"));
  const std::string sent =
      text(peer.call({{"cmd", "sendText"}, {"roomId", room}, {"body", "from the peer"}}).at("eventId"));
  auto recovery = peer.call({{"cmd", "setUpRecovery"}});
  const std::string key = text(recovery.at("recoveryKey"));
  ASSERT_FALSE(key.empty()) << peer.log();

  Device ours = new_device(server, user);
  ASSERT_TRUE(ours.encryption);
  ASSERT_TRUE(until(ours, [&] { return ours.encryption->own_identity().has_value(); }));
  auto exists = run_async(ours.encryption->backup_exists_on_server());
  ASSERT_TRUE(exists && *exists);
  EXPECT_FALSE(ours.encryption->backups_enabled());  // no key for it here yet
  auto recovered = run_async(ours.encryption->recover(base::SecretView(std::string_view(key))));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_TRUE(ours.encryption->backups_enabled());
  // The peer sends its keys up on its own schedule.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t imported = 0;
  while (imported == 0 && std::chrono::steady_clock::now() < deadline) {
    auto got = run_async(ours.encryption->import_room_keys_from_backup(room));
    ASSERT_TRUE(got) << got.error();
    imported = *got;
    if (imported == 0) std::this_thread::sleep_for(500ms);
  }
  ASSERT_GE(imported, 1u) << peer.log();
  EXPECT_EQ(body_of(read(ours, room, sent)), "from the peer");
}

TEST_F(KeyBackup, ABackupReplacedByAnotherClientStopsOurUploads) {
  Device ours = new_device(server, user);
  ASSERT_TRUE(ours.encryption);
  ASSERT_TRUE(until(ours, [&] { return ours.encryption->cross_signing_status().has_master; }));
  auto key = run_async(ours.encryption->enable_recovery());
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(ours.encryption->backups_enabled());
  const std::string ours_version = ours.encryption->backup()->version;

  const std::string replaced = foreign_backup();
  ASSERT_NE(replaced, ours_version);
  // A new room key: its upload meets the other version and is refused.
  const std::string room = encrypted_room();
  send(ours, room, "after the replacement");
  EXPECT_TRUE(until(ours, [&] { return !ours.encryption->backups_enabled(); }, 20s));
  auto stored = test::client_call(server, user, "GET", "/_matrix/client/v3/room_keys/keys?version=" + replaced);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->at("rooms").as_object().empty());
  // Reopened, it stays stopped; the check of the server says what is there.
  auto reopened = Encryption::open(ours.client);
  ASSERT_TRUE(reopened) << reopened.error();
  ours.encryption = *reopened;
  EXPECT_FALSE(ours.encryption->backups_enabled());
  auto exists = run_async(ours.encryption->backup_exists_on_server());
  ASSERT_TRUE(exists && *exists);
  EXPECT_FALSE(ours.encryption->backups_enabled());
}

TEST_F(KeyBackup, ASetUpIsRefusedBesideAForeignBackupAndWithoutThePrivateKeys) {
  Device ours = new_device(server, user);
  ASSERT_TRUE(ours.encryption);
  ASSERT_TRUE(until(ours, [&] { return ours.encryption->cross_signing_status().has_master; }));

  // A second device of the account does not hold the identity's private keys.
  Device second = new_device(server, user);
  ASSERT_TRUE(second.encryption);
  auto without_keys = run_async(second.encryption->enable_recovery());
  ASSERT_FALSE(without_keys);
  EXPECT_EQ(without_keys.error(), kNoCrossSigningKeysForRecovery);

  const std::string foreign = foreign_backup();
  auto refused = run_async(ours.encryption->enable_recovery());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kBackupAlreadyExists);
  EXPECT_EQ(server_backup_version(), foreign);
  EXPECT_FALSE(ours.encryption->backups_enabled());
  auto default_key = test::client_request(server, user, "GET", user_path("/account_data/m.secret_storage.default_key"));
  ASSERT_TRUE(default_key);
  EXPECT_EQ(default_key->status, 404);
}

// The set-up's server step a request is, by name; empty for any other request.
std::string set_up_step(const StubRequest& request) {
  const auto& target = request.target;
  if (target.find("/room_keys/version") != std::string::npos) return request.method + " version";
  if (request.method != "PUT") return "";
  const auto at = target.find("/account_data/");
  if (at == std::string::npos) return "";
  std::string type = target.substr(at + 14);
  if (type.starts_with("m.secret_storage.key.")) return "key description";
  for (std::string_view name : {"m.secret_storage.default_key", "m.cross_signing.master",
                                "m.cross_signing.self_signing", "m.cross_signing.user_signing", "m.megolm_backup.v1",
                                "m.key_backup"}) {
    if (type == name) return type;
  }
  return "";
}

TEST_F(KeyBackup, ASetUpFailingAtEachStepInTurnIsFinishedWithTheSameKeyAndOneBackupVersion) {
  // Each run fails one step by name; the backup creation also has a run
  // where its answer is lost after the server made the version.
  std::mutex mutex;
  std::string fail_step, drop_step, hold_step;
  std::atomic<int> versions_made{0};
  StubServer forwarder([&](const StubRequest& request) {
    const std::string step = set_up_step(request);
    std::lock_guard lock(mutex);
    if (step.empty()) return tovan::testing::forward();
    if (step == fail_step) {
      return tovan::testing::respond_json(500, R"({"errcode":"M_UNKNOWN","error":"failed by the forwarder"})");
    }
    if (step == hold_step) return tovan::testing::stall();
    if (step == "POST version") ++versions_made;
    if (step == drop_step) return tovan::testing::forward_and_drop();
    return tovan::testing::forward();
  });
  forwarder.forward_to(server.base_url);

  Device ours = device_behind(forwarder.url(), user);
  ASSERT_TRUE(ours.encryption);
  ASSERT_TRUE(until(ours, [&] { return ours.encryption->cross_signing_status().has_master; }));

  // Whether this device keeps a set-up it has not finished; read locally.
  auto unfinished = [&] {
    auto kept = ours.encryption->recovery_set_up_unfinished();
    EXPECT_TRUE(kept) << kept.error();
    return kept && *kept;
  };
  EXPECT_FALSE(unfinished());

  std::set<std::string> descriptions;
  auto run = [&](std::string fail, std::string drop) {
    {
      std::lock_guard lock(mutex);
      fail_step = std::move(fail);
      drop_step = std::move(drop);
    }
    return run_async(ours.encryption->enable_recovery());
  };
  const std::vector<std::string> steps{"GET version", "key description", "m.cross_signing.master",
                                       "m.cross_signing.self_signing", "m.cross_signing.user_signing",
                                       "m.megolm_backup.v1", "POST version", "m.secret_storage.default_key",
                                       "m.key_backup"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto failed = run(steps[i], "");
    ASSERT_FALSE(failed) << steps[i];
    EXPECT_NE(failed.error().find("failed by the forwarder"), std::string::npos) << failed.error();
    EXPECT_FALSE(ours.encryption->backups_enabled());
    EXPECT_TRUE(unfinished()) << steps[i];
    if (i % 2 == 1) {
      // Closing and reopening the encryption state loses nothing of the set-up.
      auto reopened = Encryption::open(ours.client);
      ASSERT_TRUE(reopened) << reopened.error();
      ours.encryption = *reopened;
    }
    if (steps[i] == "POST version") {
      EXPECT_EQ(versions_made.load(), 0);
      // The version is made but its answer lost: the next runs find it as theirs.
      auto dropped = run("", "POST version");
      ASSERT_FALSE(dropped);
      EXPECT_EQ(versions_made.load(), 1);
    }
  }
  EXPECT_EQ(versions_made.load(), 1);
  {
    // A step the server never answers ends with the request's time limit.
    {
      std::lock_guard lock(mutex);
      hold_step = "m.key_backup";
    }
    auto held = run("", "");
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().find(kRequestTimedOut), std::string::npos) << held.error();
    EXPECT_FALSE(ours.encryption->backups_enabled());
    // The forwarder counts the close on its own thread, which a busy machine
    // may not have run yet when the request's failure reaches us.
    eventually([&] { return forwarder.closed_stalls() != 0; });
    EXPECT_EQ(forwarder.closed_stalls(), 1);
    std::lock_guard lock(mutex);
    hold_step.clear();
  }

  auto key = run("", "");
  ASSERT_TRUE(key) << key.error();
  EXPECT_FALSE(unfinished());
  EXPECT_EQ(versions_made.load(), 1);
  EXPECT_TRUE(ours.encryption->backups_enabled());
  const std::string version = server_backup_version();
  EXPECT_EQ(ours.encryption->backup()->version, version);
  // A run after the end fails as a set-up beside an existing backup would.
  auto again = run("", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kBackupAlreadyExists);
  EXPECT_EQ(server_backup_version(), version);

  // One default key, and it is the one the returned key opens.
  auto default_key = test::client_call(server, user, "GET", user_path("/account_data/m.secret_storage.default_key"));
  ASSERT_TRUE(default_key);
  const std::string key_id = text(default_key->at("key"));
  auto description =
      test::client_call(server, user, "GET", user_path("/account_data/m.secret_storage.key." + key_id));
  ASSERT_TRUE(description);
  auto raw = crypto::decode_recovery_key(key->reveal_text());
  ASSERT_TRUE(raw);
  EXPECT_TRUE(crypto::check_secret_storage_key(description->as_object(), *raw));
  for (const auto& request : forwarder.requests()) {
    const auto at = request.target.find("/account_data/m.secret_storage.key.");
    if (request.method == "PUT" && at != std::string::npos) descriptions.insert(request.target.substr(at));
  }
  EXPECT_EQ(descriptions.size(), 1u);

  // A new device reads the whole of it with that key.
  Device later = new_device(server, user);
  ASSERT_TRUE(later.encryption);
  ASSERT_TRUE(until(later, [&] { return later.encryption->own_identity().has_value(); }));
  auto recovered = run_async(later.encryption->recover(*key));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_TRUE(later.encryption->cross_signing_status().has_master);
  EXPECT_EQ(later.encryption->backup()->version, version);
}

TEST_F(KeyBackup, ASetUpThatCannotResumeTakesAwayTheVersionItMade) {
  std::atomic<bool> fail_default_key{true};
  StubServer forwarder([&](const StubRequest& request) {
    if (fail_default_key && request.method == "PUT" &&
        request.target.find("/account_data/m.secret_storage.default_key") != std::string::npos) {
      return tovan::testing::respond_json(500, R"({"errcode":"M_UNKNOWN","error":"failed by the forwarder"})");
    }
    return tovan::testing::forward();
  });
  forwarder.forward_to(server.base_url);
  Device ours = device_behind(forwarder.url(), user);
  ASSERT_TRUE(ours.encryption);
  ASSERT_TRUE(until(ours, [&] { return ours.encryption->cross_signing_status().has_master; }));
  ASSERT_FALSE(run_async(ours.encryption->enable_recovery()));
  const std::string ours_version = server_backup_version();
  ASSERT_FALSE(ours_version.empty());

  const std::string foreign = foreign_backup();
  fail_default_key = false;
  auto refused = run_async(ours.encryption->enable_recovery());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kBackupAlreadyExists);
  auto gone = test::client_request(server, user, "GET", "/_matrix/client/v3/room_keys/version/" + ours_version);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(server_backup_version(), foreign);
}

}  // namespace
}  // namespace tovan::matrix
