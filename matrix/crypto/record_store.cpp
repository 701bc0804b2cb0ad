#include "matrix/crypto/record_store.h"

namespace tovan::matrix::crypto {

base::Result<std::vector<StoredRecord>> MemoryRecordStore::load_all(std::string_view kind) {
  std::vector<StoredRecord> out;
  if (auto it = records_.find(kind); it != records_.end()) {
    for (const auto& [key, value] : it->second) out.push_back({key, value});
  }
  return out;
}

base::Result<std::optional<std::string>> MemoryRecordStore::load(std::string_view kind, std::string_view key) {
  if (auto it = records_.find(kind); it != records_.end()) {
    if (auto found = it->second.find(key); found != it->second.end()) return std::optional<std::string>(found->second);
  }
  return std::optional<std::string>();
}

base::Status MemoryRecordStore::save(std::string_view kind, std::string_view key, std::string_view value) {
  auto it = records_.find(kind);
  if (it == records_.end()) it = records_.emplace(std::string(kind), decltype(it->second){}).first;
  it->second.insert_or_assign(std::string(key), std::string(value));
  return base::ok();
}

base::Status MemoryRecordStore::remove(std::string_view kind, std::string_view key) {
  if (auto it = records_.find(kind); it != records_.end()) {
    if (auto found = it->second.find(key); found != it->second.end()) it->second.erase(found);
  }
  return base::ok();
}

std::size_t MemoryRecordStore::count(std::string_view kind) const {
  auto it = records_.find(kind);
  return it == records_.end() ? 0 : it->second.size();
}

}  // namespace tovan::matrix::crypto
