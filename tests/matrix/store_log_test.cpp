// The store's write-ahead log as its file layer writes it: frames held back and
// written together must never leave a commit that is not whole in the file once
// it returns, nor hide frames from a read, nor turn a full disk into success.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_vfs.h"
#include "matrix/detail/sqlite.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace tovan;
using namespace tovan::matrix;
using tovan::matrix::testing::FaultVfs;
using tovan::matrix::testing::TempFolder;

namespace {

constexpr const char* kFile = "log.sqlite3";

std::string row_value(int row, int round) {
  std::string value = "row " + std::to_string(row) + " round " + std::to_string(round) + " ";
  value.resize(900, static_cast<char>('a' + (row + round) % 26));
  return value;
}

std::unique_ptr<sql::Database> open_log_database(const fs::path& file, int cache_pages) {
  auto db = sql::Database::open(file, sql::OpenMode::create);
  EXPECT_TRUE(db) << db.error();
  if (!db) return nullptr;
  EXPECT_TRUE((*db)->execute("PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                             "PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=" +
                             std::to_string(cache_pages)));
  EXPECT_TRUE((*db)->execute("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  return std::move(*db);
}

base::Status write_rows(sql::Database& db, int first, int count, int round) {
  auto put = db.prepare("INSERT INTO t(id, v) VALUES(?, ?) ON CONFLICT(id) DO UPDATE SET v = excluded.v");
  if (!put) return put.failure();
  for (int row = first; row < first + count; ++row) {
    put->bind(1, std::int64_t{row}).bind(2, std::string_view(row_value(row, round)));
    if (auto s = put->run(); !s) return s;
  }
  return base::ok();
}

// The rows [0, count) as `rounds` says each was last written; reads through `db`.
void expect_rows(sql::Database& db, const std::vector<int>& rounds) {
  auto rows = db.prepare("SELECT id, v FROM t ORDER BY id");
  ASSERT_TRUE(rows) << rows.error();
  std::size_t seen = 0;
  while (rows->step()) {
    const int id = static_cast<int>(rows->column_int(0));
    ASSERT_EQ(id, static_cast<int>(seen));
    ASSERT_LT(seen, rounds.size());
    ASSERT_EQ(rows->column_text(1), row_value(id, rounds[seen])) << "row " << id;
    ++seen;
  }
  ASSERT_FALSE(rows->error()) << *rows->error();
  EXPECT_EQ(seen, rounds.size());
}

// What a kill would leave: the database and its log as the files hold them now
// (the shared-memory index is rebuilt from the log).
fs::path copy_as_killed(const fs::path& from, const fs::path& into) {
  fs::create_directories(into);
  for (const char* suffix : {"", "-wal"})
    if (fs::exists(from / (std::string(kFile) + suffix)))
      fs::copy_file(from / (std::string(kFile) + suffix), into / (std::string(kFile) + suffix));
  return into / kFile;
}

}  // namespace

// Transactions of one frame up to many times what is held back at once, some
// spilling pages into the log before the commit and writing them again (which
// rewrites frames already in the file): after each commit returns, another
// connection reads every row, and a copy of the files as they stand opens with
// all of them, its log's checksums intact.
TEST(StoreLog, EveryCommitIsWholeInTheFileWhenItReturns) {
  struct Case {
    const char* name;
    int rows;        // written by each transaction, from row 0
    int cache_pages; // small: the transaction spills pages into the log early
    int rounds;      // writes of the same rows within one transaction
  };
  const Case cases[] = {
      {"one row", 1, 2000, 1},
      {"about one held-back run", 130, 2000, 1},
      {"many runs", 4000, 4000, 1},
      {"spilled and written again", 3000, 20, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    auto db = open_log_database(folder.path / kFile, c.cache_pages);
    ASSERT_TRUE(db);
    auto reader = sql::Database::open(folder.path / kFile, sql::OpenMode::read_write);
    ASSERT_TRUE(reader) << reader.error();
    std::vector<int> rounds;
    for (int commit = 1; commit <= 3; ++commit) {
      SCOPED_TRACE("commit " + std::to_string(commit));
      {
        auto tx = sql::Transaction::begin(*db);
        ASSERT_TRUE(tx) << tx.error();
        for (int round = 0; round < c.rounds; ++round) {
          const int stamp = commit * 10 + round;
          ASSERT_TRUE(write_rows(*db, 0, c.rows + commit, stamp));
          // Within the transaction, what was spilled into the log reads back.
          rounds.assign(static_cast<std::size_t>(c.rows + commit), stamp);
          expect_rows(*db, rounds);
        }
        ASSERT_TRUE(tx->commit());
      }
      expect_rows(**reader, rounds);
      const fs::path copy = copy_as_killed(folder.path, folder.path / ("killed-" + std::to_string(commit)));
      auto reopened = sql::Database::open(copy, sql::OpenMode::read_write);
      ASSERT_TRUE(reopened) << reopened.error();
      expect_rows(**reopened, rounds);
    }
  }
}

// A disk that fills while frames are held back, whether it stops a run of them
// or the commit's own last flush: the commit fails as on a full disk, what was
// committed before stays, and once there is space the next commit goes through.
TEST(StoreLog, AFullDiskUnderHeldBackFramesFailsTheCommit) {
  struct Case {
    const char* name;
    int rows;  // of the transaction that meets the full disk
  };
  for (const Case& c : {Case{"within the commit's flush", 10}, Case{"at a run's flush", 2000}}) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    FaultVfs vfs(folder.path);
    auto db = open_log_database(folder.path / kFile, 4000);
    ASSERT_TRUE(db);
    ASSERT_TRUE(write_rows(*db, 0, 50, 1));
    std::uint64_t used = 0;
    for (const auto& entry : fs::directory_iterator(folder.path)) used += entry.file_size();
    // Room for one frame more: less than either transaction needs.
    vfs.limit_space(used + 4096);
    {
      auto tx = sql::Transaction::begin(*db);
      ASSERT_TRUE(tx) << tx.error();
      ASSERT_TRUE(write_rows(*db, 0, c.rows, 2));
      auto committed = tx->commit();
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error(), sql::kDiskFull);
    }
    expect_rows(*db, std::vector<int>(50, 1));
    vfs.limit_space(std::nullopt);
    ASSERT_TRUE(write_rows(*db, 0, 60, 3));
    expect_rows(*db, std::vector<int>(60, 3));
    const fs::path copy = copy_as_killed(folder.path, folder.path / "killed");
    auto reopened = sql::Database::open(copy, sql::OpenMode::read_write);
    ASSERT_TRUE(reopened) << reopened.error();
    expect_rows(**reopened, std::vector<int>(60, 3));
  }
}
