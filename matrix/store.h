#pragma once
// The account store: two encrypted SQLite databases in the account folder.
// crypto.sqlite3 holds the device and all cryptographic state, state.sqlite3 the session, sync
// position, rooms, state, members, receipts, account data, presence and the event cache. Both are
// opened with the store passphrase.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/lockable.h"
#include "base/result.h"
#include "base/secret.h"
#include "matrix/detail/encrypted_database.h"

namespace tovan::matrix {

inline constexpr const char* kCryptoDatabaseFile = "crypto.sqlite3";
inline constexpr const char* kStateDatabaseFile = "state.sqlite3";
// Beside the crypto database, outside its log: how many syncs' room keys that
// database has made durable, and the last sync position (hashed), so that a
// database that lost the tail of its log, however many commits long, can tell at open.
inline constexpr const char* kCryptoMarkFile = "crypto.committed";

// What a write reports when the disk holding the store is full.
inline constexpr std::string_view kStoreFullText = sql::kDiskFull;

// One database behind one lock. Every operation takes the lock for its duration;
// `transaction` holds it across a whole unit of work that commits or rolls back.
class LockedDatabase {
 public:
  explicit LockedDatabase(std::unique_ptr<EncryptedDatabase> db);

  base::Result<std::optional<std::string>> get(const Slot& slot);
  base::Status put(const Slot& slot, std::string_view value);
  base::Status remove(const Slot& slot);
  base::Result<std::vector<std::string>> list(std::string_view scope, std::string_view kind,
                                              std::optional<std::string_view> group = std::nullopt);
  // Runs `work` inside one transaction under the lock; a failure rolls everything back.
  base::Status transaction(const std::function<base::Status(EncryptedDatabase&)>& work);
  // Runs `work` under the lock without a transaction (reads).
  base::Status read(const std::function<base::Status(EncryptedDatabase&)>& work);
  // Everything committed so far is on the disk when this returns.
  base::Status make_durable();

 private:
  base::Lockable<std::unique_ptr<EncryptedDatabase>> db_{"Matrix state is unavailable"};
};

// The device this store was made for.
struct SavedDevice {
  std::string user_id;
  std::string device_id;
};

// crypto.sqlite3 alone, for reading the saved device before any client exists
// and as the persistence of the encryption layer.
class CryptoStore : public LockedDatabase {
 public:
  // Opens the existing database of the folder; never creates one and writes nothing
  // when the passphrase is wrong.
  static base::Result<std::shared_ptr<CryptoStore>> open(const std::filesystem::path& folder,
                                                         base::SecretView passphrase,
                                                         PassphraseOrigin origin = PassphraseOrigin::unknown);
  static base::Result<std::shared_ptr<CryptoStore>> open_or_create(
      const std::filesystem::path& folder, base::SecretView passphrase,
      PassphraseOrigin origin = PassphraseOrigin::unknown);
  CryptoStore(std::unique_ptr<EncryptedDatabase> db, std::filesystem::path folder);

  // None when the store holds no device yet.
  base::Result<std::optional<SavedDevice>> load_device();
  base::Status save_device(const SavedDevice& device);

  // Notes that what the encryption layer took from the sync response ending at
  // `next_batch` is recorded, and makes it durable: called before the state
  // database moves its sync position there, so that a power cut can never leave
  // the position ahead of the room keys it depends on.
  base::Status record_sync_position(std::string_view next_batch);
  // Where the next sync starts, given the state database's position: that one
  // while this database has recorded it (or has recorded none at all, as stores
  // from before), else the last position this database recorded, so that the
  // server sends again the to-device messages this database lost.
  base::Result<std::optional<std::string>> resume_position(const std::optional<std::string>& state_position);
  // Whether, at open, this database was behind the mark beside it: it lost
  // commits of the latest syncs, whose to-device room keys the server no longer has.
  bool lost_recent_keys() const { return lost_recent_keys_; }
  // The syncs it lost, by their numbers (`after` < n <= `through`); none when it lost
  // none or the mark was of a form that does not count them.
  struct LostSyncs {
    std::uint64_t after = 0;
    std::uint64_t through = 0;
  };
  std::optional<LostSyncs> lost_syncs() const { return lost_syncs_; }
  // The number the latest record_sync_position gave its sync: one more than the one
  // before, never a number a lost sync had.
  std::uint64_t sync_number() const { return sync_number_.load(); }

 private:
  std::filesystem::path folder_;
  bool lost_recent_keys_ = false;
  std::optional<LostSyncs> lost_syncs_;
  std::atomic<std::uint64_t> sync_number_{0};  // written by record_sync_position only
};

// The state database's note of the rooms whose room keys came with each of the
// latest syncs, under the crypto database's numbers for them: what a crypto
// database that lost syncs may have lost. Written with each sync's position.
base::Status note_room_key_rooms(EncryptedDatabase& state, std::uint64_t sync, const std::vector<std::string>& rooms);
// The rooms of the syncs numbered after `syncs.after` through `syncs.through`, each
// once; none when the note does not reach back that far or lacks the latest of them.
base::Result<std::optional<std::vector<std::string>>> room_key_rooms(EncryptedDatabase& state,
                                                                      const CryptoStore::LostSyncs& syncs);

// state.sqlite3: what the sync engine records and the room model reads.
class StateStore : public LockedDatabase {
 public:
  static base::Result<std::shared_ptr<StateStore>> open(const std::filesystem::path& folder,
                                                        base::SecretView passphrase,
                                                        PassphraseOrigin origin = PassphraseOrigin::unknown);
  static base::Result<std::shared_ptr<StateStore>> open_or_create(
      const std::filesystem::path& folder, base::SecretView passphrase,
      PassphraseOrigin origin = PassphraseOrigin::unknown);
  using LockedDatabase::LockedDatabase;
};

}  // namespace tovan::matrix
