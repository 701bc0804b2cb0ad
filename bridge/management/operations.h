#pragma once
// The arms of the room-management entry, each on the snapshot the entry loaded, and the setting
// table that the view and the updates share.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string_view>

#include "base/result.h"
#include "bridge/management/room_state.h"

namespace tovan::matrix {
class Encryption;
}

namespace tovan::bridge {

// "name", "topic", "avatar", "joinRule", "historyVisibility", "encryption" to their state event
// types; "Unsupported room setting" for any other name.
base::Result<std::string_view> setting_state_event_type(std::string_view setting);

// The "roomManagement" answer: settings, permissions, revisions and members. Never fails.
boost::json::value build_room_management_view(const RoomManagementState& state);

boost::asio::awaitable<base::Result<boost::json::value>> handle_room_update(
    RoomManagementState state, const boost::json::value& payload, std::shared_ptr<matrix::Encryption> encryption);

boost::asio::awaitable<base::Result<boost::json::value>> handle_room_member_action(RoomManagementState state,
                                                                                   const boost::json::value& payload);

}  // namespace tovan::bridge
