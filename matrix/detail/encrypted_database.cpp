#include "matrix/detail/encrypted_database.h"

#include <sys/stat.h>

#include <array>

#include <algorithm>
#include <compare>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"

namespace tovan::matrix {
namespace {

constexpr std::uint32_t kPbkdf2Iterations = 200'000;
constexpr std::size_t kSaltBytes = 16;
// The header's record of the fast form: its keys wrapped under an HKDF-SHA-256 key.
constexpr std::string_view kFastDerivation = "hkdf-sha256";
constexpr std::size_t kNonceBytes = StoreCipher::kNonceBytes;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS entries(
  scope BLOB NOT NULL, kind TEXT NOT NULL, grp BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS entries_key ON entries(scope, kind, grp, key);
CREATE TABLE IF NOT EXISTS timeline(seq INTEGER PRIMARY KEY, scope BLOB NOT NULL, ids BLOB NOT NULL, value BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS timeline_scope ON timeline(scope, seq);
CREATE TABLE IF NOT EXISTS chunks(
  seq INTEGER PRIMARY KEY, scope BLOB NOT NULL, kind TEXT NOT NULL, keys BLOB NOT NULL, value BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS chunks_scope ON chunks(scope, kind);
)sql";

// Before schema 3 entries were stored in the order of their keys, and a sync writing
// rows for many rooms changed pages all over the table; the values are sealed the
// same way in every schema.
constexpr std::string_view kMoveEntries = R"sql(
CREATE TABLE entries_3(
  scope BLOB NOT NULL, kind TEXT NOT NULL, grp BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL);
INSERT INTO entries_3(scope, kind, grp, key, value) SELECT scope, kind, grp, key, value FROM entries;
DROP TABLE entries;
ALTER TABLE entries_3 RENAME TO entries;
CREATE UNIQUE INDEX entries_key ON entries(scope, kind, grp, key);
)sql";

// Schema 1 kept one row per cached event in `events`, and its entries were keyed
// without their group; the move above keys them by it too.
constexpr std::string_view kMigrateLogFrom1 = R"sql(
CREATE TABLE timeline(seq INTEGER PRIMARY KEY, scope BLOB NOT NULL, ids BLOB NOT NULL, value BLOB NOT NULL);
CREATE INDEX timeline_scope ON timeline(scope, seq);
CREATE TABLE chunks(
  seq INTEGER PRIMARY KEY, scope BLOB NOT NULL, kind TEXT NOT NULL, keys BLOB NOT NULL, value BLOB NOT NULL);
CREATE INDEX chunks_scope ON chunks(scope, kind);
)sql";

// The event log is kept in batches: one row holds several events of a scope,
// sealed together, with the hidden IDs of its events in `ids` (16 bytes each, in
// order) and, per event, the value's length (4 bytes, little-endian) and the
// value. A batch grows until this size, so that reading one event never opens
// much more than it and finding an ID reads few rows.
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kEntryHeader = 4;
constexpr std::size_t kKeyBytes = 16;
constexpr std::string_view kBatchKind = "timeline";
// Chunks of values written together close at this size: one is opened whole to read one value.
constexpr std::size_t kChunkBytes = 16 * 1024;
// What the caller may run ahead of the writing thread: it waits beyond, so the rows
// queued add little to what a large sync holds.
constexpr std::size_t kMostDeferredBytes = 1024 * 1024;
constexpr std::size_t kChunkKeyBytes = 32;

// The page cache keeps 4 MiB. A transaction may hold up to 12 MiB of changed pages
// before writing some to the log early: a sync's piece (kPieceBytes) then never does,
// which would write the pages it changes again (the B-tree's upper pages each time)
// and have the commit read back and re-sum every frame after the first rewritten one.
constexpr const char* kConnectionSettings =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-4096; PRAGMA cache_spill=-12288;";

const std::string kWrongPassphrase = "the store passphrase does not open this store";
const std::string kDamaged(sql::kDamagedStore);

base::Result<std::optional<base::Bytes>> read_meta(sql::Database& db, std::string_view name) {
  auto stmt = db.prepare("SELECT value FROM meta WHERE name = ?");
  // No meta table: not a store; a full disk stays a full disk.
  if (!stmt) return base::fail(stmt.error() == sql::kDiskFull ? stmt.error() : kDamaged);
  stmt->bind(1, name);
  if (stmt->step()) return std::optional<base::Bytes>(stmt->column_blob(0));
  if (stmt->error()) return base::fail(*stmt->error());
  return std::optional<base::Bytes>();
}

base::Status write_meta(sql::Database& db, std::string_view name, base::ByteView value) {
  auto stmt = db.prepare("INSERT OR REPLACE INTO meta(name, value) VALUES(?, ?)");
  if (!stmt) return stmt.failure();
  stmt->bind(1, name).bind(2, value);
  return stmt->run();
}

}  // namespace

namespace {

struct Unlocked {
  std::unique_ptr<StoreCipher> cipher;
  int version = 0;
  bool stretched = false;  // opened through PBKDF2, not the wrapped keys
  base::Bytes salt;
};

// Reads the salt and check value and proves the passphrase; touches nothing.
base::Result<Unlocked> unlock(sql::Database& db, base::SecretView passphrase) {
  auto version = read_meta(db, "schema_version");
  auto salt = read_meta(db, "salt");
  auto check = read_meta(db, "check");
  auto derivation = read_meta(db, "key_derivation");
  if (!version || !salt || !check || !derivation || !*version || !*salt || !*check) return base::fail(kDamaged);
  int schema = std::atoi(base::to_string(**version).c_str());
  if (schema < 1) return base::fail(kDamaged);
  if (schema > kStoreSchemaVersion) return base::fail("the store was written by a newer version of the program");
  if ((*check)->size() <= kNonceBytes) return base::fail(kDamaged);
  Unlocked unlocked;
  unlocked.version = schema;
  unlocked.salt = **salt;
  if (*derivation) {
    auto wrapped = read_meta(db, "wrapped_keys");
    if (base::to_string(**derivation) != kFastDerivation || !wrapped || !*wrapped) return base::fail(kDamaged);
    auto cipher = StoreCipher::unwrap(passphrase, **salt, **wrapped);
    if (!cipher) return cipher.failure();
    // Keys that unwrap but fail the check were not the store's.
    if (!(*cipher)->opens_check(**check)) return base::fail(kDamaged);
    unlocked.cipher = std::move(*cipher);
    return unlocked;
  }
  auto iterations = read_meta(db, "iterations");
  if (!iterations || !*iterations) return base::fail(kDamaged);
  long count = std::atol(base::to_string(**iterations).c_str());
  if (count < 1 || count > 100'000'000) return base::fail(kDamaged);
  auto cipher = StoreCipher::derive(passphrase, **salt, static_cast<std::uint32_t>(count));
  if (!cipher) return cipher.failure();
  if (!(*cipher)->opens_check(**check)) return base::fail(kWrongPassphrase);
  unlocked.cipher = std::move(*cipher);
  unlocked.stretched = true;
  return unlocked;
}

base::Result<Unlocked> unlock_without_writing(const std::filesystem::path& file, base::SecretView passphrase) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return base::fail("the store database does not exist");
  auto db = sql::Database::open(file, sql::OpenMode::read_only_immutable);
  auto unlocked = db ? unlock(**db, passphrase) : base::Result<Unlocked>(db.failure());
  if (unlocked || unlocked.error() != kDamaged) return unlocked;
  // The main file alone is not the store while a log is left: a checkpoint cut
  // short by a full disk leaves the file shorter than its header says, with
  // every committed page still in the log. Read again with the log (still
  // writing nothing) before calling it damage.
  const auto log_size = std::filesystem::file_size(file.string() + "-wal", ec);
  if (ec || log_size == 0) return unlocked;
  db = sql::Database::open(file, sql::OpenMode::read_only);
  if (!db) return db.failure();
  return unlock(**db, passphrase);
}

}  // namespace

// The prepared statements, each kept once a connection.
enum class EncryptedDatabase::Query : std::uint8_t {
  entry_value,
  put_entry,
  remove_entry,
  group_entries,
  kind_entries,
  remove_kind_entries,
  batch_sizes,
  batch_ids_newest_first,
  batches_newest_first,
  remove_batches,
  next_batch_seq,
  put_batch,
  batch_value,
  any_entry,
  any_chunk,
  chunk_keys,
  chunk_value,
  put_chunk,
  next_chunk_seq,
  remove_kind_chunks,
  remove_chunk,
  batch_ids,
  any_kind_entry,
  any_kind_chunk,
  any_batch,
  count,
};

namespace {

// The text of each query: one place, so a name can never stand for two statements.
std::string_view query_text(EncryptedDatabase::Query query) {
  using Query = EncryptedDatabase::Query;
  switch (query) {
    case Query::entry_value: return "SELECT value FROM entries WHERE scope = ? AND kind = ? AND grp = ? AND key = ?";
    case Query::put_entry:
      return "INSERT INTO entries(scope, kind, grp, key, value) VALUES(?, ?, ?, ?, ?) "
             "ON CONFLICT(scope, kind, grp, key) DO UPDATE SET value = excluded.value";
    case Query::remove_entry: return "DELETE FROM entries WHERE scope = ? AND kind = ? AND grp = ? AND key = ?";
    case Query::group_entries: return "SELECT key, value FROM entries WHERE scope = ? AND kind = ? AND grp = ?";
    case Query::kind_entries: return "SELECT key, value FROM entries WHERE scope = ? AND kind = ?";
    case Query::remove_kind_entries: return "DELETE FROM entries WHERE scope = ? AND kind = ?";
    case Query::batch_sizes: return "SELECT seq, ids, length(value) FROM timeline WHERE scope = ? ORDER BY seq";
    case Query::batch_ids_newest_first: return "SELECT seq, ids FROM timeline WHERE scope = ? ORDER BY seq DESC";
    case Query::batches_newest_first: return "SELECT seq, ids, value FROM timeline WHERE scope = ? ORDER BY seq DESC";
    case Query::remove_batches: return "DELETE FROM timeline WHERE scope = ?";
    case Query::next_batch_seq: return "SELECT coalesce(max(seq), 0) + 1 FROM timeline";
    // An upsert, not INSERT OR REPLACE: REPLACE on a table with an index may delete a row and
    // insert one, so SQLite keeps undo copies of every page the statement touches, and past
    // 64 KiB of them writes those of the rest of the transaction to a temporary file.
    case Query::put_batch:
      return "INSERT INTO timeline(seq, scope, ids, value) VALUES(?, ?, ?, ?) "
             "ON CONFLICT(seq) DO UPDATE SET scope = excluded.scope, ids = excluded.ids, value = excluded.value";
    case Query::batch_value: return "SELECT value FROM timeline WHERE seq = ?";
    case Query::any_entry: return "SELECT 1 FROM entries WHERE scope = ? AND kind = ? LIMIT 1";
    case Query::any_chunk: return "SELECT 1 FROM chunks WHERE scope = ? AND kind = ? LIMIT 1";
    case Query::chunk_keys: return "SELECT seq, keys FROM chunks WHERE scope = ? AND kind = ?";
    case Query::chunk_value: return "SELECT value FROM chunks WHERE seq = ?";
    case Query::put_chunk:
      return "INSERT INTO chunks(seq, scope, kind, keys, value) VALUES(?, ?, ?, ?, ?) ON CONFLICT(seq) DO UPDATE SET "
             "scope = excluded.scope, kind = excluded.kind, keys = excluded.keys, value = excluded.value";
    case Query::next_chunk_seq: return "SELECT coalesce(max(seq), 0) + 1 FROM chunks";
    case Query::remove_kind_chunks: return "DELETE FROM chunks WHERE scope = ? AND kind = ?";
    case Query::remove_chunk: return "DELETE FROM chunks WHERE seq = ?";
    case Query::batch_ids: return "SELECT seq, ids FROM timeline WHERE scope = ? ORDER BY seq";
    case Query::any_kind_entry: return "SELECT 1 FROM entries WHERE kind = ? LIMIT 1";
    case Query::any_kind_chunk: return "SELECT 1 FROM chunks WHERE kind = ? LIMIT 1";
    case Query::any_batch: return "SELECT 1 FROM timeline LIMIT 1";
    case Query::count: break;
  }
  return {};
}

}  // namespace

EncryptedDatabase::EncryptedDatabase(std::unique_ptr<sql::Database> db, std::unique_ptr<StoreCipher> cipher,
                                     int version)
    : db_(std::move(db)), cipher_(std::move(cipher)), schema_version_(version) {
  statements_.resize(static_cast<std::size_t>(Query::count));
}

// A row to store, or a piece to commit.
struct EncryptedDatabase::RowWrite {
  Query query = Query::count;  // put_entry, put_batch or put_chunk; count: commit the piece
  std::int64_t seq = 0;
  std::string scope;
  std::string kind;
  Hidden group{};
  Hidden key{};
  std::string keys;  // a batch's event IDs or a chunk's slot keys
  std::string sealed;
};

struct EncryptedDatabase::Deferred {
  std::mutex mutex;
  std::condition_variable wake;  // the writing thread waits on it
  std::condition_variable done;  // the caller waits on it
  std::deque<RowWrite> rows;
  std::size_t bytes = 0;  // of the rows queued or being written
  bool writing = false;
  bool stop = false;
  std::optional<std::string> failure;  // what the first write that failed gave
  // The next free numbers, kept by the caller: looking them up would wait for the writes.
  std::int64_t next_batch = 0;
  std::int64_t next_chunk = 0;
  std::thread thread;
};

EncryptedDatabase::~EncryptedDatabase() {
  (void)finish_deferred_writes();
  statements_.clear();
  checkpoints_.reset();
  db_.reset();  // the last connection to close checkpoints what is left
}

base::Status EncryptedDatabase::start_checkpoints(const std::filesystem::path& file) {
  auto checkpoints = sql::BackgroundCheckpoints::start(file, *db_);
  if (!checkpoints) return checkpoints.failure();
  checkpoints_ = std::move(*checkpoints);
  return base::ok();
}

base::Status EncryptedDatabase::verify(const std::filesystem::path& file, base::SecretView passphrase) {
  auto unlocked = unlock_without_writing(file, passphrase);
  if (!unlocked) return unlocked.failure();
  return base::ok();
}

base::Result<std::unique_ptr<EncryptedDatabase>> EncryptedDatabase::open(const std::filesystem::path& file,
                                                                         base::SecretView passphrase,
                                                                         PassphraseOrigin origin) {
  auto unlocked = unlock_without_writing(file, passphrase);
  if (!unlocked) return unlocked.failure();
  std::unique_ptr<EncryptedDatabase> store(
      new EncryptedDatabase(nullptr, std::move(unlocked->cipher), unlocked->version));
  store->file_ = file;
  // A log left behind means the last run did not close the store: its pages are
  // all checked now, not only as they are read.
  std::error_code ec;
  const auto log_size = std::filesystem::file_size(file.string() + "-wal", ec);
  store->check_all_pages_ = !ec && log_size > 0;
  auto connected = store->connect_writable();
  // On a full disk what is stored can still be read; writes wait for space.
  if (!connected && connected.error() == sql::kDiskFull) connected = store->connect_read_only();
  if (!connected) return connected.failure();
  if (unlocked->stretched && origin == PassphraseOrigin::drawn && !store->read_only_) {
    // Without space the store keeps its stretched form until a later open.
    if (auto wrapped = store->wrap_keys(passphrase, unlocked->salt); !wrapped && wrapped.error() != sql::kDiskFull)
      return wrapped.failure();
  }
  return store;
}

base::Status EncryptedDatabase::wrap_keys(base::SecretView passphrase, base::ByteView salt) {
  auto wrapped = cipher_->wrapped_keys(passphrase, salt);
  if (!wrapped) return wrapped.failure();
  {
    auto tx = sql::Transaction::begin(*db_);
    if (!tx) return tx.failure();
    if (auto s = write_meta(*db_, "wrapped_keys", *wrapped); !s) return s;
    if (auto s = write_meta(*db_, "key_derivation", base::as_bytes(kFastDerivation)); !s) return s;
    if (auto s = tx->commit(); !s) return s;
  }
  // The header is read from the database file alone: the next open finds the fast
  // form once the log is copied there (the checkpoints do it later when busy now).
  (void)db_->execute("PRAGMA wal_checkpoint(PASSIVE)");
  return base::ok();
}

void EncryptedDatabase::disconnect() {
  (void)finish_deferred_writes();
  for (auto& statement : statements_) statement.reset();
  checkpoints_.reset();
  db_.reset();
}

base::Status EncryptedDatabase::connect_writable() {
  disconnect();
  auto db = sql::Database::open(file_, sql::OpenMode::read_write);
  if (!db) return db.failure();
  db_ = std::move(*db);
  base::Status status = db_->execute(kConnectionSettings);
  if (status) status = check_all_pages();
  if (status) status = migrate();
  if (status) status = check_pages();
  if (status) status = start_checkpoints(file_);
  if (!status) {
    disconnect();
    return status;
  }
  read_only_ = false;
  return base::ok();
}

namespace {

// Layout 2 keeps entries under the same key, only in another table form: every
// statement reads it as it is, so a full disk, which leaves no space to move it, still lets it be read.
bool readable_as_is(int version) { return version == kStoreSchemaVersion || version == 2; }

}  // namespace

base::Status EncryptedDatabase::connect_read_only() {
  disconnect();
  auto db = sql::Database::open(file_, sql::OpenMode::read_only);
  if (!db) return db.failure();
  db_ = std::move(*db);
  auto version = read_meta(*db_, "schema_version");
  auto marked = read_meta(*db_, "page_checks");
  const int stored = version && *version ? std::atoi(base::to_string(**version).c_str()) : 0;
  base::Status status = base::ok();
  if (auto checked = check_all_pages(); !checked) {
    status = checked;
  } else if (!version) {
    status = version.failure();
  } else if (!marked) {
    status = marked.failure();
  } else if (!*version) {
    status = base::fail(kDamaged);
  } else if (!readable_as_is(stored)) {
    status = base::fail(std::string(sql::kDiskFull));  // moving to the current layout needs space
  } else if (*marked && !db_->pages_checked()) {
    status = base::fail(kDamaged);
  }
  if (!status) {
    disconnect();
    return status;
  }
  schema_version_ = stored;
  read_only_ = true;
  return base::ok();
}

base::Status EncryptedDatabase::check_all_pages() {
  if (!check_all_pages_) return base::ok();
  auto check = db_->prepare("PRAGMA quick_check");
  if (!check) return check.failure();
  const bool ok = check->step() && check->column_text(0) == "ok";
  if (check->error()) return base::fail(*check->error());
  if (!ok) return base::fail(kDamaged);
  check_all_pages_ = false;
  return base::ok();
}

base::Status EncryptedDatabase::ensure_writable() {
  if (!read_only_ && db_) return base::ok();
  // Opened on a full disk: writable again once there is space.
  auto writable = connect_writable();
  if (writable) return base::ok();
  (void)connect_read_only();
  return writable;
}

base::Result<std::unique_ptr<EncryptedDatabase>> EncryptedDatabase::open_or_create(const std::filesystem::path& file,
                                                                                   base::SecretView passphrase,
                                                                                   PassphraseOrigin origin) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return open(file, passphrase, origin);
  if (ec) return base::fail("the store database could not be inspected: " + ec.message());
  if (passphrase.empty()) return base::fail("a store passphrase is required");

  auto db = sql::Database::open(file, sql::OpenMode::create);
  if (!db) return db.failure();
  ::chmod(file.c_str(), 0600);
  auto salt = base::random_bytes(kSaltBytes);
  if (!salt) return base::fail("the store key could not be made");
  const bool drawn = origin == PassphraseOrigin::drawn;
  auto cipher = drawn ? StoreCipher::draw() : StoreCipher::derive(passphrase, *salt, kPbkdf2Iterations);
  if (!cipher) return cipher.failure();
  auto sealed = (*cipher)->check_value();
  if (!sealed) return sealed.failure();
  base::Bytes wrapped;
  if (drawn) {
    auto keys = (*cipher)->wrapped_keys(passphrase, *salt);
    if (!keys) return keys.failure();
    wrapped = std::move(*keys);
  }

  // The header rows are written before WAL is switched on, so they sit in the main
  // file, where an immutable read-only connection finds them.
  // Pages larger than the default suit the store's rows: sealed events of a few
  // hundred bytes and event batches of tens of kilobytes.
  if (auto s = (*db)->execute("PRAGMA page_size=16384"); !s) return s.failure();
  if (auto s = (*db)->request_page_checks(); !s) return s.failure();
  {
    auto tx = sql::Transaction::begin(**db);
    if (!tx) return tx.failure();
    if (auto s = (*db)->execute(kSchema); !s) return s.failure();
    std::string version = std::to_string(kStoreSchemaVersion);
    std::string iterations = std::to_string(kPbkdf2Iterations);
    for (auto s : {write_meta(**db, "schema_version", base::as_bytes(version)), write_meta(**db, "salt", *salt),
                   write_meta(**db, "check", *sealed),
                   write_meta(**db, "page_checks", base::as_bytes(std::string_view("1")))}) {
      if (!s) return s.failure();
    }
    if (drawn) {
      for (auto s : {write_meta(**db, "key_derivation", base::as_bytes(kFastDerivation)),
                     write_meta(**db, "wrapped_keys", wrapped)})
        if (!s) return s.failure();
    } else if (auto s = write_meta(**db, "iterations", base::as_bytes(iterations)); !s) {
      return s.failure();
    }
    if (auto s = tx->commit(); !s) return s.failure();
  }
  if (auto s = (*db)->execute(kConnectionSettings); !s)
    return s.failure();
  std::unique_ptr<EncryptedDatabase> store(
      new EncryptedDatabase(std::move(*db), std::move(*cipher), kStoreSchemaVersion));
  if (auto s = store->start_checkpoints(file); !s) return s.failure();
  return store;
}

EncryptedDatabase::Hidden EncryptedDatabase::hide(std::string_view domain, std::string_view text) const {
  auto digest = cipher_->hmac({domain, std::string_view("\0", 1), text});
  Hidden hidden;
  std::copy_n(digest.begin(), hidden.size(), hidden.begin());
  return hidden;
}

EncryptedDatabase::Hidden EncryptedDatabase::hide_slot(const Slot& slot) const {
  const std::string_view nul("\0", 1);
  auto digest = cipher_->hmac({"key", nul, slot.kind, nul, slot.group, nul, slot.key});
  Hidden hidden;
  std::copy_n(digest.begin(), hidden.size(), hidden.begin());
  return hidden;
}

EncryptedDatabase::SlotKey EncryptedDatabase::slot_key(std::string_view kind, std::string_view group,
                                                       std::string_view key) const {
  return joined(hide("group", group), hide_slot({"", kind, group, key}));
}

EncryptedDatabase::SlotKey EncryptedDatabase::joined(const Hidden& group, const Hidden& key) {
  SlotKey both;
  std::copy(key.begin(), key.end(), std::copy(group.begin(), group.end(), both.begin()));
  return both;
}

EncryptedDatabase::EventKey EncryptedDatabase::event_key(std::string_view event_id) const {
  return hide("event", event_id);
}

const EncryptedDatabase::Hidden& EncryptedDatabase::hide_memo(HideMemo& memo, std::string_view domain,
                                                              std::string_view text) const {
  if (!memo.set || memo.text != text) {
    memo.hidden = hide(domain, text);
    memo.text.assign(text);
    memo.set = true;
  }
  return memo.hidden;
}

namespace {

// A batch is sealed under its scope, its sequence number and the IDs it lists,
// so that no stored batch can stand in for another or claim other events.
base::Bytes batch_place(base::ByteView scope, std::int64_t seq, std::string_view ids) {
  base::Bytes where(scope.begin(), scope.end());
  for (int i = 0; i < 8; ++i) where.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(seq) >> (8 * i)));
  where.insert(where.end(), ids.begin(), ids.end());
  return where;
}

void append_entry(std::string& plain, std::string_view value, std::string_view prefix = {}) {
  const auto size = static_cast<std::uint32_t>(prefix.size() + value.size());
  for (int i = 0; i < 4; ++i) plain.push_back(static_cast<char>(size >> (8 * i)));
  plain.append(prefix);
  plain.append(value);
}

// Lays the added events out as the log's batches hold them, after what `ids` and `plain`
// already hold: in order, a batch growing until the next event would take it past
// kBatchBytes. `close` takes each full batch and leaves `ids` and `plain` empty; the last one
// stays in them.
template <typename Close>
base::Status lay_out_batches(std::span<const EncryptedDatabase::NewEvent> events,
                             std::span<const std::array<std::uint8_t, kKeyBytes>> keys, const std::vector<bool>& added,
                             std::string& ids, std::string& plain, const Close& close) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!added[i]) continue;
    const std::size_t size = events[i].prefix.size() + events[i].value.size();
    if (!ids.empty() && plain.size() + kEntryHeader + size > kBatchBytes)
      if (auto s = close(); !s) return s;
    append_entry(plain, events[i].value, events[i].prefix);
    ids.append(reinterpret_cast<const char*>(keys[i].data()), keys[i].size());
  }
  return base::ok();
}

// The values of an opened batch in order; none when it does not hold exactly `count`.
std::optional<std::vector<std::string_view>> batch_entries(std::string_view plain, std::size_t count) {
  std::vector<std::string_view> values;
  values.reserve(count);
  while (!plain.empty()) {
    if (plain.size() < kEntryHeader) return std::nullopt;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(plain[i])) << (8 * i);
    if (plain.size() - kEntryHeader < size) return std::nullopt;
    values.push_back(plain.substr(kEntryHeader, size));
    plain.remove_prefix(kEntryHeader + size);
  }
  if (values.size() != count) return std::nullopt;
  return values;
}

std::string_view text_of(base::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An event's key as two words, to sort and find keys by: equal keys give equal words, and
// comparing words is far cheaper than comparing bytes. The order is this layer's own.
struct KeyWords {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  auto operator<=>(const KeyWords&) const = default;
};
KeyWords words_of(std::string_view key) {
  KeyWords words;
  std::memcpy(&words.high, key.data(), sizeof words.high);
  std::memcpy(&words.low, key.data() + sizeof words.high, sizeof words.low);
  return words;
}
static_assert(sizeof(KeyWords) == kKeyBytes);

using KeyOrder = std::vector<std::pair<KeyWords, std::size_t>>;

// New events' keys in order, each with its event's place: equal keys stand together, the
// first event first.
KeyOrder keys_in_order(std::span<const std::array<std::uint8_t, kKeyBytes>> keys) {
  KeyOrder by_key;
  by_key.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) by_key.emplace_back(words_of(text_of(keys[i])), i);
  std::sort(by_key.begin(), by_key.end());
  return by_key;
}

// Per event: added, being the first of its ID among those whose key is not `held` (per
// element of `by_key`) already.
std::vector<bool> first_of_each(const KeyOrder& by_key, const std::vector<char>& held) {
  std::vector<bool> added(by_key.size(), false);
  for (std::size_t at = 0; at < by_key.size(); ++at)
    if (!held[at] && (at == 0 || by_key[at - 1].first != by_key[at].first)) added[by_key[at].second] = true;
  return added;
}

// Where `key` stands among the fixed-width keys listed by the rows of `rows`
// (sequence number, keys): the row's number and keys and the key's place there.
struct KeyPlace {
  std::int64_t seq = 0;
  std::string keys;
  std::size_t index = 0;
};
base::Result<std::optional<KeyPlace>> find_key(sql::Statement& rows, std::string_view key) {
  std::optional<KeyPlace> place;
  while (!place && rows.step()) {
    std::string_view listed = text_of(rows.column_blob_view(1));
    for (std::size_t at = 0; at + key.size() <= listed.size(); at += key.size()) {
      if (listed.substr(at, key.size()) == key) {
        place = KeyPlace{rows.column_int(0), std::string(listed), at / key.size()};
        break;
      }
    }
  }
  if (rows.error()) return base::fail(*rows.error());
  rows.reset();
  return place;
}

}  // namespace

base::Result<sql::Statement*> EncryptedDatabase::statement(Query query) {
  if (auto s = wait_for_writes(); !s) return s.failure();
  return prepared(query);
}

base::Result<sql::Statement*> EncryptedDatabase::prepared(Query query) {
  if (!db_) return base::fail(std::string(sql::kDiskFull));  // neither connection could be made again
  auto& slot = statements_[static_cast<std::size_t>(query)];
  if (!slot) {
    auto prepared = db_->prepare(query_text(query));
    if (!prepared) return prepared.failure();
    slot.emplace(std::move(*prepared));
  }
  slot->rewind();  // every use binds every parameter again
  return &*slot;
}

base::Result<std::optional<std::string>> EncryptedDatabase::get(const Slot& slot) {
  const auto& scope = hide_memo(scope_memo_, "scope", slot.scope);
  const auto& group = hide_memo(group_memo_, "group", slot.group);
  const Hidden key = hide_slot(slot);
  auto stmt = statement(Query::entry_value);
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, scope).bind(2, slot.kind).bind(3, group).bind(4, key);
  if (!(*stmt)->step()) {
    if ((*stmt)->error()) return base::fail(*(*stmt)->error());
    std::string group_and_key = std::string(text_of(group)) + std::string(text_of(key));
    auto in_chunk = find_in_chunks(scope, slot.kind, group_and_key);
    if (!in_chunk) return in_chunk.failure();
    if (!*in_chunk) return std::optional<std::string>();
    return std::optional<std::string>((*in_chunk)->first->values[(*in_chunk)->second]);
  }
  auto value = cipher_->open(slot.kind, key, (*stmt)->column_blob_view(0));
  (*stmt)->reset();
  if (!value) return value.failure();
  return std::optional<std::string>(std::move(*value));
}

base::Status EncryptedDatabase::put(const Slot& slot, std::string_view value) {
  if (auto s = ensure_writable(); !s) return s;
  piece_bytes_ += value.size();
  const auto& scope = hide_memo(scope_memo_, "scope", slot.scope);
  const auto& group = hide_memo(group_memo_, "group", slot.group);
  const Hidden key = hide_slot(slot);
  auto sealed = cipher_->seal(slot.kind, key, value);
  if (!sealed) return sealed.failure();
  return write({Query::put_entry, 0, std::string(text_of(scope)), std::string(slot.kind), group, key, {},
                std::move(*sealed)});
}

base::Status EncryptedDatabase::remove(const Slot& slot) {
  if (auto s = ensure_writable(); !s) return s;
  const auto& scope = hide_memo(scope_memo_, "scope", slot.scope);
  const auto& group = hide_memo(group_memo_, "group", slot.group);
  const Hidden key = hide_slot(slot);
  auto stmt = statement(Query::remove_entry);
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, scope).bind(2, slot.kind).bind(3, group).bind(4, key);
  if (auto s = (*stmt)->run(); !s) return s;
  // A value written with put_all goes too: its chunk is written again without it.
  const Hidden scope_copy = scope;
  std::string group_and_key = std::string(text_of(group)) + std::string(text_of(key));
  auto in_chunk = find_in_chunks(scope_copy, slot.kind, group_and_key);
  if (!in_chunk) return in_chunk.failure();
  if (!*in_chunk) return base::ok();
  const Chunk& chunk = *(*in_chunk)->first;
  const std::size_t gone = (*in_chunk)->second;
  const std::int64_t seq = chunk.seq;
  std::string keys;
  std::string plain;
  for (std::size_t i = 0; i < chunk.values.size(); ++i) {
    if (i == gone) continue;
    keys.append(chunk.keys, i * kChunkKeyBytes, kChunkKeyBytes);
    append_entry(plain, chunk.values[i]);
  }
  forget_chunk();
  if (keys.empty()) {
    auto drop = statement(Query::remove_chunk);
    if (!drop) return drop.failure();
    (*drop)->bind(1, seq);
    return (*drop)->run();
  }
  return write_chunk(scope_copy, slot.kind, seq, keys, plain);
}

base::Result<std::vector<std::string>> EncryptedDatabase::list(std::string_view scope_text, std::string_view kind,
                                                               std::optional<std::string_view> group) {
  const auto& scope = hide_memo(scope_memo_, "scope", scope_text);
  auto stmt = group ? statement(Query::group_entries)
                    : statement(Query::kind_entries);
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, scope).bind(2, kind);
  if (group) (*stmt)->bind(3, hide_memo(group_memo_, "group", *group));
  std::vector<std::string> values;
  std::unordered_set<std::string> own_rows;  // hidden keys put one by one: they take precedence
  while ((*stmt)->step()) {
    auto value = cipher_->open(kind, (*stmt)->column_blob_view(0), (*stmt)->column_blob_view(1));
    if (!value) {
      (*stmt)->reset();
      return value.failure();
    }
    values.push_back(std::move(*value));
    own_rows.emplace(text_of((*stmt)->column_blob_view(0)));
  }
  if ((*stmt)->error()) return base::fail(*(*stmt)->error());
  (*stmt)->reset();

  const Hidden scope_copy = scope;
  std::optional<std::string> group_hidden;
  if (group) group_hidden.emplace(text_of(hide_memo(group_memo_, "group", *group)));
  auto chunks = statement(Query::chunk_keys);
  if (!chunks) return chunks.failure();
  (*chunks)->bind_static(1, scope_copy).bind(2, kind);
  std::vector<std::pair<std::int64_t, std::string>> listed;
  while ((*chunks)->step()) listed.emplace_back((*chunks)->column_int(0), text_of((*chunks)->column_blob_view(1)));
  if ((*chunks)->error()) return base::fail(*(*chunks)->error());
  (*chunks)->reset();
  for (const auto& [seq, keys] : listed) {
    auto chunk = open_chunk(scope_copy, kind, seq, keys);
    if (!chunk) return chunk.failure();
    for (std::size_t i = 0; i < (*chunk)->values.size(); ++i) {
      std::string_view entry_key = std::string_view(keys).substr(i * kChunkKeyBytes, kChunkKeyBytes);
      if (group_hidden && entry_key.substr(0, 16) != *group_hidden) continue;
      if (own_rows.count(std::string(entry_key.substr(16)))) continue;
      values.emplace_back((*chunk)->values[i]);
    }
  }
  return values;
}

base::Status EncryptedDatabase::remove_all(std::string_view scope_text, std::string_view kind) {
  if (auto s = ensure_writable(); !s) return s;
  const Hidden scope = hide_memo(scope_memo_, "scope", scope_text);
  auto stmt = statement(Query::remove_kind_entries);
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, scope).bind(2, kind);
  if (auto s = (*stmt)->run(); !s) return s;
  forget_chunk();
  auto chunks = statement(Query::remove_kind_chunks);
  if (!chunks) return chunks.failure();
  (*chunks)->bind(1, scope).bind(2, kind);
  return (*chunks)->run();
}

// The event log.

base::Result<std::int64_t> EncryptedDatabase::number_from(Query query) {
  auto stmt = statement(query);
  if (!stmt) return stmt.failure();
  if (!(*stmt)->step()) return base::fail((*stmt)->error().value_or(kDamaged));
  std::int64_t number = (*stmt)->column_int(0);
  (*stmt)->reset();
  return number;
}

base::Result<std::int64_t> EncryptedDatabase::next_batch_seq() {
  if (deferred_) return deferred_->next_batch;
  return number_from(Query::next_batch_seq);
}

base::Status EncryptedDatabase::write_batch(base::ByteView scope, std::int64_t seq, std::string_view ids,
                                            std::string& plain) {
  piece_bytes_ += plain.size();
  auto sealed = cipher_->seal(kBatchKind, batch_place(scope, seq, ids), plain);
  base::secure_zero(plain.data(), plain.size());
  plain.clear();
  if (!sealed) return sealed.failure();
  return store_batch(scope, seq, std::string(ids), std::move(*sealed));
}

base::Status EncryptedDatabase::store_batch(base::ByteView scope, std::int64_t seq, std::string ids,
                                            std::string sealed) {
  if (deferred_) deferred_->next_batch = std::max(deferred_->next_batch, seq + 1);
  return write({Query::put_batch, seq, std::string(text_of(scope)), {}, {}, {}, std::move(ids), std::move(sealed)});
}

std::vector<EncryptedDatabase::Hidden> EncryptedDatabase::keys_of(std::span<const NewEvent> events) const {
  std::vector<Hidden> keys;
  keys.reserve(events.size());
  for (const auto& event : events) keys.push_back(event.key ? *event.key : event_key(event.event_id));
  return keys;
}

base::Result<EncryptedDatabase::AheadSealer> EncryptedDatabase::ahead_sealer() const {
  auto sealer = cipher_->sealer();
  if (!sealer) return sealer.failure();
  return AheadSealer(*this, std::move(*sealer));
}

base::Result<EncryptedDatabase::SealedBatches> EncryptedDatabase::AheadSealer::seal_events(
    std::string_view scope_text, std::span<const NewEvent> events, std::int64_t first_seq) {
  SealedBatches out;
  const Hidden scope = out.scope = db_->hide("scope", scope_text);
  const std::vector<Hidden> keys = db_->keys_of(events);
  // As into an empty scope: nothing is held, and the first event of each ID is added.
  const std::vector<bool> added = first_of_each(keys_in_order(keys), std::vector<char>(events.size(), 0));
  for (std::size_t i = 0; i < events.size(); ++i)
    if (added[i]) out.events.push_back(i);
  std::int64_t seq = first_seq;
  std::string ids;
  std::string plain;
  auto close = [&]() -> base::Status {
    const std::size_t plain_bytes = plain.size();
    auto sealed = sealer_.seal(kBatchKind, batch_place(scope, seq, ids), plain);
    base::secure_zero(plain.data(), plain.size());
    plain.clear();
    if (!sealed) return sealed.failure();
    out.batches.push_back({seq++, std::exchange(ids, std::string()), std::move(*sealed), plain_bytes});
    return base::ok();
  };
  // No more than the events need: a reading thread holds its buffers while it runs ahead.
  std::size_t needed = 0;
  for (const auto& event : events) needed += kEntryHeader + event.prefix.size() + event.value.size();
  plain.reserve(std::min(needed, kBatchBytes + kBatchBytes / 4));
  if (auto s = lay_out_batches(events, keys, added, ids, plain, close); !s) return s.failure();
  if (!ids.empty())
    if (auto s = close(); !s) return s.failure();
  return out;
}

base::Result<bool> EncryptedDatabase::store_sealed_ahead(base::ByteView scope, std::span<const Hidden> keys,
                                                         const std::vector<bool>& added, SealedBatches& ahead) {
  // The same scope and events, in the same order, under the same IDs, in batches numbered
  // upward from a number no stored batch has (a lower one would replace another scope's batch).
  if (!std::equal(scope.begin(), scope.end(), ahead.scope.begin(), ahead.scope.end())) return false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (!added[i]) continue;
    if (at == ahead.events.size() || ahead.events[at] != i) return false;
    ++at;
  }
  if (at != ahead.events.size() || ahead.batches.empty()) return false;
  auto next = next_batch_seq();
  if (!next) return next.failure();
  std::int64_t lowest = *next;
  std::size_t event = 0;
  for (const auto& batch : ahead.batches) {
    if (batch.seq < lowest || batch.ids.empty() || batch.ids.size() % kKeyBytes != 0) return false;
    lowest = batch.seq + 1;
    for (std::size_t offset = 0; offset < batch.ids.size(); offset += kKeyBytes, ++event)
      if (event == ahead.events.size() ||
          std::string_view(batch.ids).substr(offset, kKeyBytes) != text_of(keys[ahead.events[event]]))
        return false;
  }
  if (event != ahead.events.size()) return false;
  for (auto& batch : ahead.batches) {
    piece_bytes_ += batch.plain_bytes;
    if (auto s = store_batch(scope, batch.seq, std::move(batch.ids), std::move(batch.sealed)); !s) return s.failure();
  }
  return true;
}

base::Result<std::string> EncryptedDatabase::open_batch(base::ByteView scope, std::int64_t seq, std::string_view ids,
                                                        base::ByteView sealed) const {
  if (ids.size() % kKeyBytes != 0) return base::fail(kDamaged);
  return cipher_->open(kBatchKind, batch_place(scope, seq, ids), sealed);
}

base::Result<std::vector<bool>> EncryptedDatabase::append_events(std::string_view scope_text,
                                                                 std::span<const NewEvent> events,
                                                                 SealedBatches* ahead, bool scope_empty) {
  std::vector<bool> added(events.size(), false);
  if (events.empty()) return added;
  if (auto s = ensure_writable(); !s) return s.failure();
  const Hidden scope = hide_memo(scope_memo_, "scope", scope_text);
  const std::vector<Hidden> keys = keys_of(events);
  const KeyOrder by_key = keys_in_order(keys);
  std::vector<char> held(by_key.size(), 0);  // per element of by_key

  // One pass over the IDs the scope's batches hold finds the repeats and the
  // newest batch, which takes the new events while it has room.
  std::optional<std::int64_t> last_seq;
  std::string last_ids;
  std::int64_t last_size = 0;
  if (!scope_empty) {
    auto stmt = statement(Query::batch_sizes);
    if (!stmt) return stmt.failure();
    (*stmt)->bind_static(1, scope);
    while ((*stmt)->step()) {
      std::string_view ids = text_of((*stmt)->column_blob_view(1));
      for (std::size_t at = 0; at + kKeyBytes <= ids.size(); at += kKeyBytes) {
        const KeyWords id = words_of(ids.substr(at, kKeyBytes));
        auto found = std::lower_bound(by_key.begin(), by_key.end(), id,
                                      [](const auto& entry, const KeyWords& key) { return entry.first < key; });
        for (; found != by_key.end() && found->first == id; ++found) held[found - by_key.begin()] = 1;
      }
      last_seq = (*stmt)->column_int(0);
      last_ids.assign(ids);
      last_size = (*stmt)->column_int(2);
    }
    if ((*stmt)->error()) return base::fail(*(*stmt)->error());
    (*stmt)->reset();
  }
  // Of the events not held yet, the first of each ID is added.
  added = first_of_each(by_key, held);
  if (std::find(added.begin(), added.end(), true) == added.end()) return added;
  if (ahead && !last_seq) {
    auto stored = store_sealed_ahead(scope, keys, added, *ahead);
    if (!stored) return stored.failure();
    if (*stored) return added;
  }

  std::int64_t seq = 0;
  std::string ids;
  std::string plain;
  if (last_seq && static_cast<std::size_t>(last_size) < kBatchBytes) {
    auto stmt = statement(Query::batch_value);
    if (!stmt) return stmt.failure();
    (*stmt)->bind(1, *last_seq);
    if (!(*stmt)->step()) return base::fail((*stmt)->error().value_or(kDamaged));
    auto opened = open_batch(scope, *last_seq, last_ids, (*stmt)->column_blob_view(0));
    (*stmt)->reset();
    if (!opened) return opened.failure();
    plain = std::move(*opened);
    ids = std::move(last_ids);
    seq = *last_seq;
  } else {
    auto next = next_batch_seq();
    if (!next) return next.failure();
    seq = *next;
  }
  plain.reserve(kBatchBytes + kBatchBytes / 4);
  auto close = [&]() -> base::Status {
    if (auto s = write_batch(scope, seq, ids, plain); !s) return s;
    ids.clear();
    auto next = next_batch_seq();
    if (!next) return next.failure();
    seq = *next;
    return base::ok();
  };
  if (auto s = lay_out_batches(events, keys, added, ids, plain, close); !s) return s.failure();
  if (auto s = write_batch(scope, seq, ids, plain); !s) return s.failure();
  return added;
}

base::Result<bool> EncryptedDatabase::append_event(std::string_view scope_text, std::string_view event_id,
                                                   std::string_view value) {
  const NewEvent event{event_id, value};
  auto added = append_events(scope_text, std::span(&event, 1));
  if (!added) return added.failure();
  return static_cast<bool>(added->front());
}

base::Result<std::optional<std::string>> EncryptedDatabase::event(std::string_view scope_text,
                                                                  std::string_view event_id) {
  const Hidden scope = hide_memo(scope_memo_, "scope", scope_text);
  const Hidden key = event_key(event_id);
  auto stmt = statement(Query::batch_ids_newest_first);
  if (!stmt) return stmt.failure();
  (*stmt)->bind_static(1, scope);
  auto place = find_key(**stmt, text_of(key));
  if (!place) return place.failure();
  if (!*place) return std::optional<std::string>();

  auto read = statement(Query::batch_value);
  if (!read) return read.failure();
  (*read)->bind(1, (*place)->seq);
  if (!(*read)->step()) return base::fail((*read)->error().value_or(kDamaged));
  auto plain = open_batch(scope, (*place)->seq, (*place)->keys, (*read)->column_blob_view(0));
  (*read)->reset();
  if (!plain) return plain.failure();
  std::optional<std::string> found;
  if (auto values = batch_entries(*plain, (*place)->keys.size() / kKeyBytes)) found.emplace((*values)[(*place)->index]);
  base::secure_zero(plain->data(), plain->size());
  if (!found) return base::fail(kDamaged);
  return found;
}

base::Result<std::vector<std::string>> EncryptedDatabase::latest_events(std::string_view scope_text,
                                                                        std::size_t limit) {
  const Hidden scope = hide_memo(scope_memo_, "scope", scope_text);
  auto stmt = statement(Query::batches_newest_first);
  if (!stmt) return stmt.failure();
  (*stmt)->bind_static(1, scope);
  // Batches newest first, each in its own order.
  std::vector<std::vector<std::string>> batches;
  std::size_t count = 0;
  while (count < limit && (*stmt)->step()) {
    std::string_view ids = text_of((*stmt)->column_blob_view(1));
    auto plain = open_batch(scope, (*stmt)->column_int(0), ids, (*stmt)->column_blob_view(2));
    if (!plain) {
      (*stmt)->reset();
      return plain.failure();
    }
    auto values = batch_entries(*plain, ids.size() / kKeyBytes);
    if (values) batches.emplace_back(values->begin(), values->end());
    base::secure_zero(plain->data(), plain->size());
    if (!values) {
      (*stmt)->reset();
      return base::fail(kDamaged);
    }
    count += batches.back().size();
  }
  if ((*stmt)->error()) return base::fail(*(*stmt)->error());
  (*stmt)->reset();
  std::vector<std::string> values;
  values.reserve(std::min(count, limit));
  std::size_t skip = count > limit ? count - limit : 0;
  for (auto batch = batches.rbegin(); batch != batches.rend(); ++batch) {
    for (auto& value : *batch) {
      if (skip > 0) {
        --skip;
        continue;
      }
      values.push_back(std::move(value));
    }
  }
  return values;
}

base::Result<std::size_t> EncryptedDatabase::rewrite_events(
    std::string_view scope_text, const std::function<std::optional<std::string>(std::string_view value)>& change) {
  if (auto s = ensure_writable(); !s) return s.failure();
  const Hidden scope = hide_memo(scope_memo_, "scope", scope_text);
  struct Batch {
    std::int64_t seq;
    std::string ids;
  };
  std::vector<Batch> batches;
  {
    auto stmt = statement(Query::batch_ids);
    if (!stmt) return stmt.failure();
    (*stmt)->bind_static(1, scope);
    while ((*stmt)->step()) batches.push_back({(*stmt)->column_int(0), std::string(text_of((*stmt)->column_blob_view(1)))});
    if ((*stmt)->error()) return base::fail(*(*stmt)->error());
    (*stmt)->reset();
  }
  std::size_t replaced = 0;
  for (const Batch& batch : batches) {
    auto read = statement(Query::batch_value);
    if (!read) return read.failure();
    (*read)->bind(1, batch.seq);
    if (!(*read)->step()) return base::fail((*read)->error().value_or(kDamaged));
    auto plain = open_batch(scope, batch.seq, batch.ids, (*read)->column_blob_view(0));
    (*read)->reset();
    if (!plain) return plain.failure();
    auto values = batch_entries(*plain, batch.ids.size() / kKeyBytes);
    if (!values) {
      base::secure_zero(plain->data(), plain->size());
      return base::fail(kDamaged);
    }
    std::string rebuilt;
    std::size_t changed = 0;
    for (std::string_view value : *values) {
      std::optional<std::string> next = change(value);
      if (next) ++changed;
      append_entry(rebuilt, next ? std::string_view(*next) : value);
    }
    base::secure_zero(plain->data(), plain->size());
    if (changed == 0) {
      base::secure_zero(rebuilt.data(), rebuilt.size());
      continue;
    }
    if (auto s = write_batch(scope, batch.seq, batch.ids, rebuilt); !s) return s.failure();
    replaced += changed;
  }
  return replaced;
}

base::Status EncryptedDatabase::clear_events(std::string_view scope_text) {
  if (auto s = ensure_writable(); !s) return s;
  auto stmt = statement(Query::remove_batches);
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, hide_memo(scope_memo_, "scope", scope_text));
  return (*stmt)->run();
}

// Values written together.

void EncryptedDatabase::forget_chunk() const {
  base::secure_zero(chunk_.plain.data(), chunk_.plain.size());
  chunk_ = Chunk{};
}

base::Result<bool> EncryptedDatabase::holds_any(std::string_view scope_text, std::string_view kind) {
  return holds_any(hide_memo(scope_memo_, "scope", scope_text), kind);
}

namespace {

// Whether the bound statement gives a row.
base::Result<bool> gives_row(sql::Statement& stmt) {
  const bool found = stmt.step();
  if (stmt.error()) return base::fail(*stmt.error());
  stmt.reset();
  return found;
}

}  // namespace

base::Result<bool> EncryptedDatabase::holds_any(base::ByteView scope, std::string_view kind) {
  for (Query query : {Query::any_entry, Query::any_chunk}) {
    auto stmt = statement(query);
    if (!stmt) return stmt.failure();
    (*stmt)->bind_static(1, scope).bind_static(2, kind);
    auto found = gives_row(**stmt);
    if (!found || *found) return found;
  }
  return false;
}

base::Result<bool> EncryptedDatabase::holds_any_anywhere(std::string_view kind) {
  for (Query query : {Query::any_kind_entry, Query::any_kind_chunk}) {
    auto stmt = statement(query);
    if (!stmt) return stmt.failure();
    (*stmt)->bind_static(1, kind);
    auto found = gives_row(**stmt);
    if (!found || *found) return found;
  }
  return false;
}

base::Result<bool> EncryptedDatabase::holds_any_events() {
  auto stmt = statement(Query::any_batch);
  if (!stmt) return stmt.failure();
  return gives_row(**stmt);
}

base::Result<std::optional<std::pair<const EncryptedDatabase::Chunk*, std::size_t>>> EncryptedDatabase::find_in_chunks(
    base::ByteView scope, std::string_view kind, std::string_view group_and_key) {
  using Found = std::optional<std::pair<const Chunk*, std::size_t>>;
  auto stmt = statement(Query::chunk_keys);
  if (!stmt) return stmt.failure();
  (*stmt)->bind_static(1, scope).bind(2, kind);
  auto place = find_key(**stmt, group_and_key);
  if (!place) return place.failure();
  if (!*place) return Found();
  auto chunk = open_chunk(scope, kind, (*place)->seq, (*place)->keys);
  if (!chunk) return chunk.failure();
  return Found(std::pair(*chunk, (*place)->index));
}

base::Result<const EncryptedDatabase::Chunk*> EncryptedDatabase::open_chunk(base::ByteView scope, std::string_view kind,
                                                                           std::int64_t seq, std::string_view keys) {
  if (keys.size() % kChunkKeyBytes != 0) return base::fail(kDamaged);
  auto stmt = statement(Query::chunk_value);
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, seq);
  if (!(*stmt)->step()) return base::fail((*stmt)->error().value_or(kDamaged));
  base::ByteView sealed = (*stmt)->column_blob_view(0);
  if (sealed.size() < kNonceBytes) {
    (*stmt)->reset();
    return base::fail(kDamaged);
  }
  if (chunk_.seq == seq && chunk_.keys == keys && std::equal(chunk_.nonce.begin(), chunk_.nonce.end(), sealed.begin())) {
    (*stmt)->reset();
    return &chunk_;
  }
  forget_chunk();
  auto plain = cipher_->open(kind, batch_place(scope, seq, keys), sealed);
  std::copy_n(sealed.begin(), kNonceBytes, chunk_.nonce.begin());
  (*stmt)->reset();
  if (!plain) return plain.failure();
  chunk_.plain = std::move(*plain);
  auto values = batch_entries(chunk_.plain, keys.size() / kChunkKeyBytes);
  if (!values) {
    forget_chunk();
    return base::fail(kDamaged);
  }
  chunk_.values = std::move(*values);
  chunk_.keys.assign(keys);
  chunk_.seq = seq;
  return &chunk_;
}

base::Status EncryptedDatabase::write_chunk(base::ByteView scope, std::string_view kind, std::int64_t seq,
                                            std::string_view keys, std::string& plain) {
  piece_bytes_ += plain.size();
  auto sealed = cipher_->seal(kind, batch_place(scope, seq, keys), plain);
  forget_chunk();
  if (!sealed) {
    base::secure_zero(plain.data(), plain.size());
    plain.clear();
    return sealed.failure();
  }
  // What was just written is what the next reads of the room ask for.
  chunk_.plain = std::move(plain);
  plain = std::string();
  if (auto values = batch_entries(chunk_.plain, keys.size() / kChunkKeyBytes)) {
    chunk_.seq = seq;
    chunk_.keys.assign(keys);
    std::copy_n(sealed->begin(), kNonceBytes, chunk_.nonce.begin());
    chunk_.values = std::move(*values);
  } else {
    forget_chunk();
  }
  if (deferred_) deferred_->next_chunk = std::max(deferred_->next_chunk, seq + 1);
  return write({Query::put_chunk, seq, std::string(text_of(scope)), std::string(kind), {}, {}, std::string(keys),
                std::move(*sealed)});
}

base::Result<std::int64_t> EncryptedDatabase::next_chunk_seq() {
  if (deferred_) return deferred_->next_chunk;
  return number_from(Query::next_chunk_seq);
}

base::Status EncryptedDatabase::put_all(std::string_view scope_text, std::string_view kind,
                                        std::span<const SlotValue> values, std::optional<bool> held) {
  if (values.empty()) return base::ok();
  if (auto s = ensure_writable(); !s) return s;
  const Hidden scope = hide_memo(scope_memo_, "scope", scope_text);
  if (!held) {
    auto looked = holds_any(scope, kind);
    if (!looked) return looked.failure();
    held = *looked;
  }
  if (*held) {
    for (const auto& v : values) {
      if (auto s = put({scope_text, kind, v.group, v.key}, v.value); !s) return s;
    }
    return base::ok();
  }
  // Hidden group and key of each slot once, the last value of a slot in its first place.
  using GroupAndKey = SlotKey;
  static_assert(sizeof(GroupAndKey) == kChunkKeyBytes);
  std::vector<std::pair<GroupAndKey, std::string_view>> entries;
  entries.reserve(values.size());  // never grows past it: `position` points into its keys
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(values.size());
  for (const auto& v : values) {
    const GroupAndKey group_and_key =
        v.hidden ? *v.hidden
                 : joined(hide_memo(group_memo_, "group", v.group), hide_slot({scope_text, kind, v.group, v.key}));
    const auto& entry = entries.emplace_back(group_and_key, v.value);
    auto [at, fresh] = position.try_emplace(text_of(entry.first), entries.size() - 1);
    if (!fresh) {
      entries[at->second].second = v.value;
      entries.pop_back();
    }
  }
  auto next = next_chunk_seq();
  if (!next) return next.failure();
  std::int64_t seq = *next;
  std::string keys;
  std::string plain;
  plain.reserve(kChunkBytes + kChunkBytes / 4);
  for (const auto& [group_and_key, value] : entries) {
    if (!keys.empty() && plain.size() + kEntryHeader + value.size() > kChunkBytes) {
      if (auto s = write_chunk(scope, kind, seq++, keys, plain); !s) return s;
      keys.clear();
    }
    keys.append(text_of(group_and_key));
    append_entry(plain, value);
  }
  return write_chunk(scope, kind, seq, keys, plain);
}

base::Status EncryptedDatabase::migrate() {
  // The version is read again here: a migration committed to the log but not yet
  // copied into the main file is not seen by the read-only check at open.
  auto version = read_meta(*db_, "schema_version");
  if (!version || !*version) return base::fail(kDamaged);
  schema_version_ = std::atoi(base::to_string(**version).c_str());
  if (schema_version_ > kStoreSchemaVersion) return base::fail("the store was written by a newer version of the program");
  if (schema_version_ == kStoreSchemaVersion) return base::ok();
  if (schema_version_ != 1 && schema_version_ != 2) return base::fail(kDamaged);

  auto tx = sql::Transaction::begin(*db_);
  if (!tx) return tx.failure();
  if (auto s = db_->execute(kMoveEntries); !s) return s;
  if (schema_version_ == 1) {
    if (auto s = db_->execute(kMigrateLogFrom1); !s) return s;
    if (auto s = migrate_log_from_1(); !s) return s;
  }
  const std::string current = std::to_string(kStoreSchemaVersion);
  if (auto s = write_meta(*db_, "schema_version", base::as_bytes(current)); !s) return s;
  if (auto s = tx->commit(); !s) return s;
  schema_version_ = kStoreSchemaVersion;
  // Into the main file, where the read-only check at the next open looks.
  (void)db_->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  return base::ok();
}

base::Status EncryptedDatabase::migrate_log_from_1() {
  {
    // Each scope's cached events, in their order, become batches of the new log.
    auto events = db_->prepare("SELECT scope, event_key, value FROM events ORDER BY scope, seq");
    if (!events) return events.failure();
    auto seq = next_batch_seq();
    if (!seq) return seq.failure();
    base::Bytes scope;
    std::string ids;
    std::string plain;
    while (events->step()) {
      base::ByteView row_scope = events->column_blob_view(0);
      base::ByteView key = events->column_blob_view(1);
      if (key.size() != kKeyBytes) return base::fail(kDamaged);
      const bool same_scope = std::equal(row_scope.begin(), row_scope.end(), scope.begin(), scope.end());
      if (!ids.empty() && (!same_scope || plain.size() > kBatchBytes)) {
        if (auto s = write_batch(scope, (*seq)++, ids, plain); !s) return s;
        ids.clear();
      }
      if (!same_scope) scope.assign(row_scope.begin(), row_scope.end());
      auto value = cipher_->open("event", key, events->column_blob_view(2));
      if (!value) return value.failure();
      ids.append(text_of(key));
      append_entry(plain, *value);
      base::secure_zero(value->data(), value->size());
    }
    if (events->error()) return base::fail(*events->error());
    if (!ids.empty()) {
      if (auto s = write_batch(scope, *seq, ids, plain); !s) return s;
    }
  }
  return db_->execute("DROP TABLE events");
}

base::Status EncryptedDatabase::check_pages() {
  auto marked = read_meta(*db_, "page_checks");
  if (!marked) return marked.failure();
  if (db_->pages_checked()) {
    if (*marked) return base::ok();
    // Rewritten with checks by an open that stopped before noting it.
    return write_meta(*db_, "page_checks", base::as_bytes(std::string_view("1")));
  }
  // A store that had them and lost them has a damaged header.
  if (*marked) return base::fail(kDamaged);
  // A store from before page checks: rewritten once with them, then noted, then
  // copied into the main file, where the read-only check at the next open looks.
  if (auto s = db_->request_page_checks(); !s) return s;
  if (auto s = db_->execute("VACUUM"); !s) return s;
  if (auto s = write_meta(*db_, "page_checks", base::as_bytes(std::string_view("1"))); !s) return s;
  (void)db_->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  return base::ok();
}

base::Result<sql::Transaction> EncryptedDatabase::begin() {
  if (auto s = finish_deferred_writes(); !s) return s.failure();
  if (auto s = ensure_writable(); !s) return s.failure();
  piece_bytes_ = 0;
  return sql::Transaction::begin(*db_);
}

base::Status EncryptedDatabase::commit_piece_beyond(std::size_t bytes) {
  if (piece_bytes_ <= bytes) return base::ok();
  piece_bytes_ = 0;
  return write({});
}

base::Status EncryptedDatabase::commit_piece() {
  if (auto s = db_->commit_and_begin(); !s) return s;
  db_->release_cache();
  return base::ok();
}

base::Status EncryptedDatabase::make_durable() {
  if (auto s = finish_deferred_writes(); !s) return s;
  if (read_only_ || !db_) return base::ok();  // nothing written since the last open
  return db_->sync_log();
}

// Writes deferred to a thread of their own.

base::Status EncryptedDatabase::defer_writes() {
  if (deferred_) return base::ok();
  if (auto s = ensure_writable(); !s) return s;
  auto batch = next_batch_seq();
  if (!batch) return batch.failure();
  auto chunk = next_chunk_seq();
  if (!chunk) return chunk.failure();
  auto deferred = std::make_unique<Deferred>();
  deferred->next_batch = *batch;
  deferred->next_chunk = *chunk;
  Deferred& d = *deferred;
  try {
    d.thread = std::thread([this, &d] {
      std::unique_lock lock(d.mutex);
      for (;;) {
        d.wake.wait(lock, [&] { return d.stop || !d.rows.empty(); });
        if (d.rows.empty()) return;
        RowWrite row = std::move(d.rows.front());
        d.rows.pop_front();
        d.writing = true;
        const bool failed = d.failure.has_value();
        lock.unlock();
        const std::size_t bytes = row.keys.size() + row.sealed.size();
        base::Status status = failed ? base::ok() : write_row(row);
        row = RowWrite{};
        lock.lock();
        d.writing = false;
        d.bytes -= bytes;
        if (!status && !d.failure) d.failure = status.error();
        d.done.notify_all();
      }
    });
  } catch (const std::system_error&) {
    return base::ok();  // without a thread the writes are made as they come
  }
  deferred_ = std::move(deferred);
  return base::ok();
}

base::Status EncryptedDatabase::write(RowWrite row) {
  if (!deferred_) return write_row(row);
  Deferred& d = *deferred_;
  const std::size_t bytes = row.keys.size() + row.sealed.size();
  {
    std::unique_lock lock(d.mutex);
    d.done.wait(lock, [&] { return d.bytes <= kMostDeferredBytes || d.failure; });
    if (d.failure) return base::fail(*d.failure);
    d.bytes += bytes;
    d.rows.push_back(std::move(row));
  }
  d.wake.notify_one();
  return base::ok();
}

base::Status EncryptedDatabase::wait_for_writes() {
  if (!deferred_) return base::ok();
  Deferred& d = *deferred_;
  std::unique_lock lock(d.mutex);
  d.done.wait(lock, [&] { return d.rows.empty() && !d.writing; });
  if (d.failure) return base::fail(*d.failure);
  return base::ok();
}

base::Status EncryptedDatabase::finish_deferred_writes() {
  if (!deferred_) return base::ok();
  base::Status status = wait_for_writes();
  {
    std::lock_guard lock(deferred_->mutex);
    deferred_->stop = true;
  }
  deferred_->wake.notify_one();
  deferred_->thread.join();
  deferred_.reset();
  return status;
}

// When deferred, on the writing thread, which alone uses the connection until the caller
// waits for it.
base::Status EncryptedDatabase::write_row(RowWrite& row) {
  if (row.query == Query::count) return commit_piece();
  auto stmt = prepared(row.query);
  if (!stmt) return stmt.failure();
  sql::Statement& st = **stmt;
  switch (row.query) {
    case Query::put_entry:
      st.bind_static(1, base::as_bytes(row.scope)).bind_static(2, row.kind).bind_static(3, row.group);
      st.bind_static(4, row.key);
      st.bind_static(5, base::as_bytes(row.sealed));
      break;
    case Query::put_batch:
      st.bind(1, row.seq).bind_static(2, base::as_bytes(row.scope)).bind_static(3, base::as_bytes(row.keys));
      st.bind_static(4, base::as_bytes(row.sealed));
      break;
    case Query::put_chunk:
      st.bind(1, row.seq).bind_static(2, base::as_bytes(row.scope)).bind_static(3, row.kind);
      st.bind_static(4, base::as_bytes(row.keys));
      st.bind_static(5, base::as_bytes(row.sealed));
      break;
    default: return base::fail(kDamaged);
  }
  return st.run();
}

}  // namespace tovan::matrix
