#pragma once
// The content of m.room.power_levels, typed: read with the Matrix defaults for missing keys and
// written back with the keys that hold a default left out.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <string>

#include "base/result.h"

namespace tovan::matrix {

struct PowerLevels {
  std::int64_t ban = 50;
  std::map<std::string, std::int64_t> events;  // event type to the level its state or message needs
  std::int64_t events_default = 0;
  std::int64_t invite = 0;
  std::int64_t kick = 50;
  std::int64_t redact = 50;
  std::int64_t state_default = 50;
  std::map<std::string, std::int64_t> users;  // user ID to level
  std::int64_t users_default = 0;
  std::int64_t notifications_room = 50;  // notifications.room
};

// Levels must be JSON integers (50.0 and "50" are refused with the integer reader's text), the
// content, `events`, `users` and `notifications` objects, and every key of `users` a user ID
// (refused with the identifier check's text). Keys the type does not hold are ignored.
base::Result<PowerLevels> read_power_levels(const boost::json::value& content);

// The content for `levels`: every key that holds its default is left out.
boost::json::object write_power_levels(const PowerLevels& levels);

}  // namespace tovan::matrix
