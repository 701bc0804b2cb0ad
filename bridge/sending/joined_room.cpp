/*
 * Checks a room ID, finds the joined room it names in the client's own list, and makes clock-based
 * text; the sign-in check comes first, so without a client even a malformed ID gets the sign-in
 * text.
 */
#include "bridge/sending/joined_room.h"

#include <chrono>

#include "bridge/sign_in_text.h"
#include "matrix/client.h"
#include "matrix/identifiers.h"

namespace tovan::bridge {

base::Status check_room_id(std::string_view room_id) {
  auto parsed = matrix::parse_room_id(room_id);
  if (!parsed) return parsed.failure();
  return base::ok();
}

base::Result<matrix::Room> joined_room(const matrix::Client* client, std::string_view room_id) {
  if (client == nullptr) return base::fail(std::string(kSignInFirstText));
  if (auto checked = check_room_id(room_id); !checked) return checked.failure();
  auto room = client->room(room_id);
  if (!room || room->membership() != matrix::Membership::joined) {
    return base::fail("Room is not joined or is unavailable: " + std::string(room_id));
  }
  return *room;
}

std::string unix_nanos_string() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock reading 1.5 seconds after the epoch gives "1500000000"; zero and negative counts both
  // give "0", so no minus sign appears.
  return nanos <= 0 ? "0" : std::to_string(nanos);
}

}  // namespace tovan::bridge
