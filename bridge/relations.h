#pragma once
// The relation map of live sync: every reaction, poll response or ending, edit
// and redaction seen since the latest sign-in or restore, per room. Timeline
// pages, reply previews and poll pages read it to attach relations to the
// events they show. The caller holds the map's lock for each operation.

#include <boost/json/value.hpp>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/lockable.h"

namespace tovan::matrix {
struct SyncResponse;
}

namespace tovan::bridge {

// What the map's lock answers to the timeline and the reaction commands when broken.
inline constexpr std::string_view kRelationsBrokenText = "poisoned lock: another task failed inside";

struct RelationMap {
  std::map<std::string, std::map<std::string, boost::json::value>, std::less<>> relation_events;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> redacted_ids;
};

using SharedRelations = base::Lockable<RelationMap>;

// Records a redaction or a relation event; anything else is ignored. With
// `replace` false an event already stored under the same ID is kept.
void record_event_relation(RelationMap& map, std::string_view room_id, boost::json::value event, bool replace);
// Every timeline event of every joined room, in ascending room order, with `replace` true.
void apply_sync_relations(RelationMap& map, const matrix::SyncResponse& response);
bool relation_set_contains(const RelationMap& map, std::string_view room_id, std::string_view event_id);
std::vector<boost::json::value> relations_for_room(const RelationMap& map, std::string_view room_id);

}  // namespace tovan::bridge
