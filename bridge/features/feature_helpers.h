#pragma once
// What the feature commands share: reading a required text key of a payload and
// finding the signed-in client.

#include <boost/json/fwd.hpp>

#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"
#include "matrix/identifiers.h"
#include "matrix/room.h"

namespace tovan::matrix {
class Encryption;
}

namespace tovan::bridge {

// The key's string value as a view into the payload; "<key> is required" when the payload is no
// object, or the key is absent or not a JSON string. An empty string is a value.
base::Result<std::string_view> required_string(const boost::json::value& payload, std::string_view key);

// The client held in the state (no new reference), or "Sign in before using the Matrix bridge.".
base::Result<matrix::Client*> require_client(const BridgeState& state);

// A joined room named by the payload's "roomId", with its checked ID for requests.
struct PayloadRoom {
  matrix::Room room;
  matrix::RoomId id;
};

// "roomId is required", then the texts of joined_room (the ID rule; "Room is not joined or is
// unavailable: " and the ID).
base::Result<PayloadRoom> payload_joined_room(const boost::json::value& payload, const matrix::Client* client);

// What became of the latest edit that the server attached to an event (unsigned → m.relations →
// m.replace). In an encrypted room it comes encrypted; it is opened in place.
enum class AttachedEdit { none, clear, opened, sealed };
// `sealed`: encrypted and no key is held, and the attached edit is left as it came.
AttachedEdit open_attached_edit(matrix::Encryption* encryption, std::string_view room_id,
                                boost::json::value& event);

}  // namespace tovan::bridge
