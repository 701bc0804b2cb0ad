#pragma once
// Room management: the commands "roomManagement", "roomUpdate", "roomLeave" and
// "roomMemberAction", each on a fresh snapshot of the room's state (room_state.h), and the bridge
// commands "inviteUser" and "pinEvent" (their names: commands.cpp).

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace tovan::matrix {
class Client;
class Encryption;
}  // namespace tovan::matrix

namespace tovan::bridge {

// "roomId is required", the snapshot's refusals, then the operation's answer; an unknown name
// fails with "Unknown room-management operation" after the snapshot was loaded.
boost::asio::awaitable<base::Result<boost::json::value>> handle_room_management_command(
    std::shared_ptr<matrix::Client> client, std::shared_ptr<matrix::Encryption> encryption, std::string_view name,
    const boost::json::value& payload);

// {roomId, userId} -> {}: the room must be joined and the user ID well formed; the homeserver
// decides the rest.
boost::asio::awaitable<base::Result<boost::json::value>> handle_invite_user(std::shared_ptr<matrix::Client> client,
                                                                            boost::json::value payload);

// {roomId, eventId} -> {}: appends the event to the room's pinned list as the homeserver holds it,
// when the user's room role may change that list.
boost::asio::awaitable<base::Result<boost::json::value>> handle_pin_event(std::shared_ptr<matrix::Client> client,
                                                                          boost::json::value payload);

// Points where a test lets another client act while a command waits between its read and its
// write. Unset in the program; each runs on the bridge's runtime.
struct RoomManagementTestHooks {
  std::function<void()> after_pin_list_read;   // before the first send of a pinned list
  std::function<void()> after_picture_upload;  // before the state is loaded again
};
RoomManagementTestHooks& room_management_test_hooks();

}  // namespace tovan::bridge
