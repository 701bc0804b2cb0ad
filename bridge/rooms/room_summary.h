#pragma once
// The summary of one joined room for the room list, and the rules it rests on.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/rooms/avatars.h"
#include "matrix/room.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

std::string_view notification_mode_text(matrix::NotificationMode mode);

// The room's own mode in the push rules (the content of m.push_rules): "mute" by an
// enabled override rule matching the room ID without notify, else "all"/"mentions" by
// a room rule named by the room ID; none otherwise.
std::optional<matrix::NotificationMode> room_notification_mode(const boost::json::value& push_rules,
                                                               std::string_view room_id);
// The mode of a room without one of its own: "all" when the underride rule for its
// encryption and kind is there, enabled and notifies; else "mentions".
matrix::NotificationMode default_notification_mode(const boost::json::value& push_rules, bool encrypted,
                                                   bool direct);

// The first listed member other than the own user.
std::optional<matrix::RoomMember> room_counterpart(const std::vector<matrix::RoomMember>& members,
                                                   std::string_view own_user_id);

// A room counts as a direct chat when marked so, or when it has no name and no
// alias and exactly two members by both the member list and the summary's counts.
bool counts_as_direct(bool marked_direct, bool has_name, bool has_alias, std::size_t listed_members,
                      std::uint64_t joined_count, std::uint64_t invited_count);

// The summary's name: the library's display name, else the canonical alias, else the room ID.
std::string summary_room_name(const base::Result<std::string>& display_name,
                              const std::optional<std::string>& canonical_alias, std::string_view room_id);

// Encryption as the room list shows it: true only when the room is known to be encrypted; the page
// reads a boolean, so an unknown state or a failed query is false.
bool encryption_flag(const base::Result<matrix::EncryptionState>& state);

// The RoomSummary object; never fails (unknown values take their fallbacks).
boost::asio::awaitable<boost::json::object> build_room_summary(const matrix::Client& client, matrix::Room room,
                                                               std::optional<std::uint64_t> last_message_time,
                                                               const AvatarCachePath& avatar_cache);

}  // namespace tovan::bridge
