#pragma once
// Creating rooms: "createRoom" from the page's creation form, the personal metadata room in its
// fixed form, and "openOrCreateDirectRoom", which answers the one-to-one room with a user.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::bridge {

inline constexpr std::string_view kMetadataRoomName = ".tovanchat";
inline constexpr std::string_view kOwnerMarkerType = "io.tovanchat.owner";
inline constexpr std::size_t kMaxRoomNameLength = 255;   // scalar values, after trimming
inline constexpr std::size_t kMaxRoomTopicLength = 4096;  // scalar values, untrimmed
inline constexpr std::size_t kMaxCreationInvites = 20;

// {name, topic, public, encrypted, invites} -> {"roomId"}, the payload checked in its fixed order
// first. With `for_metadata_room` the payload is not read: the room is ".tovanchat", private,
// encrypted and carries the owner marker, with no topic and no invitations.
boost::asio::awaitable<base::Result<boost::json::value>> create_room(BridgeState& state,
                                                                     const boost::json::value& payload,
                                                                     bool for_metadata_room);

// {"userId"} -> {"roomId"}: the first joined room that m.direct lists under that user alone,
// without a request; else a new encrypted direct room inviting the user, marked in m.direct.
boost::asio::awaitable<base::Result<boost::json::value>> handle_open_or_create_direct_room(
    BridgeState& state, boost::json::value payload);

}  // namespace tovan::bridge
