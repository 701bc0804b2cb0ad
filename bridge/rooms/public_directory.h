#pragma once
// "publicDirectory": one page of the own homeserver's public room directory, searched or not.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <memory>

#include "base/result.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

inline constexpr std::uint32_t kDirectoryPageSize = 50;

// {query?, since?} -> {"rooms": [...], "next": token or null}. Each room keeps the directory's own
// keys; `join_rule` only when it is not "public". An entry without a string room_id is left out.
boost::asio::awaitable<base::Result<boost::json::value>> handle_public_directory(
    const boost::json::value& payload, std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
