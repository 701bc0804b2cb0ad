/*
 * Appends single records to the personal metadata room and rebuilds the vault's saved items and
 * settings from the room's history. A synchronisation asks the bridge for the room, gathers all
 * pages in memory, sorts the records, and only then opens the vault to replay them and write the
 * file. Writing a record does not touch the vault here; its effect arrives with a later replay.
 */
#include "core/personal_metadata.h"

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "core/account.h"
#include "core/application.h"
#include "core/catalog.h"
#include "core/current_vault.h"
#include "core/vault.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// The saved map's key: the compact JSON of the item's roomId and eventId (null when missing)
// around a NUL, so text keys keep their quotes and a missing member differs from any text.
std::string saved_item_key(const json::value& item) {
  std::string key = base::write_compact(base::member_or_null(item, "roomId"));
  key.push_back('\0');
  key += base::write_compact(base::member_or_null(item, "eventId"));
  return key;
}

// An integer above zero counts; a missing member, a boolean or a floating-point number reads as no
// missing keys.
bool reports_missing_keys(const json::value& page) {
  const json::value* missing = base::member(page, "missingKeys");
  if (missing == nullptr) return false;
  if (missing->is_int64()) return missing->get_int64() > 0;
  if (missing->is_uint64()) return missing->get_uint64() > 0;
  return false;
}

// The whole record history, page by page, in the order received.
base::Result<std::vector<json::value>> collect_entries(Application& app, Account& account) {
  std::vector<json::value> collected;
  // A cursor that comes back would keep the loop running: with `next` values "a", "b", "a" the
  // third page ends the run with an error.
  std::unordered_set<std::string> seen_cursors;
  json::value cursor = nullptr;
  for (;;) {
    if (auto current = ensure_current_epoch(app, account); !current) return current.failure();
    auto page = app.bridge->command("metadataPage", json::object{{"from", cursor}});
    if (!page) return page.failure();
    // Checked before the entries are used, since a history with gaps would replay as if those
    // saves and removals had never happened.
    if (reports_missing_keys(*page)) return base::fail(std::string(kMetadataNeedsKeys));
    const json::array* entries = base::array_member(*page, "entries");
    if (entries == nullptr) return base::fail(std::string(kInvalidMetadataPage));
    collected.insert(collected.end(), entries->begin(), entries->end());
    // A missing `next` ends the history just as null does. The last page may carry the total past
    // the limit without an error.
    cursor = base::member_or_null(*page, "next");
    if (cursor.is_null()) return collected;
    // The limit applies only when another page would be asked for.
    if (!seen_cursors.insert(base::write_compact(cursor)).second || collected.size() > kMaxMetadataEntries)
      return base::fail(std::string(kExcessiveMetadataHistory));
  }
}

// Applies the sorted records to the vault's features: later records win.
void replay_records(const std::vector<json::value>& entries, const json::value& room_answer, json::object& features) {
  std::map<std::string, json::value> saved;
  for (const json::value& entry : entries) {
    const json::value data = base::member_or_null(entry, "data");
    const std::optional<std::string_view> kind = base::optional_text_member(data, "kind");
    if (kind == "saved") {
      const json::value item = base::member_or_null(data, "item");
      const std::string key = saved_item_key(item);
      const json::value* removed = base::member(data, "removed");
      // Only a boolean true removes. Removing an absent key does nothing, and save, remove, save
      // leaves the item standing.
      if (removed != nullptr && removed->is_bool() && removed->get_bool()) {
        saved.erase(key);
      } else {
        saved.insert_or_assign(key, item);
      }
    } else if (kind == "settings") {
      features["settings"] = base::member_or_null(data, "settings");
    }
  }
  // An empty history still gets here and replaces `saved` with an empty list.
  json::array items;
  items.reserve(saved.size());
  for (auto& [key, item] : saved) items.push_back(std::move(item));
  features["metadataRoomId"] = base::member_or_null(room_answer, "roomId");
  features["saved"] = std::move(items);
}

}  // namespace

base::Status write_metadata_record(Application& app, const json::object& record) {
  // Each call draws its own ID, so calling again after an error is a new transaction, not a
  // continuation of the failed one.
  auto transaction = base::create_uuid_v4();
  if (!transaction) return transaction.failure();
  auto written = app.bridge->command("metadataWrite",
                                     json::object{{"transactionId", transaction->to_simple()}, {"data", record}});
  if (!written) return written.failure();
  return base::ok();
}

base::Status sync_metadata(Application& app, Account& account) {
  auto room = app.bridge->command("metadataRoom", json::object());
  if (!room) return room.failure();
  auto entries = collect_entries(app, account);
  if (!entries) return entries.failure();
  // The sort is stable: records that compare equal replay in the order received.
  std::stable_sort(entries->begin(), entries->end(), compare_metadata_entries);
  // The loop's own check ran before the last page was requested, so it is repeated before the
  // vault changes.
  if (auto current = ensure_current_epoch(app, account); !current) return current;
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Status {
    json::object* features = vault.features.if_object();
    if (features == nullptr) return base::fail("Invalid bookmark store");
    replay_records(*entries, *room, *features);
    return write_encrypted_json(vault, "vault.bin", "vault", vault.features);
  });
}

}  // namespace tovan::core
