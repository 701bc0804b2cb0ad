// The account store under faults of the disk: power cuts that lose what was not
// yet synced, lost logs, damaged pages and a full disk.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <atomic>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/secret.h"
#include "fault_vfs.h"
#include "key_keeper.h"
#include "matrix/crypto/database_record_store.h"
#include "matrix/detail/encryption_handoff.h"
#include "matrix/client.h"
#include "matrix/store.h"
#include "matrix/detail/sync_engine.h"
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

constexpr std::string_view kPassphrase = "fault passphrase";
constexpr std::string_view kDamagedText = "the store database is damaged or not a store of this program";
base::SecretView pass() { return base::SecretView(kPassphrase); }

std::string position(int n) { return "s" + std::to_string(n); }
std::string session(int n) { return "session-" + std::to_string(n); }

json::object sync_response(int n) {
  json::object key{{"type", "m.room_key"}, {"sender", "@other:x"}, {"content", {{"session_id", session(n)}}}};
  json::object message{{"type", "m.room.message"},
                       {"sender", "@other:x"},
                       {"event_id", "$e" + std::to_string(n)},
                       {"origin_server_ts", 100 + n},
                       {"content", {{"msgtype", "m.text"}, {"body", "message " + std::to_string(n)}}}};
  json::object room{{"timeline", {{"events", json::array{message}}, {"limited", false}}}};
  return {{"next_batch", position(n)},
          {"to_device", {{"events", json::array{key}}}},
          {"rooms", {{"join", {{"!room:x", room}}}}}};
}

// Sync n; with `key_room`, its to-device room key names that room.
base::Status apply(StateStore& state, CryptoStore& crypto, EncryptionHandler& keys, int n,
                   const std::string& key_room = {}) {
  json::object response = sync_response(n);
  if (!key_room.empty())
    response["to_device"].as_object()["events"].as_array()[0].as_object()["content"].as_object()["room_id"] = key_room;
  return state.transaction([&](EncryptedDatabase& db) -> base::Status {
    auto recorded = record_sync_response(db, response, SyncRecording{"@me:x", &keys, &crypto});
    if (!recorded) return recorded.failure();
    return base::ok();
  });
}

// A store whose state and crypto databases are at position s0, cleanly closed.
void make_store(const fs::path& folder) {
  auto crypto = CryptoStore::open_or_create(folder, pass());
  ASSERT_TRUE(crypto) << crypto.error();
  auto state = StateStore::open_or_create(folder, pass());
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE((*state)->put({"", "sync", "", "position"}, position(0)));
  ASSERT_TRUE((*crypto)->record_sync_position(position(0)));
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

enum class Fault { crypto_tail_lost, state_tail_lost, both_tails_lost, crypto_log_deleted, state_log_deleted };

// The folder a fault leaves behind, built from an image taken while the store ran.
void build_folder(const FaultVfs::Image& image, Fault fault, const fs::path& into) {
  fs::remove_all(into);
  fs::create_directories(into);
  for (const auto& [name, current] : image.current) {
    if (name.find("-shm") != std::string::npos) continue;  // rebuilt from the log at the next open
    const bool crypto = name.rfind("crypto", 0) == 0;
    const bool log = name.ends_with("-wal");
    const bool lost = fault == Fault::both_tails_lost || (crypto && fault == Fault::crypto_tail_lost) ||
                      (!crypto && fault == Fault::state_tail_lost);
    if (log && ((crypto && fault == Fault::crypto_log_deleted) || (!crypto && fault == Fault::state_log_deleted)))
      continue;
    if (lost) {
      const auto& durable = image.durable.at(name);
      if (durable) write_file(into / name, *durable);
    } else {
      write_file(into / name, current);
    }
  }
}

}  // namespace

// A power cut at any commit or sync of either database, losing everything not
// yet synced of one or both of them, or a log deleted outright: the store opens
// and the next sync starts from a position whose room keys are all there, so
// the server sends again whatever was lost; or, for a deleted log, the store
// may report damage. Never a position ahead of its keys.
TEST(StoreFaults, NoRoomKeyIsLostWhateverPartOfTheLogsIsLost) {
  constexpr int kSyncs = 2;
  TempFolder folder;
  make_store(folder.path);

  std::mutex images_mutex;
  std::vector<std::pair<std::string, FaultVfs::Image>> images;
  // The server forgets the to-device messages of a response once a request
  // names its position: those of every response before the one being applied.
  std::vector<int> forgotten;
  std::atomic<int> applying{0};
  {
    FaultVfs vfs(folder.path);
    auto crypto = CryptoStore::open(folder.path, pass());
    ASSERT_TRUE(crypto) << crypto.error();
    auto state = StateStore::open(folder.path, pass());
    ASSERT_TRUE(state) << state.error();
    auto keys = std::make_unique<KeyKeeper>(*crypto);
    vfs.on_commit_point = [&](const std::string& why) {
      auto image = vfs.image();
      std::lock_guard lock(images_mutex);
      images.emplace_back(why, std::move(image));
      forgotten.push_back(applying - 1);
    };
    for (int n = 1; n <= kSyncs; ++n) {
      applying = n;
      ASSERT_TRUE(apply(**state, **crypto, *keys, n));
    }
    keys.reset();
    state->reset();
    crypto->reset();
    vfs.on_commit_point = nullptr;
    images.emplace_back("closed", vfs.image());
    forgotten.push_back(kSyncs - 1);
  }
  ASSERT_GE(images.size(), static_cast<size_t>(3 * kSyncs));

  // Each distinct folder a fault can leave, checked on a few threads (opening a store derives its key).
  struct Case {
    std::string why;
    Fault fault;
    fs::path folder;
    int forgotten;
  };
  std::vector<Case> cases;
  std::set<std::size_t> seen;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& [why, image] = images[i];
    for (Fault fault : {Fault::crypto_tail_lost, Fault::state_tail_lost, Fault::both_tails_lost,
                        Fault::crypto_log_deleted, Fault::state_log_deleted}) {
      const fs::path into = folder.path / ("case-" + std::to_string(cases.size()));
      build_folder(image, fault, into);
      std::string all;
      for (const auto& entry : fs::directory_iterator(into))
        all += entry.path().filename().string() + '\0' + FaultVfs::read_file(entry.path()) + '\0';
      all += std::to_string(static_cast<int>(fault)) + '\0' + std::to_string(forgotten[i]);
      if (!seen.insert(std::hash<std::string>{}(all)).second) {
        fs::remove_all(into);
        continue;
      }
      cases.push_back({why, fault, into, forgotten[i]});
    }
  }

  std::mutex results_mutex;
  std::set<std::string> state_positions_with_crypto_tail_lost;
  std::vector<std::string> failures;
  auto check = [&](const Case& c) {
    auto fail = [&](const std::string& what) {
      std::lock_guard lock(results_mutex);
      failures.push_back(c.why + ", fault " + std::to_string(static_cast<int>(c.fault)) + ": " + what);
    };
    const bool may_be_damaged = c.fault == Fault::crypto_log_deleted || c.fault == Fault::state_log_deleted;
    auto crypto = CryptoStore::open(c.folder, pass());
    auto state = StateStore::open(c.folder, pass());
    if (!crypto || !state) {
      const std::string error = !crypto ? crypto.error() : state.error();
      if (!may_be_damaged || error != kDamagedText) fail("does not open: " + error);
      return;
    }
    auto at = (*state)->get({"", "sync", "", "position"});
    if (!at || !*at) return fail("no position");
    if (c.fault == Fault::crypto_tail_lost) {
      std::lock_guard lock(results_mutex);
      state_positions_with_crypto_tail_lost.insert(**at);
    }
    auto resume = (*crypto)->resume_position(*at);
    if (!resume) return fail(resume.error());
    int reached = 0;
    if (*resume) {
      reached = -1;
      for (int n = 0; n <= kSyncs; ++n)
        if (**resume == position(n)) reached = n;
      if (reached < 0) return fail("resumes at " + **resume);
    }
    // The keys of every response up to where the next sync starts, and after a
    // power cut also those the server no longer holds. (A deleted log takes with
    // it what it held; the position then falls back to what the server still has.)
    crypto::DatabaseRecordStore records(*crypto);
    const int needed = may_be_damaged ? reached : std::max(reached, c.forgotten);
    for (int n = 1; n <= needed; ++n) {
      auto key = records.load(kKeyKind, session(n));
      if (!key) return fail(key.error());
      if (!*key) fail("resumes at " + position(reached) + " without the key of sync " + std::to_string(n) +
                      " (the server holds none before " + std::to_string(c.forgotten + 1) + ")");
    }
  };
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < cases.size();) check(cases[i]);
    });
  for (auto& w : workers) w.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  // The cases that matter were reached: the state database ahead of a crypto database that lost its tail.
  for (int n = 1; n <= kSyncs; ++n) EXPECT_TRUE(state_positions_with_crypto_tail_lost.count(position(n))) << n;
}

namespace {

// What the small store of the damage tests holds, and how to read all of it back.
constexpr int kEntries = 600;
constexpr int kEvents = 240;
constexpr int kStateEvents = 300;
std::string entry_value(int i) { return "{\"value\":" + std::to_string(i) + ",\"pad\":\"" + std::string(60, 'v') + "\"}"; }
std::string event_value(int i) { return "{\"event\":" + std::to_string(i) + ",\"pad\":\"" + std::string(280, 'e') + "\"}"; }
std::string state_value(int i) { return "{\"member\":" + std::to_string(i) + ",\"pad\":\"" + std::string(120, 's') + "\"}"; }

base::Status fill_small_store(EncryptedDatabase& db);

void fill_small_store(const fs::path& folder) {
  auto state = StateStore::open_or_create(folder, pass());
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE((*state)->transaction([&](EncryptedDatabase& db) -> base::Status { return fill_small_store(db); }));
}

base::Status fill_small_store(EncryptedDatabase& db) {
  {
    for (int i = 0; i < kEntries; ++i)
      if (auto s = db.put({"!room:x", "receipt", "m.read", "@user" + std::to_string(i) + ":x"}, entry_value(i)); !s)
        return s;
    std::vector<std::string> keys, values;
    for (int i = 0; i < kStateEvents; ++i) keys.push_back("@member" + std::to_string(i) + ":x"), values.push_back(state_value(i));
    std::vector<EncryptedDatabase::SlotValue> all;
    for (int i = 0; i < kStateEvents; ++i) all.push_back({"m.room.member", keys[i], values[i]});
    if (auto s = db.put_all("!room:x", "state", all); !s) return s;
    std::vector<std::string> ids, texts;
    for (int i = 0; i < kEvents; ++i) ids.push_back("$event" + std::to_string(i)), texts.push_back(event_value(i));
    std::vector<EncryptedDatabase::NewEvent> events;
    for (int i = 0; i < kEvents; ++i) events.push_back({ids[i], texts[i]});
    if (auto s = db.append_events("!room:x", events); !s) return s.failure();
    // A room whose events are dropped again leaves free pages behind.
    if (auto s = db.append_events("!gone:x", events); !s) return s.failure();
    if (auto s = db.clear_events("!gone:x"); !s) return s;
    return db.put({"", "sync", "", "position"}, "s42");
  }
}

// Reads everything back: "complete" when all is there as written, else the first failure's text.
std::string read_small_store(const fs::path& folder) {
  auto state = StateStore::open(folder, pass());
  if (!state) return state.error();
  std::string outcome = "complete";
  auto status = (*state)->read([&](EncryptedDatabase& db) -> base::Status {
    auto position = db.get({"", "sync", "", "position"});
    if (!position) return position.failure();
    if (!*position || **position != "s42") return base::fail("position missing");
    for (int i = 0; i < kEntries; ++i) {
      auto value = db.get({"!room:x", "receipt", "m.read", "@user" + std::to_string(i) + ":x"});
      if (!value) return value.failure();
      if (!*value || **value != entry_value(i)) return base::fail("entry " + std::to_string(i) + " missing");
    }
    auto members = db.list("!room:x", "state", "m.room.member");
    if (!members) return members.failure();
    std::set<std::string> found(members->begin(), members->end());
    for (int i = 0; i < kStateEvents; ++i)
      if (!found.count(state_value(i))) return base::fail("member " + std::to_string(i) + " missing");
    auto events = db.latest_events("!room:x", 10'000);
    if (!events) return events.failure();
    if (events->size() != static_cast<std::size_t>(kEvents)) return base::fail("events missing");
    for (int i = 0; i < kEvents; ++i)
      if ((*events)[static_cast<std::size_t>(i)] != event_value(i)) return base::fail("event " + std::to_string(i) + " wrong");
    auto one = db.event("!room:x", "$event7");
    if (!one) return one.failure();
    if (!*one || **one != event_value(7)) return base::fail("event lookup missing");
    auto gone = db.latest_events("!gone:x", 10);
    if (!gone) return gone.failure();
    if (!gone->empty()) return base::fail("cleared events are back");
    return base::ok();
  });
  if (!status) outcome = status.error();
  return outcome;
}

// Each kind of page of a store's file: (table or index, page type) -> page numbers.
std::map<std::string, std::vector<int>> page_kinds(const fs::path& file) {
  std::map<std::string, std::vector<int>> kinds;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT name, pagetype, pageno FROM dbstat ORDER BY pageno", -1, &stmt, nullptr),
            SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string kind = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) + std::string(" ") +
                       reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    kinds[kind].push_back(sqlite3_column_int(stmt, 2));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // The free pages dbstat does not list: the first trunk page is named in the header.
  std::string header = FaultVfs::read_file(file).substr(0, 100);
  const int trunk = (static_cast<unsigned char>(header[32]) << 24) | (static_cast<unsigned char>(header[33]) << 16) |
                    (static_cast<unsigned char>(header[34]) << 8) | static_cast<unsigned char>(header[35]);
  if (trunk > 0) kinds["freelist trunk"].push_back(trunk);
  return kinds;
}

void flip_bytes(const fs::path& file, std::size_t at, std::size_t count) {
  std::string bytes = FaultVfs::read_file(file);
  for (std::size_t i = at; i < at + count && i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  write_file(file, bytes);
}

}  // namespace

// Eight flipped bytes at the start, middle or end of one page of each kind a
// small store has (header and schema, meta, entries, chunks and their indexes, the
// event log and its index, interior, leaf and overflow pages, a free page): the
// store reports itself damaged at open or at the first read of that page, never
// a wrong passphrase and never success with something missing.
TEST(StoreFaults, FlippedBytesInAnyPageAreReportedAsDamage) {
  TempFolder folder;
  const fs::path original = folder.path / "original";
  fs::create_directories(original);
  fill_small_store(original);
  ASSERT_EQ(read_small_store(original), "complete");
  ASSERT_FALSE(fs::exists(original / (std::string(kStateDatabaseFile) + "-wal")));
  const auto kinds = page_kinds(original / kStateDatabaseFile);
  for (const char* expected : {"sqlite_schema leaf", "entries internal", "entries leaf", "entries_key leaf",
                               "timeline leaf", "timeline overflow", "chunks leaf", "chunks overflow", "freelist trunk"})
    ASSERT_TRUE(kinds.count(expected)) << expected;
  const std::size_t page = 16384;

  struct Case {
    std::string label;
    fs::path folder;
    bool free_page;
  };
  std::vector<Case> cases;
  for (const auto& [kind, pages] : kinds) {
    for (std::size_t offset : {std::size_t{64}, page / 2, page - 40}) {
      const fs::path into = folder.path / ("case-" + std::to_string(cases.size()));
      fs::create_directories(into);
      fs::copy_file(original / kStateDatabaseFile, into / kStateDatabaseFile);
      flip_bytes(into / kStateDatabaseFile, static_cast<std::size_t>(pages.front() - 1) * page + offset, 8);
      cases.push_back({kind + " page " + std::to_string(pages.front()) + " at " + std::to_string(offset), into,
                       kind == "freelist trunk"});
    }
  }
  {
    // The header's count of reserved bytes, which says the pages carry checks.
    const fs::path into = folder.path / "case-header";
    fs::create_directories(into);
    fs::copy_file(original / kStateDatabaseFile, into / kStateDatabaseFile);
    flip_bytes(into / kStateDatabaseFile, 20, 1);
    cases.push_back({"header reserved bytes", into, false});
  }
  std::vector<std::string> outcomes(cases.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < cases.size();) outcomes[i] = read_small_store(cases[i].folder);
    });
  for (auto& w : workers) w.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A free page is read by no one until it is reused; every other page is read by the full read-back.
    if (cases[i].free_page && outcomes[i] == "complete") continue;
    EXPECT_EQ(outcomes[i], kDamagedText) << cases[i].label;
  }
}

// A store written before pages carried checks is rewritten with them once.
TEST(StoreFaults, AStoreFromBeforePageChecksGetsThemAtOpen) {
  TempFolder folder;
  fs::copy_file(fs::path(TOVAN_MATRIX_TEST_DATA) / "state-v1.sqlite3", folder.path / kStateDatabaseFile);
  const auto header_reserve = [&] { return static_cast<int>(FaultVfs::read_file(folder.path / kStateDatabaseFile)[20]); };
  ASSERT_EQ(header_reserve(), 0);
  {
    auto store = StateStore::open(folder.path, base::SecretView(std::string_view("fixture passphrase")));
    ASSERT_TRUE(store) << store.error();
  }
  EXPECT_EQ(header_reserve(), 8);
  // Its pages are checked from now on: a flip in the last page is found.
  const std::size_t size = fs::file_size(folder.path / kStateDatabaseFile);
  flip_bytes(folder.path / kStateDatabaseFile, size - 2000, 8);
  auto store = StateStore::open(folder.path, base::SecretView(std::string_view("fixture passphrase")));
  std::string outcome = "opened";
  if (!store) {
    outcome = store.error();
  } else {
    auto read = (*store)->read([&](EncryptedDatabase& db) -> base::Status {
      for (const char* room : {"!a:fixture.example", "!b:fixture.example"}) {
        auto events = db.latest_events(room, 100);
        if (!events) return events.failure();
        auto members = db.list(room, "state");
        if (!members) return members.failure();
      }
      auto position = db.get({"", "sync", "", "position"});
      if (!position) return position.failure();
      return base::ok();
    });
    if (!read) outcome = read.error();
  }
  EXPECT_EQ(outcome, kDamagedText);
}

namespace {

constexpr std::string_view kDiskFullText =
    "the disk holding the store is full: nothing more can be saved until space is freed";

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

// What a sync of the given number left in the store: its position, and every
// room key and message up to it.
void expect_synced_to(StateStore& state, CryptoStore& crypto, int n) {
  auto at = state.get({"", "sync", "", "position"});
  ASSERT_TRUE(at) << at.error();
  ASSERT_TRUE(*at);
  EXPECT_EQ(**at, position(n));
  crypto::DatabaseRecordStore records(std::shared_ptr<CryptoStore>(&crypto, [](CryptoStore*) {}));
  for (int i = 1; i <= n; ++i) {
    auto key = records.load(kKeyKind, session(i));
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(key->has_value()) << i;
  }
  ASSERT_TRUE(state.read([&](EncryptedDatabase& db) -> base::Status {
    auto events = db.latest_events("!room:x", 100);
    EXPECT_TRUE(events) << events.error();
    if (events) {
      EXPECT_EQ(events->size(), static_cast<std::size_t>(n));
    }
    return base::ok();
  }));
}

}  // namespace

// A crypto database from before sync positions were noted there leaves the
// state database's position as it is; one that noted others falls back to its own.
TEST(StoreFaults, ResumePositionOfACryptoDatabaseWithoutNotedPositions) {
  TempFolder folder;
  auto crypto = CryptoStore::open_or_create(folder.path, pass());
  ASSERT_TRUE(crypto) << crypto.error();
  auto none = (*crypto)->resume_position(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto kept = (*crypto)->resume_position(position(7));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, position(7));
  ASSERT_TRUE((*crypto)->record_sync_position(position(5)));
  auto behind = (*crypto)->resume_position(position(7));
  ASSERT_TRUE(behind && *behind);
  EXPECT_EQ(**behind, position(5));
}

// A disk that fills while the store is open, and a store opened on a full disk:
// what is stored stays readable, writes fail with the full-disk text and leave
// the position where it was, and once space is freed the next sync goes on from
// there, with nothing lost.
TEST(StoreFaults, AFullDiskKeepsWhatIsStoredAndSyncGoesOnOnceThereIsSpace) {
  TempFolder folder;
  make_store(folder.path);
  {
    FaultVfs vfs(folder.path);
    auto crypto = CryptoStore::open(folder.path, pass());
    ASSERT_TRUE(crypto) << crypto.error();
    auto state = StateStore::open(folder.path, pass());
    ASSERT_TRUE(state) << state.error();
    auto keys = std::make_unique<KeyKeeper>(*crypto);
    ASSERT_TRUE(apply(**state, **crypto, *keys, 1));
    vfs.limit_space(folder_bytes(folder.path));
    auto failed = apply(**state, **crypto, *keys, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kDiskFullText);
    expect_synced_to(**state, **crypto, 1);
    keys.reset();
  }
  {
    FaultVfs vfs(folder.path);
    vfs.limit_space(folder_bytes(folder.path));
    auto crypto = CryptoStore::open(folder.path, pass());
    ASSERT_TRUE(crypto) << crypto.error();
    auto state = StateStore::open(folder.path, pass());
    ASSERT_TRUE(state) << state.error();
    expect_synced_to(**state, **crypto, 1);
    auto keys = std::make_unique<KeyKeeper>(*crypto);
    auto failed = apply(**state, **crypto, *keys, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kDiskFullText);
    auto put = (*state)->put({"", "account_data", "", "m.direct"}, "{}");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), kDiskFullText);
    expect_synced_to(**state, **crypto, 1);

    vfs.limit_space(std::nullopt);
    ASSERT_TRUE(apply(**state, **crypto, *keys, 2));
    expect_synced_to(**state, **crypto, 2);
    keys.reset();
  }
  auto crypto = CryptoStore::open(folder.path, pass());
  ASSERT_TRUE(crypto) << crypto.error();
  auto state = StateStore::open(folder.path, pass());
  ASSERT_TRUE(state) << state.error();
  expect_synced_to(**state, **crypto, 2);
  auto resume = (*crypto)->resume_position(position(2));
  ASSERT_TRUE(resume && *resume);
  EXPECT_EQ(**resume, position(2));
}

// After an unclean shutdown (a log left behind) every page is checked at open:
// damage in a page no read would reach soon, a free one, is reported there and
// then, while the same store without the damage opens and reads complete.
TEST(StoreFaults, AfterAnUncleanShutdownDamageIsFoundAtOpen) {
  TempFolder folder;
  const fs::path original = folder.path / "original";
  fs::create_directories(original);
  fill_small_store(original);
  const auto kinds = page_kinds(original / kStateDatabaseFile);
  ASSERT_TRUE(kinds.count("freelist trunk"));
  const int free_page = kinds.at("freelist trunk").front();

  const fs::path crashed = folder.path / "crashed";
  fs::create_directories(crashed);
  {
    auto state = StateStore::open(original, pass());
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->put({"!room:x", "receipt", "m.read", "@user0:x"}, entry_value(0)));
    const std::string log = std::string(kStateDatabaseFile) + "-wal";
    ASSERT_GT(fs::file_size(original / log), 0u);
    for (const std::string& name : {std::string(kStateDatabaseFile), log})
      write_file(crashed / name, FaultVfs::read_file(original / name));
  }
  const fs::path damaged = folder.path / "damaged";
  fs::create_directories(damaged);
  for (const auto& entry : fs::directory_iterator(crashed))
    fs::copy_file(entry.path(), damaged / entry.path().filename());
  flip_bytes(damaged / kStateDatabaseFile, static_cast<std::size_t>(free_page - 1) * 16384 + 8192, 8);

  EXPECT_EQ(read_small_store(crashed), "complete");
  auto opened = StateStore::open(damaged, pass());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kDamagedText);
}

namespace {

// The number of pages the header of a database file says it has.
std::uint64_t header_pages(const fs::path& file) {
  const std::string header = FaultVfs::read_file(file).substr(0, 100);
  if (header.size() < 32) return 0;
  std::uint64_t pages = 0;
  for (int i = 28; i < 32; ++i) pages = (pages << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
  return pages;
}

}  // namespace

// A store left by a kill with all its content in the log, then opened and closed
// on a disk with room for any number of pages more: the checkpoint at the close
// is cut by the full disk at each page it writes, leaving the main file shorter
// than its header says. The log still holds every committed page: the store
// opens (on the full disk, and after), reads complete, and takes writes once
// there is space again, with nothing lost or doubled.
TEST(StoreFaults, ACheckpointCutByAFullDiskIsNotDamage) {
  constexpr int kValues = 48;  // a few pages' worth: every page of the checkpoint is a case
  const auto value = [](int i) { return std::to_string(i) + std::string(2000, 'c'); };
  const auto read_back = [&](const fs::path& folder, std::size_t events_expected) -> std::string {
    auto state = StateStore::open(folder, pass());
    if (!state) return state.error();
    for (int i = 0; i < kValues; ++i) {
      auto got = (*state)->get({"!room:x", "receipt", "m.read", "@user" + std::to_string(i) + ":x"});
      if (!got) return got.error();
      if (!*got || **got != value(i)) return "value " + std::to_string(i) + " missing";
    }
    auto events = (*state)->read([&](EncryptedDatabase& db) -> base::Status {
      auto listed = db.latest_events("!room:x", 100);
      if (!listed) return listed.failure();
      if (listed->size() != events_expected) return base::fail(std::to_string(listed->size()) + " events");
      return base::ok();
    });
    if (!events) return events.error();
    return "complete";
  };
  TempFolder folder;
  const fs::path live = folder.path / "live";
  const fs::path crashed = folder.path / "crashed";
  fs::create_directories(live);
  fs::create_directories(crashed);
  const std::string log = std::string(kStateDatabaseFile) + "-wal";
  {
    auto state = StateStore::open_or_create(live, pass());
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->transaction([&](EncryptedDatabase& db) -> base::Status {
      for (int i = 0; i < kValues; ++i)
        if (auto s = db.put({"!room:x", "receipt", "m.read", "@user" + std::to_string(i) + ":x"}, value(i)); !s) return s;
      auto added = db.append_event("!room:x", "$first", "{}");
      if (!added) return added.failure();
      return base::ok();
    }));
    ASSERT_GT(fs::file_size(live / log), 0u);
    for (const std::string& name : {std::string(kStateDatabaseFile), log})
      write_file(crashed / name, FaultVfs::read_file(live / name));
  }
  const std::uint64_t log_pages = fs::file_size(crashed / log) / 16384 + 1;
  int cut_short = 0;
  // Below two pages of space the shared-memory file cannot be made: the store
  // opens read-only and checkpoints nothing.
  for (std::uint64_t extra = 2; extra <= log_pages + 2; ++extra) {
    const fs::path into = folder.path / ("case-" + std::to_string(extra));
    fs::create_directories(into);
    for (const auto& entry : fs::directory_iterator(crashed)) fs::copy_file(entry.path(), into / entry.path().filename());
    {
      FaultVfs vfs(into);
      vfs.limit_space(folder_bytes(into) + extra * 16384);
      {
        auto state = StateStore::open(into, pass());
        ASSERT_TRUE(state) << extra << ": " << state.error();
      }
      const fs::path file = into / kStateDatabaseFile;
      if (fs::file_size(file) < header_pages(file) * 16384) ++cut_short;
      EXPECT_EQ(read_back(into, 1), "complete") << extra << " pages of space";
      vfs.limit_space(std::nullopt);
      auto state = StateStore::open(into, pass());
      ASSERT_TRUE(state) << extra << ": " << state.error();
      auto added = (*state)->transaction([&](EncryptedDatabase& db) -> base::Status {
        auto first = db.append_event("!room:x", "$first", "{}");  // already there: not added again
        if (!first) return first.failure();
        if (*first) return base::fail("an event was added twice");
        auto second = db.append_event("!room:x", "$second", "{}");
        if (!second) return second.failure();
        return base::ok();
      });
      EXPECT_TRUE(added) << extra << ": " << added.error();
    }
    EXPECT_EQ(read_back(into, 2), "complete") << extra << " pages of space, then space again";
    fs::remove_all(into);
  }
  // Some checkpoints were really cut short, not merely refused.
  EXPECT_GT(cut_short, 0);
}

namespace {

constexpr int kRooms = 80;
std::string room_id(int n) { return "!room" + std::to_string(n) + ":x"; }

// A sync response joining many rooms, each with a few state events and messages.
json::object many_rooms_response() {
  json::object join;
  for (int n = 0; n < kRooms; ++n) {
    json::array state;
    state.push_back(json::object{{"type", "m.room.create"}, {"sender", "@me:x"}, {"state_key", ""},
                                 {"event_id", "$create" + std::to_string(n)}, {"origin_server_ts", 1},
                                 {"content", {{"creator", "@me:x"}}}});
    state.push_back(json::object{{"type", "m.room.name"}, {"sender", "@me:x"}, {"state_key", ""},
                                 {"event_id", "$name" + std::to_string(n)}, {"origin_server_ts", 2},
                                 {"content", {{"name", "Room number " + std::to_string(n)}}}});
    state.push_back(json::object{{"type", "m.room.member"}, {"sender", "@me:x"}, {"state_key", "@me:x"},
                                 {"event_id", "$member" + std::to_string(n)}, {"origin_server_ts", 3},
                                 {"content", {{"membership", "join"}, {"displayname", "Me"}}}});
    json::array timeline;
    for (int m = 0; m < 5; ++m)
      timeline.push_back(json::object{{"type", "m.room.message"}, {"sender", "@me:x"},
                                      {"event_id", "$m" + std::to_string(n) + "-" + std::to_string(m)},
                                      {"origin_server_ts", 10 + m},
                                      {"content", {{"msgtype", "m.text"}, {"body", std::string(200, 'b')}}}});
    join[room_id(n)] = json::object{{"state", {{"events", state}}},
                                    {"timeline", {{"events", timeline}, {"limited", false}}}};
  }
  return {{"next_batch", "s1"}, {"rooms", {{"join", join}}}};
}

}  // namespace

// Eight flipped bytes in every page of a state database holding many rooms:
// the client opens with the damaged-store text, or lists every room, or fails
// to list them with that text; never an empty or short room list without it.
TEST(StoreFaults, ADamagedStateDatabaseNeverListsTooFewRooms) {
  TempFolder folder;
  const fs::path original = folder.path / "original";
  fs::create_directories(original);
  {
    auto state = StateStore::open_or_create(original, pass());
    ASSERT_TRUE(state) << state.error();
    const json::object response = many_rooms_response();
    ASSERT_TRUE((*state)->transaction([&](EncryptedDatabase& db) -> base::Status {
      auto recorded = record_sync_response(db, response, SyncRecording{"@me:x", nullptr, nullptr});
      if (!recorded) return recorded.failure();
      return base::ok();
    }));
  }
  {
    auto client = Client::open("http://127.0.0.1:9", original, pass());
    ASSERT_TRUE(client) << client.error();
    auto rooms = (*client)->list_rooms();
    ASSERT_TRUE(rooms) << rooms.error();
    ASSERT_EQ(rooms->size(), static_cast<std::size_t>(kRooms));
  }
  ASSERT_FALSE(fs::exists(original / (std::string(kStateDatabaseFile) + "-wal")));
  const std::size_t page = 16384;
  const std::size_t pages = fs::file_size(original / kStateDatabaseFile) / page;
  ASSERT_GE(pages, 4u);

  struct Case {
    std::size_t page;
    fs::path folder;
  };
  std::vector<Case> cases;
  for (std::size_t p = 1; p < pages; ++p) {  // page 0 holds the header, checked by the flip tests above
    const fs::path into = folder.path / ("case-" + std::to_string(p));
    fs::create_directories(into);
    for (const auto& entry : fs::directory_iterator(original)) fs::copy_file(entry.path(), into / entry.path().filename());
    flip_bytes(into / kStateDatabaseFile, p * page + page / 2, 8);
    cases.push_back({p, into});
  }
  std::vector<std::string> outcomes(cases.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < cases.size();) {
        auto client = Client::open("http://127.0.0.1:9", cases[i].folder, pass());
        if (!client) {
          outcomes[i] = client.error();
          continue;
        }
        auto rooms = (*client)->list_rooms();
        if (!rooms) {
          outcomes[i] = rooms.error();
        } else if (rooms->size() == static_cast<std::size_t>(kRooms)) {
          outcomes[i] = "complete";
        } else {
          outcomes[i] = std::to_string(rooms->size()) + " rooms listed";
        }
      }
    });
  for (auto& w : workers) w.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A page the room list does not read (events, state) may give the full list.
    if (outcomes[i] == "complete") continue;
    EXPECT_EQ(outcomes[i], kDamagedText) << "page " << cases[i].page + 1;
  }
}

// A read that meets a damaged page inside a transaction ends it, even when the
// caller passes over the failure: the commit fails with the damaged-store text
// and nothing written in it is kept (not some statements committed on their own).
TEST(StoreFaults, ATransactionThatMeetsDamageDoesNotCommit) {
  TempFolder folder;
  fill_small_store(folder.path);
  const auto kinds = page_kinds(folder.path / kStateDatabaseFile);
  ASSERT_TRUE(kinds.count("timeline leaf"));
  flip_bytes(folder.path / kStateDatabaseFile, static_cast<std::size_t>(kinds.at("timeline leaf").front() - 1) * 16384 + 8192, 8);
  {
    auto state = StateStore::open(folder.path, pass());
    ASSERT_TRUE(state) << state.error();
    auto committed = (*state)->transaction([&](EncryptedDatabase& db) -> base::Status {
      if (auto s = db.put({"", "account_data", "", "before"}, "{}"); !s) return s;
      (void)db.latest_events("!room:x", 10'000);  // its failure passed over
      if (auto s = db.put({"", "account_data", "", "after"}, "{}"); !s) return base::ok();
      return db.put({"", "sync", "", "position"}, "s43");
    });
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), kDamagedText);
  }
  auto state = StateStore::open(folder.path, pass());
  ASSERT_TRUE(state) << state.error();
  for (const char* key : {"before", "after"}) {
    auto value = (*state)->get({"", "account_data", "", key});
    ASSERT_TRUE(value) << value.error();
    EXPECT_FALSE(*value) << key;
  }
  auto at = (*state)->get({"", "sync", "", "position"});
  ASSERT_TRUE(at && *at);
  EXPECT_EQ(**at, "s42");
}

namespace {

void large_response_commits_in_pieces(bool from_text) {
  constexpr int kRooms = 96;
  constexpr int kEventsPerRoom = 4;
  TempFolder folder;
  make_store(folder.path);
  json::object join;
  for (int r = 0; r < kRooms; ++r) {
    json::array timeline;
    for (int e = 0; e < kEventsPerRoom; ++e)
      timeline.push_back(json::object{{"type", "m.room.message"},
                                      {"sender", "@other:x"},
                                      {"event_id", "$r" + std::to_string(r) + "e" + std::to_string(e)},
                                      {"origin_server_ts", 1000 + e},
                                      {"content", {{"msgtype", "m.text"}, {"body", std::string(40'000, 'a' + e)}}}});
    join["!room" + std::to_string(r) + ":x"] =
        json::object{{"timeline", {{"events", std::move(timeline)}, {"limited", false}}}};
  }
  const json::object response{{"next_batch", "s_large"}, {"rooms", {{"join", std::move(join)}}}};
  const std::string text = json::serialize(response);

  std::vector<std::pair<std::string, FaultVfs::Image>> images;
  {
    FaultVfs vfs(folder.path);
    auto crypto = CryptoStore::open(folder.path, pass());
    ASSERT_TRUE(crypto) << crypto.error();
    auto state = StateStore::open(folder.path, pass());
    ASSERT_TRUE(state) << state.error();
    vfs.on_commit_point = [&](const std::string& why) {
      if (why == "commit state.sqlite3-wal") images.emplace_back(why, vfs.image());
    };
    ASSERT_TRUE((*state)->transaction([&](EncryptedDatabase& db) -> base::Status {
      const SyncRecording context{"@me:x", nullptr, crypto->get()};
      auto recorded = from_text ? record_sync_text(db, text, context, 0) : record_sync_response(db, response, context);
      if (!recorded) return recorded.failure();
      return base::ok();
    }));
    vfs.on_commit_point = nullptr;
  }
  ASSERT_GE(images.size(), 3u) << "the response was not committed in pieces";
  int partial = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE("commit " + std::to_string(i + 1) + " of " + std::to_string(images.size()));
    const fs::path into = folder.path / ("case-" + std::to_string(i));
    fs::create_directories(into);
    for (const auto& [name, current] : images[i].second.current)
      if (name.find("-shm") == std::string::npos) write_file(into / name, current);
    auto state = StateStore::open(into, pass());
    ASSERT_TRUE(state) << state.error();
    auto at = (*state)->get({"", "sync", "", "position"});
    ASSERT_TRUE(at && *at);
    int rooms_in = 0;
    ASSERT_TRUE((*state)->read([&](EncryptedDatabase& db) -> base::Status {
      for (int r = 0; r < kRooms; ++r) {
        auto events = db.latest_events("!room" + std::to_string(r) + ":x", 10);
        if (!events) return events.failure();
        if (events->size() == static_cast<std::size_t>(kEventsPerRoom)) ++rooms_in;
      }
      return base::ok();
    }));
    if (**at == "s_large") {
      EXPECT_EQ(rooms_in, kRooms);
    } else {
      EXPECT_EQ(**at, position(0));
      if (rooms_in > 0) ++partial;
    }
    state->reset();
    fs::remove_all(into);
  }
  EXPECT_GT(partial, 0);  // some pieces were on the disk before the position moved
}

}  // namespace

// A response larger than one piece is committed in several; a kill at any of
// them leaves the old position, or the new one with every room of the response
// in place: the position never moves before the last piece. So read as a tree, and
// read from its text room by room with the rows written on the store's own thread.
TEST(StoreFaults, ALargeResponseCommitsInPiecesAndMovesThePositionLast) {
  for (bool from_text : {false, true}) {
    SCOPED_TRACE(from_text ? "from its text" : "as a tree");
    large_response_commits_in_pieces(from_text);
  }
}

namespace {

// The crypto database's own keys after a fault: which of sessions 1..n it holds.
std::set<int> keys_held(const std::shared_ptr<CryptoStore>& crypto, int n) {
  crypto::DatabaseRecordStore records(crypto);
  std::set<int> held;
  for (int i = 1; i <= n; ++i) {
    auto key = records.load(kKeyKind, session(i));
    EXPECT_TRUE(key) << key.error();
    if (key && *key) held.insert(i);
  }
  return held;
}

// The store's files as a power cut would leave them now (every write was synced).
std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().string().find("-shm") == std::string::npos)
      files[entry.path().filename()] = FaultVfs::read_file(entry.path());
  return files;
}

}  // namespace

// The crypto database's log deleted, or cut at each of its frames, after one
// sync and after five (the database's pages never checkpointed into its file
// meanwhile): every case either keeps every room key of those syncs or says at
// open that recent keys were lost; a store that lost nothing is not reported.
TEST(StoreFaults, ALostCryptoLogTailIsReportedAtOpen) {
  constexpr std::size_t kPage = 16384;
  constexpr std::size_t kFrame = 24 + kPage;
  for (int syncs : {1, 5}) {
    TempFolder folder;
    make_store(folder.path);
    std::map<std::string, std::string> files;
    {
      auto crypto = CryptoStore::open(folder.path, pass());
      ASSERT_TRUE(crypto) << crypto.error();
      auto state = StateStore::open(folder.path, pass());
      ASSERT_TRUE(state) << state.error();
      KeyKeeper keys(*crypto);
      for (int n = 1; n <= syncs; ++n) ASSERT_TRUE(apply(**state, **crypto, keys, n));
      files = files_of(folder.path);
    }
    const std::string log = files.at(std::string(kCryptoDatabaseFile) + "-wal");
    ASSERT_GT(log.size(), 32 + kFrame) << syncs;
    std::vector<std::optional<std::size_t>> cuts{std::nullopt};  // none: the log deleted
    for (std::size_t at = 32; at <= log.size(); at += kFrame) cuts.emplace_back(at);

    int reported = 0;
    int lost = 0;
    for (const auto& cut : cuts) {
      TempFolder case_folder;
      for (const auto& [name, bytes] : files) {
        if (name == std::string(kCryptoDatabaseFile) + "-wal") {
          if (cut) write_file(case_folder.path / name, bytes.substr(0, *cut));
          continue;
        }
        write_file(case_folder.path / name, bytes);
      }
      const std::string what = std::to_string(syncs) + " syncs, log " + (cut ? "cut at " + std::to_string(*cut) : "deleted");
      auto crypto = CryptoStore::open(case_folder.path, pass());
      ASSERT_TRUE(crypto) << what << ": " << crypto.error();
      const auto held = keys_held(*crypto, syncs);
      if (held.size() < static_cast<std::size_t>(syncs)) ++lost;
      if ((*crypto)->lost_recent_keys()) {
        ++reported;
      } else {
        EXPECT_EQ(held.size(), static_cast<std::size_t>(syncs)) << what << ": keys lost without a report";
      }
      if (cut && *cut == log.size()) {
        EXPECT_FALSE((*crypto)->lost_recent_keys()) << what;
      }
    }
    // The log held the latest syncs' keys: some cuts lose them, and those are reported.
    EXPECT_GT(lost, 0) << syncs;
    EXPECT_GT(reported, 0) << syncs;
  }
}

namespace {

std::string key_room(int n) { return "!keys-" + std::to_string(n) + ":x"; }

bool is_crypto_database(const std::string& name) { return name.rfind(kCryptoDatabaseFile, 0) == 0; }

}  // namespace

// The crypto database put back as it was 2, 4 or 8 syncs earlier (its log lost
// or cut by a disk or a backup tool), each of those syncs committed and made
// durable: the open says so, counts the lost syncs, and names the rooms whose
// keys they brought; with the state database put back too, it says it cannot
// tell which rooms. A later sync marks the store whole again.
TEST(StoreFaults, AnyNumberOfLostSyncsIsReportedWithTheRoomsOfTheirKeys) {
  constexpr int kKept = 2;
  struct Case {
    int lost;
    bool state_lost_too;
  };
  for (auto [lost, state_lost_too] : std::initializer_list<Case>{
           {2, false}, {4, false}, {8, false}, {2, true}, {4, true}, {8, true}}) {
    const std::string what = std::to_string(lost) + " syncs lost" + (state_lost_too ? ", the state database's too" : "");
    SCOPED_TRACE(what);
    TempFolder folder;
    make_store(folder.path);  // its position is the store's first sync
    std::map<std::string, std::string> earlier;
    std::map<std::string, std::string> later;
    {
      auto crypto = CryptoStore::open(folder.path, pass());
      ASSERT_TRUE(crypto) << crypto.error();
      auto state = StateStore::open(folder.path, pass());
      ASSERT_TRUE(state) << state.error();
      KeyKeeper keys(*crypto);
      for (int n = 1; n <= kKept; ++n) ASSERT_TRUE(apply(**state, **crypto, keys, n, key_room(n)));
      earlier = files_of(folder.path);
      for (int n = kKept + 1; n <= kKept + lost; ++n) ASSERT_TRUE(apply(**state, **crypto, keys, n, key_room(n)));
      later = files_of(folder.path);
    }
    TempFolder case_folder;
    for (const auto& [name, bytes] : later)
      if (!is_crypto_database(name) && (!state_lost_too || name == kCryptoMarkFile)) write_file(case_folder.path / name, bytes);
    for (const auto& [name, bytes] : earlier)
      if (is_crypto_database(name) || (state_lost_too && name != kCryptoMarkFile)) write_file(case_folder.path / name, bytes);

    {
      auto crypto = CryptoStore::open(case_folder.path, pass());
      ASSERT_TRUE(crypto) << crypto.error();
      EXPECT_TRUE((*crypto)->lost_recent_keys());
      const auto syncs = (*crypto)->lost_syncs();
      ASSERT_TRUE(syncs.has_value());
      EXPECT_EQ(syncs->through - syncs->after, static_cast<std::uint64_t>(lost));
      std::set<int> kept;
      for (int n = 1; n <= kKept; ++n) kept.insert(n);
      EXPECT_EQ(keys_held(*crypto, kKept + lost), kept);

      auto client = Client::open("https://x", case_folder.path, pass(), PassphraseOrigin::unknown, *crypto);
      ASSERT_TRUE(client) << client.error();
      EXPECT_TRUE((*client)->lost_recent_keys());
      auto rooms = (*client)->rooms_with_lost_keys();
      ASSERT_TRUE(rooms) << rooms.error();
      if (state_lost_too) {
        EXPECT_FALSE(rooms->has_value()) << "the state database no longer knows the rooms of the lost syncs";
      } else {
        std::vector<std::string> expected;
        for (int n = kKept + 1; n <= kKept + lost; ++n) expected.push_back(key_room(n));
        ASSERT_TRUE(rooms->has_value());
        EXPECT_EQ(**rooms, expected);
      }
      // The next sync brings the keys the server still has; the store is whole again.
      auto state = StateStore::open(case_folder.path, pass());
      ASSERT_TRUE(state) << state.error();
      KeyKeeper keys(*crypto);
      ASSERT_TRUE(apply(**state, **crypto, keys, kKept + lost + 1, key_room(kKept + lost + 1)));
    }
    auto crypto = CryptoStore::open(case_folder.path, pass());
    ASSERT_TRUE(crypto) << crypto.error();
    EXPECT_FALSE((*crypto)->lost_recent_keys());
    EXPECT_FALSE((*crypto)->lost_syncs().has_value());
    auto client = Client::open("https://x", case_folder.path, pass(), PassphraseOrigin::unknown, *crypto);
    ASSERT_TRUE(client) << client.error();
    auto rooms = (*client)->rooms_with_lost_keys();
    ASSERT_TRUE(rooms && rooms->has_value());
    EXPECT_TRUE((*rooms)->empty());
  }
}

// A mark written before syncs were counted names the last position alone: a
// database that still lists it is whole, one that does not lost its latest syncs.
TEST(StoreFaults, AMarkOfTheEarlierFormStillTellsALostTail) {
  struct Case {
    int marked;
    bool lost;
  };
  for (auto [marked, lost] : std::initializer_list<Case>{{3, false}, {2, false}, {4, true}}) {
    TempFolder folder;
    make_store(folder.path);
    {
      auto crypto = CryptoStore::open(folder.path, pass());
      ASSERT_TRUE(crypto) << crypto.error();
      auto state = StateStore::open(folder.path, pass());
      ASSERT_TRUE(state) << state.error();
      KeyKeeper keys(*crypto);
      for (int n = 1; n <= 3; ++n) ASSERT_TRUE(apply(**state, **crypto, keys, n));
    }
    write_file(folder.path / kCryptoMarkFile, base::hex_encode(base::sha256(position(marked))));
    auto crypto = CryptoStore::open(folder.path, pass());
    ASSERT_TRUE(crypto) << crypto.error();
    EXPECT_EQ((*crypto)->lost_recent_keys(), lost) << marked;
    EXPECT_FALSE((*crypto)->lost_syncs().has_value()) << "this form does not count them";
  }
}

// A kill while the mark was written or renamed leaves its temporary file; the
// next open removes it, and nothing of another name, however like it. An open
// the passphrase does not unlock removes nothing.
TEST(StoreFaults, TheOpenRemovesTheMarksLeftOverTemporaryFilesOnly) {
  TempFolder folder;
  make_store(folder.path);
  const std::vector<std::string> leftovers{".tmpAb12Cd", ".tmpZZZZZZ", ".tmp000000"};
  const std::vector<std::string> others{".tmpAb12C", ".tmpAb12Cde", ".tmpAb-2Cd", "tmpAb12Cd", "x.tmpAb12Cd",
                                        ".TMPAb12Cd", ".tmpAb12Cd.bak", "notes.txt"};
  for (const auto& name : leftovers) write_file(folder.path / name, "half a mark");
  for (const auto& name : others) write_file(folder.path / name, "someone else's");
  fs::create_directory(folder.path / ".tmpFolder");  // a folder of the same form is not a file we wrote
  fs::create_symlink(folder.path / "notes.txt", folder.path / ".tmpLinked");
  // A refused open changes nothing in the folder.
  EXPECT_FALSE(CryptoStore::open(folder.path, base::SecretView(std::string_view("not the passphrase"))));
  for (const auto& name : leftovers) EXPECT_TRUE(fs::exists(folder.path / name)) << name;
  for (bool create : {false, true}) {
    auto crypto = create ? CryptoStore::open_or_create(folder.path, pass()) : CryptoStore::open(folder.path, pass());
    ASSERT_TRUE(crypto) << crypto.error();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(folder.path / name)) << name;
    for (const auto& name : others) EXPECT_EQ(FaultVfs::read_file(folder.path / name), "someone else's") << name;
    EXPECT_TRUE(fs::is_directory(folder.path / ".tmpFolder"));
    EXPECT_TRUE(fs::is_symlink(folder.path / ".tmpLinked"));
    EXPECT_TRUE(fs::exists(folder.path / "notes.txt"));
    if (!create)
      for (const auto& name : leftovers) write_file(folder.path / name, "half a mark");
  }
}

namespace {

// Bytes the file system holding `path` can still take.
std::uint64_t free_bytes(const fs::path& path) { return fs::space(path).available; }

// Takes all but `leave` bytes of the file system's free space (tmpfs counts whole pages).
void fill_leaving(const fs::path& file, std::uint64_t leave) {
  const std::uint64_t available = free_bytes(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const std::string block(4096, 'f');
  for (std::uint64_t written = 0; written + leave + block.size() <= available; written += block.size())
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

}  // namespace

// Runs in a mount namespace of its own (see below): the same store as above,
// on a real tmpfs filled to within a few pages, its checkpoint at close cut by
// the real full disk; it opens and reads complete, and once the filler is gone
// takes writes with nothing lost or doubled.
TEST(StoreFaultsOnTmpfs, DISABLED_Child) {
  const char* where = std::getenv("TOVAN_TMPFS");
  ASSERT_NE(where, nullptr);
  const fs::path disk = where;
  fs::create_directories(disk);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0) << std::strerror(errno);
  constexpr int kValues = 48;
  const auto value = [](int i) { return std::to_string(i) + std::string(2000, 'c'); };
  const auto read_back = [&](const fs::path& folder, std::size_t events_expected) -> std::string {
    auto state = StateStore::open(folder, pass());
    if (!state) return state.error();
    for (int i = 0; i < kValues; ++i) {
      auto got = (*state)->get({"!room:x", "receipt", "m.read", "@user" + std::to_string(i) + ":x"});
      if (!got) return got.error();
      if (!*got || **got != value(i)) return "value " + std::to_string(i) + " missing";
    }
    auto events = (*state)->read([&](EncryptedDatabase& db) -> base::Status {
      auto listed = db.latest_events("!room:x", 100);
      if (!listed) return listed.failure();
      if (listed->size() != events_expected) return base::fail(std::to_string(listed->size()) + " events");
      return base::ok();
    });
    if (!events) return events.error();
    return "complete";
  };
  TempFolder folder;  // outside the tmpfs: the store as a kill left it
  const fs::path live = folder.path / "live";
  const fs::path crashed = folder.path / "crashed";
  fs::create_directories(live);
  fs::create_directories(crashed);
  const std::string log = std::string(kStateDatabaseFile) + "-wal";
  {
    auto state = StateStore::open_or_create(live, pass());
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->transaction([&](EncryptedDatabase& db) -> base::Status {
      for (int i = 0; i < kValues; ++i)
        if (auto s = db.put({"!room:x", "receipt", "m.read", "@user" + std::to_string(i) + ":x"}, value(i)); !s) return s;
      auto added = db.append_event("!room:x", "$first", "{}");
      if (!added) return added.failure();
      return base::ok();
    }));
    for (const std::string& name : {std::string(kStateDatabaseFile), log})
      write_file(crashed / name, FaultVfs::read_file(live / name));
  }
  const std::uint64_t log_pages = fs::file_size(crashed / log) / 16384 + 1;
  int cut_short = 0;
  for (std::uint64_t extra = 0; extra <= log_pages + 2; ++extra) {
    const fs::path into = disk / "store";
    fs::create_directories(into);
    for (const auto& entry : fs::directory_iterator(crashed)) fs::copy_file(entry.path(), into / entry.path().filename());
    fill_leaving(disk / "filler", extra * 16384);
    {
      auto state = StateStore::open(into, pass());
      ASSERT_TRUE(state) << extra << ": " << state.error();
    }
    const fs::path file = into / kStateDatabaseFile;
    if (fs::file_size(file) < header_pages(file) * 16384) ++cut_short;
    EXPECT_EQ(read_back(into, 1), "complete") << extra << " pages of space";
    fs::remove(disk / "filler");
    {
      auto state = StateStore::open(into, pass());
      ASSERT_TRUE(state) << extra << ": " << state.error();
      auto added = (*state)->transaction([&](EncryptedDatabase& db) -> base::Status {
        auto first = db.append_event("!room:x", "$first", "{}");  // already there: not added again
        if (!first) return first.failure();
        if (*first) return base::fail("an event was added twice");
        auto second = db.append_event("!room:x", "$second", "{}");
        if (!second) return second.failure();
        return base::ok();
      });
      EXPECT_TRUE(added) << extra << ": " << added.error();
    }
    EXPECT_EQ(read_back(into, 2), "complete") << extra << " pages of space, then space again";
    fs::remove_all(into);
  }
  EXPECT_GT(cut_short, 0);
}

TEST(StoreFaults, ACheckpointCutByARealFullTmpfsIsNotDamage) {
  TempFolder folder;
  const int status = tovan::test::run_child_test("StoreFaultsOnTmpfs.DISABLED_Child",
                                                 {{"TOVAN_TMPFS", (folder.path / "disk").string()}},
                                                 std::chrono::seconds(300), {"unshare", "-m", "--propagation", "private"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child: " << status;
}
