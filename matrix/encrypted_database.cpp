/*
 * Keeps named values and an ordered event log in an SQLite file, with values sealed by AES-256-GCM
 * and scopes, groups, keys and event ids stored only as truncated HMACs; the kind column stays
 * readable. Opening derives both keys from the passphrase and the stored salt, proves them against
 * a sealed check value, and only then connects for writing. A write hides its lookup texts, seals
 * the value bound to its kind and hidden key, and runs a cached statement; a read repeats the
 * hiding and opens what it finds. Calls on one object share the cipher contexts, nonce counter,
 * hash memos and statements, so they must not overlap.
 */
#include "matrix/encrypted_database.h"

// The HMAC pads are kept as SHA-256 midstates, which only the low-level API exposes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <array>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/crypto.h"

namespace tovan::matrix {
namespace {

// Used only when a store is created. The count is saved in the meta table and read back on
// opening, so changing this number leaves existing stores readable.
constexpr std::uint32_t kPbkdf2Iterations = 200'000;
constexpr std::size_t kSaltBytes = 16;
// Length of the nonce that stands in front of the ciphertext, both in the check value and in
// sealed values.
constexpr std::size_t kNonceBytes = 12;
// A known text sealed at creation; getting it back proves the derived key. It and the context
// below must stay as they are, or existing stores would report a wrong passphrase.
constexpr std::string_view kCheckPlaintext = "tovan matrix store";
constexpr std::string_view kCheckContext = "tovan.store.check";

// The primary key of entries leaves out grp because the hidden key already covers the group; grp
// is there for listing by group. In events, seq is SQLite's row number and supplies the order for
// latest_events, while the UNIQUE pair lets append_event detect a repeated event id.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS entries(
  scope BLOB NOT NULL, kind TEXT NOT NULL, grp BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,
  PRIMARY KEY(scope, kind, key)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS entries_group ON entries(scope, kind, grp);
CREATE TABLE IF NOT EXISTS events(
  seq INTEGER PRIMARY KEY, scope BLOB NOT NULL, event_key BLOB NOT NULL, value BLOB NOT NULL,
  UNIQUE(scope, event_key));
CREATE INDEX IF NOT EXISTS events_scope ON events(scope, seq);
)sql";

const std::string kWrongPassphrase = "the store passphrase does not open this store";
// Also the answer when a single sealed value is too short or fails authentication, not only when
// the header rows are unusable.
const std::string kDamaged = "the store database is damaged or not a store of this program";

// Has three outcomes: the value, an empty optional when no row has this name, or a failure. A
// query that cannot even be prepared, for instance because the meta table is absent, counts as
// damage.
base::Result<std::optional<base::Bytes>> read_meta(sql::Database& db, std::string_view name) {
  auto stmt = db.prepare("SELECT value FROM meta WHERE name = ?");
  if (!stmt) return base::fail(kDamaged);
  stmt->bind(1, name);
  if (stmt->step()) return std::optional<base::Bytes>(stmt->column_blob(0));
  if (stmt->error()) return base::fail(*stmt->error());
  return std::optional<base::Bytes>();
}

// Replaces a row of the same name. At creation it runs inside the caller's transaction, so the
// header rows are committed together.
base::Status write_meta(sql::Database& db, std::string_view name, base::ByteView value) {
  auto stmt = db.prepare("INSERT OR REPLACE INTO meta(name, value) VALUES(?, ?)");
  if (!stmt) return stmt.failure();
  stmt->bind(1, name).bind(2, value);
  return stmt->run();
}

}  // namespace

// The store's hot path: every value sealed and every key hidden goes through
// here, so the key schedule and the HMAC pads are computed once per open.
struct EncryptedDatabase::Keys {
  base::Bytes value_key;  // AES-256-GCM
  base::Bytes mac_key;    // HMAC-SHA-256 for lookup keys
  SHA256_CTX inner{};     // the HMAC states after the key pads
  SHA256_CTX outer{};
  // Both contexts keep the expanded key for the whole life of the object; sealing and opening then
  // set only a new nonce. They are null until prepare() runs, which the destructor tolerates
  // because freeing a null context does nothing.
  EVP_CIPHER_CTX* seal_context = nullptr;
  EVP_CIPHER_CTX* open_context = nullptr;
  // Nonces: a random base per open, with a counter mixed into its last 8 bytes,
  // so no two values sealed under this key share one.
  std::array<std::uint8_t, 12> nonce_base{};
  // Held in memory only and restarted at 0 on each open, which is why the base beside it must be
  // freshly random every time.
  std::uint64_t nonce_counter = 0;

  // Must run once, after both keys are filled in and before hmac, seal or open_value is used. It
  // hashes the two HMAC pad blocks ahead of time, so a later HMAC starts from a copied state
  // instead of hashing the pads again.
  base::Status prepare() {
    // SHA-256 works on 64-byte blocks, so the 32-byte key is followed by 32 zero bytes. A longer
    // key than 64 bytes would overrun this array; derive() supplies exactly 32.
    std::array<std::uint8_t, 64> pad{};
    std::copy(mac_key.begin(), mac_key.end(), pad.begin());
    for (auto& b : pad) b ^= 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad.data(), pad.size());
    // Turns the inner pad into the outer one without going back to the key, as the first 0x36
    // cancels out. A padding byte of 0 became 0x36 above, and 0x36 ^ 0x6a gives 0x5c.
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad.data(), pad.size());
    base::secure_zero(pad);
    seal_context = EVP_CIPHER_CTX_new();
    open_context = EVP_CIPHER_CTX_new();
    if (!seal_context || !open_context ||
        EVP_EncryptInit_ex(seal_context, EVP_aes_256_gcm(), nullptr, value_key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(open_context, EVP_aes_256_gcm(), nullptr, value_key.data(), nullptr) != 1)
      return base::fail("the store key could not be prepared");
    return base::fill_random(nonce_base);
  }

  // Computes HMAC-SHA-256 over a followed by b, with no separator between them; hide() puts one at
  // the end of a. The saved states are copied, never advanced, so they serve the next call
  // unchanged.
  std::array<std::uint8_t, 32> hmac(std::string_view a, std::string_view b) const {
    SHA256_CTX c = inner;
    SHA256_Update(&c, a.data(), a.size());
    SHA256_Update(&c, b.data(), b.size());
    std::array<std::uint8_t, 32> digest{};
    SHA256_Final(digest.data(), &c);
    c = outer;
    SHA256_Update(&c, digest.data(), digest.size());
    SHA256_Final(digest.data(), &c);
    OPENSSL_cleanse(&c, sizeof c);
    return digest;
  }

  // Gives each sealing its own nonce and must be called once per value, since reuse of a nonce
  // under one key breaks GCM. The method is reached through a pointer, so the const seal() can
  // still advance the counter.
  std::array<std::uint8_t, 12> next_nonce() {
    std::array<std::uint8_t, 12> nonce = nonce_base;
    std::uint64_t n = nonce_counter++;
    // Mixes the counter in, lowest byte first, and leaves bytes 0 to 3 of the base alone. For n =
    // 0x0102, byte 4 is XORed with 0x02, byte 5 with 0x01, and the rest with 0.
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(n >> (8 * i));
    return nonce;
  }

  // The saved hash states are wiped along with the keys, because whoever holds them can compute
  // the same HMACs without the key itself.
  ~Keys() {
    base::secure_zero(value_key);
    base::secure_zero(mac_key);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    EVP_CIPHER_CTX_free(seal_context);
    EVP_CIPHER_CTX_free(open_context);
  }
};

namespace {

// The proven keys, ready for use, with the schema version found in the file.
struct Unlocked {
  std::unique_ptr<EncryptedDatabase::Keys> keys;
  int version = 0;
};

// Stretches the passphrase into 64 bytes: the first 32 become the value key, the last 32 the HMAC
// key. The same passphrase, salt and count must give the same keys, or neither lookups nor
// decryption would work after reopening.
base::Result<std::unique_ptr<EncryptedDatabase::Keys>> derive(base::SecretView passphrase, base::ByteView salt,
                                                               std::uint32_t iterations) {
  auto material = base::pbkdf2_hmac_sha256(passphrase.reveal_bytes(), salt, iterations, 64);
  if (!material) return material.failure();
  auto keys = std::make_unique<EncryptedDatabase::Keys>();
  keys->value_key.assign(material->begin(), material->begin() + 32);
  keys->mac_key.assign(material->begin() + 32, material->end());
  // The keys now have their own copies, so the joint buffer is wiped before prepare() can fail and
  // return.
  base::secure_zero(*material);
  if (auto s = keys->prepare(); !s) return s.failure();
  return keys;
}

// Reads the salt and check value and proves the passphrase; touches nothing.
base::Result<Unlocked> unlock(sql::Database& db, base::SecretView passphrase) {
  // Each result is checked twice below: for a failed read and for an absent row. Either one means
  // the header is incomplete.
  auto version = read_meta(db, "schema_version");
  auto salt = read_meta(db, "salt");
  auto iterations = read_meta(db, "iterations");
  auto check = read_meta(db, "check");
  if (!version || !salt || !iterations || !check || !*version || !*salt || !*iterations || !*check)
    return base::fail(kDamaged);
  // Text that is not a number converts to 0 and is rejected as damage by the next check.
  int schema = std::atoi(base::to_string(**version).c_str());
  if (schema < 1) return base::fail(kDamaged);
  // A higher version is refused before the costly key derivation, and with its own text, so that
  // the user is not told the file is damaged.
  if (schema > kStoreSchemaVersion) return base::fail("the store was written by a newer version of the program");
  long count = std::atol(base::to_string(**iterations).c_str());
  // The upper bound keeps a corrupted count from stalling the open in key derivation, and makes
  // the narrowing to 32 bits below lossless. The check value must be longer than its nonce, so
  // that the split at byte 12 leaves something to decrypt.
  if (count < 1 || count > 100'000'000 || (*check)->size() <= kNonceBytes) return base::fail(kDamaged);
  auto keys = derive(passphrase, **salt, static_cast<std::uint32_t>(count));
  if (!keys) return keys.failure();
  base::ByteView sealed(**check);
  auto opened = base::aes256_gcm_decrypt((*keys)->value_key, sealed.first(kNonceBytes), sealed.subspan(kNonceBytes),
                                         base::as_bytes(kCheckContext));
  // A failed decryption is reported as a wrong passphrase. An altered salt, count or check value
  // gives the same text, since none of them can be told apart from a wrong key here.
  if (!opened || base::to_string(*opened) != kCheckPlaintext) return base::fail(kWrongPassphrase);
  return Unlocked{std::move(*keys), schema};
}

// Lets a passphrase be tested with no change to the file. The immutable mode makes SQLite skip
// locking and ignore a write-ahead log, so only what is in the main file is seen.
base::Result<Unlocked> unlock_without_writing(const std::filesystem::path& file, base::SecretView passphrase) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return base::fail("the store database does not exist");
  auto db = sql::Database::open(file, sql::OpenMode::read_only_immutable);
  if (!db) return db.failure();
  return unlock(**db, passphrase);
}

}  // namespace

EncryptedDatabase::EncryptedDatabase(std::unique_ptr<sql::Database> db, std::unique_ptr<Keys> keys, int version)
    : db_(std::move(db)), keys_(std::move(keys)), schema_version_(version) {
  // One place for each id passed to statement(); this code uses 0 to 9. A new id must stay below
  // 16 or this size must grow, as statement() does not check the range.
  statements_.resize(16);
}

EncryptedDatabase::~EncryptedDatabase() {
  // Statements belong to the connection, so they have to be finalized before it closes.
  statements_.clear();
  db_.reset();
}

// Runs the same proof as open() and then drops the derived keys, keeping only success or the
// failure text.
base::Status EncryptedDatabase::verify(const std::filesystem::path& file, base::SecretView passphrase) {
  auto unlocked = unlock_without_writing(file, passphrase);
  if (!unlocked) return unlocked.failure();
  return base::ok();
}

base::Result<std::unique_ptr<EncryptedDatabase>> EncryptedDatabase::open(const std::filesystem::path& file,
                                                                         base::SecretView passphrase) {
  // The passphrase is proved first, so a wrong one fails before a writable connection exists or
  // the journal mode is touched.
  auto unlocked = unlock_without_writing(file, passphrase);
  if (!unlocked) return unlocked.failure();
  auto db = sql::Database::open(file, sql::OpenMode::read_write);
  if (!db) return db.failure();
  if (auto s = (*db)->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-4096;"); !s)
    return s.failure();
  // Later schema versions migrate here, inside one transaction.
  return std::unique_ptr<EncryptedDatabase>(
      new EncryptedDatabase(std::move(*db), std::move(unlocked->keys), unlocked->version));
}

base::Result<std::unique_ptr<EncryptedDatabase>> EncryptedDatabase::open_or_create(const std::filesystem::path& file,
                                                                                   base::SecretView passphrase) {
  std::error_code ec;
  // exists() returns false both for an absent file and for a failed check; only the error code
  // separates them. Without the test of ec below, an unreadable path would be taken for a new
  // store.
  if (std::filesystem::exists(file, ec)) return open(file, passphrase);
  if (ec) return base::fail("the store database could not be inspected: " + ec.message());
  if (passphrase.empty()) return base::fail("a store passphrase is required");

  auto db = sql::Database::open(file, sql::OpenMode::create);
  if (!db) return db.failure();
  ::chmod(file.c_str(), 0600);
  auto salt = base::random_bytes(kSaltBytes);
  auto nonce = base::random_bytes(kNonceBytes);
  if (!salt || !nonce) return base::fail("the store key could not be made");
  auto keys = derive(passphrase, *salt, kPbkdf2Iterations);
  if (!keys) return keys.failure();
  auto check = base::aes256_gcm_encrypt((*keys)->value_key, *nonce, base::as_bytes(kCheckPlaintext),
                                        base::as_bytes(kCheckContext));
  if (!check) return check.failure();
  // The nonce goes in front of the ciphertext, the layout unlock() splits at kNonceBytes.
  base::Bytes sealed = *nonce;
  sealed.insert(sealed.end(), check->begin(), check->end());

  // The header rows are written before WAL is switched on, so they sit in the main
  // file, where an immutable read-only connection finds them.
  {
    // Tables and header rows are committed as one unit, so a failure on the way does not leave a
    // committed store that lacks its salt or check value.
    auto tx = sql::Transaction::begin(**db);
    if (!tx) return tx.failure();
    if (auto s = (*db)->execute(kSchema); !s) return s.failure();
    std::string version = std::to_string(kStoreSchemaVersion);
    std::string iterations = std::to_string(kPbkdf2Iterations);
    // All four writes run while the list is being built; the loop only looks at their results
    // afterwards. A failure returns before the commit.
    for (auto s : {write_meta(**db, "schema_version", base::as_bytes(version)), write_meta(**db, "salt", *salt),
                   write_meta(**db, "iterations", base::as_bytes(iterations)), write_meta(**db, "check", sealed)}) {
      if (!s) return s.failure();
    }
    if (auto s = tx->commit(); !s) return s.failure();
  }
  if (auto s = (*db)->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-4096;"); !s)
    return s.failure();
  return std::unique_ptr<EncryptedDatabase>(
      new EncryptedDatabase(std::move(*db), std::move(*keys), kStoreSchemaVersion));
}

// Maps a text to a fixed 16-byte lookup key. Equal input gives equal output, which is what lets
// SQL compare hidden values. The domain and a zero byte are hashed first, so "key" and "group"
// yield unrelated results for the same text.
base::Bytes EncryptedDatabase::hide(std::string_view domain, std::string_view text) const {
  std::string prefix(domain);
  prefix.push_back('\0');
  auto digest = keys_->hmac(prefix, text);
  // 128 bits tell lookup keys apart as well as 256 and keep the indexes small.
  return base::Bytes(digest.begin(), digest.begin() + 16);
}

// Remembers the last text and its hash, which saves an HMAC when consecutive calls name the same
// scope or group. One memo must serve one domain only, because the domain is not compared. The
// returned reference points into the memo and changes with the next different text.
const base::Bytes& EncryptedDatabase::hide_memo(HideMemo& memo, std::string_view domain, std::string_view text) const {
  if (!memo.set || memo.text != text) {
    memo.hidden = hide(domain, text);
    memo.text.assign(text);
    memo.set = true;
  }
  return memo.hidden;
}

namespace {
constexpr std::size_t kTagBytes = 16;

// Encrypts or decrypts depending on how the context was initialized. Sizes up to 1 GiB take one
// step; 2.5 GiB takes three, of 1, 1 and 0.5 GiB. An empty value makes no call and succeeds.
bool gcm_update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  // EVP takes int lengths: feed large values in pieces.
  while (size > 0) {
    int piece = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, piece) != 1) return false;
    in += piece;
    if (out) out += written;
    size -= static_cast<std::size_t>(piece);
  }
  return true;
}
}  // namespace

// Produces the nonce, the ciphertext and the tag in one string: a 5-byte value becomes 12 + 5 + 16
// = 33 bytes, with the tag starting at byte 17. The kind and the hidden key are authenticated but
// not stored inside, so a sealed value copied under another kind or key no longer opens.
base::Result<std::string> EncryptedDatabase::seal(std::string_view kind, base::ByteView where,
                                                  std::string_view value) const {
  auto nonce = keys_->next_nonce();
  std::string out(kNonceBytes + value.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  std::copy(nonce.begin(), nonce.end(), bytes);
  EVP_CIPHER_CTX* ctx = keys_->seal_context;
  int ignored = 0;
  // Null cipher and key arguments keep the key set in prepare() and replace only the nonce. The
  // order is fixed by GCM: nonce, then the authenticated data, then the value, then finalizing,
  // and only after that can the tag be read. The final call adds no bytes, so the pointer at the
  // tag's place is not written by it.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &ignored, reinterpret_cast<const std::uint8_t*>(kind.data()),
                        static_cast<int>(kind.size())) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &ignored, where.data(), static_cast<int>(where.size())) != 1 ||
      !gcm_update(ctx, reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), bytes + kNonceBytes) ||
      EVP_EncryptFinal_ex(ctx, bytes + kNonceBytes + value.size(), &ignored) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, bytes + kNonceBytes + value.size()) != 1)
    return base::fail("the store could not encrypt a value");
  return out;
}

// Reverses seal() and needs the same kind and hidden key. The caller gets text only after the tag
// has matched.
base::Result<std::string> EncryptedDatabase::open_value(std::string_view kind, base::ByteView where,
                                                        base::ByteView sealed) const {
  // Exactly 28 bytes is valid and stands for an empty value; anything shorter would make the
  // subtraction below wrap around.
  if (sealed.size() < kNonceBytes + kTagBytes) return base::fail(kDamaged);
  const std::size_t body = sealed.size() - kNonceBytes - kTagBytes;
  std::string out(body, '\0');
  EVP_CIPHER_CTX* ctx = keys_->open_context;
  int ignored = 0;
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(sealed.end() - kTagBytes, sealed.end(), tag.begin());
  // The tag has to be set before the final call, which is the step that compares it.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &ignored, reinterpret_cast<const std::uint8_t*>(kind.data()),
                              static_cast<int>(kind.size())) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &ignored, where.data(), static_cast<int>(where.size())) == 1 &&
            gcm_update(ctx, sealed.data() + kNonceBytes, body, reinterpret_cast<std::uint8_t*>(out.data())) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<std::uint8_t*>(out.data()) + body, &ignored) == 1;
  if (!ok) {
    // GCM hands out decrypted bytes before the tag is checked, so on failure the buffer may hold
    // unauthenticated text and is wiped.
    OPENSSL_cleanse(out.data(), out.size());
    return base::fail(kDamaged);
  }
  return out;
}

// Prepares a statement at its first use and reuses it later. The text is ignored once the id is
// filled, so an id must always go with the same SQL. A failed prepare leaves the place empty, and
// the next call tries again. The pointer stays owned by the cache.
base::Result<sql::Statement*> EncryptedDatabase::statement(int id, std::string_view text) {
  auto& slot = statements_[static_cast<size_t>(id)];
  if (!slot) {
    auto prepared = db_->prepare(text);
    if (!prepared) return prepared.failure();
    slot.emplace(std::move(*prepared));
  }
  // SQLite refuses new bindings on a statement that is still in the middle of its rows, so an
  // earlier use is ended here.
  slot->reset();
  return &*slot;
}

namespace {
// The zero bytes keep the parts apart: group "ab" with key "c" differs from group "a" with key
// "bc". Since the group is included, get() and remove() find an entry only when given the group it
// was put under.
std::string slot_text(const Slot& slot) {
  std::string text;
  text.append(slot.kind).push_back('\0');
  text.append(slot.group).push_back('\0');
  text.append(slot.key);
  return text;
}
}  // namespace

// An absent entry is a success with an empty optional; a failure means a database error or a value
// that did not open.
base::Result<std::optional<std::string>> EncryptedDatabase::get(const Slot& slot) {
  const auto& scope = hide_memo(scope_memo_, "scope", slot.scope);
  auto key = hide("key", slot_text(slot));
  auto stmt = statement(0, "SELECT value FROM entries WHERE scope = ? AND kind = ? AND key = ?");
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, scope).bind(2, slot.kind).bind(3, key);
  if (!(*stmt)->step()) {
    if ((*stmt)->error()) return base::fail(*(*stmt)->error());
    return std::optional<std::string>();
  }
  // The bytes are copied out before the reset, which ends the read and invalidates the row.
  base::Bytes sealed = (*stmt)->column_blob(0);
  (*stmt)->reset();
  auto value = open_value(slot.kind, key, sealed);
  if (!value) return value.failure();
  return std::optional<std::string>(std::move(*value));
}

// Overwrites the value already stored in the same slot. The value is sealed under a new nonce each
// time, so storing the same text twice gives different bytes.
base::Status EncryptedDatabase::put(const Slot& slot, std::string_view value) {
  const auto& scope = hide_memo(scope_memo_, "scope", slot.scope);
  auto key = hide("key", slot_text(slot));
  // The group has its own memo, so this call cannot overwrite the hidden scope still referred to
  // above.
  const auto& group = hide_memo(group_memo_, "group", slot.group);
  auto sealed = seal(slot.kind, key, value);
  if (!sealed) return sealed.failure();
  auto stmt = statement(1, "INSERT OR REPLACE INTO entries(scope, kind, grp, key, value) VALUES(?, ?, ?, ?, ?)");
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, scope).bind(2, slot.kind).bind(3, group).bind(4, key).bind(5, base::as_bytes(*sealed));
  return (*stmt)->run();
}

base::Status EncryptedDatabase::remove(const Slot& slot) {
  const auto& scope = hide_memo(scope_memo_, "scope", slot.scope);
  auto key = hide("key", slot_text(slot));
  auto stmt = statement(2, "DELETE FROM entries WHERE scope = ? AND kind = ? AND key = ?");
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, scope).bind(2, slot.kind).bind(3, key);
  return (*stmt)->run();
}

// Without a group it returns the whole kind within the scope; an empty group is different and
// matches only entries put with an empty group. No order is requested from SQL, so callers should
// not rely on one.
base::Result<std::vector<std::string>> EncryptedDatabase::list(std::string_view scope_text, std::string_view kind,
                                                               std::optional<std::string_view> group) {
  const auto& scope = hide_memo(scope_memo_, "scope", scope_text);
  auto stmt = group ? statement(3, "SELECT key, value FROM entries WHERE scope = ? AND kind = ? AND grp = ?")
                    : statement(4, "SELECT key, value FROM entries WHERE scope = ? AND kind = ?");
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, scope).bind(2, kind);
  if (group) (*stmt)->bind(3, hide("group", *group));
  std::vector<std::string> values;
  while ((*stmt)->step()) {
    // The original key text cannot be recovered from its hash, so the row's own hidden key is
    // passed as the authenticated data. One value that does not open fails the whole list instead
    // of being left out.
    auto value = open_value(kind, (*stmt)->column_blob(0), (*stmt)->column_blob(1));
    if (!value) {
      (*stmt)->reset();
      return value.failure();
    }
    values.push_back(std::move(*value));
  }
  if ((*stmt)->error()) return base::fail(*(*stmt)->error());
  (*stmt)->reset();
  return values;
}

// Removes the kind across all its groups; other kinds in the scope stay.
base::Status EncryptedDatabase::remove_all(std::string_view scope_text, std::string_view kind) {
  auto stmt = statement(5, "DELETE FROM entries WHERE scope = ? AND kind = ?");
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, hide_memo(scope_memo_, "scope", scope_text)).bind(2, kind);
  return (*stmt)->run();
}

// Returns true when the event was added and false when the scope already holds this event id, in
// which case the first value is kept.
base::Result<bool> EncryptedDatabase::append_event(std::string_view scope_text, std::string_view event_id,
                                                   std::string_view value) {
  const auto& scope = hide_memo(scope_memo_, "scope", scope_text);
  auto key = hide("event", event_id);
  auto sealed = seal("event", key, value);
  if (!sealed) return sealed.failure();
  auto stmt = statement(6, "INSERT OR IGNORE INTO events(scope, event_key, value) VALUES(?, ?, ?)");
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, scope).bind(2, key).bind(3, base::as_bytes(*sealed));
  if (auto s = (*stmt)->run(); !s) return s.failure();
  // The count belongs to the latest write on the connection, so it must be read before another
  // statement runs. An ignored insert counts as 0.
  return db_->changes() > 0;
}

// Looks up one event by its id; an unknown id gives an empty optional, not a failure.
base::Result<std::optional<std::string>> EncryptedDatabase::event(std::string_view scope_text,
                                                                  std::string_view event_id) {
  auto key = hide("event", event_id);
  auto stmt = statement(7, "SELECT value FROM events WHERE scope = ? AND event_key = ?");
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, hide_memo(scope_memo_, "scope", scope_text)).bind(2, key);
  if (!(*stmt)->step()) {
    if ((*stmt)->error()) return base::fail(*(*stmt)->error());
    return std::optional<std::string>();
  }
  auto sealed = (*stmt)->column_blob(0);
  (*stmt)->reset();
  auto value = open_value("event", key, sealed);
  if (!value) return value.failure();
  return std::optional<std::string>(std::move(*value));
}

// Returns the newest events, oldest first. With five stored and a limit of 2, the query yields the
// fifth and then the fourth, and the reversal at the end gives fourth, fifth.
base::Result<std::vector<std::string>> EncryptedDatabase::latest_events(std::string_view scope_text,
                                                                        std::size_t limit) {
  auto stmt = statement(8, "SELECT event_key, value FROM events WHERE scope = ? ORDER BY seq DESC LIMIT ?");
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, hide_memo(scope_memo_, "scope", scope_text)).bind(2, static_cast<std::int64_t>(limit));
  std::vector<std::string> values;
  while ((*stmt)->step()) {
    auto value = open_value("event", (*stmt)->column_blob(0), (*stmt)->column_blob(1));
    if (!value) {
      (*stmt)->reset();
      return value.failure();
    }
    values.push_back(std::move(*value));
  }
  if ((*stmt)->error()) return base::fail(*(*stmt)->error());
  (*stmt)->reset();
  std::reverse(values.begin(), values.end());
  return values;
}

// Empties the event log of this scope only; its rows in entries are left alone.
base::Status EncryptedDatabase::clear_events(std::string_view scope_text) {
  auto stmt = statement(9, "DELETE FROM events WHERE scope = ?");
  if (!stmt) return stmt.failure();
  (*stmt)->bind(1, hide_memo(scope_memo_, "scope", scope_text));
  return (*stmt)->run();
}

// The transaction is on the same connection as the cached statements, so puts, removals and event
// appends made while it is open belong to it.
base::Result<sql::Transaction> EncryptedDatabase::begin() { return sql::Transaction::begin(*db_); }

}  // namespace tovan::matrix
