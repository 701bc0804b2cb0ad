/*
 * Keeps per-room composer state inside the vault's feature tree: drafts sit under "drafts" and
 * picked emoji under "draftEmoji", both keyed by room ID. Each entry point does its work in a
 * callback of with_current_vault, and the two that change state write the tree back before
 * reporting success. Registering an emoji and preparing an edit both consult the emoji of the
 * message being edited, read from the history records, and let those win over the room's own map.
 * That shared precedence keeps a key chosen at registration pointing at the same image when the
 * edit is rendered.
 */
#include "core/drafts.h"

#include <boost/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/current_vault.h"
#include "core/account.h"
#include "core/application.h"
#include "core/history.h"
#include "core/presentation.h"
#include "core/vault.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

using base::member;

std::string_view text_or_empty(const json::value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}


// Writes the whole feature tree, so draft and emoji changes made in one callback reach the disk in
// a single write.
base::Status save_vault(const AccountVault& vault) {
  return write_encrypted_json(vault, "vault.bin", "vault", vault.features);
}

// Judges by type as well as content: text that is not a string counts as blank and attachments
// that are not an array count as none, while a replyId of whatever type but null counts as a
// reply. So {"text": "  ", "replyId": null} is empty, and the same draft with a reply target is
// not.
bool is_empty_draft(const json::value& draft) {
  if (!base::trim_white_space(text_or_empty(member(draft, "text"))).empty()) return false;
  const json::value* attachments = member(draft, "attachments");
  if (attachments != nullptr && attachments->is_array() && !attachments->get_array().empty()) return false;
  const json::value* reply = member(draft, "replyId");
  return reply == nullptr || reply->is_null();
}

// Accepts 1 to 100 ASCII letters, digits, underscores or hyphens. Leaving out ':' and '/' matters
// because the keys built in register_draft_emoji use them as delimiters: a plain ":cat:" can then
// never equal a tagged ":cat/h:".
bool valid_shortcode(std::string_view shortcode) {
  if (shortcode.empty() || shortcode.size() > 100) return false;
  for (char c : shortcode) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The first eight hexadecimal digits of SHA-256(pack room, NUL, pack key, NUL, mxc URI).
std::string image_tag(const json::value* pack, std::string_view mxc_uri) {
  // A missing pack, or a member that is not text, contributes an empty string. The NUL after each
  // part keeps the boundaries distinct, so room "ab" with key "c" hashes differently from room "a"
  // with key "bc".
  std::string identity(text_or_empty(pack != nullptr ? member(*pack, "roomId") : nullptr));
  identity.push_back('\0');
  identity.append(text_or_empty(pack != nullptr ? member(*pack, "key") : nullptr));
  identity.push_back('\0');
  identity.append(mxc_uri);
  return base::hex_encode(base::sha256(std::string_view(identity))).substr(0, 8);
}

// The member as an object, replaced by an empty one when it holds anything else.
json::object& object_member(json::object& parent, std::string_view key) {
  // Indexing inserts null for an absent key, so an absent member and one of the wrong type both
  // end up as a fresh empty object.
  json::value& value = parent[key];
  if (!value.is_object()) value = json::object();
  return value.get_object();
}

}  // namespace

base::Status save_draft(Application& app, Account& account, const json::value& draft, std::string_view room_id) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Status {
    json::object* features = vault.features.if_object();
    if (features == nullptr) return base::fail("Invalid draft store");
    if (is_empty_draft(draft)) {
      json::value* drafts = features->if_contains("drafts");
      if (drafts == nullptr || !drafts->is_object()) return base::fail("Invalid draft store");
      drafts->get_object().erase(room_id);
      // The emoji map exists only once an emoji has been registered, so its absence is no error
      // here.
      if (json::value* emoji = features->if_contains("draftEmoji"); emoji != nullptr && emoji->is_object()) {
        emoji->get_object().erase(room_id);
      }
    } else {
      json::value* drafts = features->if_contains("drafts");
      // The first draft creates the map. A "drafts" member of another type is refused instead of
      // being overwritten.
      if (drafts == nullptr) drafts = &((*features)["drafts"] = json::object());
      if (!drafts->is_object()) return base::fail("Invalid draft store");
      drafts->get_object()[room_id] = draft;
    }
    return save_vault(vault);
  });
}

json::object edited_message_emoji(const HistoryStore& history, std::string_view room_id, std::string_view event_id) {
  // Found by its record key: the history map files each message under its room and event ID.
  const HistoryRecords& records = history.records();
  std::string key(room_id);
  key += '\0';
  key += event_id;
  const std::uint32_t slot = records.find(HistoryRecords::Map::history, key);
  // An unknown message is an ordinary case and yields no emoji, not an error.
  if (slot == HistoryRecords::kNone) return json::object();
  const auto current = records.current(slot);
  // The record found must still be readable and carry the very room and event ID asked for;
  // otherwise it is treated as unknown.
  if (!current || records.text(slot, HistoryRecords::kRoomId).value_or("") != room_id ||
      records.text(slot, HistoryRecords::kEventId).value_or("") != event_id) {
    return json::object();
  }
  const json::object message = records.current_value(*current);
  // The views returned point into `message`, which therefore has to stay alive until the
  // extraction below is done.
  auto text = [&](std::string_view name) {
    const json::value* value = message.if_contains(name);
    return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
  };
  return extract_custom_emoji(text("formattedBody"), text("body"));
}

bool emoji_image_differs(std::string_view mxc_uri, const json::value& record) {
  const json::value* stored = member(record, "mxcUri");
  return stored == nullptr || !stored->is_string() || stored->get_string() != mxc_uri;
}

// Validates the payload first, then picks a key, checks the limit, and saves. If ":cat:" is free
// or already names this image, the answer is ":cat:"; if it names another image, the answer is
// ":cat/" plus eight hex digits plus ":".
base::Result<std::string> register_draft_emoji(Application& app, Account& account, const json::value& payload) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<std::string> {
    const json::value* room = member(payload, "roomId");
    if (room == nullptr || !room->is_string()) return base::fail("roomId is required");
    const json::value* image = member(payload, "image");
    const json::value* shortcode = image != nullptr ? member(*image, "shortcode") : nullptr;
    if (shortcode == nullptr || !shortcode->is_string()) return base::fail("shortcode is required");
    if (!valid_shortcode(shortcode->get_string())) return base::fail("Invalid emoji shortcode");
    const json::value* mxc = member(*image, "mxcUri");
    if (mxc == nullptr || !mxc->is_string()) return base::fail("mxcUri is required");
    if (!is_valid_mxc_uri(mxc->get_string())) return base::fail("Invalid custom emoji reference");
    const std::string_view mxc_uri = mxc->get_string();

    if (!vault.features.is_object()) return base::fail("Invalid draft store");
    json::object& room_map = object_member(object_member(vault.features.get_object(), "draftEmoji"), room->get_string());

    std::string key = ":" + std::string(shortcode->get_string()) + ":";
    json::object edited;
    if (const json::value* editing = member(payload, "editingEventId"); editing != nullptr && editing->is_string()) {
      edited = edited_message_emoji(vault.history, room->get_string(), editing->get_string());
    }
    bool conflict = false;
    // The edited message is asked first and the room's map only when the message lacks the key,
    // the same precedence as in edit_message. A stored record without a usable mxcUri counts as a
    // conflict.
    if (const json::value* used = edited.if_contains(key)) {
      conflict = emoji_image_differs(mxc_uri, *used);
    } else if (const json::value* used = room_map.if_contains(key)) {
      conflict = emoji_image_differs(mxc_uri, *used);
    }
    if (conflict) {
      // The tag depends only on the pack and the URI, so picking the same image again gives the
      // same key and replaces its own entry instead of adding another.
      key = ":" + std::string(shortcode->get_string()) + "/" + image_tag(member(payload, "pack"), mxc_uri) + ":";
    }
    // The limit stops new keys only: with 128 entries stored, registering a key already among them
    // still succeeds.
    if (room_map.size() >= kDraftEmojiLimit && !room_map.contains(key)) {
      return base::fail("This draft already uses 128 custom emoji");
    }
    const json::value* body = member(*image, "body");
    room_map[key] = json::object{{"description", body != nullptr ? *body : json::value(nullptr)},
                                 {"mxcUri", mxc_uri},
                                 {"shortcode", shortcode->get_string()}};
    // The key is answered only after the save succeeded, so the composer does not insert one whose
    // record failed to reach the vault file.
    if (auto saved = save_vault(vault); !saved) return saved.failure();
    return key;
  });
}

// Builds the merged map as a copy and leaves the vault unchanged, so nothing is saved here.
base::Result<json::object> edit_message(Application& app, Account& account, const json::value& payload) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::object> {
    const json::value* room = member(payload, "roomId");
    if (room == nullptr || !room->is_string()) return base::fail("roomId is required");
    const json::value* event = member(payload, "eventId");
    if (event == nullptr || !event->is_string()) return base::fail("eventId is required");
    json::object emoji = edited_message_emoji(vault.history, room->get_string(), event->get_string());
    const json::value* draft_emoji = member(vault.features, "draftEmoji");
    const json::value* room_map = draft_emoji != nullptr ? member(*draft_emoji, room->get_string()) : nullptr;
    if (room_map != nullptr && room_map->is_object()) {
      for (const auto& entry : room_map->get_object()) {
        // A key present in both maps keeps the message's image; the draft only fills in keys the
        // message does not use.
        if (!emoji.contains(entry.key())) emoji[entry.key()] = entry.value();
      }
    }
    return emoji;
  });
}

base::Result<base::Bytes> attachment_preview(Application& app, Account& account, std::string_view id) {
  // The ID is parsed before the vault is requested, so malformed input never reaches the
  // attachment loader.
  auto uuid = base::parse_uuid(id);
  if (!uuid) return base::fail("Invalid attachment ID");
  return with_current_vault(app, account, [&](AccountVault& vault) {
    return load_staged_attachment(vault, *uuid, kMaxStagedAttachmentBytes);
  });
}

}  // namespace tovan::core
