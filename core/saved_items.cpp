/*
 * Saves, lists, searches and previews bookmarks held in the account's vault. A save holds the
 * metadata lock throughout: it synchronises, looks up the stored item, merges the sent fields into
 * it, writes the record to the metadata room and then rewrites the vault's list. A preview checks
 * that the item is still saved, asks the bridge for the event and merges the answer into the
 * history. Vault data is reached through with_current_vault, and what leaves its callbacks is a
 * copy.
 */
#include "core/saved_items.h"

#include <boost/json.hpp>

#include <string>

#include "base/json.h"
#include "base/unicode.h"
#include "core/account.h"
#include "core/application.h"
#include "core/catalog.h"
#include "core/command_dispatch.h"
#include "core/current_vault.h"
#include "core/personal_metadata.h"
#include "core/vault.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// Both ids must be present and equal. An element that lacks either one matches nothing, so
// store_saved_item carries it over unchanged.
bool same_item(const json::value& element, const json::value& room_id, const json::value& event_id) {
  const json::value* room = base::member(element, "roomId");
  const json::value* event = base::member(element, "eventId");
  return room != nullptr && event != nullptr && base::json_equal(*room, room_id) && base::json_equal(*event, event_id);
}

// Whole milliseconds since 1970; a clock set before then reads 0.
std::int64_t unix_time_ms(const Application& app) {
  const std::int64_t now = app.clock.now_ms();
  return now < 0 ? 0 : now;
}

// The vault's saved item for this message, if any.
base::Result<std::optional<json::object>> saved_item(Application& app, Account& account, const json::value& room_id,
                                                     const json::value& event_id) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<std::optional<json::object>> {
    const json::array* saved = base::array_member(vault.features, "saved");
    // A missing list counts as "not saved", not as a failure.
    if (saved == nullptr) return std::optional<json::object>();
    for (const json::value& element : *saved) {
      if (element.is_object() && same_item(element, room_id, event_id))
        return std::optional<json::object>(element.get_object());
    }
    return std::optional<json::object>();
  });
}

// Rebuilds the list with the item at the front, or without it when removed, then writes the vault
// and answers the new list.
base::Result<json::value> store_saved_item(Application& app, Account& account, const json::object& item,
                                           bool removed) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    json::value* saved = vault.features.is_object() ? vault.features.get_object().if_contains("saved") : nullptr;
    // The list has to exist already; it is not created here.
    if (saved == nullptr || !saved->is_array()) return base::fail("Invalid bookmark store");
    json::array& items = saved->get_array();
    // at() throws on a missing key. save_bookmark has checked both ids before it builds the item.
    const json::value& room_id = item.at("roomId");
    const json::value& event_id = item.at("eventId");
    json::array kept;
    kept.reserve(items.size() + 1);
    if (!removed) kept.push_back(item);
    for (json::value& element : items) {
      // Every match is dropped, so a list that somehow held the same message twice ends with one
      // entry, or none on removal. The ids compared belong to the item passed in, so moving
      // elements out of the old list does not disturb them.
      if (!same_item(element, room_id, event_id)) kept.push_back(std::move(element));
    }
    items = std::move(kept);
    // The whole features document is written, not just the list.
    if (auto written = write_encrypted_json(vault, "vault.bin", "vault", vault.features); !written)
      return written.failure();
    return json::value(items);
  });
}

}  // namespace

base::Result<json::value> save_bookmark(Application& app, Account& account, const json::value& payload) {
  auto metadata = app.metadata.lock();
  if (!metadata) return metadata.failure();
  // The vault first learns what other devices changed, so the write below starts from it.
  if (auto synced = sync_metadata(app, account); !synced) return synced.failure();

  // Finding both ids as strings also proves that this value is an object, which the get_object
  // calls below rely on.
  const json::value sent = base::member_or_null(payload, "item");
  const json::string* room_id = base::string_member(sent, "roomId");
  if (room_id == nullptr) return base::fail("roomId is required");
  const json::string* event_id = base::string_member(sent, "eventId");
  if (event_id == nullptr) return base::fail("eventId is required");

  auto existing = saved_item(app, account, json::value(*room_id), json::value(*event_id));
  if (!existing) return existing.failure();
  json::object item;
  if (*existing) {
    // An edit keeps the time the item was first saved.
    item = **existing;
    // Sent fields replace stored ones and unsent fields survive. Stored {description "a", savedAt
    // 5} with sent {description "b", savedAt 9} ends as {description "b", savedAt 5}, because the
    // next step puts the first time back.
    for (const auto& field : sent.get_object()) item[field.key()] = field.value();
    if (const json::value* first = (*existing)->if_contains("savedAt")) {
      item["savedAt"] = *first;
    } else {
      // The stored item had no time, so a sent one is discarded too and the current time is filled
      // in below.
      item.erase("savedAt");
    }
  } else {
    item = sent.get_object();
  }
  // Checked after the merge, so a description kept from the stored item is measured as well. An
  // emoji of one scalar value counts once, although it takes four bytes.
  if (const json::string* description = base::string_member(item, "description");
      description != nullptr && base::count_scalar_values(*description) > kMaxBookmarkDescription) {
    return base::fail("Bookmark descriptions can have at most 280 characters");
  }
  // A new item may bring its own time; the clock is used only when that is missing or null.
  if (const json::value* saved_at = item.if_contains("savedAt"); saved_at == nullptr || saved_at->is_null())
    item["savedAt"] = unix_time_ms(app);

  const json::value* removed_flag = base::member(payload, "removed");
  // Only a literal true removes; a missing flag or another type means save.
  const bool removed = removed_flag != nullptr && removed_flag->is_bool() && removed_flag->get_bool();
  // The room first: when it cannot be written, nothing changes here either.
  if (auto written = write_metadata_record(app, json::object{{"kind", "saved"}, {"item", item}, {"removed", removed}});
      !written)
    return written.failure();
  return store_saved_item(app, account, item, removed);
}

base::Result<json::value> list_bookmarks(Application& app, Account& account) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    return base::member_or_null(vault.features, "saved");
  });
}

base::Result<json::value> search_bookmarks(Application& app, Account& account, const json::value& request) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    static const json::object kNoVault;
    const json::object* features = vault.features.if_object();
    // Bookmarks and history are read inside one callback, so the search joins the two from the
    // same vault. Features that are not an object search as an empty one.
    return json::value(bookmark_search(features ? *features : kNoVault, vault.history.records(), request));
  });
}

base::Result<json::value> preview_bookmark(Application& app, Account& account, json::value payload) {
  auto room_id = required_payload_string(payload, "roomId");
  if (!room_id) return room_id.failure();
  auto event_id = required_payload_string(payload, "eventId");
  if (!event_id) return event_id.failure();
  auto existing = saved_item(app, account, json::value(*room_id), json::value(*event_id));
  if (!existing) return existing.failure();
  if (!*existing) return base::fail(std::string(kBookmarkGone));

  auto record = app.bridge->command("eventPreview", std::move(payload));
  if (!record) return record;
  // The epoch is checked after the bridge has answered and before the merge, so an answer that
  // arrives too late for this account never reaches its history.
  if (auto current = ensure_current_epoch(app, account); !current) return current.failure();
  // A failed merge fails the preview, even though the record itself was fetched.
  if (auto merged = merge_into_history(app, account, *record); !merged) return merged.failure();
  return record;
}

}  // namespace tovan::core
