#pragma once
// The operations that change what the store knows: rooms, state, typing, account data, own profile.
// On a signed-in Client the own user ID is the client's, and what a successful write changes is in
// the store before the next sync (a joined or created room is joined, a sent state event is current).
// These are the only public forms of these operations; requests that change nothing the store
// knows take `client.api()` (matrix/room_writes.h, matrix/timeline_requests.h, matrix/media.h, ...).

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "matrix/client.h"
#include "matrix/identifiers.h"
#include "matrix/media.h"
#include "matrix/membership.h"
#include "matrix/mxc.h"

namespace tovan::matrix {

inline constexpr std::string_view kNotSignedInText =
    "the queried endpoint requires authentication but was called before logging in";

// The client's own user ID, or kNotSignedInText.
base::Result<UserId> own_user_id(const Client& client);

// Creates the room and records it as joined; a direct chat is then marked in m.direct under
// each invitee, the written content kept in the store as sync would (a failure of that marking
// is not reported: the room exists).
boost::asio::awaitable<base::Result<RoomId>> create_room(Client& client, const CreateRoomRequest& request);

// Joins (routing servers as for the Api form) and records the room as joined. An invitation to a
// direct chat stays one: the room is marked in m.direct under the inviter when not listed yet,
// and the written content kept in the store. Room keys that the inviter shared with the
// invitation are then imported (Encryption::room_key_bundle_reports tells what became of them);
// nothing there fails the join.
boost::asio::awaitable<base::Result<RoomId>> join_room(Client& client, const RoomIdOrAlias& room,
                                                       const std::vector<std::string>& via,
                                                       std::optional<std::string> reason = std::nullopt);

// Leaves the room and then the rooms it replaced in upgrades, as far as the store knows them.
// An invitation is declined alone.
boost::asio::awaitable<base::Status> leave_room(Client& client, const RoomId& room,
                                                std::optional<std::string> reason = std::nullopt);

// Forgets a left room on the server; then takes it out of m.direct (a failure there is not
// reported) and out of the store.
boost::asio::awaitable<base::Status> forget_room(Client& client, const RoomId& room);

// The predecessors of a room, newest first, from the m.room.create events in the store.
std::vector<RoomId> known_predecessor_chain(const Client& client, const RoomId& room);

// Sends a state event and records it as the room's current state of that type and key.
boost::asio::awaitable<base::Result<EventId>> send_state_event(Client& client, const RoomId& room,
                                                               std::string_view event_type,
                                                               std::string_view state_key,
                                                               const boost::json::object& content);

boost::asio::awaitable<base::Status> set_typing(Client& client, const RoomId& room, bool typing,
                                                std::chrono::milliseconds timeout);

boost::asio::awaitable<base::Result<std::optional<boost::json::object>>> fetch_account_data(
    Client& client, std::string_view type);
boost::asio::awaitable<base::Status> set_account_data(Client& client, std::string_view type,
                                                      const boost::json::object& content);
boost::asio::awaitable<base::Result<std::optional<boost::json::object>>> fetch_room_account_data(
    Client& client, const RoomId& room, std::string_view type);
boost::asio::awaitable<base::Status> set_room_account_data(Client& client, const RoomId& room,
                                                           std::string_view type,
                                                           const boost::json::object& content);

// The own profile; one without any field is an empty object, not a failure.
boost::asio::awaitable<base::Result<boost::json::object>> fetch_own_profile(Client& client);
// Any user's global profile, every field as the server sent it.
boost::asio::awaitable<base::Result<boost::json::object>> fetch_user_profile(Client& client, const UserId& user);
boost::asio::awaitable<base::Status> set_display_name(Client& client, std::optional<std::string> name);
boost::asio::awaitable<base::Status> set_avatar_url(Client& client, const std::optional<MxcUri>& avatar);
boost::asio::awaitable<base::Result<MxcUri>> upload_avatar(Client& client, MediaUpload picture);
boost::asio::awaitable<base::Status> set_profile_field(Client& client, std::string_view field,
                                                       const boost::json::value& value);
boost::asio::awaitable<base::Status> delete_profile_field(Client& client, std::string_view field);

// Whether the homeserver lets the own user set a custom profile field, from the client's cached
// capabilities and versions (fetched when not cached yet); a failed fetch is its text.
boost::asio::awaitable<base::Result<bool>> may_set_own_profile_field(Client& client, std::string_view field);

}  // namespace tovan::matrix
