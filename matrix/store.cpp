#include "matrix/store.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"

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

base::Status LockedDatabase::make_durable() {
  return db_.with([&](std::unique_ptr<EncryptedDatabase>& db) { return db->make_durable(); });
}

namespace {
// The sync positions the crypto database has recorded, oldest first. A few are
// kept: the state database may lose several of its latest commits at once.
constexpr Slot kRecordedPositions{"", "sync", "", "positions"};
constexpr std::size_t kKeptPositions = 16;

base::Result<std::vector<std::string>> recorded_positions(EncryptedDatabase& db) {
  auto text = db.get(kRecordedPositions);
  if (!text) return text.failure();
  std::vector<std::string> positions;
  if (!*text) return positions;
  json::error_code ec;
  json::value parsed = json::parse(**text, ec);
  const json::array* list = ec ? nullptr : parsed.if_array();
  if (!list) return base::fail("the store database is damaged or not a store of this program");
  for (const auto& p : *list) {
    if (!p.is_string()) return base::fail("the store database is damaged or not a store of this program");
    positions.emplace_back(p.as_string());
  }
  return positions;
}

std::string position_mark(std::string_view position) { return base::hex_encode(base::sha256(position)); }

// The mark beside the database: none when it was never written.
base::Result<std::optional<std::string>> read_mark(const std::filesystem::path& folder) {
  const auto file = folder / kCryptoMarkFile;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return base::fail("the store could not be inspected: " + ec.message());
    return std::optional<std::string>();
  }
  auto bytes = base::read_file(file);
  if (!bytes) return bytes.failure();
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

CryptoStore::CryptoStore(std::unique_ptr<EncryptedDatabase> db, std::filesystem::path folder)
    : LockedDatabase(std::move(db)), folder_(std::move(folder)) {
  // A database that holds the marked position (or one after it, when the mark was
  // not written yet) is whole; one without it lost its latest commits.
  auto mark = read_mark(folder_);
  if (!mark || !*mark) return;
  (void)read([&](EncryptedDatabase& db) -> base::Status {
    auto positions = recorded_positions(db);
    if (!positions) return positions.failure();
    lost_recent_keys_ = std::none_of(positions->begin(), positions->end(),
                                     [&](const std::string& p) { return position_mark(p) == **mark; });
    return base::ok();
  });
}

base::Status CryptoStore::record_sync_position(std::string_view next_batch) {
  bool moved = false;
  auto status = read([&](EncryptedDatabase& db) -> base::Status {
    auto positions = recorded_positions(db);
    if (!positions) return positions.failure();
    if (positions->empty() || positions->back() != next_batch) {
      moved = true;
      positions->emplace_back(next_batch);
      if (positions->size() > kKeptPositions)
        positions->erase(positions->begin(), positions->end() - static_cast<std::ptrdiff_t>(kKeptPositions));
      json::array list;
      for (const auto& p : *positions) list.emplace_back(p);
      if (auto s = db.put(kRecordedPositions, json::serialize(list)); !s) return s;
    }
    return db.make_durable();
  });
  if (!status || !moved || folder_.empty()) return status;
  // Only once the database holds the position durably: the mark is never ahead of it.
  if (auto written = base::write_file_atomic(folder_ / kCryptoMarkFile, position_mark(next_batch)); !written) {
    if (written.error().find(base::system_error_text(ENOSPC)) != std::string::npos)
      return base::fail(std::string(kStoreFullText));
    return written;
  }
  return base::ok();
}

base::Result<std::optional<std::string>> CryptoStore::resume_position(const std::optional<std::string>& state_position) {
  if (!state_position) return std::optional<std::string>();
  std::optional<std::string> resume;
  auto status = read([&](EncryptedDatabase& db) -> base::Status {
    auto positions = recorded_positions(db);
    if (!positions) return positions.failure();
    // A store from before positions were noted here has none: its own position stands.
    if (positions->empty() || std::find(positions->begin(), positions->end(), *state_position) != positions->end())
      resume = state_position;
    else
      resume = positions->back();
    return base::ok();
  });
  if (!status) return status.failure();
  return resume;
}

base::Result<std::shared_ptr<CryptoStore>> CryptoStore::open(const std::filesystem::path& folder,
                                                             base::SecretView passphrase) {
  auto db = EncryptedDatabase::open(folder / kCryptoDatabaseFile, passphrase);
  if (!db) return db.failure();
  return std::make_shared<CryptoStore>(std::move(*db), folder);
}

base::Result<std::shared_ptr<CryptoStore>> CryptoStore::open_or_create(const std::filesystem::path& folder,
                                                                       base::SecretView passphrase) {
  auto db = EncryptedDatabase::open_or_create(folder / kCryptoDatabaseFile, passphrase);
  if (!db) return db.failure();
  return std::make_shared<CryptoStore>(std::move(*db), folder);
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
