#pragma once
// The room writes whose outcome the store must record: state events and typing notices.
// Callers outside the library use the Client forms (matrix/client_operations.h).
// Defined in matrix/room_writes.cpp, next to the requests of the public matrix/room_writes.h.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/identifiers.h"

namespace tovan::matrix {

// PUT /rooms/{roomId}/state/{eventType}/{stateKey}
boost::asio::awaitable<base::Result<EventId>> send_state_event(Api& api, const RoomId& room,
                                                               std::string_view event_type,
                                                               std::string_view state_key,
                                                               const boost::json::object& content);

// PUT /rooms/{roomId}/typing/{userId}: shown for `timeout` when typing; cleared otherwise.
boost::asio::awaitable<base::Status> set_typing(Api& api, const RoomId& room, const UserId& own_user,
                                                bool typing, std::chrono::milliseconds timeout);

}  // namespace tovan::matrix
