#pragma once
// The encryption state's records inside the account's crypto.sqlite3: each
// record becomes one encrypted value under a "crypto." category.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "matrix/crypto/record_store.h"

namespace tovan::matrix {
class CryptoStore;
class EncryptedDatabase;
}

namespace tovan::matrix::crypto {

class DatabaseRecordStore final : public CryptoRecordStore {
 public:
  explicit DatabaseRecordStore(std::shared_ptr<matrix::CryptoStore> database);

  base::Result<std::vector<StoredRecord>> load_all(std::string_view kind) override;
  base::Result<std::optional<std::string>> load(std::string_view kind, std::string_view key) override;
  base::Status save(std::string_view kind, std::string_view key, std::string_view value) override;
  base::Status remove(std::string_view kind, std::string_view key) override;
  // One transaction of the crypto database, held (with its lock) across `work`.
  base::Status atomically(const std::function<base::Status()>& work) override;

 private:
  // The database inside the running transaction, for calls on its thread; none outside one.
  matrix::EncryptedDatabase* inside() const;

  std::shared_ptr<matrix::CryptoStore> database_;
  // Set only by the thread that holds the database's lock for the transaction.
  std::atomic<std::thread::id> transaction_thread_{};
  matrix::EncryptedDatabase* open_transaction_ = nullptr;
  // The first write that failed inside the transaction: the transaction then
  // fails too, even when the work took the failure for something else.
  std::optional<std::string> failed_write_;
};

}  // namespace tovan::matrix::crypto
