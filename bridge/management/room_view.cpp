// The "roomManagement" view: what the room editor shows and what the user may change, with the
// revisions that later writes send back.

#include <boost/json.hpp>

#include <array>
#include <utility>

#include "base/json.h"
#include "bridge/management/operations.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

// The names are shared with the update command: the view uses them as keys of permissions and
// revisions, and setting_state_event_type turns them back into event types. A setting needs its
// entry here to be both shown and written.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSettings{{
    {"name", "m.room.name"},
    {"topic", "m.room.topic"},
    {"avatar", "m.room.avatar"},
    {"joinRule", "m.room.join_rules"},
    {"historyVisibility", "m.room.history_visibility"},
    {"encryption", "m.room.encryption"},
}};

constexpr std::array<std::int64_t, 3> kRoleLevels{0, 50, 100};

// The string at `key` of the setting's content, when the content is an object holding one.
const json::string* setting_text(const RoomManagementState& state, std::string_view type, std::string_view key) {
  auto found = state.state_contents.find(type);
  return found == state.state_contents.end() ? nullptr : base::string_member(found->second, key);
}

json::value text_or(const json::string* text, json::value fallback) {
  return text ? json::value(*text) : std::move(fallback);
}

// Creator status wins over the number. Otherwise each role covers a range: 75 is still Moderator,
// 100 and above is Admin, and anything under 50, negative levels included, is Member.
std::string_view role_of(const RoomManagementState& state, std::string_view user, std::int64_t level) {
  if (is_privileged_creator(state.power_levels, user)) return "Creator";
  if (level >= 100) return "Admin";
  if (level >= 50) return "Moderator";
  return "Member";
}

// Offers the fixed levels up to the user's own: an own level of 60 gives 0 and 50, while a creator
// gets all three. A member who may not be changed gets an empty list.
json::array assignable_power_levels(const RoomManagementState& state, bool changeable) {
  json::array levels;
  if (!changeable) return levels;
  const MemberLevel own = level_of(state.power_levels, state.own_user_id);
  for (std::int64_t level : kRoleLevels)
    if (own.creator || own.level >= level) levels.emplace_back(level);
  return levels;
}

// The user's own entry offers no action, since other is part of each test. Kicking also covers
// knock and invite, where it turns down the request or withdraws the invitation; a banned member
// can only be offered canUnban.
json::object member_entry(const RoomManagementState& state, const std::string& user, std::string_view membership,
                          const json::value& content) {
  const EffectivePowerLevels& levels = state.power_levels;
  const bool other = user != state.own_user_id;
  const std::int64_t level = listed_level(levels, user);
  const json::string* display_name = base::string_member(content, "displayname");
  const bool changeable = membership == "join" && other && may_change_level(levels, state.own_user_id, user);
  return json::object{
      {"userId", user},
      {"displayName", display_name ? json::value(*display_name) : json::value(user)},
      {"membership", membership},
      {"powerLevel", level},
      {"role", role_of(state, user, level)},
      {"canKick", other && (membership == "join" || membership == "knock" || membership == "invite") &&
                      may_kick(levels, state.own_user_id, user)},
      {"canBan", other && membership != "ban" && may_ban(levels, state.own_user_id, user)},
      {"canUnban", other && membership == "ban" && may_unban(levels, state.own_user_id, user)},
      {"assignableLevels", assignable_power_levels(state, changeable)},
  };
}

}  // namespace

// The returned view points into the static table, so callers may keep it across awaits.
base::Result<std::string_view> setting_state_event_type(std::string_view setting) {
  for (const auto& [name, type] : kSettings)
    if (name == setting) return type;
  return base::fail("Unsupported room setting");
}

json::value build_room_management_view(const RoomManagementState& state) {
  json::object permissions;
  json::object revisions;
  for (const auto& [name, type] : kSettings) {
    permissions[name] = can_send_setting_state(state, type);
    // A setting without a state event gets a revision too, through the same calls that
    // handle_room_update compares with, so the first write of a topic can pass that check.
    revisions[name] = content_revision(state_content_or_empty(state, type));
  }
  permissions["invite"] = may_invite(state.power_levels, state.own_user_id);

  json::array members;
  for (const auto& [user, content] : state.member_contents) {  // ordered by user ID, byte by byte
    const json::string* membership = base::string_member(content, "membership");
    if (!membership) continue;
    // People who left, and entries with an unknown membership, are not listed.
    if (*membership != "join" && *membership != "invite" && *membership != "knock" && *membership != "ban") continue;
    members.emplace_back(member_entry(state, user, *membership, content));
  }

  // The fallbacks cover a missing event and content without a text value alike. Name and topic
  // become empty strings and the avatar null; invite and shared are what Matrix assumes when the
  // event is absent. For encrypted the event's presence is enough, whatever its content.
  return json::object{
      {"roomId", state.room_id.text()},
      {"name", text_or(setting_text(state, "m.room.name", "name"), "")},
      {"topic", text_or(setting_text(state, "m.room.topic", "topic"), "")},
      {"avatarMxcUri", text_or(setting_text(state, "m.room.avatar", "url"), nullptr)},
      {"encrypted", state.state_contents.contains(std::string_view("m.room.encryption"))},
      {"joinRule", text_or(setting_text(state, "m.room.join_rules", "join_rule"), "invite")},
      {"historyVisibility", text_or(setting_text(state, "m.room.history_visibility", "history_visibility"), "shared")},
      {"permissions", std::move(permissions)},
      {"revisions", std::move(revisions)},
      {"powerRevision", content_revision(state_content_or_empty(state, "m.room.power_levels"))},
      {"members", std::move(members)},
  };
}

}  // namespace tovan::bridge
