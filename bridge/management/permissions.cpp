/*
 * Answers permission questions by turning a user into a `MemberLevel` and comparing it with the
 * level an action needs. `effective_power_levels` builds the input once from the room's content,
 * version and creators, and every check reads only that. Privileged creators are looked up before
 * any number, since they rank above all of them. Actions against another person also compare the
 * two people, while sending state and inviting look at the actor alone.
 */
#include "bridge/management/permissions.h"

#include <array>

namespace tovan::bridge {
namespace {

bool at_least(const MemberLevel& level, std::int64_t needed) { return level.creator || level.level >= needed; }

// a < b, with a privileged creator above every number and equal to another creator.
bool below(const MemberLevel& a, const MemberLevel& b) {
  // The order matters: testing `a` first makes two creators equal, so neither is below the other.
  if (a.creator) return false;
  if (b.creator) return true;
  return a.level < b.level;
}

// The rule kick, ban and unban share once their levels are met: never against a creator, always
// for one, and otherwise only against someone below the actor.
bool may_act_on(const EffectivePowerLevels& levels, std::string_view actor, std::string_view target,
                bool actor_meets_levels) {
  // The target comes first, so one creator cannot act on another. Between ordinary users the
  // target must be strictly lower: with a needed level of 50, an actor at 50 can act on someone at
  // 0 but not on another at 50.
  if (is_privileged_creator(levels, target)) return false;
  if (is_privileged_creator(levels, actor)) return true;
  return actor_meets_levels && below(level_of(levels, target), level_of(levels, actor));
}

}  // namespace

std::optional<RoomVersionRules> rules_for_room_version(std::string_view version) {
  static constexpr std::array<std::string_view, 12> kKnown{"1", "2", "3", "4", "5", "6",
                                                           "7", "8", "9", "10", "11", "12"};
  // Compares text, not numbers, so "01" is unknown. Of the listed versions only "12" privileges
  // creators.
  for (std::string_view known : kKnown)
    if (version == known) return RoomVersionRules{version == "12"};
  return std::nullopt;
}

EffectivePowerLevels effective_power_levels(const std::optional<matrix::PowerLevels>& content,
                                            RoomVersionRules rules, const std::vector<std::string>& creators) {
  EffectivePowerLevels out;
  if (rules.privileges_creators) out.privileged_creators.insert(creators.begin(), creators.end());
  if (content) {
    // Creators get no entry of their own here: in a version without privileges, a creator missing
    // from the content's `users` falls back to `users_default`.
    out.levels = *content;
  } else if (!rules.privileges_creators) {
    for (const auto& creator : creators) out.levels.users.insert_or_assign(creator, 100);
  }
  return out;
}

bool is_privileged_creator(const EffectivePowerLevels& levels, std::string_view user) {
  return levels.privileged_creators.find(std::string(user)) != levels.privileged_creators.end();
}

std::int64_t listed_level(const EffectivePowerLevels& levels, std::string_view user) {
  auto found = levels.levels.users.find(std::string(user));
  return found != levels.levels.users.end() ? found->second : levels.levels.users_default;
}

MemberLevel level_of(const EffectivePowerLevels& levels, std::string_view user) {
  // The 0 is a filler, not a rank. Code that compares `level` must test `creator` first.
  if (is_privileged_creator(levels, user)) return MemberLevel{true, 0};
  return MemberLevel{false, listed_level(levels, user)};
}

bool may_invite(const EffectivePowerLevels& levels, std::string_view actor) {
  return at_least(level_of(levels, actor), levels.levels.invite);
}

bool may_kick(const EffectivePowerLevels& levels, std::string_view actor, std::string_view target) {
  return may_act_on(levels, actor, target, at_least(level_of(levels, actor), levels.levels.kick));
}

bool may_ban(const EffectivePowerLevels& levels, std::string_view actor, std::string_view target) {
  return may_act_on(levels, actor, target, at_least(level_of(levels, actor), levels.levels.ban));
}

// Lifting a ban needs both the ban and the kick level. With ban at 50 and kick at 75, an actor at
// 60 can ban someone lower but cannot unban them.
bool may_unban(const EffectivePowerLevels& levels, std::string_view actor, std::string_view target) {
  const MemberLevel own = level_of(levels, actor);
  return may_act_on(levels, actor, target, at_least(own, levels.levels.ban) && at_least(own, levels.levels.kick));
}

std::int64_t required_state_level(const EffectivePowerLevels& levels, std::string_view event_type) {
  auto found = levels.levels.events.find(std::string(event_type));
  return found != levels.levels.events.end() ? found->second : levels.levels.state_default;
}

bool may_send_state(const EffectivePowerLevels& levels, std::string_view actor, std::string_view event_type) {
  return at_least(level_of(levels, actor), required_state_level(levels, event_type));
}

// The right to send the event comes first, then the rules for the one entry. The level to be
// granted is not looked at, so the caller has to limit that itself.
bool may_change_level(const EffectivePowerLevels& levels, std::string_view actor, std::string_view target) {
  if (!may_send_state(levels, actor, "m.room.power_levels")) return false;
  if (is_privileged_creator(levels, target)) return false;
  if (actor == target) return true;
  auto entry = levels.levels.users.find(std::string(target));
  // Only an explicit entry protects its owner. Someone who merely has `users_default` can be
  // changed even if that default equals the actor's level.
  if (entry == levels.levels.users.end()) return true;
  const MemberLevel own = level_of(levels, actor);
  // Strictly greater, so an actor at 100 cannot lower another listed at 100, though the line for
  // `actor == target` lets them lower themselves.
  return own.creator || own.level > entry->second;
}

}  // namespace tovan::bridge
