#pragma once
// Creating rooms and moving members in and out of them.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/identifiers.h"

namespace tovan::matrix {

struct InitialStateEvent {
  std::string type;
  std::string state_key;
  boost::json::object content;
};

// The body of POST /createRoom; members left unset are not sent, so the server's defaults apply.
struct CreateRoomRequest {
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<std::string> preset;      // "private_chat", "trusted_private_chat", "public_chat"
  std::optional<std::string> visibility;  // "public" publishes the room in the directory
  std::optional<std::string> room_alias_name;
  std::optional<std::string> room_version;
  bool is_direct = false;
  std::vector<UserId> invite;
  std::vector<InitialStateEvent> initial_state;
  std::optional<boost::json::object> creation_content;
  std::optional<boost::json::object> power_level_content_override;
};

boost::asio::awaitable<base::Result<RoomId>> create_room(Api& api, const CreateRoomRequest& request);

// POST /join/{roomIdOrAlias}. Each routing server must be a valid server name; they are sent as
// `via` and, for servers older than that parameter, again as `server_name`.
// Gives the ID of the joined room (the one an alias resolved to).
boost::asio::awaitable<base::Result<RoomId>> join_room(Api& api, const RoomIdOrAlias& room,
                                                       const std::vector<std::string>& via,
                                                       std::optional<std::string> reason = std::nullopt);

// POST /rooms/{roomId}/leave; after the room itself, also leaves `predecessors`, the rooms it
// replaced in upgrades. A predecessor that cannot be left is passed over: the outcome is that
// of the room itself.
boost::asio::awaitable<base::Status> leave_room(Api& api, const RoomId& room,
                                                std::optional<std::string> reason = std::nullopt,
                                                std::vector<RoomId> predecessors = {});

// The rooms `room` replaced, newest first, as the server tells through each room's
// m.room.create predecessor; the chain ends where the server tells nothing more.
boost::asio::awaitable<std::vector<RoomId>> fetch_predecessor_chain(Api& api, const RoomId& room);

// The room an m.room.create content names as its predecessor.
std::optional<RoomId> predecessor_in_create_content(const boost::json::object& content);

// Upgrade chains are short; the bound only guards against state that goes in circles.
inline constexpr int kLongestPredecessorChain = 32;

// POST /rooms/{roomId}/forget
boost::asio::awaitable<base::Status> forget_room(Api& api, const RoomId& room);

// POST /rooms/{roomId}/invite, kick, ban and unban, each with an optional reason.
boost::asio::awaitable<base::Status> invite_user(Api& api, const RoomId& room, const UserId& user,
                                                 std::optional<std::string> reason = std::nullopt);
boost::asio::awaitable<base::Status> kick_user(Api& api, const RoomId& room, const UserId& user,
                                               std::optional<std::string> reason = std::nullopt);
boost::asio::awaitable<base::Status> ban_user(Api& api, const RoomId& room, const UserId& user,
                                              std::optional<std::string> reason = std::nullopt);
boost::asio::awaitable<base::Status> unban_user(Api& api, const RoomId& room, const UserId& user,
                                                std::optional<std::string> reason = std::nullopt);

}  // namespace tovan::matrix
