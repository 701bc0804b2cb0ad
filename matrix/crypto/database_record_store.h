#pragma once
// The encryption state's records inside the account's crypto.sqlite3: each
// record becomes one encrypted value under a "crypto." category.

#include <memory>

#include "matrix/crypto/record_store.h"

namespace tovan::matrix {
class CryptoStore;
}

namespace tovan::matrix::crypto {

class DatabaseRecordStore final : public CryptoRecordStore {
 public:
  explicit DatabaseRecordStore(std::shared_ptr<matrix::CryptoStore> database);

  base::Result<std::vector<StoredRecord>> load_all(std::string_view kind) override;
  base::Result<std::optional<std::string>> load(std::string_view kind, std::string_view key) override;
  base::Status save(std::string_view kind, std::string_view key, std::string_view value) override;
  base::Status remove(std::string_view kind, std::string_view key) override;

 private:
  std::shared_ptr<matrix::CryptoStore> database_;
};

}  // namespace tovan::matrix::crypto
