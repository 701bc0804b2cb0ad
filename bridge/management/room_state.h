#pragma once
// The snapshot every room-management command starts from: one joined room's whole current state,
// fetched from the homeserver for this command alone, with the power levels in force. And the
// small readers and the content revision that the commands share.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/management/permissions.h"
#include "matrix/identifiers.h"
#include "matrix/room.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

struct RoomManagementState {
  std::vector<boost::json::value> state_events;  // every event as the server sent it, in its order
  matrix::Room room_handle;
  matrix::RoomId room_id;
  std::shared_ptr<matrix::Client> client;  // held for the command's sends
  std::string own_user_id;
  // `content` (null when absent) of each state event with the empty state key, by type, other
  // than m.room.member; of each m.room.member event by its user ID.
  std::map<std::string, boost::json::value, std::less<>> state_contents;
  std::map<std::string, boost::json::value, std::less<>> member_contents;
  EffectivePowerLevels power_levels;
};

// Refusals in order: no client ("Sign in before using the Matrix bridge."), the joined-room
// look-up's texts, the state request's text, "Not signed in", an unreadable event's texts, the
// personal metadata room, a membership other than join, an unknown room version, unknown
// creators, and the power-levels reader's text.
boost::asio::awaitable<base::Result<RoomManagementState>> load_room_management_state(
    std::shared_ptr<matrix::Client> client, std::string_view room_id);

// The payload's string at `key`, or "<key> is required".
base::Result<std::string_view> require_string_field(const boost::json::value& payload, std::string_view key);

// A copy of the setting's content, or an empty object when the room has no such event.
boost::json::value state_content_or_empty(const RoomManagementState& state, std::string_view event_type);

// SHA-256 of the compact JSON text (keys in byte order) as 64 lowercase hexadecimal digits.
std::string content_revision(const boost::json::value& content);

// A content whose `name` is exactly ".tovanchat".
bool is_metadata_room_name(const boost::json::value* content);

// Only the JSON value true confirms.
bool is_confirmed(const boost::json::value& payload);

bool can_send_setting_state(const RoomManagementState& state, std::string_view event_type);
// What a change refused by `can_send_setting_state` answers.
inline constexpr std::string_view kRoomRoleRefusedText = "Your room role does not permit this change.";

}  // namespace tovan::bridge
