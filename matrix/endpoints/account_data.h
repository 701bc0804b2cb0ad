#pragma once
// Account data requests, global and per room. Callers outside the library use the Client forms
// (matrix/client_operations.h), under which the own user ID is always the signed-in one.
// Defined in matrix/account_data.cpp, next to the requests of the public matrix/account_data.h.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string_view>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/identifiers.h"

namespace tovan::matrix {

// GET /user/{userId}/account_data/{type}: the content, or none when the server has none (M_NOT_FOUND).
boost::asio::awaitable<base::Result<std::optional<boost::json::object>>> fetch_global_account_data(
    Api& api, const UserId& own_user, std::string_view type);

// PUT /user/{userId}/account_data/{type}
boost::asio::awaitable<base::Status> set_global_account_data(Api& api, const UserId& own_user,
                                                             std::string_view type,
                                                             const boost::json::object& content);

// GET /user/{userId}/rooms/{roomId}/account_data/{type}: as above, for one room.
boost::asio::awaitable<base::Result<std::optional<boost::json::object>>> fetch_room_account_data(
    Api& api, const UserId& own_user, const RoomId& room, std::string_view type);

// PUT /user/{userId}/rooms/{roomId}/account_data/{type}
boost::asio::awaitable<base::Status> set_room_account_data(Api& api, const UserId& own_user,
                                                           const RoomId& room, std::string_view type,
                                                           const boost::json::object& content);

}  // namespace tovan::matrix
