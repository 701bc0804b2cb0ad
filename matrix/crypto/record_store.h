#pragma once
// Where the encryption state lives between runs. The machine keeps its state as
// records (kind, key, value text) and writes each change through this
// interface; the account store implements it inside crypto.sqlite3. Values that
// hold key material are already encrypted with the pickle key.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan::matrix::crypto {

struct StoredRecord {
  std::string key;
  std::string value;
};

class CryptoRecordStore {
 public:
  virtual ~CryptoRecordStore() = default;
  // Every record of one kind, in any order (read when the machine opens).
  virtual base::Result<std::vector<StoredRecord>> load_all(std::string_view kind) = 0;
  // One record, or none (replay records, which are never all read).
  virtual base::Result<std::optional<std::string>> load(std::string_view kind, std::string_view key) = 0;
  // Inserts or replaces one record.
  virtual base::Status save(std::string_view kind, std::string_view key, std::string_view value) = 0;
  // Removing a missing record is not an error.
  virtual base::Status remove(std::string_view kind, std::string_view key) = 0;
  // Runs `work`, whose saves and removals then reach the disk all together or
  // not at all (a failure of `work` undoes them). Calls inside `work` on the
  // same thread join it.
  virtual base::Status atomically(const std::function<base::Status()>& work) { return work(); }
};

// Records held in memory: for tests and for a machine that is not persisted.
class MemoryRecordStore final : public CryptoRecordStore {
 public:
  base::Result<std::vector<StoredRecord>> load_all(std::string_view kind) override;
  base::Result<std::optional<std::string>> load(std::string_view kind, std::string_view key) override;
  base::Status save(std::string_view kind, std::string_view key, std::string_view value) override;
  base::Status remove(std::string_view kind, std::string_view key) override;

  // Number of records of one kind (for inspection).
  std::size_t count(std::string_view kind) const;

 private:
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> records_;
};

}  // namespace tovan::matrix::crypto
