// The store's key forms: stretched keys for a passphrase of unknown origin, wrapped
// keys for one the program drew, and the move of a store of the stretched form
// (kept as made by the program before the wrapped form, in the earlier layout) at its
// first open, under kills and power cuts at each step and on a full disk.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/secret.h"
#include "fault_vfs.h"
#include "key_keeper.h"
#include "matrix/crypto/database_record_store.h"
#include "matrix/detail/sync_engine.h"
#include "matrix/store.h"
#include "temp_folder.h"
#include "tests/support/child_test.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tovan;
using namespace tovan::matrix;
using tovan::matrix::testing::FaultVfs;
using tovan::matrix::testing::KeyKeeper;
using tovan::matrix::testing::kKeyKind;
using tovan::matrix::testing::TempFolder;

namespace {

// The fixture's passphrase has the form the program draws (Base64 of 32 bytes).
constexpr std::string_view kFixturePassphrase = "q2VdJ0mXk7rTzP4hN9bWcF1sLgA6yE3uOiR8tKjHvMw=";
constexpr std::string_view kRoom = "!a:fixture.example";
constexpr std::string_view kWrongText = "the store passphrase does not open this store";
base::SecretView fixture_pass() { return base::SecretView(kFixturePassphrase); }

void copy_fixture(const fs::path& into) {
  fs::create_directories(into);
  for (const char* name : {kCryptoDatabaseFile, kStateDatabaseFile})
    fs::copy_file(fs::path(TOVAN_MATRIX_TEST_DATA) / "drawn-store-v2" / name, into / name,
                  fs::copy_options::overwrite_existing);
}

// The header rows of a database file, read without the store's code.
std::map<std::string, std::string> header(const fs::path& file) {
  std::map<std::string, std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(("file:" + file.string() + "?immutable=1").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, value FROM meta", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
        rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
            std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

bool wrapped(const fs::path& file) {
  auto rows = header(file);
  return rows.count("key_derivation") == 1 && rows["key_derivation"] == "hkdf-sha256" && rows.count("wrapped_keys") == 1;
}

// What the fixture holds, and what one sync after it adds, all there: the saved
// device, every room key, the sync position and the room's events, in the current layout.
void expect_fixture_content(const fs::path& folder, PassphraseOrigin origin, int room_keys = 3,
                            const std::string& at = "s3_fixture") {
  auto crypto = CryptoStore::open(folder, fixture_pass(), origin);
  ASSERT_TRUE(crypto) << crypto.error();
  auto state = StateStore::open(folder, fixture_pass(), origin);
  ASSERT_TRUE(state) << state.error();
  auto device = (*crypto)->load_device();
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->user_id, "@fixture:fixture.example");
  EXPECT_EQ((*device)->device_id, "FIXTUREDEV");
  crypto::DatabaseRecordStore records(*crypto);
  for (int n = 1; n <= room_keys; ++n) {
    auto key = records.load(kKeyKind, "session-" + std::to_string(n));
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(*key && (*key)->find("session-" + std::to_string(n)) != std::string::npos) << "room key " << n;
  }
  auto position = (*state)->get({"", "sync", "", "position"});
  ASSERT_TRUE(position && *position);
  EXPECT_EQ(**position, at);
  ASSERT_TRUE((*state)->read([&](EncryptedDatabase& db) -> base::Status {
    EXPECT_EQ(db.schema_version(), kStoreSchemaVersion);  // moved to the current layout too
    auto events = db.latest_events(kRoom, 10);
    if (!events) return events.failure();
    EXPECT_GE(events->size(), 3u);
    if (!events->empty()) {
      EXPECT_EQ(events->front(), "alpha 1");
    }
    return base::ok();
  }));
}

json::object sync_response() {
  json::object key{{"type", "m.room_key"}, {"sender", "@other:x"}, {"content", {{"session_id", "session-4"}}}};
  json::object message{{"type", "m.room.message"},
                       {"sender", "@other:x"},
                       {"event_id", "$a4"},
                       {"origin_server_ts", 104},
                       {"content", {{"msgtype", "m.text"}, {"body", "alpha 4"}}}};
  json::object room{{"timeline", {{"events", json::array{message}}, {"limited", false}}}};
  return {{"next_batch", "s4_fixture"},
          {"to_device", {{"events", json::array{key}}}},
          {"rooms", {{"join", {{std::string(kRoom), room}}}}}};
}

}  // namespace

// A store made before the wrapped form opens with its content and takes a sync;
// with a drawn passphrase it is moved to the wrapped form at that first open, with
// any other passphrase it stays as it is. A wrong passphrase fails either way.
TEST(StoreKeyForm, AStoreOfTheStretchedFormOpensSyncsAndMovesOnlyForADrawnPassphrase) {
  struct Case {
    PassphraseOrigin origin;
    bool moved;
  };
  for (const Case& c : {Case{PassphraseOrigin::drawn, true}, Case{PassphraseOrigin::unknown, false}}) {
    SCOPED_TRACE(c.moved ? "drawn" : "unknown origin");
    TempFolder folder;
    copy_fixture(folder.path);
    ASSERT_FALSE(wrapped(folder.path / kCryptoDatabaseFile));
    expect_fixture_content(folder.path, c.origin);
    {
      auto crypto = CryptoStore::open(folder.path, fixture_pass(), c.origin);
      ASSERT_TRUE(crypto) << crypto.error();
      auto state = StateStore::open(folder.path, fixture_pass(), c.origin);
      ASSERT_TRUE(state) << state.error();
      KeyKeeper keys(*crypto);
      const json::object response = sync_response();
      ASSERT_TRUE((*state)->transaction([&](EncryptedDatabase& db) -> base::Status {
        auto recorded = record_sync_response(db, response, SyncRecording{"@fixture:fixture.example", &keys, crypto->get()});
        if (!recorded) return recorded.failure();
        return base::ok();
      }));
    }
    for (const char* name : {kCryptoDatabaseFile, kStateDatabaseFile}) {
      EXPECT_EQ(wrapped(folder.path / name), c.moved) << name;
      // The stretched header stays beside the wrapped keys.
      EXPECT_EQ(header(folder.path / name).count("iterations"), 1u) << name;
    }
    expect_fixture_content(folder.path, c.origin, 4, "s4_fixture");
    for (const char* name : {kCryptoDatabaseFile, kStateDatabaseFile}) {
      auto wrong = EncryptedDatabase::verify(folder.path / name, base::SecretView(std::string_view("wrong")));
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error(), kWrongText);
    }
  }
}

// On a full disk the fixture can be moved to neither the wrapped form nor the current
// layout: it is read as it is, and both moves happen at the first open with space.
TEST(StoreKeyForm, OnAFullDiskTheEarlierLayoutIsReadAsItIsAndMovedOnceThereIsSpace) {
  TempFolder folder;
  copy_fixture(folder.path);
  {
    FaultVfs vfs(folder.path);
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(folder.path)) bytes += entry.file_size();
    vfs.limit_space(bytes);
    auto crypto = CryptoStore::open(folder.path, fixture_pass(), PassphraseOrigin::drawn);
    ASSERT_TRUE(crypto) << crypto.error();
    auto state = StateStore::open(folder.path, fixture_pass(), PassphraseOrigin::drawn);
    ASSERT_TRUE(state) << state.error();
    auto device = (*crypto)->load_device();
    ASSERT_TRUE(device && *device);
    EXPECT_EQ((*device)->device_id, "FIXTUREDEV");
    crypto::DatabaseRecordStore records(*crypto);
    auto key = records.load(kKeyKind, "session-3");
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(*key);
    auto position = (*state)->get({"", "sync", "", "position"});
    ASSERT_TRUE(position && *position);
    EXPECT_EQ(**position, "s3_fixture");
    ASSERT_TRUE((*state)->read([&](EncryptedDatabase& db) -> base::Status {
      EXPECT_EQ(db.schema_version(), 2);
      auto events = db.latest_events(kRoom, 10);
      EXPECT_TRUE(events && events->size() >= 3u);
      return base::ok();
    }));
    auto put = (*state)->put({"", "account_data", "", "m.direct"}, "{}");
    EXPECT_FALSE(put);
  }
  EXPECT_FALSE(wrapped(folder.path / kStateDatabaseFile));
  expect_fixture_content(folder.path, PassphraseOrigin::drawn);
  EXPECT_TRUE(wrapped(folder.path / kCryptoDatabaseFile));
  EXPECT_TRUE(wrapped(folder.path / kStateDatabaseFile));
}

// New stores: a drawn passphrase gets wrapped random keys and no stretched form,
// any other passphrase the stretched form only; each opens again and refuses a wrong passphrase.
TEST(StoreKeyForm, NewStoresTakeTheFormOfTheirPassphrase) {
  struct Case {
    PassphraseOrigin origin;
    bool wrapped;
  };
  const std::string drawn_text = "3d0rNq1fQm9sY2bV7kX4cJ8pW6hT5gR0uLzA1eB2iCo=";
  for (const Case& c : {Case{PassphraseOrigin::drawn, true}, Case{PassphraseOrigin::unknown, false}}) {
    SCOPED_TRACE(c.wrapped ? "drawn" : "unknown origin");
    TempFolder folder;
    const base::SecretView pass(drawn_text);
    {
      auto state = StateStore::open_or_create(folder.path, pass, c.origin);
      ASSERT_TRUE(state) << state.error();
      ASSERT_TRUE((*state)->put({"", "sync", "", "position"}, "s1"));
    }
    const fs::path file = folder.path / kStateDatabaseFile;
    EXPECT_EQ(wrapped(file), c.wrapped);
    EXPECT_EQ(header(file).count("iterations"), c.wrapped ? 0u : 1u);
    for (PassphraseOrigin again : {PassphraseOrigin::drawn, PassphraseOrigin::unknown}) {
      auto state = StateStore::open(folder.path, pass, again);
      ASSERT_TRUE(state) << state.error();
      auto position = (*state)->get({"", "sync", "", "position"});
      EXPECT_TRUE(position && *position && **position == "s1");
    }
    auto wrong = StateStore::open(folder.path, base::SecretView(std::string_view("wrong")), c.origin);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), kWrongText);
  }
}

// A power cut at any commit or flush of the move, losing what was not flushed, or
// the process killed there, keeping what it wrote: the store opens with its device
// and every room key, and the next open completes the move.
TEST(StoreKeyForm, APowerCutAtEachStepOfTheMoveLeavesAStoreThatOpens) {
  TempFolder folder;
  const fs::path store = folder.path / "store";
  copy_fixture(store);
  std::vector<std::pair<std::string, FaultVfs::Image>> images;
  {
    FaultVfs vfs(store);
    vfs.on_commit_point = [&](const std::string& why) { images.emplace_back(why, vfs.image()); };
    {
      auto crypto = CryptoStore::open(store, fixture_pass(), PassphraseOrigin::drawn);
      ASSERT_TRUE(crypto) << crypto.error();
      auto state = StateStore::open(store, fixture_pass(), PassphraseOrigin::drawn);
      ASSERT_TRUE(state) << state.error();
    }
    vfs.on_commit_point = nullptr;
    images.emplace_back("closed", vfs.image());
  }
  ASSERT_GE(images.size(), 3u);
  int cases = 0;
  for (const auto& [why, image] : images) {
    for (bool power_cut : {true, false}) {
      SCOPED_TRACE(why + (power_cut ? ", power cut" : ", killed"));
      const fs::path into = folder.path / ("case-" + std::to_string(cases++));
      fs::create_directories(into);
      for (const auto& [name, current] : image.current) {
        if (name.find("-shm") != std::string::npos) continue;
        const std::optional<std::string>& durable = image.durable.at(name);
        const bool log = name.ends_with("-wal");
        // A log never flushed is gone; a database file not yet opened is as copied before the run.
        if (power_cut && log && !durable) continue;
        std::ofstream(into / name, std::ios::binary) << (power_cut && durable ? *durable : current);
      }
      expect_fixture_content(into, PassphraseOrigin::drawn);
      EXPECT_TRUE(wrapped(into / kCryptoDatabaseFile));
      EXPECT_TRUE(wrapped(into / kStateDatabaseFile));
      fs::remove_all(into);
    }
  }
}

// The child of the kill test: opens the fixture copy in TOVAN_MOVE_FOLDER with its
// drawn passphrase and kills itself at commit point TOVAN_MOVE_KILL_AT.
TEST(StoreKeyFormChild, DISABLED_Move) {
  const char* folder = std::getenv("TOVAN_MOVE_FOLDER");
  const char* kill_at = std::getenv("TOVAN_MOVE_KILL_AT");
  ASSERT_TRUE(folder != nullptr && kill_at != nullptr);
  int left = std::atoi(kill_at);
  FaultVfs vfs(folder);
  vfs.on_commit_point = [&](const std::string&) {
    if (--left == 0) ::raise(SIGKILL);
  };
  auto crypto = CryptoStore::open(folder, fixture_pass(), PassphraseOrigin::drawn);
  ASSERT_TRUE(crypto) << crypto.error();
  auto state = StateStore::open(folder, fixture_pass(), PassphraseOrigin::drawn);
  ASSERT_TRUE(state) << state.error();
}

TEST(StoreKeyForm, AKillAtEachStepOfTheMoveLeavesAStoreThatOpens) {
  TempFolder folder;
  int killed = 0;
  for (int step = 1;; ++step) {
    ASSERT_LT(step, 64) << "the move never ended";
    const fs::path store = folder.path / ("step-" + std::to_string(step));
    copy_fixture(store);
    const int status = test::run_child_test("StoreKeyFormChild.DISABLED_Move",
                                            {{"TOVAN_MOVE_FOLDER", store.string()},
                                             {"TOVAN_MOVE_KILL_AT", std::to_string(step)}},
                                            std::chrono::seconds(60));
    ASSERT_GE(status, 0);
    const bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!was_killed) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed at step " << step;
      break;
    }
    ++killed;
    SCOPED_TRACE("killed at step " + std::to_string(step));
    expect_fixture_content(store, PassphraseOrigin::drawn);
    EXPECT_TRUE(wrapped(store / kCryptoDatabaseFile));
    EXPECT_TRUE(wrapped(store / kStateDatabaseFile));
    fs::remove_all(store);
  }
  EXPECT_GE(killed, 2);  // at least the commit of each database's move
}
