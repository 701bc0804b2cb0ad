#pragma once
// The encryption state's records kept in crypto.sqlite3: the account store's side
// of the encryption layer's CryptoRecordStore.

#include <memory>

#include "matrix/crypto/record_store.h"
#include "matrix/store.h"

namespace tovan::matrix {

class CryptoStoreRecords final : public crypto::CryptoRecordStore {
 public:
  explicit CryptoStoreRecords(std::shared_ptr<CryptoStore> store) : store_(std::move(store)) {}

  base::Result<std::vector<crypto::StoredRecord>> load_all(std::string_view kind) override;
  base::Result<std::optional<std::string>> load(std::string_view kind, std::string_view key) override;
  base::Status save(std::string_view kind, std::string_view key, std::string_view value) override;
  base::Status remove(std::string_view kind, std::string_view key) override;

 private:
  std::shared_ptr<CryptoStore> store_;
};

}  // namespace tovan::matrix
