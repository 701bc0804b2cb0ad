/*
 * Composes the fallback name from a by-value copy of the inputs, so sorting the heroes leaves the
 * caller's list unchanged.
 */
#include "matrix/detail/room_name.h"

#include <algorithm>

namespace tovan::matrix {
namespace {

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::string compute_room_display_name(RoomNameInputs in) {
  if (!in.name.empty()) return in.name;
  if (!in.canonical_alias.empty()) return in.canonical_alias;
  std::sort(in.hero_names.begin(), in.hero_names.end());
  std::uint64_t n = in.joined_member_count + in.invited_member_count;
  if (n < in.joined_member_count) n = UINT64_MAX;  // saturate
  const std::uint64_t h = in.hero_names.size();
  if (n < 2) {
    if (in.hero_names.empty()) return "Empty Room";
    return "Empty Room (was " + join(in.hero_names) + ")";
  }
  if (h == 0) return std::to_string(n) + " people";
  // Two heroes of n = 3 give "Alice, Bob"; of n = 5, "Alice, Bob, and 3 others". Past this line n
  // - h is at least 2, so the plural fits.
  if (h >= n - 1) return join(in.hero_names);
  return join(in.hero_names) + ", and " + std::to_string(n - h) + " others";
}

}  // namespace tovan::matrix
