#pragma once
// Room creation requests and moving other members in and out of rooms (`client.api()`).
// Creating, joining, leaving and forgetting a room go through matrix/client_operations.h.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/identifiers.h"

namespace tovan::matrix {

struct InitialStateEvent {
  std::string type;
  std::string state_key;
  boost::json::object content;
};

// The body of POST /createRoom; members left unset are not sent, so the server's defaults apply.
struct CreateRoomRequest {
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<std::string> preset;      // "private_chat", "trusted_private_chat", "public_chat"
  std::optional<std::string> visibility;  // "public" publishes the room in the directory
  std::optional<std::string> room_alias_name;
  std::optional<std::string> room_version;
  bool is_direct = false;
  std::vector<UserId> invite;
  std::vector<InitialStateEvent> initial_state;
  std::optional<boost::json::object> creation_content;
  std::optional<boost::json::object> power_level_content_override;
};

// The rooms `room` replaced, newest first, as the server tells through each room's
// m.room.create predecessor; the chain ends where the server tells nothing more.
boost::asio::awaitable<std::vector<RoomId>> fetch_predecessor_chain(Api& api, const RoomId& room);

// The room an m.room.create content names as its predecessor.
std::optional<RoomId> predecessor_in_create_content(const boost::json::object& content);

// Upgrade chains are short; the bound only guards against state that goes in circles.
inline constexpr int kLongestPredecessorChain = 32;

// POST /rooms/{roomId}/invite, kick, ban and unban, each with an optional reason.
boost::asio::awaitable<base::Status> invite_user(Api& api, const RoomId& room, const UserId& user,
                                                 std::optional<std::string> reason = std::nullopt);
boost::asio::awaitable<base::Status> kick_user(Api& api, const RoomId& room, const UserId& user,
                                               std::optional<std::string> reason = std::nullopt);
boost::asio::awaitable<base::Status> ban_user(Api& api, const RoomId& room, const UserId& user,
                                              std::optional<std::string> reason = std::nullopt);
boost::asio::awaitable<base::Status> unban_user(Api& api, const RoomId& room, const UserId& user,
                                                std::optional<std::string> reason = std::nullopt);

}  // namespace tovan::matrix
