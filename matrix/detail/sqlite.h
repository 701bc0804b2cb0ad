#pragma once
// A thin RAII wrapper over SQLite for the library's store: one connection,
// prepared statements, and transactions that roll back unless committed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/files.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tovan::matrix::sql {

// What a store whose pages fail their checks, or that SQLite finds malformed, reports.
inline constexpr std::string_view kDamagedStore = "the store database is damaged or not a store of this program";
// Every page of a store ends in this many bytes that check the rest of it; a
// page read back from the database file that does not match fails to read.
inline constexpr int kPageCheckBytes = 8;
// What a write on a full disk reports.
inline constexpr std::string_view kDiskFull = base::kStoreFullText;

// read_only reads the database and its log without the shared-memory file
// (which cannot grow on a full disk); it keeps other connections out while open.
enum class OpenMode { read_only_immutable, read_only, read_write, create };

class Statement;

class Database {
 public:
  // read_only_immutable neither locks nor writes anything (no -wal/-shm files):
  // used to check a passphrase without touching the files.
  static base::Result<std::unique_ptr<Database>> open(const std::filesystem::path& file, OpenMode mode);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  base::Status execute(std::string_view sql);
  base::Result<Statement> prepare(std::string_view sql);
  std::string last_error() const;
  // The text for the latest failure: the damaged-store text for damage, else SQLite's own.
  std::string failure_text() const;
  // Whether the database's pages carry checks (kPageCheckBytes reserved at their end).
  bool pages_checked();
  // Asks for page checks: a new database gets them at its first write, an
  // existing one at the next VACUUM.
  base::Status request_page_checks();
  int changes() const;  // rows changed by the latest statement
  // Flushes the write-ahead log to the disk: what is committed survives a power
  // cut from here on (commits themselves do not wait for the disk).
  base::Status sync_log();
  // Inside a transaction: commits what it holds and begins the next one at once.
  base::Status commit_and_begin();
  // Frees the pages the connection caches and no transaction needs: after a large
  // commit, the next one's pages take their memory instead of adding to it.
  void release_cache();
  sqlite3* handle() { return db_; }

 private:
  friend class Statement;
  friend class Transaction;
  explicit Database(sqlite3* db) : db_(db) {}
  // A statement of the open transaction failed: damage, a full disk or an I/O
  // error end the transaction (SQLite may already have rolled it back), so
  // nothing more of it runs and it cannot commit, even when the caller passed
  // over the failure.
  void note_failure(int code, std::string text);
  // The failure that ended the open transaction, if one did.
  std::optional<std::string> ended_transaction() const;
  sqlite3* db_;
  bool in_transaction_ = false;
  std::optional<std::string> transaction_failure_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, base::ByteView blob);
  Statement& bind_null(int index);
  // Binds without copying: the bytes must stay as they are until the statement
  // has been run or reset.
  Statement& bind_static(int index, base::ByteView blob);
  Statement& bind_static(int index, std::string_view text);
  // True while a row is available; a failure reads as false and is kept in error().
  bool step();
  base::Status run();  // steps to the end
  void reset();  // also clears the bindings
  // Ready to run again, bindings kept: for a statement whose every use binds every parameter.
  void rewind();

  std::int64_t column_int(int index) const;
  std::string column_text(int index) const;
  base::Bytes column_blob(int index) const;
  // The column's bytes in place: valid until the next step() or reset().
  base::ByteView column_blob_view(int index) const;
  bool column_is_null(int index) const;
  const std::optional<std::string>& error() const { return error_; }

 private:
  friend class Database;
  Statement(Database* owner, sqlite3_stmt* stmt) : owner_(owner), db_(owner->db_), stmt_(stmt) {}
  Database* owner_ = nullptr;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<std::string> error_;
};

// Copies a database's write-ahead log into the database file on a thread of
// its own, with a connection of its own, so that a commit never waits for the
// disk flushes of a checkpoint. Replaces the writer's automatic checkpoints; the
// writer still checkpoints itself when the log grows far beyond the usual size
// (the thread cannot keep up).
class BackgroundCheckpoints {
 public:
  static base::Result<std::unique_ptr<BackgroundCheckpoints>> start(const std::filesystem::path& file,
                                                                    Database& writer);
  ~BackgroundCheckpoints();  // detaches from the writer, then waits for a running checkpoint to end
  BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
  BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;

  struct State;

 private:
  explicit BackgroundCheckpoints(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// BEGIN IMMEDIATE now; ROLLBACK at destruction unless commit() succeeded.
class Transaction {
 public:
  static base::Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ~Transaction();
  base::Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace tovan::matrix::sql
