#include "matrix/store.h"

#include <boost/json.hpp>

#include <algorithm>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"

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
// How many syncs the crypto database has recorded (decimal), written with the
// positions: the mark beside it says how many it should hold.
constexpr Slot kRecordedSyncs{"", "sync", "", "count"};

constexpr std::string_view kDamagedText = sql::kDamagedStore;

base::Result<std::vector<std::string>> recorded_positions(EncryptedDatabase& db) {
  auto text = db.get(kRecordedPositions);
  if (!text) return text.failure();
  std::vector<std::string> positions;
  if (!*text) return positions;
  json::error_code ec;
  json::value parsed = json::parse(**text, ec);
  const json::array* list = ec ? nullptr : parsed.if_array();
  if (!list) return base::fail(std::string(kDamagedText));
  for (const auto& p : *list) {
    if (!p.is_string()) return base::fail(std::string(kDamagedText));
    positions.emplace_back(p.as_string());
  }
  return positions;
}

std::optional<std::uint64_t> read_count(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// None recorded yet reads as 0: databases from before syncs were counted start there.
base::Result<std::uint64_t> recorded_syncs(EncryptedDatabase& db) {
  auto text = db.get(kRecordedSyncs);
  if (!text) return text.failure();
  if (!*text) return std::uint64_t{0};
  auto count = read_count(**text);
  if (!count) return base::fail(std::string(kDamagedText));
  return *count;
}

std::string position_mark(std::string_view position) { return base::hex_encode(base::sha256(position)); }

// The mark beside the database: "<syncs> <position hash>", or the hash alone as
// marks were written before syncs were counted.
struct Mark {
  std::optional<std::uint64_t> syncs;
  std::string position;
};

std::string mark_text(std::uint64_t syncs, std::string_view position) {
  return std::to_string(syncs) + " " + position_mark(position);
}

// None when it was never written (a new store, or one from before marks). A mark
// that cannot be read as either form counts as none: it tells nothing either way.
base::Result<std::optional<Mark>> read_mark(const std::filesystem::path& folder) {
  auto bytes = base::read_file_if_exists(folder / kCryptoMarkFile);
  if (!bytes) return base::fail("the store could not be inspected: " + bytes.error());
  if (!*bytes) return std::optional<Mark>();
  const std::string_view text = **bytes;
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::optional<Mark>(Mark{std::nullopt, std::string(text)});
  auto syncs = read_count(text.substr(0, space));
  if (!syncs) return std::optional<Mark>();
  return std::optional<Mark>(Mark{syncs, std::string(text.substr(space + 1))});
}

}  // namespace

CryptoStore::CryptoStore(std::unique_ptr<EncryptedDatabase> db, std::filesystem::path folder)
    : LockedDatabase(std::move(db)), folder_(std::move(folder)) {
  // A database that has recorded as many syncs as the mark counts (or more, when
  // the mark was not written yet) is whole; one that recorded fewer lost the
  // commits of the latest ones, however many. A mark from before syncs were
  // counted names the last position, which a whole database still lists.
  auto mark = folder_.empty() ? base::Result<std::optional<Mark>>(std::optional<Mark>()) : read_mark(folder_);
  (void)read([&](EncryptedDatabase& db) -> base::Status {
    auto count = recorded_syncs(db);
    if (!count) return count.failure();
    sync_number_ = *count;
    if (!mark || !*mark) return base::ok();
    if (const auto& syncs = (*mark)->syncs) {
      if (*count < *syncs) {
        lost_recent_keys_ = true;
        lost_syncs_ = LostSyncs{*count, *syncs};
        // The next sync is numbered after the lost ones, so no number stands for two.
        sync_number_ = *syncs;
      }
      return base::ok();
    }
    auto positions = recorded_positions(db);
    if (!positions) return positions.failure();
    lost_recent_keys_ = std::none_of(positions->begin(), positions->end(),
                                     [&](const std::string& p) { return position_mark(p) == (*mark)->position; });
    return base::ok();
  });
}

base::Status CryptoStore::record_sync_position(std::string_view next_batch) {
  std::uint64_t number = 0;
  auto status = read([&](EncryptedDatabase& db) -> base::Status {
    auto positions = recorded_positions(db);
    if (!positions) return positions.failure();
    auto count = recorded_syncs(db);
    if (!count) return count.failure();
    // Also after lost syncs at the same position: the count moves past them.
    if (positions->empty() || positions->back() != next_batch || *count < sync_number_) {
      number = std::max(*count, sync_number_.load()) + 1;
      if (positions->empty() || positions->back() != next_batch) positions->emplace_back(next_batch);
      if (positions->size() > kKeptPositions)
        positions->erase(positions->begin(), positions->end() - static_cast<std::ptrdiff_t>(kKeptPositions));
      json::array list;
      for (const auto& p : *positions) list.emplace_back(p);
      auto tx = db.begin();
      if (!tx) return tx.failure();
      if (auto s = db.put(kRecordedPositions, json::serialize(list)); !s) return s;
      if (auto s = db.put(kRecordedSyncs, std::to_string(number)); !s) return s;
      if (auto s = tx->commit(); !s) return s;
    }
    return db.make_durable();
  });
  if (!status || number == 0) return status;
  sync_number_ = number;
  if (folder_.empty()) return status;
  // Only once the database holds the count durably: the mark is never ahead of it.
  return base::as_store_write(base::write_file_atomic(folder_ / kCryptoMarkFile, mark_text(number, next_batch)));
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

base::Result<std::shared_ptr<CryptoStore>> CryptoStore::open(const std::filesystem::path& folder, base::SecretView passphrase,
    PassphraseOrigin origin) {
  auto db = EncryptedDatabase::open(folder / kCryptoDatabaseFile, passphrase, origin);
  if (!db) return db.failure();
  // Once the passphrase opened it (a refused open changes nothing): a mark's write cut short.
  (void)base::remove_stale_temporary_files(folder);
  return std::make_shared<CryptoStore>(std::move(*db), folder);
}

base::Result<std::shared_ptr<CryptoStore>> CryptoStore::open_or_create(const std::filesystem::path& folder, base::SecretView passphrase,
    PassphraseOrigin origin) {
  auto db = EncryptedDatabase::open_or_create(folder / kCryptoDatabaseFile, passphrase, origin);
  if (!db) return db.failure();
  (void)base::remove_stale_temporary_files(folder);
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

namespace {
// {"from": the first sync the note is whole from, "syncs": [[number, [room, ...]], ...]
// for those of them that brought keys, oldest first, "through": the last sync noted}.
constexpr Slot kRoomKeyRooms{"", "sync", "", "key_rooms"};
constexpr std::size_t kNotedSyncs = 64;

struct RoomKeyNote {
  std::uint64_t from = 0;
  std::uint64_t through = 0;
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> syncs;
};

base::Result<std::optional<RoomKeyNote>> read_room_key_note(EncryptedDatabase& state) {
  auto text = state.get(kRoomKeyRooms);
  if (!text) return text.failure();
  if (!*text) return std::optional<RoomKeyNote>();
  json::error_code ec;
  json::value parsed = json::parse(**text, ec);
  const json::object* obj = ec ? nullptr : parsed.if_object();
  const json::value* syncs = obj ? obj->if_contains("syncs") : nullptr;
  auto from = obj ? base::uint_member(*obj, "from") : std::nullopt;
  auto through = obj ? base::uint_member(*obj, "through") : std::nullopt;
  if (!syncs || !syncs->is_array() || !from || !through) return base::fail(std::string(kDamagedText));
  RoomKeyNote note{*from, *through, {}};
  for (const auto& entry : syncs->as_array()) {
    const json::array* pair = entry.if_array();
    if (!pair || pair->size() != 2) return base::fail(std::string(kDamagedText));
    auto number = base::read_uint64((*pair)[0]);
    const json::array* rooms = (*pair)[1].if_array();
    if (!number || !rooms) return base::fail(std::string(kDamagedText));
    std::vector<std::string> ids;
    for (const auto& room : *rooms) {
      if (!room.is_string()) return base::fail(std::string(kDamagedText));
      ids.emplace_back(room.as_string());
    }
    note.syncs.emplace_back(*number, std::move(ids));
  }
  return std::optional<RoomKeyNote>(std::move(note));
}

}  // namespace

base::Status note_room_key_rooms(EncryptedDatabase& state, std::uint64_t sync, const std::vector<std::string>& rooms) {
  if (sync == 0) return base::ok();
  auto read = read_room_key_note(state);
  if (!read) return read.failure();
  RoomKeyNote note = *read ? std::move(**read) : RoomKeyNote{sync, sync, {}};
  if (*read && note.through == sync && rooms.empty()) return base::ok();  // nothing new to say
  note.through = sync;
  if (!rooms.empty()) note.syncs.emplace_back(sync, rooms);
  while (note.syncs.size() > kNotedSyncs) {
    note.from = note.syncs.front().first + 1;
    note.syncs.erase(note.syncs.begin());
  }
  json::array syncs;
  for (const auto& [number, ids] : note.syncs) {
    json::array list;
    for (const auto& id : ids) list.emplace_back(id);
    syncs.emplace_back(json::array{json::value(number), json::value(std::move(list))});
  }
  json::object record{{"from", note.from}, {"syncs", std::move(syncs)}, {"through", note.through}};  // keys in byte order
  return state.put(kRoomKeyRooms, json::serialize(record));
}

base::Result<std::optional<std::vector<std::string>>> room_key_rooms(EncryptedDatabase& state,
                                                                      const CryptoStore::LostSyncs& syncs) {
  auto read = read_room_key_note(state);
  if (!read) return read.failure();
  using Rooms = std::optional<std::vector<std::string>>;
  if (!*read || (*read)->from > syncs.after + 1 || (*read)->through < syncs.through) return Rooms();
  std::vector<std::string> rooms;
  for (const auto& [number, ids] : (*read)->syncs) {
    if (number <= syncs.after || number > syncs.through) continue;
    for (const auto& id : ids)
      if (std::find(rooms.begin(), rooms.end(), id) == rooms.end()) rooms.push_back(id);
  }
  return Rooms(std::move(rooms));
}

base::Result<std::shared_ptr<StateStore>> StateStore::open(const std::filesystem::path& folder, base::SecretView passphrase,
    PassphraseOrigin origin) {
  auto db = EncryptedDatabase::open(folder / kStateDatabaseFile, passphrase, origin);
  if (!db) return db.failure();
  return std::make_shared<StateStore>(std::move(*db));
}

base::Result<std::shared_ptr<StateStore>> StateStore::open_or_create(const std::filesystem::path& folder, base::SecretView passphrase,
    PassphraseOrigin origin) {
  auto db = EncryptedDatabase::open_or_create(folder / kStateDatabaseFile, passphrase, origin);
  if (!db) return db.failure();
  return std::make_shared<StateStore>(std::move(*db));
}

}  // namespace tovan::matrix
