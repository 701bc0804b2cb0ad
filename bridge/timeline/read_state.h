#pragma once
// The user's reading position in a room: "markRead" moves the fully-read marker and the
// private read receipt, "publicReceipt" sends the receipt other members see, and "readState"
// tells from the local store who has read the shown events and where the own position is.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>

#include "base/result.h"
#include "bridge/bridge_state.h"
#include "matrix/room.h"

namespace tovan::bridge {

inline constexpr std::size_t kMaxVisibleEvents = 100;

// Of the own public and private receipt, the later one by timestamp; the public one on a tie
// and when the private one has no timestamp.
std::optional<matrix::Receipt> own_read_position(std::optional<matrix::Receipt> public_receipt,
                                                 std::optional<matrix::Receipt> private_receipt);

// {"roomId", "eventIds"} -> {"readEventId", "readers"}; nothing is sent.
boost::asio::awaitable<base::Result<boost::json::value>> handle_read_state(const boost::json::value& payload,
                                                                           BridgeState& state,
                                                                           std::shared_ptr<matrix::Client> client);

// {"roomId", "eventId"} -> {} after a public read receipt.
boost::asio::awaitable<base::Result<boost::json::value>> handle_public_receipt(const boost::json::value& payload,
                                                                               BridgeState& state);

// {"roomId", "eventId"} -> {} after the fully-read marker and private receipt moved. The payload
// is read before anything else, the signed-in client included.
boost::asio::awaitable<base::Result<boost::json::value>> handle_mark_read(boost::json::value payload,
                                                                          BridgeState& state);

}  // namespace tovan::bridge
