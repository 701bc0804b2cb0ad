#pragma once
// Moving into rooms or staying out: "joinRoom" by room ID or alias through named servers,
// "invitations" lists the pending invitations with their names, "rejectInvitation" declines one
// and forgets the room.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::bridge {

inline constexpr std::size_t kMaxRoutingServers = 10;

// The `via` array as server names, in order: "Too many routing servers" above 10 entries, else
// "Invalid routing server" at the first entry that is no string or no valid server name.
base::Result<std::vector<std::string>> parse_routing_servers(const boost::json::array& via);

// {"roomId" (ID or alias), "via"} -> {"roomId"} of the joined room.
boost::asio::awaitable<base::Result<boost::json::value>> handle_join_room(const boost::json::value& payload,
                                                                          std::shared_ptr<matrix::Client> client);

// [{"id", "name"}] of the invited rooms in the client's order; never fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_invitations(std::shared_ptr<matrix::Client> client);

// {"roomId"} -> {} once the leave request succeeded; then the leave recorded, one sync and, when
// the room is left, forgetting it (failures of those two are not reported). Runs with the sync
// task paused, as "joinRoom" does.
boost::asio::awaitable<base::Result<boost::json::value>> handle_reject_invitation(
    const boost::json::value& payload, BridgeState& state, std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
