// The bridge against the run's real homeserver: sign-in with its store and keys,
// refusals over an existing store, restore with its checks, and the sync task's
// events, also while the server is unreachable.

#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/homeserver_url.h"
#include "base/json.h"
#include "base/unicode.h"
#include "bridge/accounts/data_folders.h"
#include "bridge/bridge.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/identifiers.h"
#include "matrix/store.h"
#include "run_async.h"
#include "tests/support/stub_server.h"
#include "tcp_relay.h"
#include "temp_folder.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;
using tovan::matrix::testing::run_async;
using tovan::matrix::testing::TempFolder;

namespace {

constexpr std::string_view kPassphrase = "bridge store passphrase";
// Of the form the core draws (Base64 of 32 bytes): its stores take the fast key form.
constexpr std::string_view kDrawnPassphrase = "u3Xq8ZlP0vN5cR2yT7bK1mW9sJ4hD6gF0aE8iO3pLkQ=";
constexpr std::string_view kExistingStore =
    "An existing Matrix device store was found. Restore the saved account to preserve its keys; the store was not "
    "reset.";

class BridgeAgainstServer : public tovan::bridge::testing::BridgeAgainstHomeserver {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(use_server()); }

  std::shared_ptr<MatrixBridge> make() {
    auto bridge = create_bridge();
    EXPECT_TRUE(bridge) << (bridge ? "" : bridge.error());
    return bridge ? *bridge : nullptr;
  }

  base::Result<json::value> login(MatrixBridge& bridge, const test::TestUser& user, std::string_view id,
                                  std::string homeserver = {}, std::string_view passphrase = kPassphrase) {
    json::object payload{{"homeserver", homeserver.empty() ? server.base_url : homeserver},
                         {"userId", id},
                         {"password", user.password},
                         {"deviceName", "Tovan Chat"},
                         {"storePassphrase", passphrase}};
    return bridge.command("login", payload);
  }

  // Signs the user in through a bridge of its own, which then goes: the session to restore later.
  json::value signed_in_session(const test::TestUser& user) {
    auto bridge = make();
    auto result = login(*bridge, user, user.user_id);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : json::value();
  }

  // The restoreSession payload of that session.
  json::object restore_payload(const std::string& user_id, const json::value& signed_in) {
    return json::object{{"homeserver", server.base_url},
                        {"userId", user_id},
                        {"deviceId", signed_in.at("deviceId")},
                        {"accessToken", signed_in.at("accessToken")},
                        {"refreshToken", nullptr},
                        {"storePassphrase", kPassphrase}};
  }

  fs::path store_of(const std::string& user_id, std::string homeserver = {}) {
    auto canonical = base::normalize_homeserver_url(homeserver.empty() ? server.base_url : homeserver);
    return account_store_dir(data.path, *canonical, user_id);
  }

  std::size_t device_count(const test::TestUser& user) {
    auto devices = test::client_call(server, user, "GET", "/_matrix/client/v3/devices");
    EXPECT_TRUE(devices) << (devices ? "" : devices.error());
    return devices ? devices->at("devices").as_array().size() : 0;
  }

};

std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    files[fs::relative(entry.path(), folder).string()] = s.str();
  }
  return files;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Collects events until `done` holds for the collection so far, or the time is up.
std::vector<json::value> collect(MatrixBridge& bridge, const std::function<bool(const std::vector<json::value>&)>& done,
                                 std::chrono::seconds limit) {
  std::vector<json::value> all;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !done(all)) {
    auto batch = bridge.wait_events(0, 500'000'000);
    EXPECT_TRUE(batch) << (batch ? "" : batch.error());
    if (!batch) break;
    for (auto& event : *batch) all.push_back(std::move(event));
  }
  return all;
}

std::string kind_of(const json::value& event) {
  const json::object* o = event.if_object();
  return o && o->contains("kind") ? std::string(o->at("kind").as_string()) : "";
}

// How often each message's event ID appears among the notices of the events.
std::map<std::string, int> notice_counts(const std::vector<json::value>& events) {
  std::map<std::string, int> counts;
  for (const auto& event : events) {
    if (kind_of(event) != "syncDelta" || !event.as_object().contains("messages")) continue;
    for (const auto& notice : event.at("messages").as_array()) ++counts[std::string(notice.at("eventId").as_string())];
  }
  return counts;
}

std::string shared_room(const test::Homeserver& server, const test::TestUser& owner, const test::TestUser& guest,
                        bool encrypted) {
  json::object options{{"preset", "private_chat"}, {"invite", json::array{json::value(guest.user_id)}}};
  if (encrypted)
    options["initial_state"] = json::array{
        json::object{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}};
  auto room = test::create_room(server, owner, options);
  EXPECT_TRUE(room) << (room ? "" : room.error());
  auto joined = test::join_room(server, guest, *room);
  EXPECT_TRUE(joined) << (joined ? "" : joined.error());
  return *room;
}

}  // namespace

TEST_F(BridgeAgainstServer, SignInCreatesTheStoreWithDeviceKeysAndCrossSigning) {
  auto user = test::register_user(server, "signin");
  ASSERT_TRUE(user) << user.error();
  auto bridge = make();
  auto result = login(*bridge, *user, user->user_id);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("userId").as_string(), user->user_id);
  EXPECT_EQ(result->at("recoveryKeyRequired"), false);
  EXPECT_TRUE(result->at("accessToken").is_string());
  EXPECT_TRUE(result->at("refreshToken").is_null());
  const std::string device(result->at("deviceId").as_string());

  const fs::path store = store_of(user->user_id);
  ASSERT_TRUE(fs::is_directory(store));
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(mode_of(store / "crypto.sqlite3"), 0600u);
  EXPECT_EQ(mode_of(store / "state.sqlite3"), 0600u);

  // The server holds the device's keys, the account's cross-signing keys, and the
  // device is signed by the self-signing key.
  auto keys = test::client_call(server, *user, "POST", "/_matrix/client/v3/keys/query",
                                json::object{{"device_keys", {{user->user_id, json::array{}}}}});
  ASSERT_TRUE(keys) << keys.error();
  const auto& device_keys = keys->at("device_keys").at(user->user_id).as_object();
  ASSERT_TRUE(device_keys.contains(device));
  EXPECT_TRUE(keys->at("master_keys").as_object().contains(user->user_id));
  EXPECT_TRUE(keys->at("self_signing_keys").as_object().contains(user->user_id));
  EXPECT_EQ(device_keys.at(device).at("signatures").at(user->user_id).as_object().size(), 2u);

  // A second sign-in is refused: before the network step for a full user ID, after it
  // (and logged out again) for a bare localpart. No device is left behind either way.
  const std::size_t devices = device_count(*user);
  for (const std::string& id : {user->user_id, user->localpart}) {
    auto again = login(*bridge, *user, id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kExistingStore) << id;
    EXPECT_EQ(device_count(*user), devices) << id;
  }
  EXPECT_TRUE(fs::is_directory(store));
}

TEST_F(BridgeAgainstServer, FailureAfterTheNetworkLoginLeavesNoDeviceAndNoFolder) {
  auto user = test::register_user(server, "halfmade");
  ASSERT_TRUE(user) << user.error();
  const std::size_t devices = device_count(*user);
  const fs::path accounts = data.path / "korvane" / "accounts";
  fs::create_directories(accounts.parent_path());
  auto bridge = make();
  // Whether the store folder exists cannot be told (a link loop): refused, logged
  // out again, nothing created.
  fs::create_directory_symlink("accounts", accounts);
  for (const std::string& id : {user->user_id, user->localpart}) {
    auto undecided = login(*bridge, *user, id);
    ASSERT_FALSE(undecided);
    EXPECT_EQ(undecided.error(), "Cannot inspect the saved Matrix store; account files preserved.");
    EXPECT_EQ(device_count(*user), devices) << id;
  }
  EXPECT_TRUE(fs::is_symlink(accounts));
  fs::remove(accounts);
  // The accounts folder's name is taken by a file: the store folder cannot be made.
  std::ofstream(accounts) << "in the way";
  auto failed = login(*bridge, *user, user->localpart);
  ASSERT_FALSE(failed);
  EXPECT_EQ(device_count(*user), devices);
  EXPECT_FALSE(fs::is_directory(accounts));

  // Once the way is clear, a retry signs in: nothing half-made refuses it.
  fs::remove(accounts);
  auto retried = login(*bridge, *user, user->user_id);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(device_count(*user), devices + 1);
}

TEST_F(BridgeAgainstServer, RestoreDecryptsWhatWasSentWhileClosedAndRefusesWrongStores) {
  // A passphrase of unknown origin (stretched keys) and one of the drawn form (wrapped keys).
  int round = 0;
  for (std::string_view passphrase : {kPassphrase, kDrawnPassphrase}) {
    SCOPED_TRACE(passphrase == kPassphrase ? "unknown origin" : "drawn");
    ++round;
    auto alice = test::register_user(server, "restorer");
    auto bob = test::register_user(server, "sender");
    ASSERT_TRUE(alice && bob);
    json::value signed_in;
    {
      auto bridge = make();
      auto result = login(*bridge, *alice, alice->user_id, {}, passphrase);
      ASSERT_TRUE(result) << result.error();
      signed_in = *result;
    }  // closed

    // Bob, on a client of his own with encryption, writes to an encrypted room they share.
    TempFolder bob_folder;
    auto bob_client = matrix::Client::open(server.base_url, bob_folder.path, base::SecretView(kPassphrase));
    ASSERT_TRUE(bob_client) << bob_client.error();
    ASSERT_TRUE(run_async((*bob_client)->login_password(bob->localpart, base::SecretView(std::string_view(bob->password)), "Bob")));
    auto bob_encryption = matrix::Encryption::create_for_new_device(*bob_client);
    ASSERT_TRUE(bob_encryption) << bob_encryption.error();
    ASSERT_TRUE(run_async((*bob_encryption)->set_up_new_device()));
    const std::string room = shared_room(server, *bob, *alice, true);
    ASSERT_TRUE(run_async((*bob_client)->sync(matrix::SyncSettings{})));
    auto sent = run_async((*bob_encryption)->send_room_event(
        *matrix::parse_room_id(room), "m.room.message",
        json::object{{"msgtype", "m.text"}, {"body", "sent while you were away"}}, test::unique_transaction_id()));
    ASSERT_TRUE(sent) << sent.error();

    const std::string device(signed_in.at("deviceId").as_string());
    json::object restore{{"homeserver", server.base_url},
                         {"userId", alice->user_id},
                         {"deviceId", device},
                         {"accessToken", signed_in.at("accessToken")},
                         {"refreshToken", nullptr},
                         {"storePassphrase", passphrase}};
    const fs::path store = store_of(alice->user_id);

    // Refusals first: each its own text, the files untouched.
    struct Refusal { std::string key; json::value value; std::string text; };
    for (const auto& refusal : std::initializer_list<Refusal>{
             {"deviceId", json::value("SOMEOTHER"),
              "The saved Matrix device does not match this encryption store. Original keys and account files preserved."},
             {"deviceId", json::value(base::to_lower(device)),
              "The saved Matrix device does not match this encryption store. Original keys and account files preserved."},
             {"storePassphrase", json::value("not the passphrase"),
              "The original encrypted Matrix store could not be opened; preserved: "}}) {
      const auto before = snapshot(store);
      json::object payload = restore;
      payload[refusal.key] = refusal.value;
      auto bridge = make();
      auto refused = bridge->command("restoreSession", payload);
      ASSERT_FALSE(refused) << refusal.key;
      EXPECT_EQ(refused.error().substr(0, refusal.text.size()), refusal.text);
      EXPECT_EQ(snapshot(store), before) << refusal.key;
    }
    {
      // A store of another account whose crypto database is missing, then empty.
      const std::string ghost_id = "@ghost" + std::to_string(round) + ":" + server.server_name;
      const fs::path ghost = store_of(ghost_id);
      fs::create_directories(ghost);
      std::ofstream(ghost / "state.sqlite3") << "state";
      json::object payload = restore;
      payload["userId"] = ghost_id;
      auto bridge = make();
      auto missing = bridge->command("restoreSession", payload);
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error(), "The saved Matrix store is incomplete or inaccessible. No new encryption state was created; original files preserved.");
      std::ofstream(ghost / "crypto.sqlite3").close();
      const auto before = snapshot(ghost);
      auto empty = bridge->command("restoreSession", payload);
      ASSERT_FALSE(empty);
      EXPECT_EQ(empty.error(), "The saved Matrix store is incomplete. No new encryption state was created; original files preserved.");
      EXPECT_EQ(snapshot(ghost), before);
    }

    {
      auto bridge = make();
      auto restored = bridge->command("restoreSession", restore);
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ(base::write_compact(*restored),
                R"({"accessToken":null,"deviceId":")" + device + R"(","recoveryKeyRequired":false,"refreshToken":null,"userId":")" +
                    alice->user_id + R"("})");
      auto queued = bridge->wait_events(0, 0);
      ASSERT_TRUE(queued);
      EXPECT_TRUE(queued->empty());  // restore queues nothing
    }
    // What the restore's first sync recorded holds the message in clear.
    auto reader = matrix::Client::open(server.base_url, store, base::SecretView(passphrase));
    ASSERT_TRUE(reader) << reader.error();
    auto room_record = (*reader)->room(room);
    ASSERT_TRUE(room_record);
    auto events = room_record->latest_events(20);
    ASSERT_TRUE(events) << events.error();
    bool found = false;
    for (const auto& text : *events) found = found || text.find("sent while you were away") != std::string::npos;
    EXPECT_TRUE(found);
  }
}

TEST_F(BridgeAgainstServer, SyncTaskReportsMergesAndResumesWithoutReplay) {
  auto alice = test::register_user(server, "syncer");
  auto bob = test::register_user(server, "talker");
  ASSERT_TRUE(alice && bob);
  auto bridge = make();
  ASSERT_TRUE(login(*bridge, *alice, alice->user_id));
  const std::string room = shared_room(server, *bob, *alice, false);
  EXPECT_EQ(base::write_compact(*bridge->command("startSync", nullptr)), R"({"running":true})");
  EXPECT_EQ(base::write_compact(*bridge->command("startSync", nullptr)), R"({"running":true})");  // one task

  auto first = test::send_text(server, *bob, room, "first");
  ASSERT_TRUE(first);
  auto events = collect(*bridge, [&](const auto& all) { return notice_counts(all).count(*first) > 0; }, 20s);
  ASSERT_EQ(notice_counts(events)[*first], 1) << "no notice for the message";
  // "syncOk" comes before the change set of its sync.
  std::size_t ok_at = events.size(), delta_at = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (kind_of(events[i]) == "syncOk" && ok_at == events.size()) ok_at = i;
    if (notice_counts({events[i]}).count(*first)) delta_at = i;
  }
  EXPECT_LT(ok_at, delta_at);

  // A burst of syncs while nobody collects: one growing change set.
  std::vector<std::string> burst;
  for (int i = 0; i < 3; ++i) {
    auto id = test::send_text(server, *bob, room, "burst " + std::to_string(i));
    ASSERT_TRUE(id);
    burst.push_back(*id);
    std::this_thread::sleep_for(700ms);
  }
  std::this_thread::sleep_for(1500ms);
  auto batch = bridge->wait_events(0, 0);
  ASSERT_TRUE(batch);
  int deltas = 0;
  for (const auto& e : *batch) deltas += kind_of(e) == "syncDelta";
  EXPECT_EQ(deltas, 1);
  auto counts = notice_counts(*batch);
  for (const auto& id : burst) EXPECT_EQ(counts[id], 1) << id;

  // Stopped and started again: the task continues where the library recorded, so
  // nothing already delivered comes again, and what came meanwhile comes once.
  EXPECT_EQ(base::write_compact(*bridge->command("stopSync", nullptr)), "{}");
  auto meanwhile = test::send_text(server, *bob, room, "while stopped");
  ASSERT_TRUE(meanwhile);
  ASSERT_TRUE(bridge->command("startSync", nullptr));
  auto resumed = collect(*bridge, [&](const auto& all) { return notice_counts(all).count(*meanwhile) > 0; }, 20s);
  std::this_thread::sleep_for(1s);
  auto rest = bridge->wait_events(0, 0);
  ASSERT_TRUE(rest);
  for (auto& e : *rest) resumed.push_back(std::move(e));
  auto again = notice_counts(resumed);
  EXPECT_EQ(again[*meanwhile], 1);
  EXPECT_EQ(again.count(*first), 0u);
  for (const auto& id : burst) EXPECT_EQ(again.count(id), 0u) << id;

  // Commands that pause the sync restart it afterwards, whether they fail or not. The metadata room's pointer
  // names a room Alice is not in, so the metadata command fails before it makes anything.
  const std::string nowhere = "!nowhere:" + server.server_name;
  ASSERT_TRUE(test::client_call(server, *alice, "PUT",
                                "/_matrix/client/v3/user/" + test::encode_path_segment(alice->user_id) +
                                    "/account_data/io.tovanchat.metadata_room",
                                json::object{{"roomId", nowhere}}));
  const std::string not_joined = "Room is not joined or is unavailable: " + nowhere;
  for (auto [paused, refusal] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"metadataPage", not_joined},
           {"joinRoom", "roomId is required"}}) {
    auto answer = bridge->command(paused, json::object{});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), refusal);
  }
  // Keeps the sync token: its own sync request goes on from where the task stood.
  auto status = bridge->command("verificationStatus", json::object{});
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->at("isVerified").is_bool());
  auto after_pause = test::send_text(server, *bob, room, "after the pauses");
  ASSERT_TRUE(after_pause);
  auto still_syncing =
      collect(*bridge, [&](const auto& all) { return notice_counts(all).count(*after_pause) > 0; }, 20s);
  auto paused_counts = notice_counts(still_syncing);
  EXPECT_EQ(paused_counts[*after_pause], 1);
  EXPECT_EQ(paused_counts.count(*meanwhile), 0u);

  // Reset: the queue is emptied and a late push of the stopped task never shows.
  auto late = test::send_text(server, *bob, room, "after reset");
  ASSERT_TRUE(late);
  EXPECT_EQ(base::write_compact(*bridge->command("resetSession", nullptr)), "null");
  std::this_thread::sleep_for(1500ms);
  auto after_reset = bridge->wait_events(0, 0);
  ASSERT_TRUE(after_reset);
  EXPECT_TRUE(after_reset->empty()) << base::write_compact(json::value_from(*after_reset));
  auto signed_out = bridge->command("startSync", nullptr);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Sign in before using the Matrix bridge.");
}

TEST_F(BridgeAgainstServer, SyncErrorsRepeatWhileTheServerIsDownAndNothingIsLost) {
  // The bridge reaches the run's homeserver through a relay that this test takes
  // down; the server itself keeps serving the tests that run beside this one.
  const std::string port = server.base_url.substr(server.base_url.rfind(':') + 1);
  test::TcpRelay relay(std::stoi(port));
  auto alice = test::register_user(server, "offline");
  auto bob = test::register_user(server, "online");
  ASSERT_TRUE(alice && bob);
  auto bridge = make();
  ASSERT_TRUE(login(*bridge, *alice, alice->user_id, relay.url()));
  const std::string room = shared_room(server, *bob, *alice, false);
  ASSERT_TRUE(bridge->command("startSync", nullptr));
  auto before = test::send_text(server, *bob, room, "before the outage");
  ASSERT_TRUE(before);
  auto seen = collect(*bridge, [&](const auto& all) { return notice_counts(all).count(*before) > 0; }, 20s);
  ASSERT_EQ(notice_counts(seen)[*before], 1);

  relay.go_down();
  std::vector<std::string> during;
  for (int i = 0; i < 2; ++i) {
    auto id = test::send_text(server, *bob, room, "during the outage " + std::to_string(i));
    ASSERT_TRUE(id);
    during.push_back(*id);
  }
  auto outage = collect(*bridge, [](const auto& all) {
    return std::count_if(all.begin(), all.end(), [](const json::value& e) { return kind_of(e) == "syncError"; }) >= 2;
  }, 20s);
  int errors = 0;
  for (const auto& e : outage) {
    if (kind_of(e) != "syncError") continue;
    ++errors;
    EXPECT_FALSE(e.at("error").as_string().empty());
  }
  EXPECT_GE(errors, 2);
  for (const auto& e : outage) EXPECT_NE(kind_of(e), "syncStopped");

  relay.come_back();
  auto back = collect(*bridge, [&](const auto& all) {
    auto counts = notice_counts(all);
    return counts.count(during[0]) && counts.count(during[1]);
  }, 30s);
  std::this_thread::sleep_for(1s);
  auto rest = bridge->wait_events(0, 0);
  ASSERT_TRUE(rest);
  for (auto& e : *rest) back.push_back(std::move(e));
  for (auto& e : outage) back.push_back(std::move(e));
  auto counts = notice_counts(back);
  for (const auto& id : during) EXPECT_EQ(counts[id], 1) << id;
  EXPECT_EQ(counts.count(*before), 0u);
  bool ok_after = false;
  for (const auto& e : back) ok_after = ok_after || kind_of(e) == "syncOk";
  EXPECT_TRUE(ok_after);
}

TEST_F(BridgeAgainstServer, ConnectionIsBackWithTheFirstSyncAfterTheServerReturns) {
  // A quiet account: a long-poll would hold the first sync after the outage for its whole
  // server time-out, and the connection would show as lost that long after the server is back.
  std::mutex mutex;
  bool down = false;
  struct Sync {
    std::string target;
    bool failed;
  };
  std::vector<Sync> syncs;
  tovan::testing::StubServer front([&](const tovan::testing::StubRequest& request) {
    std::lock_guard lock(mutex);
    if (request.target.rfind("/_matrix/client/v3/sync", 0) != 0) return tovan::testing::forward();
    syncs.push_back({request.target, down});
    if (down) return tovan::testing::respond(502, "text/plain", "the server is away");
    return tovan::testing::forward();
  });
  front.forward_to(server.base_url);
  auto user = test::register_user(server, "quiet");
  ASSERT_TRUE(user) << user.error();
  auto bridge = make();
  ASSERT_TRUE(login(*bridge, *user, user->user_id, front.url()));
  {
    std::lock_guard lock(mutex);
    syncs.clear();  // the sign-in's own sync
  }
  auto has = [](std::string kind) {
    return [kind](const std::vector<json::value>& all) {
      return std::any_of(all.begin(), all.end(), [&](const json::value& e) { return kind_of(e) == kind; });
    };
  };
  ASSERT_TRUE(bridge->command("startSync", nullptr));
  ASSERT_TRUE(has("syncOk")(collect(*bridge, has("syncOk"), 20s))) << "the task's first sync answers at once";
  {
    std::lock_guard lock(mutex);
    down = true;
  }
  ASSERT_TRUE(has("syncError")(collect(*bridge, has("syncError"), 50s)));
  {
    std::lock_guard lock(mutex);
    down = false;
  }
  EXPECT_TRUE(has("syncOk")(collect(*bridge, has("syncOk"), 20s))) << "connected again with the first sync";

  // The sync after a success long-polls again; end it with a change of the account's own.
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!syncs.back().failed && syncs.back().target.find("timeout=30000") != std::string::npos) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(test::client_call(server, *user, "PUT",
                                "/_matrix/client/v3/user/" + user->user_id + "/account_data/io.tovanchat.test",
                                json::object{{"done", true}}));
  EXPECT_TRUE(bridge->command("stopSync", nullptr));
  std::lock_guard lock(mutex);
  ASSERT_GE(syncs.size(), 4u);
  auto timeout_of = [](const std::string& target) {
    auto at = target.find("timeout=");
    return at == std::string::npos ? std::string("none") : target.substr(at + 8, target.find('&', at) - at - 8);
  };
  EXPECT_EQ(timeout_of(syncs.front().target), "0");
  for (std::size_t i = 1; i < syncs.size(); ++i) {
    // After a failure the server is asked to answer at once; after a success it may wait.
    EXPECT_EQ(timeout_of(syncs[i].target), syncs[i - 1].failed ? "0" : "30000") << syncs[i].target;
  }
  EXPECT_TRUE(std::any_of(syncs.begin(), syncs.end(), [](const Sync& sync) { return sync.failed; }));
}

TEST_F(BridgeAgainstServer, AFailedFirstSyncStillSignsIn) {
  const std::string port = server.base_url.substr(server.base_url.rfind(':') + 1);
  test::TcpRelay relay(std::stoi(port));
  relay.cut_syncs(true);
  auto user = test::register_user(server, "firstsync");
  ASSERT_TRUE(user) << user.error();
  auto bridge = make();
  auto result = login(*bridge, *user, user->user_id, relay.url());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("userId").as_string(), user->user_id);
  EXPECT_TRUE(fs::is_directory(store_of(user->user_id, relay.url())));
  auto queued = bridge->wait_events(0, 0);
  ASSERT_TRUE(queued);
  EXPECT_TRUE(queued->empty());  // sign-in queues nothing

  // The sync task starts from nothing and reports the failures, then recovers.
  ASSERT_TRUE(bridge->command("startSync", nullptr));
  auto failing = collect(*bridge, [](const auto& all) {
    return std::any_of(all.begin(), all.end(), [](const json::value& e) { return kind_of(e) == "syncError"; });
  }, 15s);
  ASSERT_FALSE(failing.empty());
  EXPECT_EQ(kind_of(failing.front()), "syncError");
  relay.cut_syncs(false);
  auto recovered = collect(*bridge, [](const auto& all) {
    return std::any_of(all.begin(), all.end(), [](const json::value& e) { return kind_of(e) == "syncOk"; });
  }, 20s);
  EXPECT_TRUE(std::any_of(recovered.begin(), recovered.end(), [](const json::value& e) { return kind_of(e) == "syncOk"; }));
}

TEST_F(BridgeAgainstServer, DurableSendsLandOnceAndDownloadsReachTheCache) {
  auto alice = test::register_user(server, "durable");
  auto bob = test::register_user(server, "reader");
  ASSERT_TRUE(alice && bob);
  auto bridge = make();
  ASSERT_TRUE(login(*bridge, *alice, alice->user_id));
  const std::string room = shared_room(server, *bob, *alice, false);
  ASSERT_TRUE(bridge->command("startSync", nullptr));  // the send runs beside the sync task
  // Sends go to rooms the client knows as joined: wait until the sync has brought it.
  auto synced = collect(*bridge, [&](const auto& all) {
    for (const auto& e : all)
      if (kind_of(e) == "syncDelta" && e.as_object().contains("timelineRoomIds"))
        for (const auto& id : e.at("timelineRoomIds").as_array())
          if (id.as_string() == room) return true;
    return false;
  }, 20s);
  ASSERT_FALSE(synced.empty());

  // Alice sends a file part through the bridge; the same transaction ID again gives the same event.
  const std::string bytes = "attachment bytes";
  json::object part{{"roomId", room},
                    {"transactionId", test::unique_transaction_id()},
                    {"contentType", "text/plain"},
                    {"content", {{"msgtype", "m.file"}, {"body", "notes.txt"}}}};
  auto first = bridge->send_durable(part, base::Bytes(bytes.begin(), bytes.end()));
  ASSERT_TRUE(first) << first.error();
  auto again = bridge->send_durable(part, base::Bytes(bytes.begin(), bytes.end()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(first->at("eventId"), again->at("eventId"));

  // Bob sees one message, and its media downloads into the bridge's cache.
  auto messages = test::client_call(server, *bob, "GET",
                                    "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) +
                                        "/messages?dir=b&limit=20");
  ASSERT_TRUE(messages) << messages.error();
  std::string mxc;
  int count = 0;
  for (const auto& event : messages->at("chunk").as_array()) {
    if (event.at("type") != "m.room.message") continue;
    ++count;
    mxc = std::string(event.at("content").at("url").as_string());
  }
  EXPECT_EQ(count, 1);
  ASSERT_FALSE(mxc.empty());
  auto path = bridge->command("downloadMedia", json::object{{"body", "notes.txt"}, {"mxcUri", mxc}, {"contentType", "text/plain"}});
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(path->is_string()) << base::write_compact(*path);
  const fs::path file(std::string(path->as_string()));
  EXPECT_EQ(file.parent_path(), data.path / "korvane" / "cache" / "media");
  std::ifstream in(file, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  EXPECT_EQ(read.str(), bytes);
}

namespace {

// Sends a text into `room` as the client's user, and waits until the server's sync stream holds it.
void send_until_synced(matrix::Client& client, matrix::Encryption& encryption, const std::string& room,
                       const std::string& body) {
  auto sent = run_async(encryption.send_room_event(*matrix::parse_room_id(room), "m.room.message",
                                                   json::object{{"msgtype", "m.text"}, {"body", body}},
                                                   test::unique_transaction_id()));
  ASSERT_TRUE(sent) << sent.error();
  for (int tries = 0; tries < 50; ++tries) {
    auto synced = run_async(client.sync(matrix::SyncSettings{}));
    ASSERT_TRUE(synced) << synced.error();
    for (const auto& joined : synced->joined)
      for (const auto& event : joined.timeline)
        if (event.json.find(sent->text()) != std::string::npos) return;
  }
  FAIL() << "the message never reached the sync stream";
}

void replace_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool synced(const std::vector<json::value>& events) {
  for (const auto& event : events)
    if (kind_of(event) == "syncOk") return true;
  return false;
}

std::vector<std::string> storage_errors(const std::vector<json::value>& events) {
  std::vector<std::string> out;
  for (const auto& event : events)
    if (kind_of(event) == "storageError") out.emplace_back(event.at("error").as_string());
  return out;
}

// The crypto database's files as they are now (its shared-memory index aside).
std::map<std::string, std::string> crypto_files(const fs::path& store) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(store)) {
    const std::string name = entry.path().filename();
    if (name.rfind(matrix::kCryptoDatabaseFile, 0) != 0 || name.ends_with("-shm")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[name] = bytes.str();
  }
  return files;
}

// Puts the crypto database back as `crypto_files` read it, as a disk that lost its latest writes would.
void roll_back_crypto_files(const fs::path& store, const std::map<std::string, std::string>& earlier) {
  for (const auto& entry : fs::directory_iterator(store)) {
    const std::string name = entry.path().filename();
    if (name.rfind(matrix::kCryptoDatabaseFile, 0) == 0) fs::remove(entry.path());
  }
  for (const auto& [name, bytes] : earlier) replace_file(store / name, bytes);
}

// Whether a change set among `events` names the timeline of `room`.
bool names_timeline_of(const std::vector<json::value>& events, const std::string& room) {
  for (const auto& event : events) {
    const json::object* delta = event.if_object();
    const json::value* rooms = delta != nullptr ? delta->if_contains("timelineRoomIds") : nullptr;
    if (rooms == nullptr || !rooms->is_array()) continue;
    for (const auto& id : rooms->get_array())
      if (id == json::value(room)) return true;
  }
  return false;
}

// Another user's client with encryption set up for a new device: the sender of the keys that get lost.
struct EncryptingClient {
  TempFolder folder;
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::Encryption> encryption;
};

void open_encrypting_client(const std::string& homeserver, const test::TestUser& user, EncryptingClient& out) {
  auto client = matrix::Client::open(homeserver, out.folder.path, base::SecretView(kPassphrase));
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(run_async((*client)->login_password(user.localpart, base::SecretView(std::string_view(user.password)), "Bob")));
  auto encryption = matrix::Encryption::create_for_new_device(*client);
  ASSERT_TRUE(encryption) << encryption.error();
  ASSERT_TRUE(run_async((*encryption)->set_up_new_device()));
  out.client = std::move(*client);
  out.encryption = std::move(*encryption);
}

// Whether the store's cached events of `room` hold `text` decrypted.
bool cached_text_readable(const std::string& homeserver, const fs::path& store, const std::string& room,
                          std::string_view text) {
  auto reader = matrix::Client::open(homeserver, store, base::SecretView(kPassphrase));
  EXPECT_TRUE(reader) << (reader ? "" : reader.error());
  if (!reader) return false;
  auto cached = (*reader)->room(room)->latest_events(20);
  EXPECT_TRUE(cached) << (cached ? "" : cached.error());
  if (!cached) return false;
  return std::any_of(cached->begin(), cached->end(),
                     [&](const std::string& event) { return event.find(text) != std::string::npos; });
}

}  // namespace

// A crypto database that lost the commits of its latest syncs (here: put back as
// it was one sync earlier) is reported once at restore, in the status line's
// event; after the next sync has marked the store again, a restore says nothing.
TEST_F(BridgeAgainstServer, ACryptoStoreThatLostItsLatestSyncsIsReportedOnce) {
  auto alice = test::register_user(server, "lostkeys");
  auto bob = test::register_user(server, "keysender");
  ASSERT_TRUE(alice && bob);
  const std::string room = shared_room(server, *bob, *alice, false);
  const json::value signed_in = signed_in_session(*alice);
  ASSERT_TRUE(signed_in.is_object());
  const fs::path store = store_of(alice->user_id);
  const std::string earlier = [&] {
    std::ifstream in(store / matrix::kCryptoDatabaseFile, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }();
  const json::object restore = restore_payload(alice->user_id, signed_in);
  auto restore_and_sync = [&] {
    auto bridge = make();
    auto restored = bridge->command("restoreSession", restore);
    EXPECT_TRUE(restored) << restored.error();
    EXPECT_TRUE(bridge->command("startSync", nullptr));
    auto events = collect(*bridge, synced, 20s);
    EXPECT_TRUE(synced(events));
    EXPECT_TRUE(bridge->command("stopSync", nullptr));
    return storage_errors(events);
  };
  // A later sync, with something new in it, moves the mark past the copy.
  ASSERT_TRUE(test::send_text(server, *bob, room, "after the copy"));
  EXPECT_TRUE(restore_and_sync().empty());
  ASSERT_TRUE(test::send_text(server, *bob, room, "one more"));
  EXPECT_TRUE(restore_and_sync().empty());

  replace_file(store / matrix::kCryptoDatabaseFile, earlier);
  fs::remove(store / (std::string(matrix::kCryptoDatabaseFile) + "-wal"));
  EXPECT_EQ(restore_and_sync(), std::vector<std::string>{"Recent encryption keys were lost from this device's store"});
  EXPECT_TRUE(restore_and_sync().empty()) << "reported once";
}

// A room key that came with the first of 2, 4 or 8 syncs whose commits the crypto
// database then lost (put back as it was before them), after the server forgot the
// to-device message that brought it. With a trusted key backup the restore reports
// the loss and the key comes back from the backup: a message of that key that
// arrived while the program was closed decrypts. Without one, or when the backup
// no longer holds the room's keys, the report names the room that may have lost them.
TEST_F(BridgeAgainstServer, KeysLostOverSeveralSyncsComeBackFromTheBackupOrTheirRoomsAreNamed) {
  constexpr std::string_view kLost = "Recent encryption keys were lost from this device's store";
  struct Case {
    int lost;
    bool backup;
    bool backup_holds_them = backup;
  };
  for (auto [lost, backup, backup_holds_them] : std::initializer_list<Case>{
           {2, true}, {4, true}, {8, true}, {2, false}, {4, false}, {8, false}, {4, true, false}}) {
    const std::string tag = std::to_string(lost) + (backup ? (backup_holds_them ? "b" : "e") : "n");
    SCOPED_TRACE(std::to_string(lost) + " syncs lost, " + (backup ? "with" : "without") + " a backup" +
                 (backup && !backup_holds_them ? " that lost the room's keys" : ""));
    auto alice = test::register_user(server, "severalsyncs" + tag);
    auto bob = test::register_user(server, "severalsender" + tag);
    ASSERT_TRUE(alice && bob);
    const json::value signed_in = signed_in_session(*alice);
    ASSERT_TRUE(signed_in.is_object());
    const fs::path store = store_of(alice->user_id);
    const std::string device(signed_in.at("deviceId").as_string());

    EncryptingClient sender;
    ASSERT_NO_FATAL_FAILURE(open_encrypting_client(server.base_url, *bob, sender));
    const std::string room_name = "Lost keys " + tag;
    json::object options{{"preset", "private_chat"},
                         {"name", room_name},
                         {"invite", json::array{json::value(alice->user_id)}},
                         {"initial_state", json::array{json::object{{"type", "m.room.encryption"},
                                                                    {"state_key", ""},
                                                                    {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
    auto created = test::create_room(server, *bob, options);
    ASSERT_TRUE(created) << created.error();
    const std::string room = *created;
    ASSERT_TRUE(test::join_room(server, *alice, room));
    ASSERT_TRUE(run_async(sender.client->sync(matrix::SyncSettings{})));
    auto send = [&](const std::string& body) { send_until_synced(*sender.client, *sender.encryption, room, body); };

    std::map<std::string, std::string> earlier;  // the crypto database before the lost syncs
    {
      auto client = matrix::Client::open(server.base_url, store, base::SecretView(kPassphrase));
      ASSERT_TRUE(client) << client.error();
      ASSERT_TRUE((*client)->restore_session(
          matrix::Session{alice->user_id, device, base::Secret::from_text(signed_in.at("accessToken").as_string()), std::nullopt}));
      auto encryption = matrix::Encryption::open(*client);
      ASSERT_TRUE(encryption) << encryption.error();
      ASSERT_TRUE(run_async((*client)->sync(matrix::SyncSettings{})));
      if (backup) {
        auto recovery = run_async((*encryption)->enable_recovery());
        ASSERT_TRUE(recovery) << recovery.error();
        ASSERT_TRUE((*encryption)->backups_enabled());
        ASSERT_TRUE(run_async((*client)->sync(matrix::SyncSettings{})));
      }
      earlier = crypto_files(store);
      // Each sync its own long-poll time: the server keeps answers by request for a while.
      matrix::SyncSettings later;
      for (int n = 1; n <= lost; ++n) {
        send("message " + std::to_string(n));  // the first shares the room key with Alice's device
        later.timeout = std::chrono::milliseconds(n);
        ASSERT_TRUE(run_async((*client)->sync(later)));  // committed and made durable
      }
    }
    send("written while Alice was away");  // under the same room key
    roll_back_crypto_files(store, earlier);
    if (backup && !backup_holds_them) {
      auto version = test::client_call(server, *alice, "GET", "/_matrix/client/v3/room_keys/version");
      ASSERT_TRUE(version) << version.error();
      auto removed = test::client_call(server, *alice, "DELETE",
                                       "/_matrix/client/v3/room_keys/keys/" + test::encode_path_segment(room) +
                                           "?version=" + std::string(version->at("version").as_string()));
      ASSERT_TRUE(removed) << removed.error();
    }
    const std::string named = std::string(kLost) + "; these rooms may have lost keys: " + room_name;

    {
      auto bridge = make();
      auto restored = bridge->command("restoreSession", restore_payload(alice->user_id, signed_in));
      ASSERT_TRUE(restored) << restored.error();
      ASSERT_TRUE(bridge->command("startSync", nullptr));
      // With the backup, its keys open the room's cached events: a change set names its timeline.
      auto names_room = [&](const std::vector<json::value>& events) { return names_timeline_of(events, room); };
      auto done = [&](const std::vector<json::value>& all) {
        if (backup && backup_holds_them) return names_room(all);
        return synced(all) && storage_errors(all).size() == (backup ? 2u : 1u);
      };
      auto events = collect(*bridge, done, 30s);
      if (backup && backup_holds_them) {
        EXPECT_EQ(storage_errors(events), std::vector<std::string>{std::string(kLost)});
        EXPECT_TRUE(names_room(events));
      } else if (backup) {
        EXPECT_EQ(storage_errors(events), (std::vector<std::string>{std::string(kLost), named}));
      } else {
        EXPECT_EQ(storage_errors(events), std::vector<std::string>{named});
        EXPECT_TRUE(synced(events));
      }
      EXPECT_TRUE(bridge->command("stopSync", nullptr));
    }
    EXPECT_EQ(cached_text_readable(server.base_url, store, room, "written while Alice was away"), backup_holds_them);
  }
}

// A room key lost with the tail of the crypto database's log, after the server
// forgot the to-device message that brought it: the device trusts a key backup
// it filled, so the restore asks the backup for its encrypted rooms, and a
// message of that key that arrived while the program was closed decrypts.
TEST_F(BridgeAgainstServer, KeysLostWithTheCryptoLogComeBackFromTheTrustedBackup) {
  auto alice = test::register_user(server, "backedup");
  auto bob = test::register_user(server, "backupsender");
  ASSERT_TRUE(alice && bob);
  const json::value signed_in = signed_in_session(*alice);
  ASSERT_TRUE(signed_in.is_object());
  const fs::path store = store_of(alice->user_id);
  const std::string device(signed_in.at("deviceId").as_string());

  EncryptingClient sender;
  ASSERT_NO_FATAL_FAILURE(open_encrypting_client(server.base_url, *bob, sender));
  const std::string room = shared_room(server, *bob, *alice, true);
  ASSERT_TRUE(run_async(sender.client->sync(matrix::SyncSettings{})));
  auto send = [&](const std::string& body) { send_until_synced(*sender.client, *sender.encryption, room, body); };

  std::map<std::string, std::string> earlier;  // the crypto database before the key came
  {
    auto client = matrix::Client::open(server.base_url, store, base::SecretView(kPassphrase));
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE((*client)->restore_session(
        matrix::Session{alice->user_id, device, base::Secret::from_text(signed_in.at("accessToken").as_string()), std::nullopt}));
    auto encryption = matrix::Encryption::open(*client);
    ASSERT_TRUE(encryption) << encryption.error();
    ASSERT_TRUE(run_async((*client)->sync(matrix::SyncSettings{})));
    auto recovery = run_async((*encryption)->enable_recovery());
    ASSERT_TRUE(recovery) << recovery.error();
    ASSERT_TRUE((*encryption)->backups_enabled());
    ASSERT_TRUE(run_async((*client)->sync(matrix::SyncSettings{})));
    earlier = crypto_files(store);
    send("the first message");  // shares the room key with Alice's device
    // Another long-poll time than the restore's: the server keeps answers by request for a
    // while, and the restore's first sync must not be handed one of these again.
    matrix::SyncSettings later;
    later.timeout = std::chrono::milliseconds(1);
    ASSERT_TRUE(run_async((*client)->sync(later)));  // the key arrives and goes to the backup
    later.timeout = std::chrono::milliseconds(2);
    ASSERT_TRUE(run_async((*client)->sync(later)));  // the server forgets its to-device message
  }
  send("written while Alice was away");  // under the same room key
  // The crypto database loses its latest commits.
  roll_back_crypto_files(store, earlier);

  {
    auto bridge = make();
    auto restored = bridge->command("restoreSession", restore_payload(alice->user_id, signed_in));
    ASSERT_TRUE(restored) << restored.error();
    ASSERT_TRUE(bridge->command("startSync", nullptr));
    // The keys from the backup open the room's cached events: a change set names its timeline.
    auto names_room = [&](const std::vector<json::value>& events) { return names_timeline_of(events, room); };
    auto events = collect(*bridge, names_room, 30s);
    EXPECT_EQ(storage_errors(events), std::vector<std::string>{"Recent encryption keys were lost from this device's store"});
    EXPECT_TRUE(names_room(events));
    EXPECT_TRUE(bridge->command("stopSync", nullptr));
  }
  EXPECT_TRUE(cached_text_readable(server.base_url, store, room, "written while Alice was away"));
}

namespace {

// The pages of the crypto database's entries index whose every cell is a recorded message index:
// damage there reaches only the check of messages against replays, never the device or its keys.
std::vector<std::int64_t> message_index_leaves(const fs::path& database) {
  sqlite3* db = nullptr;
  std::vector<std::int64_t> leaves;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "the crypto database does not open";
    sqlite3_close(db);
    return leaves;
  }
  // Everything into the main file, so that its pages are the whole database.
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* pages = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT pageno, ncell FROM dbstat WHERE name = 'entries_key' AND pagetype = 'leaf'",
                               -1, &pages, nullptr),
            SQLITE_OK);
  std::vector<std::pair<std::int64_t, int>> found;
  while (pages != nullptr && sqlite3_step(pages) == SQLITE_ROW)
    found.emplace_back(sqlite3_column_int64(pages, 0), sqlite3_column_int(pages, 1));
  sqlite3_finalize(pages);
  const int page_size = [&] {
    sqlite3_stmt* size = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &size, nullptr);
    const int bytes = sqlite3_step(size) == SQLITE_ROW ? sqlite3_column_int(size, 0) : 0;
    sqlite3_finalize(size);
    return bytes;
  }();
  sqlite3_close(db);
  std::ifstream in(database, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string file = bytes.str();
  auto byte = [](const std::string& text, std::size_t at) { return static_cast<unsigned char>(text[at]); };
  for (const auto& [page, cells] : found) {
    const std::string text = file.substr(static_cast<std::size_t>(page - 1) * page_size, page_size);
    // Each cell: its payload's length (a varint), then the payload, which names the entry's kind.
    int marked = 0;
    for (int cell = 0; cell < cells; ++cell) {
      std::size_t at = (byte(text, 8 + 2 * cell) << 8) | byte(text, 9 + 2 * cell);
      std::size_t length = 0;
      while (byte(text, at) & 0x80) length = (length << 7) | (byte(text, at++) & 0x7f);
      length = (length << 7) | byte(text, at++);
      if (text.substr(at, length).find("crypto.megolm_index") != std::string::npos) ++marked;
    }
    if (marked == cells) leaves.push_back(page);
  }
  if (leaves.empty()) {
    std::string seen;
    for (const auto& [page, cells] : found) seen += " " + std::to_string(page) + ":" + std::to_string(cells);
    ADD_FAILURE() << "the index's leaves:" << seen;
  }
  return leaves;
}

// Flips one bit of the page's type: the engine finds the page damaged whenever a lookup reaches it.
void flip_page_type(const fs::path& database, std::int64_t page) {
  std::fstream file(database, std::ios::binary | std::ios::in | std::ios::out);
  char header[2] = {};
  file.seekg(16);
  file.read(header, 2);
  const std::int64_t page_size = (static_cast<unsigned char>(header[0]) << 8) | static_cast<unsigned char>(header[1]);
  const std::streamoff at = static_cast<std::streamoff>((page - 1) * page_size);
  char type = 0;
  file.seekg(at);
  file.read(&type, 1);
  type = static_cast<char>(type ^ 0x01);
  file.seekp(at);
  file.write(&type, 1);
}

}  // namespace

// A crypto database with one damaged page of its index, among the recorded indexes of received
// messages: it opens, and the messages whose check reaches that page cannot be decrypted. The
// status line says so once, with what the user can do; their items say the store is damaged
// rather than asking for keys, and history pages do not count them as missing keys.
TEST_F(BridgeAgainstServer, ADamagedCryptoStoreIsSaidOnceAndNoKeyIsClaimedMissing) {
  constexpr std::string_view kDamaged =
      "This device's encryption store is damaged, so some messages cannot be decrypted. Restore keys from the "
      "key backup in Security settings, or sign out and sign in again.";
  constexpr int kMessages = 800;  // enough for index pages that hold message indexes alone
  auto alice = test::register_user(server, "damagedstore");
  auto bob = test::register_user(server, "damagesender");
  ASSERT_TRUE(alice && bob);
  const json::value signed_in = signed_in_session(*alice);
  ASSERT_TRUE(signed_in.is_object());
  const fs::path store = store_of(alice->user_id);
  EncryptingClient sender;
  ASSERT_NO_FATAL_FAILURE(open_encrypting_client(server.base_url, *bob, sender));
  const std::string room = shared_room(server, *bob, *alice, true);
  ASSERT_TRUE(run_async(sender.client->sync(matrix::SyncSettings{})));
  for (int n = 0; n < kMessages; ++n) {
    auto sent = run_async(sender.encryption->send_room_event(
        *matrix::parse_room_id(room), "m.room.message",
        json::object{{"msgtype", "m.text"}, {"body", "message " + std::to_string(n)}}, test::unique_transaction_id()));
    ASSERT_TRUE(sent) << sent.error();
  }

  // Every history page, from the newest: the records, and the count of missing keys.
  auto history = [&](MatrixBridge& bridge, std::int64_t& missing) {
    std::vector<json::value> records;
    json::value from = nullptr;
    for (int page = 0; page < 20; ++page) {
      auto answer = bridge.command("historyPage", json::object{{"roomId", room}, {"from", from}});
      EXPECT_TRUE(answer) << (answer ? "" : answer.error());
      if (!answer) break;
      missing += answer->at("missingKeys").as_int64();
      for (const auto& record : answer->at("events").as_array()) records.push_back(record);
      from = answer->at("next");
      if (from.is_null()) break;
    }
    return records;
  };
  auto restore_and_sync = [&] {
    auto bridge = make();
    auto restored = bridge->command("restoreSession", restore_payload(alice->user_id, signed_in));
    EXPECT_TRUE(restored) << (restored ? "" : restored.error());
    EXPECT_TRUE(bridge->command("startSync", nullptr));
    auto events = collect(*bridge, synced, 20s);
    EXPECT_TRUE(synced(events));
    EXPECT_TRUE(bridge->command("stopSync", nullptr));
    return std::pair(bridge, events);
  };

  {
    // The messages are decrypted once, and their indexes recorded.
    auto [bridge, events] = restore_and_sync();
    std::int64_t missing = 0;
    const auto records = history(*bridge, missing);
    EXPECT_EQ(missing, 0);
    EXPECT_GE(records.size(), static_cast<std::size_t>(kMessages));
  }
  const auto leaves = message_index_leaves(store / matrix::kCryptoDatabaseFile);
  ASSERT_FALSE(leaves.empty()) << "no page of the index holds only message indexes";
  flip_page_type(store / matrix::kCryptoDatabaseFile, leaves[leaves.size() / 2]);

  auto [bridge, events] = restore_and_sync();
  std::int64_t missing = 0;
  const auto records = history(*bridge, missing);
  EXPECT_EQ(missing, 0) << "the damaged store's messages are not missing keys";
  std::string sealed_id;
  int readable = 0;
  for (const auto& record : records) {
    if (record.at("kind") == "encrypted" && sealed_id.empty()) sealed_id = std::string(record.at("eventId").as_string());
    if (record.at("kind") == "message") ++readable;
  }
  ASSERT_FALSE(sealed_id.empty()) << "no message reached the damaged page";
  EXPECT_GT(readable, 0) << "the rest of the store still decrypts";

  auto timeline = bridge->command("timeline", json::object{{"roomId", room}, {"limit", 100}, {"paged", false}});
  ASSERT_TRUE(timeline) << timeline.error();
  int damaged_items = 0;
  for (const auto& item : timeline->as_array()) {
    const auto& content = item.at("content");
    if (content.at("kind") != "encrypted") continue;
    ++damaged_items;
    EXPECT_EQ(content, json::parse(R"({"kind":"encrypted","body":"Encrypted message","reason":)"
                                   R"("This device's encryption store is damaged, so this message cannot be )"
                                   R"(decrypted here.","recoveryKeyRequired":false})"));
  }
  EXPECT_GT(damaged_items, 0);
  auto preview = bridge->command("eventPreview", json::object{{"roomId", room}, {"eventId", sealed_id}});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->at("kind"), "encrypted");

  // One report for the whole account, however many messages and commands met the damage.
  for (auto& event : collect(*bridge, [](const auto&) { return false; }, 2s)) events.push_back(std::move(event));
  EXPECT_EQ(storage_errors(events), std::vector<std::string>{std::string(kDamaged)});
}
