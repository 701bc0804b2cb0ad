#pragma once
// The membership requests whose outcome the store must record: creating, joining, leaving and
// forgetting a room. Callers outside the library use the Client forms (matrix/client_operations.h).
// Defined in matrix/membership.cpp, next to the requests of the public matrix/membership.h.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/identifiers.h"
#include "matrix/membership.h"

namespace tovan::matrix {

// POST /createRoom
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

// POST /rooms/{roomId}/forget
boost::asio::awaitable<base::Status> forget_room(Api& api, const RoomId& room);

}  // namespace tovan::matrix
