#pragma once
// What a command reads first: a required text key of its payload, the signed-in client and user,
// and the joined room its payload names.

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"
#include "matrix/identifiers.h"
#include "matrix/room.h"

namespace tovan::bridge {

// The key's string value as a view into the payload; "<key> is required" when the payload is no
// object, or the key is absent or not a JSON string. An empty string is a value.
base::Result<std::string_view> required_string(const boost::json::value& payload, std::string_view key);

// The client held in the state (no new reference), or "Sign in before using the Matrix bridge.".
base::Result<matrix::Client*> require_client(const BridgeState& state);

// The signed-in user's ID from the saved session; none before a sign-in.
std::optional<std::string> own_user_id(const BridgeState& state);

// A joined room named by the payload's "roomId", with its checked ID for requests.
struct PayloadRoom {
  matrix::Room room;
  matrix::RoomId id;
};

// "roomId is required", then the texts of joined_room (the ID rule; "Room is not joined or is
// unavailable: " and the ID).
base::Result<PayloadRoom> payload_joined_room(const boost::json::value& payload, const matrix::Client* client);

}  // namespace tovan::bridge
