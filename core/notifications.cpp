/*
 * Picks the message records and invitations that deserve a desktop item and builds those items as
 * JSON. Message records pass a chain of filters, from a missing ID to the room's alert mode, and
 * the first one that objects drops the record. The tracker carries state from one batch to the
 * next: message keys, known invitations and the times of own joins. It is updated even when no
 * item results, so a silenced message does not come up again when it is delivered twice.
 */
#include "core/notifications.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>

#include "base/json.h"
#include "base/unicode.h"
#include "core/presentation.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

using base::string_member;

// Remembers the key; false when it was already known.
bool remember_message(NotificationTracker& tracker, std::string key) {
  if (tracker.seen.contains(key)) return false;
  // The set takes a copy because the key is moved away on the next line; set and queue must hold
  // the same keys.
  tracker.seen.insert(key);
  tracker.seen_order.push_back(std::move(key));
  // At the 5001st key the oldest leaves both containers. It is erased from the set first, while
  // front() still refers to it.
  if (tracker.seen_order.size() > kSeenMessageLimit) {
    tracker.seen.erase(tracker.seen_order.front());
    tracker.seen_order.pop_front();
  }
  return true;
}

// True when the record's timestamp is a non-negative integer below `limit_ms`.
bool stamped_before(const json::object& record, std::int64_t limit_ms) {
  const auto stamp = base::uint_member(record, "timestampUnixMs");
  // A record without a readable stamp counts as not before the limit and so passes, and a limit of
  // 0 stops nothing. Testing limit_ms ahead of the cast keeps a negative limit from becoming a
  // huge unsigned one.
  return stamp && limit_ms > 0 && *stamp < static_cast<std::uint64_t>(limit_ms);
}

// A join of the own user comes with what the room held before it, in the same batch and often
// ahead of it; the join's time is noted first so that none of that older history notifies.
void note_own_joins(NotificationTracker& tracker, const json::array& records, std::string_view own_user_id) {
  for (const auto& value : records) {
    const json::object* record = value.if_object();
    if (record == nullptr || !base::bool_member(*record, "senderJoined").value_or(false)) continue;
    const json::string* sender = string_member(*record, "senderId");
    const json::string* room_id = string_member(*record, "roomId");
    const auto stamp = base::uint_member(*record, "timestampUnixMs");
    // A stamp above INT64_MAX would not fit the signed type in the cast below, so such a record is
    // skipped.
    if (sender == nullptr || *sender != own_user_id || room_id == nullptr || !stamp || *stamp > INT64_MAX) continue;
    // A new room starts at 0 and max keeps the latest join: stamps 5000 and then 3000 leave 5000.
    auto& joined = tracker.joined_ms[std::string(*room_id)];
    joined = std::max(joined, static_cast<std::int64_t>(*stamp));
  }
}

bool before_own_join(const json::object& record, std::string_view room_id, const NotificationTracker& tracker) {
  const auto joined = tracker.joined_ms.find(std::string(room_id));
  // Strictly earlier records are held back; one with the same stamp as the join passes.
  return joined != tracker.joined_ms.end() && stamped_before(record, joined->second);
}

bool mentions(const json::object& record, std::string_view own_user_id) {
  // One of three signs is enough: the ID in the list, a mention of the whole room, or the ID
  // written out in the body, which also serves records without a list.
  if (const json::value* ids = record.if_contains("mentionedUserIds"); ids != nullptr && ids->is_array()) {
    for (const auto& id : ids->get_array()) {
      if (id.is_string() && id.get_string() == own_user_id) return true;
    }
  }
  if (base::bool_member(record, "roomMention").value_or(false)) return true;
  const json::string* body = string_member(record, "body");
  return body != nullptr && std::string_view(*body).find(own_user_id) != std::string_view::npos;
}

// The result points into `rooms`, so it is valid only while that array stays unchanged.
const json::object* find_room(const json::array& rooms, std::string_view room_id) {
  for (const auto& room : rooms) {
    const json::object* object = room.if_object();
    if (object == nullptr) continue;
    const json::string* id = string_member(*object, "id");
    if (id != nullptr && *id == room_id) return object;
  }
  return nullptr;
}

}  // namespace

json::array collect_history_updates(std::span<const json::value> events) {
  json::array updates;
  for (const auto& event : events) {
    const json::object* object = event.if_object();
    if (object == nullptr) continue;
    const json::value* list = object->if_contains("historyUpdates");
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& record : list->get_array()) updates.push_back(record);
  }
  return updates;
}

json::array invitation_notifications(NotificationTracker& tracker, const json::value& invitations,
                                     const json::value& settings, std::int64_t minute_of_day) {
  json::array items;
  std::set<std::string> current;
  if (const json::array* list = invitations.if_array()) {
    for (const auto& invitation : *list) {
      const json::object* object = invitation.if_object();
      if (object == nullptr) continue;
      const json::string* id = string_member(*object, "id");
      if (id == nullptr) continue;
      current.emplace(*id);
      // Recorded as known even when alerts are off at this minute, so an invitation first seen in
      // quiet hours stays silent for as long as it is listed.
      const bool first_sighting = tracker.known_invitations.emplace(*id).second;
      if (!first_sighting || !alerts_all_messages_now("all", false, settings, minute_of_day)) continue;
      const json::string* name = string_member(*object, "name");
      items.push_back(json::object{{"kind", "invite"},
                                   {"roomId", *id},
                                   {"eventId", nullptr},
                                   {"title", "Room invitation"},
                                   {"body", name != nullptr ? *name : json::string("A new conversation")}});
    }
  }
  // Forgets invitations that left the list, so a later invitation to the same room notifies again.
  // With A and B known and a list of B and C, C is new and A is forgotten. A value that is not an
  // array forgets them all.
  std::erase_if(tracker.known_invitations, [&](const std::string& id) { return !current.contains(id); });
  return items;
}

json::array message_notifications(NotificationTracker& tracker, const json::array& records, const json::value& rooms,
                                  std::string_view own_user_id, const std::optional<std::string>& metadata_room_id,
                                  const json::value& settings, const ViewState& view, std::int64_t minute_of_day) {
  json::array items;
  note_own_joins(tracker, records, own_user_id);
  const json::array* room_list = rooms.if_array();
  for (const auto& value : records) {
    const json::object* record = value.if_object();
    if (record == nullptr) continue;
    const json::string* room_id = string_member(*record, "roomId");
    const json::string* event_id = string_member(*record, "eventId");
    if (room_id == nullptr || event_id == nullptr || room_id->empty() || event_id->empty()) continue;
    std::string key(*room_id);
    // The NUL keeps the two IDs apart: without it "ab" with "c" and "a" with "bc" would share one
    // key.
    key.push_back('\0');
    key.append(*event_id);
    // Remembered before any other rule, so a record that is stopped below never notifies later.
    if (!remember_message(tracker, std::move(key))) continue;
    const json::string* kind = string_member(*record, "kind");
    if (kind == nullptr || *kind != "message") continue;
    if (stamped_before(*record, tracker.start_ms)) continue;
    if (before_own_join(*record, *room_id, tracker)) continue;
    if (const json::string* sender = string_member(*record, "senderId"); sender != nullptr && *sender == own_user_id) {
      continue;
    }
    if (metadata_room_id && *metadata_room_id == std::string_view(*room_id)) continue;
    // Without a room list there is no alert mode to consult. The key is already remembered, so the
    // same record stays silent once the list arrives.
    if (room_list == nullptr || room_list->empty()) continue;
    // All four conditions must hold: with the room open but the window unfocused, or the chat
    // scrolled up, the message still goes on to the alert rules.
    if (view.room_id && *view.room_id == std::string_view(*room_id) && view.chat && view.at_bottom && view.focused) {
      continue;
    }
    const json::object* room = find_room(*room_list, *room_id);
    if (room == nullptr) continue;
    const json::string* mode = string_member(*room, "notificationMode");
    const bool mentioned = mentions(*record, own_user_id);
    if (!alerts_all_messages_now(mode != nullptr ? std::string_view(*mode) : "all", mentioned, settings,
                                 minute_of_day)) {
      continue;
    }
    const json::string* title = string_member(*room, "name");
    const json::string* sender = string_member(*record, "senderId");
    const json::string* body = string_member(*record, "body");
    std::string text(sender != nullptr ? std::string_view(*sender) : "Someone");
    text += ": ";
    // A record without a body is announced as an attachment; a long body is cut to 180 scalar
    // values, not bytes.
    text += body != nullptr ? base::first_scalar_values(*body, kNotificationBodyScalars) : "New attachment";
    items.push_back(json::object{{"roomId", *room_id},
                                 {"eventId", *event_id},
                                 {"title", title != nullptr ? *title : json::string("New message")},
                                 {"body", text}});
  }
  return items;
}

}  // namespace tovan::core
