/*
 * Turns one room's state into the flat JSON object the room list shows, filling gaps with
 * fallbacks instead of failing. build_room_summary first settles whether the room is direct, then
 * awaits its encryption state; those two answers pick the push rule behind the default
 * notification mode. The functions before it make the single decisions from the values passed in,
 * so they need neither client nor room.
 */
#include "bridge/rooms/room_summary.h"

#include <boost/json.hpp>

#include <limits>

#include "base/json.h"
#include "bridge/event_json.h"
#include "bridge/rooms/notification_modes.h"
#include "bridge/rooms/presence.h"
#include "matrix/client.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {

namespace {

const json::array* rules_of_kind(const json::value& push_rules, std::string_view kind) {
  const json::value* list = json_path(push_rules, {"global", kind});
  return list ? list->if_array() : nullptr;
}

}  // namespace

std::string_view notification_mode_text(matrix::NotificationMode mode) {
  switch (mode) {
    case matrix::NotificationMode::all: return "all";
    case matrix::NotificationMode::mentions: return "mentions";
    case matrix::NotificationMode::mute: return "mute";
  }
  // Reached only by a value outside the enumerators, which then reads as the same mode the default
  // falls back to.
  return "mentions";
}

std::optional<matrix::NotificationMode> room_notification_mode(const json::value& push_rules,
                                                               std::string_view room_id) {
  const json::object* global = base::object_member(push_rules, "global");
  return global ? rule_set_room_mode(*global, room_id) : std::nullopt;
}

matrix::NotificationMode default_notification_mode(const json::value& push_rules, bool encrypted, bool direct) {
  // The two flags select exactly one predefined rule: an encrypted group room, for example, looks
  // for ".m.rule.encrypted" and ignores the state of ".m.rule.message".
  std::string_view id = encrypted ? (direct ? ".m.rule.encrypted_room_one_to_one" : ".m.rule.encrypted")
                                  : (direct ? ".m.rule.room_one_to_one" : ".m.rule.message");
  if (const json::array* underrides = rules_of_kind(push_rules, "underride")) {
    for (const json::value& rule : *underrides) {
      if (json_text(base::member(rule, "rule_id")) != id) continue;
      // The first rule with the ID ends the search, so a disabled one gives mentions and no later
      // duplicate is consulted.
      return push_rule_enabled(rule) && push_rule_notifies(rule) ? matrix::NotificationMode::all
                                                                 : matrix::NotificationMode::mentions;
    }
  }
  return matrix::NotificationMode::mentions;
}

std::optional<matrix::RoomMember> room_counterpart(const std::vector<matrix::RoomMember>& members,
                                                   std::string_view own_user_id) {
  for (const auto& member : members)
    if (member.user_id != own_user_id) return member;
  return std::nullopt;
}

bool counts_as_direct(bool marked_direct, bool has_name, bool has_alias, std::size_t listed_members,
                      std::uint64_t joined_count, std::uint64_t invited_count) {
  if (marked_direct) return true;
  if (has_name || has_alias || listed_members != 2) return false;
  // The sum saturates because a wrapped one could land on 2: the largest count plus 3 would do so.
  // One joined and one invited member also make 2, so a chat counts as direct before the other
  // side accepts.
  const std::uint64_t total = joined_count > std::numeric_limits<std::uint64_t>::max() - invited_count
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : joined_count + invited_count;
  return total == 2;
}

std::string summary_room_name(const base::Result<std::string>& display_name,
                              const std::optional<std::string>& canonical_alias, std::string_view room_id) {
  if (display_name) return *display_name;
  return canonical_alias.value_or(std::string(room_id));
}

bool encryption_flag(const base::Result<matrix::EncryptionState>& state) {
  return state && *state == matrix::EncryptionState::encrypted;
}

// The client and the avatar cache are held by reference across the await below, so both must
// outlive the awaitable; the room is held by value.
asio::awaitable<json::object> build_room_summary(const matrix::Client& client, matrix::Room room,
                                                 std::optional<std::uint64_t> last_message_time,
                                                 const AvatarCachePath& avatar_cache) {
  auto listed = room.members(true);
  // A failed member query leaves the list empty. There is then no counterpart, and a room not
  // marked direct cannot count as one, since that takes two listed members.
  std::vector<matrix::RoomMember> members = listed ? std::move(*listed) : std::vector<matrix::RoomMember>{};
  const std::string own = client.user_id().value_or("");
  const auto counterpart = room_counterpart(members, own);

  // A failed query counts as not marked, which leaves the decision to the name, the alias and the
  // member counts.
  auto marked = room.is_direct();
  const bool direct = counts_as_direct(marked && *marked, room.name().has_value(), room.canonical_alias().has_value(),
                                       members.size(), room.joined_member_count(), room.invited_member_count());

  json::value direct_user = nullptr;
  std::string presence = "unknown";
  // A room marked direct may list nobody but the own user; it stays direct, with a null user and
  // unknown presence.
  if (direct && counterpart) {
    direct_user = counterpart->user_id;
    presence = direct_user_presence(client, counterpart->user_id);
  }

  std::string name = summary_room_name(room.display_name(), room.canonical_alias(), room.room_id());

  auto encryption = co_await room.request_encryption_state();
  const bool encrypted = encryption_flag(encryption);

  std::optional<std::string> avatar = room.avatar_url();
  // Only direct rooms borrow the other member's picture; a group without an avatar stays without
  // one.
  if (!avatar && direct && counterpart) avatar = counterpart->avatar_url;

  // The push rules decide the mode; an unknown encryption state counts as unencrypted here.
  json::value rules = nullptr;
  // Missing or unparsable rules stay null, and the default mode below then comes out as mentions.
  if (auto text = client.push_rules())
    if (auto parsed = base::parse_json(*text)) rules = std::move(*parsed);
  std::optional<matrix::NotificationMode> mode;
  // Only a joined room has its own mode looked up and cached. The cache result is dropped, since
  // the summary uses the mode just read either way.
  if (room.membership() == matrix::Membership::joined) {
    mode = room_notification_mode(rules, room.room_id());
    if (mode) (void)room.set_cached_notification_mode(*mode);
  }
  // From here on the mode is set, which the dereference in the result relies on. This has to
  // follow both the direct and the encryption decision.
  if (!mode) mode = default_notification_mode(rules, encrypted, direct);

  json::value avatar_path = nullptr;
  // Without a cached file the path stays null, while the avatar's URI is still reported.
  if (avatar)
    if (auto path = cached_avatar_path(avatar_cache, *avatar)) avatar_path = *path;

  std::uint64_t last = 0;
  if (last_message_time) {
    // A time given by the caller wins over the latest event. Timestamps of zero or less are passed
    // over, since casting -1 to unsigned would give 18446744073709551615 and put the room far in
    // the future.
    last = *last_message_time;
  } else if (auto latest = room.latest_event(); latest && latest->origin_server_ts > 0) {
    last = static_cast<std::uint64_t>(latest->origin_server_ts);
  }
  const matrix::UnreadCounts unread = room.unread_counts();
  json::value topic = nullptr;
  if (auto text = room.topic()) topic = *text;

  co_return json::object{{"id", room.room_id()},
                         {"name", std::move(name)},
                         {"kind", direct ? 1 : 0},
                         {"spaceId", nullptr},
                         {"topic", std::move(topic)},
                         {"unreadCount", unread.messages},
                         {"hasMention", unread.highlights > 0},
                         {"isEncrypted", encrypted},
                         {"avatarMxcUri", avatar ? json::value(*avatar) : json::value(nullptr)},
                         {"avatarPath", std::move(avatar_path)},
                         {"lastMessageUnixMs", last},
                         {"directUserId", std::move(direct_user)},
                         {"presence", presence},
                         {"notificationMode", notification_mode_text(*mode)}};
}

}  // namespace tovan::bridge
