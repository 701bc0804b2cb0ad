#include "matrix/store.h"

#include <boost/json.hpp>


namespace json = boost::json;

namespace tovan::matrix {

LockedDatabase::LockedDatabase(std::unique_ptr<EncryptedDatabase> db) : db_("Matrix state is unavailable", std::move(db)) {}

base::Result<std::optional<std::string>> LockedDatabase::get(const Slot& slot) {
  return db_.with([&](std::unique_ptr<EncryptedDatabase>& db) { return db->get(slot); });
}

base::Status LockedDatabase::put(const Slot& slot, std::string_view value) {
  return db_.with([&](std::unique_ptr<EncryptedDatabase>& db) { return db->put(slot, value); });
}

base::Status LockedDatabase::remove(const Slot& slot) {
  return db_.with([&](std::unique_ptr<EncryptedDatabase>& db) { return db->remove(slot); });
}

base::Result<std::vector<std::string>> LockedDatabase::list(std::string_view scope, std::string_view kind,
                                                            std::optional<std::string_view> group) {
  return db_.with([&](std::unique_ptr<EncryptedDatabase>& db) { return db->list(scope, kind, group); });
}

base::Status LockedDatabase::transaction(const std::function<base::Status(EncryptedDatabase&)>& work) {
  return db_.with([&](std::unique_ptr<EncryptedDatabase>& db) -> base::Status {
    auto tx = db->begin();
    if (!tx) return tx.failure();
    if (auto s = work(*db); !s) return s;  // the transaction rolls back
    return tx->commit();
  });
}

base::Status LockedDatabase::read(const std::function<base::Status(EncryptedDatabase&)>& work) {
  return db_.with([&](std::unique_ptr<EncryptedDatabase>& db) { return work(*db); });
}

base::Result<std::shared_ptr<CryptoStore>> CryptoStore::open(const std::filesystem::path& folder,
                                                             base::SecretView passphrase) {
  auto db = EncryptedDatabase::open(folder / kCryptoDatabaseFile, passphrase);
  if (!db) return db.failure();
  return std::make_shared<CryptoStore>(std::move(*db));
}

base::Result<std::shared_ptr<CryptoStore>> CryptoStore::open_or_create(const std::filesystem::path& folder,
                                                                       base::SecretView passphrase) {
  auto db = EncryptedDatabase::open_or_create(folder / kCryptoDatabaseFile, passphrase);
  if (!db) return db.failure();
  return std::make_shared<CryptoStore>(std::move(*db));
}

base::Result<std::optional<SavedDevice>> CryptoStore::load_device() {
  auto text = get({"", "account", "", "device"});
  if (!text) return text.failure();
  if (!*text) return std::optional<SavedDevice>();
  json::error_code ec;
  json::value parsed = json::parse(**text, ec);
  const json::object* obj = ec ? nullptr : parsed.if_object();
  const json::value* user = obj ? obj->if_contains("user_id") : nullptr;
  const json::value* device = obj ? obj->if_contains("device_id") : nullptr;
  if (!user || !device || !user->is_string() || !device->is_string())
    return base::fail("the saved device record is damaged");
  return std::optional<SavedDevice>(SavedDevice{std::string(user->as_string()), std::string(device->as_string())});
}

base::Status CryptoStore::save_device(const SavedDevice& device) {
  json::object record{{"device_id", device.device_id}, {"user_id", device.user_id}};  // keys in byte order
  return put({"", "account", "", "device"}, json::serialize(record));
}

base::Result<std::shared_ptr<StateStore>> StateStore::open(const std::filesystem::path& folder,
                                                           base::SecretView passphrase) {
  auto db = EncryptedDatabase::open(folder / kStateDatabaseFile, passphrase);
  if (!db) return db.failure();
  return std::make_shared<StateStore>(std::move(*db));
}

base::Result<std::shared_ptr<StateStore>> StateStore::open_or_create(const std::filesystem::path& folder,
                                                                     base::SecretView passphrase) {
  auto db = EncryptedDatabase::open_or_create(folder / kStateDatabaseFile, passphrase);
  if (!db) return db.failure();
  return std::make_shared<StateStore>(std::move(*db));
}

}  // namespace tovan::matrix
