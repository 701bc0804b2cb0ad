#pragma once
// The display name of a room by the Matrix hero rules: the room's name, else its
// canonical alias, else a text composed from the heroes' names and the member count.

#include <cstdint>
#include <string>
#include <vector>

namespace tovan::matrix {

struct RoomNameInputs {
  std::string name;            // m.room.name (empty when none)
  std::string canonical_alias;  // m.room.canonical_alias (empty when none)
  std::vector<std::string> hero_names;  // already disambiguated display names
  std::uint64_t joined_member_count = 0;
  std::uint64_t invited_member_count = 0;
};

std::string compute_room_display_name(RoomNameInputs inputs);

}  // namespace tovan::matrix
