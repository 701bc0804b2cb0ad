/*
 * Maps the encryption layer's records onto slots of the account store, with empty scope and group
 * and a prefixed kind. Listing gives back values without their keys, so save packs the key into
 * the value and both reads unpack it. A value that does not unpack fails the whole read instead of
 * being skipped.
 */
#include "matrix/detail/crypto_records.h"

#include <charconv>

namespace tovan::matrix {
namespace {

// Record kinds live apart from the store's own kinds.
std::string kind_name(std::string_view kind) { return "e2ee." + std::string(kind); }

// Each value carries its key in front ("<length>:<key><value>") so that a kind can be listed.
std::string pack(std::string_view key, std::string_view value) {
  // Key "ab" with value "xyz" becomes "2:abxyz".
  std::string out = std::to_string(key.size());
  out.push_back(':');
  out.append(key);
  out.append(value);
  return out;
}

std::optional<crypto::StoredRecord> unpack(const std::string& packed) {
  // The first colon ends the length, so a key may itself contain colons.
  size_t colon = packed.find(':');
  if (colon == std::string::npos) return std::nullopt;
  size_t length = 0;
  if (std::from_chars(packed.data(), packed.data() + colon, length).ec != std::errc()) return std::nullopt;
  // Equality is allowed and means an empty value: "2:ab" has size 4, and 1 + 1 + 2 = 4.
  if (colon + 1 + length > packed.size()) return std::nullopt;
  return crypto::StoredRecord{packed.substr(colon + 1, length), packed.substr(colon + 1 + length)};
}

const std::string kDamaged = "the stored encryption state is damaged";

}  // namespace

base::Result<std::vector<crypto::StoredRecord>> CryptoStoreRecords::load_all(std::string_view kind) {
  auto values = store_->list("", kind_name(kind));
  if (!values) return values.failure();
  std::vector<crypto::StoredRecord> records;
  records.reserve(values->size());
  for (const auto& packed : *values) {
    auto record = unpack(packed);
    if (!record) return base::fail(kDamaged);
    records.push_back(std::move(*record));
  }
  return records;
}

base::Result<std::optional<std::string>> CryptoStoreRecords::load(std::string_view kind, std::string_view key) {
  auto packed = store_->get({"", kind_name(kind), "", key});
  if (!packed) return packed.failure();
  if (!*packed) return std::optional<std::string>();
  auto record = unpack(**packed);
  // The packed key must match the one asked for, so a value stored under another key is reported
  // as damage and not returned.
  if (!record || record->key != key) return base::fail(kDamaged);
  return std::optional<std::string>(std::move(record->value));
}

base::Status CryptoStoreRecords::save(std::string_view kind, std::string_view key, std::string_view value) {
  return store_->put({"", kind_name(kind), "", key}, pack(key, value));
}

base::Status CryptoStoreRecords::remove(std::string_view kind, std::string_view key) {
  return store_->remove({"", kind_name(kind), "", key});
}

}  // namespace tovan::matrix
