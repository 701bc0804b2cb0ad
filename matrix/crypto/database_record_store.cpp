/*
 * Stores the encryption state's records in the crypto database, each value wrapped in a small JSON
 * object next to its key. Every call first asks whether its thread is inside a transaction: if so
 * it works on that transaction's database handle, otherwise on the shared store. Reads unwrap the
 * JSON again and wipe the text it came from. A write that fails inside a transaction is
 * remembered, so that the transaction fails at its end.
 */
#include "matrix/crypto/database_record_store.h"

#include <boost/json.hpp>

#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "matrix/store.h"

namespace tovan::matrix::crypto {
namespace json = boost::json;

namespace {

// The database hides lookup keys, so each value carries its own key for load_all.
std::string category(std::string_view kind) { return "crypto." + std::string(kind); }

std::string wrap(std::string_view key, std::string_view value) {
  return base::write_compact(json::object{{"key", key}, {"value", value}});
}

// Wipes the caller's string as soon as it is parsed, so `text` must not be read afterwards. Both
// members have to be strings.
base::Result<StoredRecord> unwrap(std::string& text) {
  auto parsed = base::parse_json(text);
  base::secure_zero(text);
  const auto* key = parsed ? base::string_member(*parsed, "key") : nullptr;
  const auto* value = parsed ? base::string_member(*parsed, "value") : nullptr;
  if (!key || !value) return base::fail("A stored encryption record is unreadable");
  return StoredRecord{std::string(*key), std::string(*value)};
}

}  // namespace

DatabaseRecordStore::DatabaseRecordStore(std::shared_ptr<matrix::CryptoStore> database)
    : database_(std::move(database)) {}

// The atomic thread ID is compared first, so the plain pointer is read on the thread that set it
// and nowhere else. Other threads get null and go through `database_`.
matrix::EncryptedDatabase* DatabaseRecordStore::inside() const {
  return transaction_thread_.load() == std::this_thread::get_id() ? open_transaction_ : nullptr;
}

base::Status DatabaseRecordStore::atomically(const std::function<base::Status()>& work) {
  if (inside()) return work();  // already in one: it commits for both
  return database_->transaction([&](matrix::EncryptedDatabase& db) -> base::Status {
    open_transaction_ = &db;
    transaction_thread_.store(std::this_thread::get_id());
    // A destructor clears the marks on every way out of `work`, an exception included. A pointer
    // left behind would outlive the transaction's handle.
    struct Leave {
      DatabaseRecordStore& store;
      ~Leave() {
        store.transaction_thread_.store({});
        store.open_transaction_ = nullptr;
      }
    } leave{*this};
    // A transaction whose work itself returned a failure leaves its write error here, which must
    // not fail the next one.
    failed_write_.reset();
    auto status = work();
    if (status && failed_write_) return base::fail(*std::exchange(failed_write_, std::nullopt));
    return status;
  });
}

base::Result<std::vector<StoredRecord>> DatabaseRecordStore::load_all(std::string_view kind) {
  auto* db = inside();
  auto values = db ? db->list("", category(kind)) : database_->list("", category(kind));
  if (!values) return values.failure();
  std::vector<StoredRecord> out;
  for (auto& text : *values) {
    auto record = unwrap(text);
    if (!record) return record.failure();
    out.push_back(std::move(*record));
  }
  return out;
}

base::Result<std::optional<std::string>> DatabaseRecordStore::load(std::string_view kind, std::string_view key) {
  const auto name = category(kind);
  auto* db = inside();
  auto value = db ? db->get({"", name, "", key}) : database_->get({"", name, "", key});
  if (!value) return value.failure();
  // An absent record is a success with an empty optional, which callers can tell from a failed
  // read.
  if (!value->has_value()) return std::optional<std::string>();
  auto record = unwrap(**value);
  if (!record) return record.failure();
  // The key inside the value must be the one asked for, so a value found under another record's
  // lookup key is refused.
  if (record->key != key) return base::fail("A stored encryption record is unreadable");
  return std::optional<std::string>(std::move(record->value));
}

base::Status DatabaseRecordStore::save(std::string_view kind, std::string_view key, std::string_view value) {
  const auto name = category(kind);
  auto text = wrap(key, value);
  auto* db = inside();
  auto saved = db ? db->put({"", name, "", key}, text) : database_->put({"", name, "", key}, text);
  base::secure_zero(text);
  if (db && !saved && !failed_write_) failed_write_ = saved.error();
  return saved;
}

base::Status DatabaseRecordStore::remove(std::string_view kind, std::string_view key) {
  const auto name = category(kind);
  if (auto* db = inside()) {
    auto removed = db->remove({"", name, "", key});
    if (!removed && !failed_write_) failed_write_ = removed.error();
    return removed;
  }
  return database_->remove({"", name, "", key});
}

}  // namespace tovan::matrix::crypto
