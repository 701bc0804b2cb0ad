// Writes deferred to the store's writing thread: what is read meanwhile and what
// the store holds after are what the same calls give without it, and a write that
// fails there fails the calls after it and the transaction.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/secret.h"
#include "fault_vfs.h"
#include "matrix/detail/encrypted_database.h"
#include "matrix/store.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace tovan;
using namespace tovan::matrix;
using tovan::matrix::testing::FaultVfs;
using tovan::matrix::testing::TempFolder;

namespace {

base::SecretView pass() { return base::SecretView(std::string_view("p")); }

constexpr std::string_view kDiskFullText =
    "the disk holding the store is full: nothing more can be saved until space is freed";

std::string body(int i, std::size_t size) {
  return std::to_string(i) + ":" + std::string(size, static_cast<char>('a' + i % 26));
}

// Everything a mixed run of writes and reads gives: each read's result in order, as text
// (each value by its start and size).
using Log = std::vector<std::string>;

std::string brief(const std::string& value) { return value.substr(0, 12) + "/" + std::to_string(value.size()); }

void note(Log& log, const base::Result<std::optional<std::string>>& got) {
  log.push_back(!got ? "failed: " + got.error() : *got ? brief(**got) : "(none)");
}

// `any_order`: values listed in the order of their hidden keys, which each store draws anew.
void note(Log& log, const base::Result<std::vector<std::string>>& got, bool any_order = false) {
  if (!got) {
    log.push_back("failed: " + got.error());
    return;
  }
  std::vector<std::string> values = *got;
  if (any_order) std::sort(values.begin(), values.end());
  std::string all = std::to_string(values.size()) + ":";
  for (const auto& value : values) all += brief(value) + "|";
  log.push_back(all);
}

// Writes of every deferred kind (entries, a state chunk, event batches, some sealed
// ahead), each read back before and after pieces are committed.
base::Status mixed_writes(EncryptedDatabase& db, Log& log) {
  for (int i = 0; i < 30; ++i)
    if (auto s = db.put({"!a:x", "receipt", "m.read", "@u" + std::to_string(i % 20) + ":x"}, body(i, 500)); !s)
      return s;
  note(log, db.get({"!a:x", "receipt", "m.read", "@u3:x"}));
  note(log, db.list("!a:x", "receipt", "m.read"), true);

  std::vector<std::string> keys, values;
  for (int i = 0; i < 40; ++i) {
    keys.push_back("@m" + std::to_string(i) + ":x");
    values.push_back(body(i, 900));
  }
  std::vector<EncryptedDatabase::SlotValue> slots;
  for (int i = 0; i < 40; ++i) slots.push_back({"m.room.member", keys[i], values[i]});
  if (auto s = db.put_all("!a:x", "state", slots, false); !s) return s;
  note(log, db.get({"!a:x", "state", "m.room.member", "@m17:x"}));
  if (auto s = db.commit_piece_beyond(0); !s) return s;

  // Two scopes in turn, so their batches' numbers interleave; the second round in
  // each finds the first round's batches and repeats.
  std::vector<std::string> ids, bodies;
  for (int i = 0; i < 60; ++i) {
    ids.push_back("$" + std::to_string(i));
    bodies.push_back(body(i, 20'000));
  }
  for (int round = 0; round < 2; ++round) {
    for (std::string scope : {"!a:x", "!b:x"}) {
      std::vector<EncryptedDatabase::NewEvent> events;
      for (int i = round * 20; i < round * 20 + 30; ++i) events.push_back({ids[i], bodies[i]});
      auto added = db.append_events(scope, events, nullptr, round == 0);
      if (!added) return added.failure();
      log.push_back(scope + " added " + std::to_string(std::count(added->begin(), added->end(), true)));
      if (auto s = db.commit_piece_beyond(100'000); !s) return s;
    }
  }
  note(log, db.latest_events("!a:x", 100));
  note(log, db.event("!b:x", "$33"));

  // A new scope's events sealed ahead on another thread, under the next free number.
  auto first = db.next_batch_seq();
  if (!first) return first.failure();
  std::vector<EncryptedDatabase::NewEvent> events;
  for (int i = 0; i < 25; ++i) events.push_back({ids[i], bodies[i]});
  auto sealer = db.ahead_sealer();
  if (!sealer) return sealer.failure();
  std::optional<base::Result<EncryptedDatabase::SealedBatches>> sealed;
  std::thread([&] { sealed.emplace(sealer->seal_events("!c:x", events, *first)); }).join();
  if (!*sealed) return sealed->failure();
  auto added = db.append_events("!c:x", events, &**sealed, true);
  if (!added) return added.failure();
  note(log, db.latest_events("!c:x", 100));

  if (auto s = db.remove({"!a:x", "receipt", "m.read", "@u3:x"}); !s) return s;
  note(log, db.get({"!a:x", "receipt", "m.read", "@u3:x"}));
  if (auto s = db.put({"", "sync", "", "position"}, "s_after"); !s) return s;
  return base::ok();
}

// What the store holds of it all, read in a new process's way: from a store opened anew.
Log contents(const fs::path& folder) {
  Log log;
  auto store = StateStore::open(folder, pass());
  EXPECT_TRUE(store) << (store ? "" : store.error());
  if (!store) return log;
  EXPECT_TRUE((*store)->read([&](EncryptedDatabase& db) -> base::Status {
    note(log, db.list("!a:x", "receipt", "m.read"), true);
    note(log, db.list("!a:x", "state", "m.room.member"), true);
    for (std::string scope : {"!a:x", "!b:x", "!c:x"}) note(log, db.latest_events(scope, 1000));
    note(log, db.get({"", "sync", "", "position"}));
    return base::ok();
  }));
  return log;
}

}  // namespace

TEST(StoreDeferred, ReadsAndContentsAreThoseOfWritesMadeAtOnce) {
  struct Way {
    const char* name;
    bool deferred;
    Log reads;
    Log stored;
  };
  Way ways[] = {{"at once", false, {}, {}}, {"deferred", true, {}, {}}};
  for (Way& way : ways) {
    SCOPED_TRACE(way.name);
    TempFolder folder;
    {
      auto store = StateStore::open_or_create(folder.path, pass());
      ASSERT_TRUE(store) << store.error();
      ASSERT_TRUE((*store)->transaction([&](EncryptedDatabase& db) -> base::Status {
        if (way.deferred)
          if (auto s = db.defer_writes(); !s) return s;
        auto written = mixed_writes(db, way.reads);
        auto finished = db.finish_deferred_writes();
        if (!written) return written;
        return finished;
      }));
    }
    way.stored = contents(folder.path);
  }
  EXPECT_EQ(ways[1].reads, ways[0].reads);
  EXPECT_EQ(ways[1].stored, ways[0].stored);
  // The run wrote what it was meant to: the reads found it.
  ASSERT_EQ(ways[0].reads.size(), 11u);
  EXPECT_EQ(ways[0].reads[0], brief(body(23, 500)));
  EXPECT_EQ(ways[0].reads[1].substr(0, 3), "20:");
  EXPECT_EQ(ways[0].reads[2], brief(body(17, 900)));
  EXPECT_EQ(ways[0].reads[3], "!a:x added 30");
  EXPECT_EQ(ways[0].reads[5], "!a:x added 20");
  EXPECT_EQ(ways[0].reads[7].substr(0, 3), "50:");
  EXPECT_EQ(ways[0].reads[8], brief(body(33, 20'000)));
  EXPECT_EQ(ways[0].reads[9].substr(0, 3), "25:");
  EXPECT_EQ(ways[0].reads[10], "(none)");
  EXPECT_EQ(ways[0].stored.back(), brief("s_after"));
}

// The disk fills under the writing thread: the calls after the failed write report it,
// the position stays where it was, and once there is space the same writes succeed.
TEST(StoreDeferred, AWriteThatFailsOnTheThreadFailsTheTransaction) {
  TempFolder folder;
  {
    auto store = StateStore::open_or_create(folder.path, pass());
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->put({"", "sync", "", "position"}, "s_before"));
  }
  FaultVfs vfs(folder.path);
  auto store = StateStore::open(folder.path, pass());
  ASSERT_TRUE(store) << store.error();
  std::uintmax_t used = 0;
  for (const auto& entry : fs::directory_iterator(folder.path))
    if (entry.is_regular_file()) used += entry.file_size();
  vfs.limit_space(used + 256 * 1024);

  std::optional<std::string> first_failure;
  auto failed = (*store)->transaction([&](EncryptedDatabase& db) -> base::Status {
    if (auto s = db.defer_writes(); !s) return s;
    base::Status status = base::ok();
    for (int i = 0; i < 400 && status; ++i) {
      status = db.put({"!a:x", "receipt", "m.read", "@u" + std::to_string(i) + ":x"}, body(i, 4000));
      if (status && i % 100 == 99) status = db.commit_piece_beyond(0);
    }
    if (!status) first_failure = status.error();
    auto read = db.get({"", "sync", "", "position"});
    EXPECT_FALSE(read);
    if (!read) {
      EXPECT_EQ(read.error(), kDiskFullText);
    }
    auto finished = db.finish_deferred_writes();
    EXPECT_FALSE(finished);
    if (!finished) {
      EXPECT_EQ(finished.error(), kDiskFullText);
    }
    return finished;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kDiskFullText);
  ASSERT_TRUE(first_failure);
  EXPECT_EQ(*first_failure, kDiskFullText);
  auto position = (*store)->get({"", "sync", "", "position"});
  ASSERT_TRUE(position && *position);
  EXPECT_EQ(**position, "s_before");

  vfs.limit_space(std::nullopt);
  ASSERT_TRUE((*store)->transaction([&](EncryptedDatabase& db) -> base::Status {
    if (auto s = db.defer_writes(); !s) return s;
    for (int i = 0; i < 400; ++i)
      if (auto s = db.put({"!a:x", "receipt", "m.read", "@u" + std::to_string(i) + ":x"}, body(i, 4000)); !s) return s;
    if (auto s = db.put({"", "sync", "", "position"}, "s_after"); !s) return s;
    return db.finish_deferred_writes();
  }));
  store->reset();
  auto reopened = StateStore::open(folder.path, pass());
  ASSERT_TRUE(reopened) << reopened.error();
  ASSERT_TRUE((*reopened)->read([&](EncryptedDatabase& db) -> base::Status {
    auto all = db.list("!a:x", "receipt", "m.read");
    EXPECT_TRUE(all && all->size() == 400u);
    auto at = db.get({"", "sync", "", "position"});
    EXPECT_TRUE(at && *at && **at == "s_after");
    return base::ok();
  }));
}
