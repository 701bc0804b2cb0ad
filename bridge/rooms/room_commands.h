#pragma once
// The room list, room information and member commands. Each takes what it needs of
// the bridge explicitly, so the bridge's dispatcher routes to it with one line.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/sign_in_text.h"
#include "bridge/rooms/avatars.h"
#include "matrix/room.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

// Starts the background download of uncached avatars under a key (a room ID); with
// `fetch_room_keys` also the room's keys from the key backup. Returns at once.
using ScheduleAvatarFetch =
    std::function<void(std::string key, bool fetch_room_keys, std::vector<std::string> mxc_uris)>;

struct RoomCommandContext {
  std::shared_ptr<matrix::Client> client;  // none before sign-in
  AvatarCachePath avatar_cache;
  // The sync step's newest message time of a room; none when it has no entry.
  std::function<std::optional<std::uint64_t>(std::string_view room_id)> last_message_time;
  ScheduleAvatarFetch schedule_avatar_fetch;
};

// The personal metadata room: named ".tovanchat", the own user its only member,
// encrypted, with an owner marker of the own user. Never fails.
bool parse_owner_marker(const boost::json::value& event, std::string_view user_id);
boost::asio::awaitable<bool> is_metadata_room(const matrix::Client& client, matrix::Room room);

// `rooms`, after the caller's one-off sync (made when the sync task is stopped).
boost::asio::awaitable<base::Result<boost::json::value>> handle_rooms(const RoomCommandContext& context);
// `roomSummaries`: the summaries of the requested joined rooms, in the library's order.
boost::asio::awaitable<base::Result<boost::json::value>> handle_room_summaries(
    const RoomCommandContext& context, const std::vector<std::string>& room_ids);
// `roomInfo` and `members`, for the payload's room ID.
boost::asio::awaitable<base::Result<boost::json::value>> handle_room_info(const RoomCommandContext& context,
                                                                          std::string_view room_id);
boost::asio::awaitable<base::Result<boost::json::value>> handle_members(const RoomCommandContext& context,
                                                                        std::string_view room_id);

}  // namespace tovan::bridge
