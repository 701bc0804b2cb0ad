#pragma once
// The first step of the commands that act on one room: the room ID rule and the lookup of a room
// the account has joined, from the client's local room list (no request). And the time-based
// text that stands in for a missing event ID.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "matrix/room.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

// Not empty, "!" first, no NUL: else "leading sigil is incorrect or missing" or "identifier
// contains invalid characters".
base::Status check_room_id(std::string_view room_id);

// "Sign in before using the Matrix bridge." without a client; the room ID rule's texts; "Room
// is not joined or is unavailable: " and the ID when the room is unknown or not joined.
base::Result<matrix::Room> joined_room(const matrix::Client* client, std::string_view room_id);

// Nanoseconds since 1970 as decimal digits ("0" for any earlier clock reading).
std::string unix_nanos_string();

}  // namespace tovan::bridge
