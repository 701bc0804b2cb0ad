#include "matrix/detail/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace tovan::matrix::sql {

namespace {

// The file layer every store connection uses: it passes everything to the
// process's default layer and, in a database file whose header reserves
// kPageCheckBytes per page, writes a check of each page into those bytes and
// fails the read of a page that no longer matches it (SQLITE_IOERR_DATA).
// Pages in the write-ahead log are covered by the log's own frame checksums;
// the log's frames are written in runs (see CheckedFile).
constexpr int kMaxInnerFile = 4096;  // room for the default layer's own file object

struct CheckedFile {
  sqlite3_file base;
  sqlite3_file* inner;
  bool database;  // the main database file, whose pages are checked
  int page_size;  // from the header; 0 until seen
  int reserved;
  // The write-ahead log: the frames appended since the last flush, which reach
  // the file in one call instead of two per frame (most of a large commit's
  // cost). A commit's last frame flushes them and goes straight through, so a
  // commit is whole in the file before SQLite makes it visible; every read,
  // size, sync or truncation of the log flushes first.
  bool log;
  bool write_through_next;  // the page after a commit frame's header
  std::uint8_t* pending;    // kLogBufferBytes once the log is first written
  int pending_size;
  sqlite3_int64 pending_offset;
  CheckedFile* log_file;       // the database's: its open log
  CheckedFile* database_file;  // the log's: its database
};

constexpr int kLogFrameHeader = 24;
// Just under what the platform's file layer writes in one call (128 KiB).
constexpr int kLogBufferBytes = 127 * 1024;

sqlite3_vfs* inner_vfs() { return sqlite3_vfs_find(nullptr); }

std::uint64_t page_check(const std::uint8_t* page, std::size_t size) {
  // Two running sums over 32-bit words, as the log's frame checksums: any changed
  // byte changes them, at a few cycles per word.
  std::uint32_t s1 = 0, s2 = 0;
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    std::uint32_t a, b;
    std::memcpy(&a, page + at, 4);
    std::memcpy(&b, page + at + 4, 4);
    s1 += a + s2;
    s2 += b + s1;
  }
  return (static_cast<std::uint64_t>(s1) << 32) | s2;
}

void note_header(CheckedFile* f, const std::uint8_t* header, int amount) {
  if (amount < 21) return;
  int size = (header[16] << 8) | header[17];
  if (size == 1) size = 65536;
  f->page_size = size;
  f->reserved = header[20];
}

bool checks_page(const CheckedFile* f, int amount, sqlite3_int64 offset) {
  return f->database && f->reserved == kPageCheckBytes && f->page_size > 0 && amount == f->page_size &&
         offset % f->page_size == 0;
}

CheckedFile* checked(sqlite3_file* file) { return reinterpret_cast<CheckedFile*>(file); }

int flush_log(CheckedFile* f) {
  if (f->pending_size == 0) return SQLITE_OK;
  const int size = f->pending_size;
  f->pending_size = 0;
  return f->inner->pMethods->xWrite(f->inner, f->pending, size, f->pending_offset);
}

int log_write(CheckedFile* f, const void* buffer, int amount, sqlite3_int64 offset) {
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // A frame header names the database's size only on the last frame of a commit.
  const bool commit_frame = amount == kLogFrameHeader && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  const bool through = commit_frame || f->write_through_next || amount > kLogBufferBytes;
  const bool follows = f->pending_size > 0 && offset == f->pending_offset + f->pending_size &&
                       f->pending_size + amount <= kLogBufferBytes;
  if (through || (f->pending_size > 0 && !follows)) {
    if (int rc = flush_log(f); rc != SQLITE_OK) return rc;
  }
  f->write_through_next = commit_frame;
  if (!through && !f->pending) f->pending = static_cast<std::uint8_t*>(std::malloc(kLogBufferBytes));
  if (through || !f->pending) return f->inner->pMethods->xWrite(f->inner, buffer, amount, offset);
  if (f->pending_size == 0) f->pending_offset = offset;
  std::memcpy(f->pending + f->pending_size, buffer, static_cast<std::size_t>(amount));
  f->pending_size += amount;
  return SQLITE_OK;
}

// Before anything that could read what the log holds.
int flush_first(sqlite3_file* file) { return checked(file)->log ? flush_log(checked(file)) : SQLITE_OK; }

int checked_close(sqlite3_file* file) {
  CheckedFile* f = checked(file);
  // Held frames belong to no commit (each commit flushes its own); they go to the file
  // anyway, as they would without this layer.
  (void)flush_first(file);
  std::free(f->pending);
  f->pending = nullptr;
  if (f->database_file && f->database_file->log_file == f) f->database_file->log_file = nullptr;
  if (f->log_file && f->log_file->database_file == f) f->log_file->database_file = nullptr;
  return f->inner->pMethods->xClose(f->inner);
}

int checked_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  CheckedFile* f = checked(file);
  if (int rc = flush_first(file); rc != SQLITE_OK) return rc;
  int rc = f->inner->pMethods->xRead(f->inner, buffer, amount, offset);
  if (rc != SQLITE_OK || !f->database) return rc;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  if (offset == 0) note_header(f, bytes, amount);
  if (checks_page(f, amount, offset)) {
    const std::size_t body = static_cast<std::size_t>(amount - kPageCheckBytes);
    const std::uint64_t expected = page_check(bytes, body);
    std::uint64_t stored;
    std::memcpy(&stored, bytes + body, sizeof stored);
    if (stored != expected) return SQLITE_IOERR_DATA;
  }
  return SQLITE_OK;
}

int checked_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  CheckedFile* f = checked(file);
  if (f->log) return log_write(f, buffer, amount, offset);
  if (f->database) {
    // The page's own buffer: the reserved bytes at its end belong to this layer.
    auto* bytes = static_cast<std::uint8_t*>(const_cast<void*>(buffer));
    if (offset == 0) note_header(f, bytes, amount);
    if (checks_page(f, amount, offset)) {
      const std::size_t body = static_cast<std::size_t>(amount - kPageCheckBytes);
      const std::uint64_t check = page_check(bytes, body);
      std::memcpy(bytes + body, &check, sizeof check);
    }
  }
  return f->inner->pMethods->xWrite(f->inner, buffer, amount, offset);
}

int checked_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = flush_first(file); rc != SQLITE_OK) return rc;
  return checked(file)->inner->pMethods->xTruncate(checked(file)->inner, size);
}
int checked_sync(sqlite3_file* file, int flags) {
  if (int rc = flush_first(file); rc != SQLITE_OK) return rc;
  return checked(file)->inner->pMethods->xSync(checked(file)->inner, flags);
}
int checked_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = flush_first(file); rc != SQLITE_OK) return rc;
  return checked(file)->inner->pMethods->xFileSize(checked(file)->inner, size);
}
int checked_lock(sqlite3_file* file, int level) { return checked(file)->inner->pMethods->xLock(checked(file)->inner, level); }
int checked_unlock(sqlite3_file* file, int level) {
  return checked(file)->inner->pMethods->xUnlock(checked(file)->inner, level);
}
int checked_check_lock(sqlite3_file* file, int* out) {
  return checked(file)->inner->pMethods->xCheckReservedLock(checked(file)->inner, out);
}
int checked_file_control(sqlite3_file* file, int op, void* arg) {
  if (int rc = flush_first(file); rc != SQLITE_OK) return rc;
  return checked(file)->inner->pMethods->xFileControl(checked(file)->inner, op, arg);
}
int checked_sector_size(sqlite3_file* file) { return checked(file)->inner->pMethods->xSectorSize(checked(file)->inner); }
int checked_characteristics(sqlite3_file* file) {
  return checked(file)->inner->pMethods->xDeviceCharacteristics(checked(file)->inner);
}
int checked_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return checked(file)->inner->pMethods->xShmMap(checked(file)->inner, region, size, extend, out);
}
int checked_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return checked(file)->inner->pMethods->xShmLock(checked(file)->inner, offset, n, flags);
}
// SQLite publishes a commit between the two halves of a barrier on the database
// file. The commit's frames are flushed already; this only keeps the rule that
// nothing held back outlives a barrier.
void checked_shm_barrier(sqlite3_file* file) {
  if (CheckedFile* log = checked(file)->log_file) (void)flush_log(log);
  checked(file)->inner->pMethods->xShmBarrier(checked(file)->inner);
}
int checked_shm_unmap(sqlite3_file* file, int delete_flag) {
  return checked(file)->inner->pMethods->xShmUnmap(checked(file)->inner, delete_flag);
}
// No memory-mapped reads: every page comes through checked_read.
int checked_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int checked_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kCheckedMethods = {
    3,                 checked_close,       checked_read,          checked_write,     checked_truncate,
    checked_sync,      checked_file_size,   checked_lock,          checked_unlock,    checked_check_lock,
    checked_file_control, checked_sector_size, checked_characteristics, checked_shm_map, checked_shm_lock,
    checked_shm_barrier, checked_shm_unmap, checked_fetch,         checked_unfetch};

int checked_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* inner = inner_vfs();
  auto* f = checked(file);
  std::memset(f, 0, sizeof(CheckedFile));
  if (inner->szOsFile > kMaxInnerFile) return SQLITE_CANTOPEN;
  f->inner = reinterpret_cast<sqlite3_file*>(f + 1);
  int rc = inner->xOpen(inner, name, f->inner, flags, out_flags);
  if (rc != SQLITE_OK) return rc;  // pMethods stays null: SQLite does not close it
  f->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  f->log = (flags & SQLITE_OPEN_WAL) != 0;
  if (f->log && name) {
    sqlite3_file* database = sqlite3_database_file_object(name);
    if (database && database->pMethods == &kCheckedMethods) {
      f->database_file = checked(database);
      checked(database)->log_file = f;
    }
  }
  file->pMethods = &kCheckedMethods;
  return SQLITE_OK;
}
int checked_delete(sqlite3_vfs*, const char* name, int sync_dir) { return inner_vfs()->xDelete(inner_vfs(), name, sync_dir); }
int checked_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return inner_vfs()->xAccess(inner_vfs(), name, flags, out);
}
int checked_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return inner_vfs()->xFullPathname(inner_vfs(), name, size, out);
}
void* checked_dl_open(sqlite3_vfs*, const char*) { return nullptr; }  // no extensions are loaded
void checked_dl_error(sqlite3_vfs*, int size, char* out) {
  if (size > 0) out[0] = '\0';
}
void (*checked_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void checked_dl_close(sqlite3_vfs*, void*) {}
int checked_randomness(sqlite3_vfs*, int size, char* out) { return inner_vfs()->xRandomness(inner_vfs(), size, out); }
int checked_sleep(sqlite3_vfs*, int micros) { return inner_vfs()->xSleep(inner_vfs(), micros); }
int checked_current_time(sqlite3_vfs*, double* out) { return inner_vfs()->xCurrentTime(inner_vfs(), out); }
int checked_last_error(sqlite3_vfs*, int size, char* out) {
  return inner_vfs()->xGetLastError ? inner_vfs()->xGetLastError(inner_vfs(), size, out) : 0;
}
int checked_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return inner_vfs()->xCurrentTimeInt64(inner_vfs(), out);
}

constexpr const char* kCheckedVfs = "tovan-checked";

const char* checked_vfs() {
  static std::once_flag once;
  static sqlite3_vfs vfs{};
  std::call_once(once, [] {
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(CheckedFile)) + kMaxInnerFile;
    vfs.mxPathname = inner_vfs()->mxPathname;
    vfs.zName = kCheckedVfs;
    vfs.xOpen = checked_open;
    vfs.xDelete = checked_delete;
    vfs.xAccess = checked_access;
    vfs.xFullPathname = checked_full_pathname;
    vfs.xDlOpen = checked_dl_open;
    vfs.xDlError = checked_dl_error;
    vfs.xDlSym = checked_dl_sym;
    vfs.xDlClose = checked_dl_close;
    vfs.xRandomness = checked_randomness;
    vfs.xSleep = checked_sleep;
    vfs.xCurrentTime = checked_current_time;
    vfs.xGetLastError = checked_last_error;
    vfs.xCurrentTimeInt64 = checked_current_time_int64;
    sqlite3_vfs_register(&vfs, 0);
  });
  return kCheckedVfs;
}

bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || code == SQLITE_IOERR_DATA;
}

bool is_disk_full(sqlite3* db, int code) {
  return (code & 0xff) == SQLITE_FULL || code == SQLITE_IOERR_SHMSIZE ||
         ((code & 0xff) == SQLITE_IOERR && db && sqlite3_system_errno(db) == ENOSPC);
}

std::string failure_of(sqlite3* db, int code) {
  if (is_damage(code)) return std::string(kDamagedStore);
  if (is_disk_full(db, code)) return std::string(kDiskFull);
  return "the store database failed: " + std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

}  // namespace

base::Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file, OpenMode mode) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  std::string name;
  if (mode == OpenMode::read_only_immutable) {
    // A URI with immutable=1: no locks, no journal, no file created or changed.
    std::string path = file.string();
    std::string escaped;
    for (char c : path) {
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
    // read_only opens for writing too: the exclusive lock it takes needs it.
    flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READWRITE | (mode == OpenMode::create ? SQLITE_OPEN_CREATE : 0);
  }
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, checked_vfs());
  if (rc != SQLITE_OK) {
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    std::string text = is_damage(code) || is_disk_full(db, code)
                           ? failure_of(db, code)
                           : "the store database could not be opened: " + std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return base::fail(std::move(text));
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  if (mode == OpenMode::read_only) {
    // Exclusive from the first read: the log's index lives in this process's
    // memory, not in the shared-memory file. Nothing is written, not even the
    // checkpoint a connection makes when it closes.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string text = "the store database could not be opened: " + std::string(sqlite3_errmsg(db));
      sqlite3_close(db);
      return base::fail(std::move(text));
    }
  }
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() { sqlite3_close_v2(db_); }

std::string Database::last_error() const { return sqlite3_errmsg(db_); }

std::string Database::failure_text() const { return failure_of(db_, sqlite3_extended_errcode(db_)); }

bool Database::pages_checked() {
  int reserved = -1;  // asks without changing
  return sqlite3_file_control(db_, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved) == SQLITE_OK &&
         reserved == kPageCheckBytes;
}

base::Status Database::request_page_checks() {
  int reserved = kPageCheckBytes;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved) != SQLITE_OK)
    return base::fail(failure_text());
  return base::ok();
}

int Database::changes() const { return sqlite3_changes(db_); }

base::Status Database::sync_log() {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK)
    return base::fail("the store database failed: " + last_error());
  // No log open: nothing has been written since the last checkpoint, which syncs.
  if (!log || !log->pMethods) return base::ok();
  if (int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
    return base::fail("the store database failed: " + std::string(sqlite3_errstr(rc)));
  return base::ok();
}

void Database::note_failure(int code, std::string text) {
  if (!in_transaction_ || transaction_failure_) return;
  const int primary = code & 0xff;
  if (is_damage(code) || is_disk_full(db_, code) || primary == SQLITE_IOERR || primary == SQLITE_NOMEM)
    transaction_failure_ = std::move(text);
}

std::optional<std::string> Database::ended_transaction() const {
  if (!in_transaction_) return std::nullopt;
  if (transaction_failure_) return transaction_failure_;
  // Rolled back underneath by a failure that was not seen here.
  if (sqlite3_get_autocommit(db_)) return std::string("the store database failed: its transaction was rolled back");
  return std::nullopt;
}

base::Status Database::execute(std::string_view sql) {
  if (auto ended = ended_transaction()) return base::fail(*ended);
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(db_);
    std::string error = is_damage(code) || is_disk_full(db_, code) ? failure_text()
                                                                  : "the store database failed: " + std::string(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    note_failure(code, error);
    return base::fail(std::move(error));
  }
  return base::ok();
}

base::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return base::fail(failure_text());
  return Statement(this, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), error_(std::move(other.error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    owner_ = other.owner_;
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::bind(int index, base::ByteView blob) {
  sqlite3_bind_blob(stmt_, index, blob.empty() ? "" : static_cast<const void*>(blob.data()),
                    static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  return *this;
}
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

bool Statement::step() {
  if (owner_->in_transaction_) {
    if (auto ended = owner_->ended_transaction()) {
      error_ = std::move(*ended);
      return false;
    }
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    const int code = sqlite3_extended_errcode(db_);
    error_ = failure_of(db_, code);
    owner_->note_failure(code, *error_);
  }
  return false;
}

base::Status Statement::run() {
  while (step()) {
  }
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

void Statement::rewind() {
  sqlite3_reset(stmt_);
  error_.reset();
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }
std::string Statement::column_text(int index) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))) : std::string();
}
base::Bytes Statement::column_blob(int index) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  return p ? base::Bytes(p, p + sqlite3_column_bytes(stmt_, index)) : base::Bytes();
}
base::ByteView Statement::column_blob_view(int index) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  return p ? base::ByteView(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))) : base::ByteView();
}
bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

void Database::release_cache() { sqlite3_db_release_memory(db_); }

base::Status Database::commit_and_begin() {
  if (auto ended = ended_transaction()) return base::fail(*ended);
  in_transaction_ = false;
  if (auto s = execute("COMMIT"); !s) {
    in_transaction_ = true;
    return s;
  }
  if (auto s = execute("BEGIN IMMEDIATE"); !s) return s;
  in_transaction_ = true;
  transaction_failure_.reset();
  return base::ok();
}

base::Result<Transaction> Transaction::begin(Database& db) {
  if (auto s = db.execute("BEGIN IMMEDIATE"); !s) return s.failure();
  db.in_transaction_ = true;
  db.transaction_failure_.reset();
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (!db_) return;
  db_->in_transaction_ = false;
  db_->transaction_failure_.reset();
  if (!sqlite3_get_autocommit(db_->handle())) (void)db_->execute("ROLLBACK");
}

base::Status Transaction::commit() {
  // A transaction that met damage or a full disk does not commit what is left of it.
  if (auto ended = db_->ended_transaction()) return base::fail(*ended);
  db_->in_transaction_ = false;
  auto s = db_->execute("COMMIT");
  if (s) {
    db_ = nullptr;
  } else {
    db_->in_transaction_ = true;
  }
  return s;
}

namespace {
// SQLite's own automatic checkpoint starts at this many log pages.
constexpr int kCheckpointPages = 1000;
// When this many pages of the log are still to be copied, the thread has not kept up:
// the writer checkpoints itself.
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
  // Pages of the log that the last checkpoint found copied. The log only starts again
  // from its beginning once it is copied whole, so while a long write keeps the writer
  // busy it just grows: its size alone does not tell whether the thread keeps up.
  std::atomic<int> copied{0};
  int last_pages = 0;  // the writer's: the log's size at its previous commit

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return wanted || stopping; });
      if (stopping) return;
      wanted = false;
      lock.unlock();
      // Passive: copies what it can without waiting for the writer or readers; a
      // failure (busy) only leaves the log longer until the next attempt.
      checkpoint(connection->handle(), nullptr);
      lock.lock();
    }
  }

  void checkpoint(sqlite3* db, const char* name) {
    int pages = 0;
    int done = 0;
    if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &pages, &done) == SQLITE_OK && done >= 0)
      copied.store(done);
  }

  static int on_commit(void* context, sqlite3* db, const char* name, int pages) {
    auto* self = static_cast<State*>(context);
    if (pages < self->last_pages) self->copied.store(0);  // the log started again
    self->last_pages = pages;
    if (pages - std::min(pages, self->copied.load()) >= kWriterCheckpointPages) {
      self->checkpoint(db, name);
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
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  sqlite3_wal_hook(writer.handle(), &State::on_commit, raw);
  return std::unique_ptr<BackgroundCheckpoints>(new BackgroundCheckpoints(std::move(state)));
}

BackgroundCheckpoints::BackgroundCheckpoints(std::unique_ptr<State> state) : state_(std::move(state)) {}

BackgroundCheckpoints::~BackgroundCheckpoints() {
  sqlite3_wal_hook(state_->writer->handle(), nullptr, nullptr);
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  state_->thread.join();
}

}  // namespace tovan::matrix::sql
