#pragma once
// "spaceHierarchy": one page of the rooms a space holds, from the homeserver's space hierarchy.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <memory>

#include "base/result.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

inline constexpr std::uint32_t kHierarchyPageSize = 50;

// {roomId, from?} -> {"rooms": [...], "next": token or null}. Each room keeps the hierarchy's own
// snake_case keys, optional ones only when the server gave them, `join_rule` only when it is not
// "public". The space need not be joined; the server decides what may be seen. An entry without a
// string room_id is left out.
boost::asio::awaitable<base::Result<boost::json::value>> handle_space_hierarchy(
    const boost::json::value& payload, std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
