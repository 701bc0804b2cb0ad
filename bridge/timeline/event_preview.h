#pragma once
// "eventPreview": one event fetched from the homeserver (decrypted when a key is held) as the
// history record the core keeps, for the message of a saved item. No edit is laid over it.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

inline constexpr std::chrono::seconds kEventPreviewTimeLimit{5};
inline constexpr std::string_view kEventPreviewTimedOut = "Preview timed out; try again";

// {roomId, eventId} -> HistoryRecord; an event without its key is a record of kind "encrypted"
// with `encrypted` true, not an error. The whole command is bounded by 5 seconds.
boost::asio::awaitable<base::Result<boost::json::value>> handle_event_preview(const boost::json::value& payload,
                                                                             BridgeState& state,
                                                                             std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
