#pragma once
// One SQLite database whose every stored value is encrypted (AES-256-GCM under a
// key derived from the store passphrase with PBKDF2-HMAC-SHA-256 and a random salt
// kept in the database, or, for a passphrase the program drew, under random keys
// kept wrapped with an HKDF-SHA-256 key of it) and whose lookup keys are hidden
// by keyed HMAC-SHA-256.
// Only category names chosen by the library ("state", "receipt", ...) stay in clear.
//
// Not thread-safe: its owner guards it with one lock.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"
#include "matrix/detail/sqlite.h"
#include "matrix/detail/store_cipher.h"

namespace tovan::matrix {

// 1: one row per cached event. 2: cached events in sealed batches, one per
// room and sync, with an index of their IDs; entries keyed by their group too.
// 3: entries in a table of their own order of writing, found through an index of
// their keys, so that a large sync's new rows land on new pages together.
inline constexpr int kStoreSchemaVersion = 3;

// Where a value lives: `scope` is a room ID or "" for the account, `kind` a
// category in clear, `group` a sub-grouping that can be listed (an event type), `key` the name.
struct Slot {
  std::string_view scope;
  std::string_view kind;
  std::string_view group;
  std::string_view key;
};

class EncryptedDatabase {
 public:
  // Opens an existing database and never creates one. The passphrase is checked on
  // an immutable read-only connection first: a wrong one fails without a byte written.
  // A store with stretched keys opened with a drawn passphrase gets its keys wrapped
  // in one commit beside the old header, which stays: cut short, it leaves the old form.
  static base::Result<std::unique_ptr<EncryptedDatabase>> open(const std::filesystem::path& file,
                                                               base::SecretView passphrase,
                                                               PassphraseOrigin origin = PassphraseOrigin::unknown);
  // Opens the database, creating it (mode 0600, WAL) when the file does not exist.
  static base::Result<std::unique_ptr<EncryptedDatabase>> open_or_create(
      const std::filesystem::path& file, base::SecretView passphrase,
      PassphraseOrigin origin = PassphraseOrigin::unknown);
  // Checks that the passphrase opens the database without changing anything.
  static base::Status verify(const std::filesystem::path& file, base::SecretView passphrase);

  ~EncryptedDatabase();

  base::Result<std::optional<std::string>> get(const Slot& slot);
  base::Status put(const Slot& slot, std::string_view value);
  base::Status remove(const Slot& slot);
  // All values of a scope and kind (and group, when given), in no particular order.
  base::Result<std::vector<std::string>> list(std::string_view scope, std::string_view kind,
                                              std::optional<std::string_view> group = std::nullopt);
  base::Status remove_all(std::string_view scope, std::string_view kind);
  // Whether the scope holds any value of the kind.
  base::Result<bool> holds_any(std::string_view scope, std::string_view kind);
  // Whether any scope does: once, where asking each scope in turn would cost more. Reads
  // every value's row when none is found, so only for a store with few.
  base::Result<bool> holds_any_anywhere(std::string_view kind);
  // Whether any scope's event log holds an event.
  base::Result<bool> holds_any_events();

  // A slot of a scope as chunks keep it: its hidden group, then its hidden key.
  // Like event_key below, any thread may compute one while the database is open.
  using SlotKey = std::array<std::uint8_t, 32>;
  SlotKey slot_key(std::string_view kind, std::string_view group, std::string_view key) const;

  // Many values of one scope and kind at once (a room's whole state when it is
  // first seen). While the scope holds nothing of the kind yet, they are kept
  // sealed together in a few rows, which is far cheaper to write than a row each;
  // otherwise, and for later changes, each is put on its own and takes precedence.
  // Of values with the same slot, the last one counts.
  struct SlotValue {
    std::string_view group;
    std::string_view key;
    std::string_view value;
    const SlotKey* hidden = nullptr;  // slot_key(kind, group, key) when computed already
  };
  // `held`: whether the scope holds any value of the kind, when the caller has looked already.
  base::Status put_all(std::string_view scope, std::string_view kind, std::span<const SlotValue> values,
                       std::optional<bool> held = std::nullopt);

  // An event's ID as the log keeps it. Any thread may compute one while the
  // database is open: it reads nothing but the store's keys.
  using EventKey = std::array<std::uint8_t, 16>;
  EventKey event_key(std::string_view event_id) const;

  // The event log of a scope: values in order of appending; appending an ID
  // that is already there replaces nothing and gives false.
  struct NewEvent {
    std::string_view event_id;
    std::string_view value;
    std::string_view prefix = {};   // stored in front of the value, as part of it
    const EventKey* key = nullptr;  // event_key(event_id) when computed already
  };
  // New events of a scope made into sealed batches on another thread, for a scope whose
  // log holds none yet (a first sync), numbered from a sequence number the caller chose.
  struct SealedBatches {
    struct Batch {
      std::int64_t seq = 0;
      std::string ids;     // the hidden IDs of its events, in order
      std::string sealed;  // its events, sealed as the log keeps them
      std::size_t plain_bytes = 0;
    };
    std::array<std::uint8_t, 16> scope{};  // hidden, as the log keeps it
    std::vector<std::size_t> events;  // the events they hold, by place in the list they were made of
    std::vector<Batch> batches;
  };
  // What seals ahead: any thread may hold one while the database is open, one per thread.
  class AheadSealer {
   public:
    // The events as append_events would add them to an empty scope, in batches numbered
    // from `first_seq` on.
    base::Result<SealedBatches> seal_events(std::string_view scope, std::span<const NewEvent> events,
                                            std::int64_t first_seq);

   private:
    friend class EncryptedDatabase;
    AheadSealer(const EncryptedDatabase& db, StoreCipher::Sealer sealer) : db_(&db), sealer_(std::move(sealer)) {}
    const EncryptedDatabase* db_;
    StoreCipher::Sealer sealer_;
  };
  base::Result<AheadSealer> ahead_sealer() const;
  // The sequence number the log's next new batch takes: batches sealed ahead start there or beyond.
  base::Result<std::int64_t> next_batch_seq();
  // Appends the events to the scope's newest stored batch, or new ones when it is
  // full; gives, for each event, whether it was added. `ahead`: the same events sealed
  // ahead, stored as they are (its batches taken) when the scope holds no batch and they
  // hold exactly the events that are added, from a sequence number no stored batch has
  // reached. `scope_empty`: the caller knows the scope holds no events, so none is looked up.
  base::Result<std::vector<bool>> append_events(std::string_view scope, std::span<const NewEvent> events,
                                                SealedBatches* ahead = nullptr, bool scope_empty = false);
  base::Result<bool> append_event(std::string_view scope, std::string_view event_id, std::string_view value);
  base::Result<std::optional<std::string>> event(std::string_view scope, std::string_view event_id);
  // The newest `limit` events of the scope, oldest first.
  base::Result<std::vector<std::string>> latest_events(std::string_view scope, std::size_t limit);
  base::Status clear_events(std::string_view scope);
  // Offers every stored event of the scope to `change`, which gives a replacement
  // value or none; batches with a replaced event are sealed again in place.
  // Gives how many events were replaced.
  base::Result<std::size_t> rewrite_events(
      std::string_view scope, const std::function<std::optional<std::string>(std::string_view value)>& change);

  base::Result<sql::Transaction> begin();
  // Inside a transaction: once the values written since it began (or since the last piece)
  // pass `bytes`, commits them and goes on in a new transaction, so that a large sync is
  // written in pieces of bounded size. What must come last (the sync position) the caller
  // writes after the last piece.
  base::Status commit_piece_beyond(std::size_t bytes);
  // Everything committed so far is on the disk when this returns.
  base::Status make_durable();

  // From defer_writes() to finish_deferred_writes(), the rows that put, put_all and
  // append_events store and the pieces that commit_piece_beyond commits are written by a
  // thread of their own, in order, while the caller goes on. Whatever reads the database
  // first waits for them, so it reads what was written; the first write that fails makes
  // that call, every later one and the finish fail. Within a transaction only: the finish
  // comes before its commit or rollback.
  base::Status defer_writes();
  base::Status finish_deferred_writes();
  int schema_version() const { return schema_version_; }

  enum class Query : std::uint8_t;  // the prepared statements, by name (defined in the .cpp)

 private:
  // A lookup key hidden by HMAC: 128 bits tell keys apart as well as 256 and keep the indexes small.
  using Hidden = std::array<std::uint8_t, 16>;

  EncryptedDatabase(std::unique_ptr<sql::Database> db, std::unique_ptr<StoreCipher> cipher, int version);
  Hidden hide(std::string_view domain, std::string_view text) const;
  Hidden hide_slot(const Slot& slot) const;
  static SlotKey joined(const Hidden& group, const Hidden& key);
  // Writes of one sync come in runs of one room and one event type: the last
  // hidden scope and group are kept rather than recomputed per value.
  struct HideMemo {
    std::string text;
    Hidden hidden{};
    bool set = false;
  };
  const Hidden& hide_memo(HideMemo& memo, std::string_view domain, std::string_view text) const;
  base::Result<sql::Statement*> statement(Query query);  // after the deferred writes
  base::Result<sql::Statement*> prepared(Query query);
  struct RowWrite;
  struct Deferred;
  base::Status write(RowWrite row);  // now, or on the writing thread when writes are deferred
  base::Status write_row(RowWrite& row);
  base::Status wait_for_writes();
  base::Status commit_piece();
  base::Result<std::int64_t> next_chunk_seq();
  base::Result<std::int64_t> number_from(Query query);  // the one number the query gives
  // Seals one batch of the event log under its scope and sequence number and stores it.
  base::Status write_batch(base::ByteView scope, std::int64_t seq, std::string_view ids, std::string& plain);
  base::Status store_batch(base::ByteView scope, std::int64_t seq, std::string ids, std::string sealed);
  // The log's keys of the events' IDs, those computed already taken as they are.
  std::vector<Hidden> keys_of(std::span<const NewEvent> events) const;
  // Stores `ahead` when it holds exactly the `added` events, keyed `keys`; gives whether it did.
  base::Result<bool> store_sealed_ahead(base::ByteView scope, std::span<const Hidden> keys,
                                        const std::vector<bool>& added, SealedBatches& ahead);
  base::Result<std::string> open_batch(base::ByteView scope, std::int64_t seq, std::string_view ids,
                                       base::ByteView sealed) const;
  base::Status migrate();
  base::Status migrate_log_from_1();  // within migrate()'s transaction
  // Keeps the keys wrapped under the passphrase's fast key, beside the stretched form.
  base::Status wrap_keys(base::SecretView passphrase, base::ByteView salt);
  // Makes sure every page of the database carries its check (see sql::kPageCheckBytes).
  base::Status check_pages();
  // Values written together by put_all: their chunk rows hold, per value, the hidden
  // group and key (`keys`, 32 bytes each) and, sealed, the values themselves.
  struct Chunk {
    std::int64_t seq = 0;
    std::string keys;
    std::array<std::uint8_t, 12> nonce{};  // tells a chunk apart from an earlier one under the same seq
    std::string plain;
    std::vector<std::string_view> values;  // into `plain`
  };
  base::Result<bool> holds_any(base::ByteView scope, std::string_view kind);
  // The chunk of the scope and kind that holds `group_and_key`, and its index there.
  base::Result<std::optional<std::pair<const Chunk*, std::size_t>>> find_in_chunks(base::ByteView scope,
                                                                                  std::string_view kind,
                                                                                  std::string_view group_and_key);
  base::Result<const Chunk*> open_chunk(base::ByteView scope, std::string_view kind, std::int64_t seq,
                                        std::string_view keys);
  base::Status write_chunk(base::ByteView scope, std::string_view kind, std::int64_t seq, std::string_view keys,
                           std::string& plain);
  void forget_chunk() const;
  base::Status start_checkpoints(const std::filesystem::path& file);
  // The connection: writable, or, on a full disk, read-only (writes then try for a writable one again).
  base::Status connect_writable();
  base::Status connect_read_only();
  void disconnect();
  base::Status ensure_writable();
  // After an unclean shutdown: SQLite's own check of every page, once.
  base::Status check_all_pages();

  std::filesystem::path file_;
  bool read_only_ = false;
  bool check_all_pages_ = false;
  std::size_t piece_bytes_ = 0;  // values written since the transaction or its last piece began
  std::unique_ptr<sql::Database> db_;
  std::unique_ptr<sql::BackgroundCheckpoints> checkpoints_;
  std::unique_ptr<StoreCipher> cipher_;
  int schema_version_;
  std::vector<std::optional<sql::Statement>> statements_;
  mutable HideMemo scope_memo_;
  mutable HideMemo group_memo_;
  // The chunk opened last: reads of one room's state come in runs.
  mutable Chunk chunk_;
  std::unique_ptr<Deferred> deferred_;
};

}  // namespace tovan::matrix
