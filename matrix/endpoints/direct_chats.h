#pragma once
// The account's m.direct account data (user ID → IDs of direct-chat rooms), changed by a read,
// change and write on the homeserver. Changes made in this process are serialised, so two
// of them cannot overwrite each other.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/identifiers.h"

namespace tovan::matrix {

// Appends the room to the list under `other` (a list is started when the user has none) and
// gives the content written. Content that does not read as m.direct content fails and is left as it is.
boost::asio::awaitable<base::Result<boost::json::object>> add_direct_chat(Api& api, const UserId& own_user, const UserId& other,
                                                     const RoomId& room);

// Removes the room from every list; a user left without rooms is removed. Nothing is written
// when the room is not listed.
boost::asio::awaitable<base::Status> remove_direct_chat(Api& api, const UserId& own_user, const RoomId& room);

}  // namespace tovan::matrix
