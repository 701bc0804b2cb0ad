// The permission model of room management: the levels in force with and without a power-levels
// event, version 12's privileged creators, and the checks against one table of actors and targets.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "bridge/management/permissions.h"

namespace tovan::bridge {
namespace {

constexpr std::string_view kCreator = "@creator:x.org";
constexpr std::string_view kAdmin = "@admin:x.org";        // 100
constexpr std::string_view kModerator = "@mod:x.org";      // 50
constexpr std::string_view kMember = "@member:x.org";      // no entry: users_default 0

EffectivePowerLevels room_levels(bool version_12) {
  matrix::PowerLevels content;
  content.users = {{std::string(kAdmin), 100}, {std::string(kModerator), 50}};
  if (!version_12) content.users[std::string(kCreator)] = 100;
  auto rules = rules_for_room_version(version_12 ? "12" : "11");
  return effective_power_levels(content, *rules, {std::string(kCreator)});
}

TEST(RoomPermissions, VersionRulesKnowOneToTwelveOnly) {
  for (std::string_view version : {"1", "5", "10", "11"}) {
    ASSERT_TRUE(rules_for_room_version(version)) << version;
    EXPECT_FALSE(rules_for_room_version(version)->privileges_creators) << version;
  }
  ASSERT_TRUE(rules_for_room_version("12"));
  EXPECT_TRUE(rules_for_room_version("12")->privileges_creators);
  for (std::string_view version : {"13", "0", "", "unknown", "org.matrix.msc3757.11", "11 ", "v11"})
    EXPECT_FALSE(rules_for_room_version(version)) << version;
}

TEST(RoomPermissions, RoomWithoutPowerLevelsGetsTheDefaults) {
  auto v11 = effective_power_levels(std::nullopt, *rules_for_room_version("11"), {std::string(kCreator)});
  EXPECT_EQ(v11.levels.users.at(std::string(kCreator)), 100);
  EXPECT_TRUE(v11.privileged_creators.empty());
  EXPECT_TRUE(may_invite(v11, kMember));
  EXPECT_FALSE(may_send_state(v11, kMember, "m.room.name"));
  EXPECT_FALSE(may_kick(v11, kMember, "@other:x.org"));
  EXPECT_TRUE(may_kick(v11, kCreator, kMember));

  auto v12 = effective_power_levels(std::nullopt, *rules_for_room_version("12"), {std::string(kCreator)});
  EXPECT_TRUE(v12.levels.users.empty());
  EXPECT_TRUE(is_privileged_creator(v12, kCreator));
  EXPECT_TRUE(level_of(v12, kCreator).creator);
  // A creator acts on everyone but a creator, itself included.
  EXPECT_TRUE(may_ban(v12, kCreator, kMember));
  EXPECT_FALSE(may_ban(v12, kCreator, kCreator));
  EXPECT_FALSE(may_change_level(v12, kCreator, kCreator));
  EXPECT_TRUE(may_send_state(v12, kCreator, "m.room.power_levels"));
}

TEST(RoomPermissions, ActorsAgainstTargets) {
  struct Case {
    bool version_12;
    std::string_view actor, target;
    bool kick, ban, unban, change_level;
  };
  for (const Case& c : std::initializer_list<Case>{
           // Version 12: the creator outranks every number and cannot be acted on.
           {true, kCreator, kAdmin, true, true, true, true},
           {true, kCreator, kMember, true, true, true, true},
           {true, kAdmin, kCreator, false, false, false, false},
           {true, kAdmin, kModerator, true, true, true, true},
           {true, kModerator, kMember, true, true, true, true},
           {true, kModerator, kAdmin, false, false, false, false},
           {true, kMember, kModerator, false, false, false, false},
           // Version 11: the creator is an admin at 100 like any other.
           {false, kCreator, kAdmin, false, false, false, false},
           {false, kCreator, kModerator, true, true, true, true},
           {false, kAdmin, kCreator, false, false, false, false},
           {false, kModerator, kModerator, false, false, false, true},  // the own entry: changeable
           {false, kModerator, "@plain:x.org", true, true, true, true},  // no entry: at users_default
           {false, kMember, "@other:x.org", false, false, false, false},
       }) {
    const EffectivePowerLevels levels = room_levels(c.version_12);
    const std::string label = std::string(c.actor) + " -> " + std::string(c.target) + (c.version_12 ? " v12" : " v11");
    EXPECT_EQ(may_kick(levels, c.actor, c.target), c.kick) << label;
    EXPECT_EQ(may_ban(levels, c.actor, c.target), c.ban) << label;
    EXPECT_EQ(may_unban(levels, c.actor, c.target), c.unban) << label;
    EXPECT_EQ(may_change_level(levels, c.actor, c.target), c.change_level) << label;
  }
}

TEST(RoomPermissions, LevelRulesCompareSignedNumbers) {
  matrix::PowerLevels content;
  content.ban = 50;
  content.kick = 60;
  content.users = {{"@actor:x.org", 55}, {"@equal:x.org", 55}};
  content.users_default = -1;
  content.events = {{"m.room.name", 100}};
  auto levels = effective_power_levels(content, *rules_for_room_version("10"), {"@creator:x.org"});
  // Ban level met, kick level not: may ban, may not kick or unban.
  EXPECT_TRUE(may_ban(levels, "@actor:x.org", "@target:x.org"));
  EXPECT_FALSE(may_kick(levels, "@actor:x.org", "@target:x.org"));
  EXPECT_FALSE(may_unban(levels, "@actor:x.org", "@target:x.org"));
  // An explicit entry equal to the actor's own cannot be changed; one at users_default can.
  EXPECT_FALSE(may_change_level(levels, "@actor:x.org", "@equal:x.org"));
  EXPECT_TRUE(may_change_level(levels, "@actor:x.org", "@target:x.org"));
  EXPECT_EQ(level_of(levels, "@nobody:x.org").level, -1);
  EXPECT_FALSE(may_invite(levels, "@nobody:x.org"));
  EXPECT_EQ(required_state_level(levels, "m.room.name"), 100);
  EXPECT_EQ(required_state_level(levels, "m.room.topic"), 50);
  EXPECT_TRUE(may_send_state(levels, "@actor:x.org", "m.room.topic"));
  EXPECT_FALSE(may_send_state(levels, "@actor:x.org", "m.room.name"));
}

}  // namespace
}  // namespace tovan::bridge
