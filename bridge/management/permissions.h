#pragma once
// Who may do what in a room: the power levels in force (the room's content or the defaults, with
// the privileged creators of room version 12) and the checks the room-management commands make
// before they send anything. Pure functions; none talks to the homeserver.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/power_levels.h"

namespace tovan::bridge {

// Of a room version's authorization rules, the one fact used here.
struct RoomVersionRules {
  bool privileges_creators = false;
};

// Versions "1" to "12"; none for any other text (custom and experimental versions, "unknown").
std::optional<RoomVersionRules> rules_for_room_version(std::string_view version);

struct EffectivePowerLevels {
  matrix::PowerLevels levels;
  std::set<std::string> privileged_creators;  // empty unless the version privileges creators
};

// A user's level: a number, or a privileged creator, who ranks above every number.
struct MemberLevel {
  bool creator = false;
  std::int64_t level = 0;
};

// With content: its levels unchanged. Without: the defaults, and each creator at 100 in `users`
// unless the version privileges creators.
EffectivePowerLevels effective_power_levels(const std::optional<matrix::PowerLevels>& content,
                                            RoomVersionRules rules, const std::vector<std::string>& creators);

bool is_privileged_creator(const EffectivePowerLevels& levels, std::string_view user);
MemberLevel level_of(const EffectivePowerLevels& levels, std::string_view user);
// The user's `users` entry, else `users_default` (what the member list shows).
std::int64_t listed_level(const EffectivePowerLevels& levels, std::string_view user);
bool may_invite(const EffectivePowerLevels& levels, std::string_view actor);
bool may_kick(const EffectivePowerLevels& levels, std::string_view actor, std::string_view target);
bool may_ban(const EffectivePowerLevels& levels, std::string_view actor, std::string_view target);
bool may_unban(const EffectivePowerLevels& levels, std::string_view actor, std::string_view target);
std::int64_t required_state_level(const EffectivePowerLevels& levels, std::string_view event_type);
bool may_send_state(const EffectivePowerLevels& levels, std::string_view actor, std::string_view event_type);
// Whether the actor may change the target's `users` entry (not which level it may give).
bool may_change_level(const EffectivePowerLevels& levels, std::string_view actor, std::string_view target);

}  // namespace tovan::bridge
