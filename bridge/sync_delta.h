#pragma once
// Turns one recorded sync response into the change set ("syncDelta") that tells
// the core what to refresh, and keeps the newest timeline time of each room.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/lockable.h"

namespace tovan::matrix {
struct SyncResponse;
}

namespace tovan::bridge {

// Room ID to the origin time (ms since 1970) of the newest timeline event a sync delivered.
using LatestActivity = base::Lockable<std::map<std::string, std::uint64_t, std::less<>>>;

// The core's record of one timeline event: room ID, the event (null when its JSON
// does not parse) and whether the library could not decrypt it.
using HistoryRecordFn =
    std::function<boost::json::value(std::string_view room_id, const boost::json::value& event, bool undecryptable)>;

// The delta, or none when the response changes nothing the interface shows.
std::optional<boost::json::object> build_sync_delta(const matrix::SyncResponse& response, LatestActivity& latest,
                                                    const HistoryRecordFn& history_record);

// A message notice without its `highlight`, for the event types that may notify.
std::optional<boost::json::object> message_notice_from_event(std::string_view room_id,
                                                             const boost::json::value& event);
std::optional<std::uint64_t> timeline_event_timestamp(std::string_view event_json);

// The presence change of one presence event, or none (its label: bridge/rooms/presence.h).
std::optional<boost::json::object> presence_from_sync_event(std::string_view event_json);

}  // namespace tovan::bridge
