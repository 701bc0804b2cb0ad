#pragma once
// The background download of a room's missing avatars (and, when asked, the room's
// keys from the key backup) that the room list and the timeline start without
// waiting for it. Each success queues a refresh of the room.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge/rooms/avatars.h"

namespace tovan::bridge {

inline constexpr std::chrono::seconds kAvatarDownloadTimeLimit{5};
inline constexpr std::chrono::seconds kRoomKeyDownloadTimeLimit{60};
inline constexpr std::uint64_t kScheduledAvatarSize = 40;

// The event that has the page fetch one room's summary and timeline again.
boost::json::value room_refresh_delta(const std::string& room_id);

// The account's avatar cache file of a picture URI; none without a local data folder.
std::optional<std::filesystem::path> account_avatar_cache_file(std::string_view mxc_uri);

// Starts one task for the URIs that are neither cached nor already requested under
// `key` (and the room's keys when asked and not asked before). Returns at once and
// never fails; `abort_background_tasks` forgets what was requested.
void schedule_avatar_fetch(BridgeState& state, boost::asio::any_io_executor executor, const AvatarCachePath& cache,
                           std::string key, bool fetch_room_keys, std::vector<std::string> mxc_uris);

}  // namespace tovan::bridge
