#pragma once
// "stickerSend": one m.sticker event into a joined room under the interface's own transaction
// ID, so that a retried send is not sent twice.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "base/result.h"

namespace tovan::bridge {

struct BridgeState;

inline constexpr std::size_t kLongestStickerBody = 280;

// {roomId, mxcUri, body, info?, transactionId} -> {eventId}; every check runs before sending.
boost::asio::awaitable<base::Result<boost::json::value>> handle_sticker_send(BridgeState& state,
                                                                            const boost::json::value& payload);

}  // namespace tovan::bridge
