/*
 * Sorts incoming events into two per-room stores: relation events by ID, and IDs known to be
 * redacted. Events of a sync response pass through apply_sync_relations into
 * record_event_relation, which also takes single events. The two stores exclude each other:
 * redacting an ID removes its stored event, and an ID once redacted is refused from then on, so it
 * does not matter whether an event or its redaction arrives first.
 */
#include "bridge/relations.h"

#include <boost/json.hpp>

#include <algorithm>

#include "base/json.h"
#include "bridge/event_json.h"
#include "bridge/event_reader.h"
#include "matrix/sync.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

bool is_edit(const json::value& event) {
  return json_text(json_path(event, {"content", "m.relates_to", "rel_type"})) == "m.replace";
}

bool is_relation_type(const json::value& event, std::string_view type) {
  if (type == "m.reaction" || is_poll_relation_event_type(type)) return true;
  return type == "m.room.message" && is_edit(event);
}

// The ID is kept even when no such event is stored yet, which is what lets a relation arriving
// after its redaction be refused.
void mark_redacted(RelationMap& map, std::string_view room_id, std::string_view event_id) {
  auto room = map.redacted_ids.find(room_id);
  if (room == map.redacted_ids.end()) room = map.redacted_ids.emplace(std::string(room_id), std::set<std::string, std::less<>>{}).first;
  room->second.emplace(event_id);
  if (auto events = map.relation_events.find(room_id); events != map.relation_events.end()) {
    // The inner map has no transparent comparator, so the lookup needs a std::string.
    if (auto found = events->second.find(std::string(event_id)); found != events->second.end()) events->second.erase(found);
  }
}

}  // namespace

void record_event_relation(RelationMap& map, std::string_view room_id, json::value event, bool replace) {
  const std::string type = event_type_or_unknown(event);
  if (type == "m.room.redaction") {
    const json::value* target = base::member(event, "redacts");
    // The target may stand at the top level or, as in newer room versions, inside content; the top
    // level wins when both are present.
    if (!target) {
      const json::value* content = base::member(event, "content");
      target = content ? base::member(*content, "redacts") : nullptr;
    }
    if (!target || !target->is_string()) return;
    mark_redacted(map, room_id, target->get_string());
    return;
  }
  const json::value* id = base::member(event, "event_id");
  if (!id || !id->is_string()) return;
  const std::string event_id(id->get_string());
  if (!is_relation_type(event, type)) return;
  if (is_redacted_event(event, type)) {
    mark_redacted(map, room_id, event_id);
    return;
  }
  // Holds even with replace true: a fresh copy of a redacted event must not bring it back.
  if (relation_set_contains(map, room_id, event_id)) return;
  auto room = map.relation_events.find(room_id);
  if (room == map.relation_events.end())
    room = map.relation_events.emplace(std::string(room_id), std::map<std::string, json::value>{}).first;
  if (replace) {
    room->second[event_id] = std::move(event);
  } else {
    room->second.emplace(event_id, std::move(event));
  }
}

void apply_sync_relations(RelationMap& map, const matrix::SyncResponse& response) {
  std::vector<const matrix::JoinedRoomSync*> rooms;
  rooms.reserve(response.joined.size());
  for (const auto& room : response.joined) rooms.push_back(&room);
  std::sort(rooms.begin(), rooms.end(), [](const auto* a, const auto* b) { return a->room_id < b->room_id; });
  EventReader reader;
  for (const auto* room : rooms) {
    for (const auto& event : room->timeline) {
      const json::value* parsed = reader.read(event.json);
      if (!parsed) continue;  // null records nothing
      const std::string type = event_type_or_unknown(*parsed);
      // Filtering here spares ordinary messages the keep call; record_event_relation would ignore
      // them anyway.
      if (type != "m.room.redaction" && !is_relation_type(*parsed, type)) continue;
      record_event_relation(map, room->room_id, EventReader::keep(*parsed), true);
    }
  }
}

// Asks about redacted IDs only: a relation that is stored and not redacted gives false.
bool relation_set_contains(const RelationMap& map, std::string_view room_id, std::string_view event_id) {
  auto room = map.redacted_ids.find(room_id);
  return room != map.redacted_ids.end() && room->second.find(event_id) != room->second.end();
}

std::vector<json::value> relations_for_room(const RelationMap& map, std::string_view room_id) {
  std::vector<json::value> out;
  auto room = map.relation_events.find(room_id);
  if (room == map.relation_events.end()) return out;
  // Copies, in ascending event ID order and not by time; they stay usable after the map changes.
  for (const auto& [id, event] : room->second) out.push_back(event);
  return out;
}

}  // namespace tovan::bridge
