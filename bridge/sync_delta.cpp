/*
 * Condenses one sync response into a single JSON change set, or into nothing when no part of it
 * matters to the receiver. build_sync_delta walks the joined rooms in order of their IDs and sorts
 * each event into lists: history, message notices, typing, receipts, and the IDs of rooms whose
 * timeline, summary or members changed. Along the way it moves the shared latest-activity times
 * forward. Most lists share one arena, and values read through the reader are used up or copied
 * before its next read.
 */
#include "bridge/sync_delta.h"

#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "bridge/event_json.h"
#include "bridge/event_reader.h"
#include "bridge/relations.h"
#include "bridge/rooms/presence.h"
#include "matrix/sync.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

std::optional<json::value> parse(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool has_type(const json::value& event, std::string_view type) { return json_text(base::member(event, "type")) == type; }

// Flattens a receipt event, nested as event ID, then receipt type, then user ID, into one entry
// per user. Both levels are sorted by key, so the output does not depend on the order in the JSON.
// Only m.read counts; other receipt types are passed over.
void append_receipts(json::array& out, std::string_view room_id, const json::value& event) {
  const json::storage_ptr& sp = out.storage();
  const json::value* content = base::member(event, "content");
  if (!content || !content->is_object()) return;
  // Pointers into the event are sorted instead of copies; they hold only as long as the event
  // itself.
  std::vector<const json::key_value_pair*> events;
  for (const auto& entry : content->get_object()) events.push_back(&entry);
  auto by_key = [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); };
  std::sort(events.begin(), events.end(), by_key);
  for (const auto* entry : events) {
    const json::value* read = base::member(entry->value(), "m.read");
    if (!read || !read->is_object()) continue;
    std::vector<const json::key_value_pair*> users;
    for (const auto& user : read->get_object()) users.push_back(&user);
    std::sort(users.begin(), users.end(), by_key);
    for (const auto* user : users) {
      const json::value* thread = base::member(user->value(), "thread_id");
      out.push_back(json::object({{"roomId", room_id},
                                  {"eventId", entry->key()},
                                  {"userId", user->key()},
                                  {"timestamp", json_unsigned(base::member(user->value(), "ts")).value_or(0)},
                                  {"threadId", thread ? *thread : json::value(nullptr)}},
                                 sp));
    }
  }
}

}  // namespace

std::optional<json::object> presence_from_sync_event(std::string_view event_json) {
  auto event = parse(event_json);
  if (!event) return std::nullopt;
  const json::value* sender = base::member(*event, "sender");
  if (!sender || !sender->is_string()) return std::nullopt;
  // Missing content is handed on as JSON null, so presence_label also decides the label for that
  // case.
  static const json::value kNoContent;
  const json::value* content = base::member(*event, "content");
  return json::object{{"userId", *sender}, {"presence", presence_label(content ? *content : kNoContent)}};
}

std::optional<std::uint64_t> timeline_event_timestamp(std::string_view event_json) {
  auto event = parse(event_json);
  if (!event) return std::nullopt;
  return json_unsigned(base::member(*event, "origin_server_ts"));
}

namespace {

// Gives a notice only for a new message, sticker, poll or still encrypted event; redacted events,
// edits (m.replace) and events marked with the io.tovanchat.metadata key give none. An event
// without a text sender or event ID gives none either. The notice is built in the storage passed
// in, so that a list using the same storage can take it over without copying.
std::optional<json::object> notice_in(std::string_view room_id, const json::value& event, const json::storage_ptr& sp) {
  const std::string type = event_type_or_unknown(event);
  if (type != "m.room.message" && type != "m.sticker" && type != "m.room.encrypted" && type != "m.poll.start" &&
      type != "org.matrix.msc3381.poll.start")
    return std::nullopt;
  if (is_redacted_event(event, type)) return std::nullopt;
  const json::value* content = base::member(event, "content");
  if (!content) return std::nullopt;
  if (content->is_object()) {
    if (content->get_object().contains("io.tovanchat.metadata")) return std::nullopt;
    const json::value* relates = base::member(*content, "m.relates_to");
    const json::value* rel_type = relates ? base::member(*relates, "rel_type") : nullptr;
    if (rel_type && rel_type->is_string() && rel_type->get_string() == "m.replace") return std::nullopt;
  }
  const json::value* sender = base::member(event, "sender");
  if (!sender || !sender->is_string()) return std::nullopt;
  const json::value* event_id = base::member(event, "event_id");
  if (!event_id || !event_id->is_string()) return std::nullopt;

  // The fallback serves events whose content has no text body, which can happen with a poll.
  std::string_view body = "New message";
  if (type == "m.room.encrypted") {
    body = "Encrypted message";
  } else if (const json::value* b = base::member(*content, "body"); b && b->is_string()) {
    body = b->get_string();
  }
  // Shortens the sender to its local part: "@ann:example.org" becomes "ann". Without a colon, find
  // gives npos and the whole rest is kept.
  std::string_view localpart = sender->get_string();
  while (!localpart.empty() && localpart.front() == '@') localpart.remove_prefix(1);
  localpart = localpart.substr(0, localpart.find(':'));
  const json::value* mentions = base::member(*content, "m.mentions");
  const json::value* user_ids = mentions ? base::member(*mentions, "user_ids") : nullptr;
  const json::value* room = mentions ? base::member(*mentions, "room") : nullptr;
  json::object notice(sp);
  // Eight members are set here, and build_sync_delta adds "highlight" as the ninth. In an arena,
  // growing the table would leave the old one behind as unused memory.
  notice.reserve(9);
  notice.emplace("roomId", room_id);
  notice.emplace("eventId", event_id->get_string());
  notice.emplace("senderId", sender->get_string());
  notice.emplace("senderDisplayName", localpart);
  notice.emplace("body", body);
  notice.emplace("timestampUnixMs", json_unsigned(base::member(event, "origin_server_ts")).value_or(0));
  // The receiver gets a list in any case: anything but an array, or no mentions at all, becomes an
  // empty one.
  if (user_ids && user_ids->is_array()) {
    notice.emplace("mentionedUserIds", json::value(*user_ids, sp));
  } else {
    notice.emplace("mentionedUserIds", json::array(sp));
  }
  notice.emplace("roomMention", room && room->is_bool() ? room->get_bool() : false);
  return notice;
}

}  // namespace

// For a single event outside a sync: the notice uses the default storage and has no "highlight"
// member, which comes from the push actions of a sync.
std::optional<json::object> message_notice_from_event(std::string_view room_id, const json::value& event) {
  return notice_in(room_id, event, json::storage_ptr());
}

std::optional<json::object> build_sync_delta(const matrix::SyncResponse& response, LatestActivity& latest,
                                             const HistoryRecordFn& history_record) {
  EventReader reader;
  bool rules_changed = false;
  for (const auto& text : response.account_data) {
    const json::value* event = reader.read(text);
    if (event && has_type(*event, "m.push_rules")) {
      rules_changed = true;
      break;
    }
  }
  // The change set lives in one arena of its own: built without a heap
  // allocation per element, and released at once when the core is done with it.
  json::storage_ptr sp = json::make_shared_resource<json::monotonic_resource>();
  // These objects are made in default storage, so push_back copies them into the arena despite the
  // move.
  json::array presence_updates(sp);
  for (const auto& text : response.presence)
    if (auto update = presence_from_sync_event(text)) presence_updates.push_back(std::move(*update));

  json::array timeline_rooms(sp), summary_rooms(sp), membership_rooms(sp), messages(sp), typing(sp), receipts(sp),
      history(sp);
  // Sorts pointers, which leaves the response untouched and gives the lists below a fixed order by
  // room ID.
  std::vector<const matrix::JoinedRoomSync*> rooms;
  rooms.reserve(response.joined.size());
  for (const auto& room : response.joined) rooms.push_back(&room);
  std::sort(rooms.begin(), rooms.end(), [](const auto* a, const auto* b) { return a->room_id < b->room_id; });

  for (const auto* room : rooms) {
    const std::string& room_id = room->room_id;
    bool membership = false;
    std::optional<std::uint64_t> newest;
    for (const auto& event : room->timeline) {
      static const json::value kNull;
      // An event that cannot be read counts as JSON null and still goes to history_record, so each
      // timeline event has its history entry.
      const json::value* parsed = reader.read(event.json);
      const json::value& value = parsed ? *parsed : kNull;
      // Pushed into the arena as a copy, so nothing of the reader's scratch storage stays.
      history.push_back(history_record(room_id, value, event.undecryptable));
      if (auto notice = notice_in(room_id, value, sp)) {
        (*notice)["highlight"] = event.push_actions && event.push_actions->highlight;
        messages.push_back(std::move(*notice));
      }
      if (has_type(value, "m.room.member")) membership = true;
      if (auto ts = json_unsigned(base::member(value, "origin_server_ts"))) newest = std::max(newest.value_or(0), *ts);
    }
    // Unreadable ephemeral events are skipped. A typing event without user_ids is still passed on,
    // with userIds null rather than an empty list.
    for (const auto& text : room->ephemeral) {
      const json::value* event = reader.read(text);
      if (!event) continue;
      if (has_type(*event, "m.typing")) {
        const json::value* content = base::member(*event, "content");
        const json::value* users = content ? base::member(*content, "user_ids") : nullptr;
        typing.push_back(json::object({{"roomId", room_id}, {"userIds", users ? *users : json::value(nullptr)}}, sp));
      } else if (has_type(*event, "m.receipt")) {
        append_receipts(receipts, room_id, *event);
      }
    }
    // The state is searched only if the timeline showed no member event; one such event is enough
    // to list the room.
    if (!membership) {
      for (const auto& text : room->state) {
        const json::value* event = reader.read(text);
        if (event && has_type(*event, "m.room.member")) {
          membership = true;
          break;
        }
      }
    }
    // New timeline events list the room under both timeline and summary. A room with nothing but a
    // typing event is listed under summary alone.
    if (!room->timeline.empty()) {
      timeline_rooms.emplace_back(room_id);
      // Without a single timestamp in the timeline the stored time stays as it is. With 1000
      // stored, a newest event of 900 leaves 1000, and one of 1200 replaces it.
      if (newest) {
        // The room's ordering time never moves backwards: a back-filled timeline
        // whose newest event is older than one seen before keeps the later time.
        if (auto guard = latest.lock()) {
          auto& entry = (**guard)[room_id];
          entry = std::max(entry, *newest);
        }
      }
      summary_rooms.emplace_back(room_id);
    } else if (!room->state.empty() || membership || room->account_data_count > 0 || !room->ephemeral.empty() ||
               room->highlight_count > 0 || room->notification_count > 0) {
      summary_rooms.emplace_back(room_id);
    }
    if (membership) membership_rooms.emplace_back(room_id);
  }
  // Rooms whose stored events late room keys opened: the page reloads them readable.
  std::vector<std::string_view> reopened(response.rooms_with_new_keys.begin(), response.rooms_with_new_keys.end());
  // Sorting comes first because std::unique drops only neighbouring duplicates.
  std::sort(reopened.begin(), reopened.end());
  reopened.erase(std::unique(reopened.begin(), reopened.end()), reopened.end());
  for (std::string_view room_id : reopened) {
    // A room already listed for its new events is not added again. The others follow after the
    // sorted ones, so the list as a whole need not be in order.
    const bool listed = std::any_of(timeline_rooms.begin(), timeline_rooms.end(),
                                    [&](const json::value& id) { return id.as_string() == room_id; });
    if (!listed) timeline_rooms.emplace_back(room_id);
  }
  const bool room_list_changed = response.left_rooms + response.invited_rooms + response.knocked_rooms > 0;
  // Messages, history, typing and receipts need no test of their own: the first two come only from
  // a non-empty timeline, the others only from ephemeral events, and either puts the room into
  // summary_rooms. A new source of entries must keep to this or be tested here.
  if (timeline_rooms.empty() && summary_rooms.empty() && membership_rooms.empty() && presence_updates.empty() &&
      !room_list_changed && !rules_changed)
    return std::nullopt;
  // The delta shares ownership of the arena, which therefore outlives this function. Since the
  // lists use the same storage, moving them in copies no elements.
  json::object delta(sp);
  delta.reserve(11);
  delta.emplace("kind", "syncDelta");
  delta.emplace("timelineRoomIds", std::move(timeline_rooms));
  delta.emplace("roomSummaryRoomIds", std::move(summary_rooms));
  delta.emplace("membershipRoomIds", std::move(membership_rooms));
  delta.emplace("roomListChanged", room_list_changed);
  delta.emplace("notificationRulesChanged", rules_changed);
  delta.emplace("messages", std::move(messages));
  delta.emplace("presenceUpdates", std::move(presence_updates));
  delta.emplace("typingUpdates", std::move(typing));
  delta.emplace("receiptUpdates", std::move(receipts));
  delta.emplace("historyUpdates", std::move(history));
  return delta;
}

}  // namespace tovan::bridge
