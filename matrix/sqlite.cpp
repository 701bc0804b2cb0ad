/*
 * Wraps SQLite connections, prepared statements and write transactions in owning objects, and
 * moves the log's checkpoints off the writing thread. A Database prepares Statements, which are
 * bound, stepped and read, then reset or rewound for another use. SQLite errors in running
 * statements come back as a failed status, or wait in the statement's error_ until run() reports
 * them. Connections are opened without SQLite's own mutex, so no two threads may use one at the
 * same time; the checkpoint thread therefore has a connection of its own.
 */
#include "matrix/sqlite.h"

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace tovan::matrix::sql {

base::Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file, OpenMode mode) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  std::string name;
  if (mode == OpenMode::read_only_immutable) {
    // A URI with immutable=1: no locks, no journal, no file created or changed.
    std::string path = file.string();
    std::string escaped;
    for (char c : path) {
      // These three would end or alter the path inside a URI, so each becomes a percent escape
      // made from its two hex digits: '?' is 0x3F, so "a?b" turns into "a%3Fb".
      if (c == '%' || c == '?' || c == '#') {
        static constexpr char hex[] = "0123456789ABCDEF";
        escaped += '%';
        escaped += hex[(static_cast<unsigned char>(c) >> 4) & 15];
        escaped += hex[static_cast<unsigned char>(c) & 15];
      } else {
        escaped += c;
      }
    }
    name = "file:" + escaped + "?mode=ro&immutable=1";
    flags |= SQLITE_OPEN_READONLY;
  } else {
    name = file.string();
    // Assigns the flags afresh, which drops SQLITE_OPEN_URI: the path goes in as a file name and
    // needs no escaping. Without OpenMode::create a missing file is an error.
    flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READWRITE | (mode == OpenMode::create ? SQLITE_OPEN_CREATE : 0);
  }
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle. Its message is copied before the close that
    // frees it.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return base::fail("the store database could not be opened: " + text);
  }
  // Wait up to 5000 ms for another connection's lock before reporting busy.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Database>(new Database(db));
}

// With close_v2, a connection that still has unfinalized statements lives on until the last of
// them is finalized.
Database::~Database() { sqlite3_close_v2(db_); }

std::string Database::last_error() const { return sqlite3_errmsg(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

base::Status Database::sync_log() {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK)
    return base::fail("the store database failed: " + last_error());
  // No log open: nothing has been written since the last checkpoint, which syncs.
  if (!log || !log->pMethods) return base::ok();
  // Calls the log file's own sync, past the connection, so the error text comes from the returned
  // code and not from last_error().
  if (int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
    return base::fail("the store database failed: " + std::string(sqlite3_errstr(rc)));
  return base::ok();
}

base::Status Database::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message ? message : last_error();
    sqlite3_free(message);
    return base::fail("the store database failed: " + error);
  }
  return base::ok();
}

base::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so no terminator is needed. Only the first statement in the text is
  // compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return base::fail("the store database failed: " + last_error());
  return Statement(db_, stmt);
}

// The source is left with a null statement, which its destructor can finalize harmlessly.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), error_(std::move(other.error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Parameters count from 1, columns from 0. A stepped statement must be reset or rewound before it
// is bound again.
Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::bind(int index, base::ByteView blob) {
  // A null pointer would bind NULL, so an empty view passes "" to store a zero-length blob.
  // SQLITE_TRANSIENT makes SQLite copy the bytes.
  sqlite3_bind_blob(stmt_, index, blob.empty() ? "" : static_cast<const void*>(blob.data()),
                    static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  return *this;
}
// Binds without copying: the bytes must stay alive and unchanged until the parameter is bound
// again, reset() clears it or the statement is finalized.
Statement& Statement::bind_static(int index, base::ByteView blob) {
  sqlite3_bind_blob(stmt_, index, blob.empty() ? "" : static_cast<const void*>(blob.data()),
                    static_cast<int>(blob.size()), SQLITE_STATIC);
  return *this;
}
Statement& Statement::bind_static(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  return *this;
}
Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

// False means either no more rows or a failure; the failure's text stays in error_.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) error_ = "the store database failed: " + std::string(sqlite3_errmsg(db_));
  return false;
}

base::Status Statement::run() {
  while (step()) {
  }
  // Leaves the statement ready for another run with its bindings kept. The error text was already
  // taken in step().
  sqlite3_reset(stmt_);
  if (error_) {
    auto e = std::move(*error_);
    error_.reset();
    return base::fail(std::move(e));
  }
  return base::ok();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  error_.reset();
}

// Unlike reset(), keeps the bindings, so the same query can run again.
void Statement::rewind() {
  sqlite3_reset(stmt_);
  error_.reset();
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }
std::string Statement::column_text(int index) const {
  // Text first, length second: fetching the text may convert the value and change its byte count.
  // NULL reads as an empty string.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))) : std::string();
}
base::Bytes Statement::column_blob(int index) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  return p ? base::Bytes(p, p + sqlite3_column_bytes(stmt_, index)) : base::Bytes();
}
// The view points into SQLite's memory and ends with the next step, reset or finalize, or a
// conversion of the column.
base::ByteView Statement::column_blob_view(int index) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  return p ? base::ByteView(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))) : base::ByteView();
}
bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

base::Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock at the start, so a competing writer is met here and not halfway
  // through the work.
  if (auto s = db.execute("BEGIN IMMEDIATE"); !s) return s.failure();
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->execute("ROLLBACK");
}

base::Status Transaction::commit() {
  auto s = db_->execute("COMMIT");
  // Only a successful commit disarms the destructor; after a failed one it still rolls back.
  if (s) db_ = nullptr;
  return s;
}

namespace {
// SQLite's own automatic checkpoint starts at this many log pages.
constexpr int kCheckpointPages = 1000;
// Well beyond it the writer stops relying on the thread and checkpoints itself.
constexpr int kWriterCheckpointPages = 4 * kCheckpointPages;
}  // namespace

struct BackgroundCheckpoints::State {
  std::unique_ptr<Database> connection;
  Database* writer = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  bool wanted = false;
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return wanted || stopping; });
      if (stopping) return;
      // Cleared before the checkpoint, so a request arriving during it starts another round.
      wanted = false;
      // Unlocked while copying, or a commit's hook would wait for the whole checkpoint.
      lock.unlock();
      // Passive: copies what it can without waiting for the writer or readers; a
      // failure (busy) only leaves the log longer until the next attempt.
      sqlite3_wal_checkpoint_v2(connection->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }

  // Called on the writing thread after a commit, with the log's length in pages: 999 does nothing,
  // 1000 to 3999 wakes the thread, 4000 or more checkpoints right here.
  static int on_commit(void* context, sqlite3* db, const char* name, int pages) {
    auto* self = static_cast<State*>(context);
    if (pages >= kWriterCheckpointPages) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
      {
        std::lock_guard lock(self->mutex);
        self->wanted = true;
      }
      self->wake.notify_one();
    }
    return SQLITE_OK;
  }
};

base::Result<std::unique_ptr<BackgroundCheckpoints>> BackgroundCheckpoints::start(const std::filesystem::path& file,
                                                                                  Database& writer) {
  auto connection = Database::open(file, OpenMode::read_write);
  if (!connection) return connection.failure();
  // A connection learns that the database keeps a log only when it first reads
  // it; until then a checkpoint through it does nothing.
  if (auto s = (*connection)->execute("SELECT count(*) FROM sqlite_schema"); !s) return s.failure();
  auto state = std::make_unique<State>();
  state->connection = std::move(*connection);
  state->writer = &writer;
  // The State stays at this heap address when its unique_ptr moves, so the thread and the hook can
  // both keep the pointer.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  // Replaces any earlier hook on the writer, SQLite's automatic checkpoint included.
  sqlite3_wal_hook(writer.handle(), &State::on_commit, raw);
  return std::unique_ptr<BackgroundCheckpoints>(new BackgroundCheckpoints(std::move(state)));
}

BackgroundCheckpoints::BackgroundCheckpoints(std::unique_ptr<State> state) : state_(std::move(state)) {}

BackgroundCheckpoints::~BackgroundCheckpoints() {
  // The hook goes first, as it points into State. The writer must therefore outlive this object.
  sqlite3_wal_hook(state_->writer->handle(), nullptr, nullptr);
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  // Waits for a running checkpoint to finish before State and its connection are destroyed; a
  // request not yet begun is dropped.
  state_->thread.join();
}

}  // namespace tovan::matrix::sql
