#pragma once
// The one entry of the nine expression media commands (images, stickers, image packs, profile
// cosmetics): the sign-in check they share, then the handler named exactly by the command.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <string_view>

#include "base/result.h"

namespace tovan::bridge {

struct BridgeState;

// "Sign in before using the Matrix bridge." without a client (whatever the name), then
// "Unknown expression media command" for a name without a handler, else the handler's answer.
boost::asio::awaitable<base::Result<boost::json::value>> handle_expression_media_command(
    BridgeState& state, std::string_view name, const boost::json::value& payload);

}  // namespace tovan::bridge
