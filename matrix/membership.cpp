/*
 * Builds one POST per action on a room or member, awaits `call_json` and reduces the answer to a
 * room ID or a plain status. Creating and joining share `answered_room_id`, the four member
 * actions share `member_action`, and leaving goes through `leave_one` for the room and its
 * predecessors alike. The predecessor walk reads m.room.create state from the server, one room
 * after another. Nothing is kept between calls: a caller that wants replaced rooms left too passes
 * their IDs to `leave_room`, which does not look them up.
 */
#include "matrix/membership.h"

#include <boost/json.hpp>

#include <set>

#include "base/json.h"
#include "matrix/detail/client_calls.h"
#include "matrix/timeline_requests.h"
#include "matrix/endpoints/membership.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

// Passes a failed call through. An answer without a readable `room_id` is a failure as well,
// although the server may by then have created or joined the room.
base::Result<RoomId> answered_room_id(const base::Result<json::value>& answer) {
  if (!answer) return answer.failure();
  auto text = base::string_member(*answer, "room_id");
  if (!text) return base::fail("the server's response could not be read: missing field `room_id`");
  return parse_room_id(*text);
}

asio::awaitable<base::Status> member_action(Api& api, const RoomId& room, std::string action,
                                            const UserId& user, std::optional<std::string> reason) {
  // `action` is the last path segment, so "kick" ends in rooms/{room}/kick.
  ApiCall call = client_call("POST", "v3", {"rooms", room.text(), std::move(action)});
  json::object body{{"user_id", user.text()}};
  // Without a reason the key is left out; an empty reason is still sent as "".
  if (reason) body["reason"] = *reason;
  call.body = std::move(body);
  auto answer = co_await call_json(api, std::move(call));
  if (!answer) co_return answer.failure();
  co_return base::ok();
}

// `reason` is borrowed rather than consumed, since `leave_room` passes the same one for several
// rooms.
asio::awaitable<base::Status> leave_one(Api& api, const RoomId& room, const std::optional<std::string>& reason) {
  ApiCall call = client_call("POST", "v3", {"rooms", room.text(), "leave"});
  json::object body;
  if (reason) body["reason"] = *reason;
  call.body = std::move(body);
  auto answer = co_await call_json(api, std::move(call));
  if (!answer) co_return answer.failure();
  co_return base::ok();
}

// The room this one replaced, from its m.room.create state on the server; none when unknown.
asio::awaitable<std::optional<RoomId>> predecessor_of(Api& api, const RoomId& room) {
  auto create = co_await fetch_state_content(api, room, "m.room.create", "");
  // A failed request and absent content give the same answer, so a network error ends the
  // predecessor chain just as the oldest room does.
  if (!create || !*create) co_return std::nullopt;
  co_return predecessor_in_create_content(**create);
}

}  // namespace

asio::awaitable<base::Result<RoomId>> create_room(Api& api, const CreateRoomRequest& request) {
  json::object body;
  if (request.name) body["name"] = *request.name;
  if (request.topic) body["topic"] = *request.topic;
  if (request.preset) body["preset"] = *request.preset;
  if (request.visibility) body["visibility"] = *request.visibility;
  if (request.room_alias_name) body["room_alias_name"] = *request.room_alias_name;
  if (request.room_version) body["room_version"] = *request.room_version;
  if (request.is_direct) body["is_direct"] = true;
  // Empty lists are left out like unset members, and `is_direct` is sent only when true.
  if (!request.invite.empty()) {
    json::array invite;
    for (const auto& user : request.invite) invite.emplace_back(user.text());
    body["invite"] = std::move(invite);
  }
  if (!request.initial_state.empty()) {
    json::array state;
    for (const auto& event : request.initial_state) {
      state.emplace_back(
          json::object{{"type", event.type}, {"state_key", event.state_key}, {"content", event.content}});
    }
    body["initial_state"] = std::move(state);
  }
  if (request.creation_content) body["creation_content"] = *request.creation_content;
  if (request.power_level_content_override) {
    body["power_level_content_override"] = *request.power_level_content_override;
  }
  ApiCall call = client_call("POST", "v3", {"createRoom"});
  call.body = std::move(body);
  co_return answered_room_id(co_await call_json(api, std::move(call)));
}

asio::awaitable<base::Result<RoomId>> join_room(Api& api, const RoomIdOrAlias& room,
                                               const std::vector<std::string>& via,
                                               std::optional<std::string> reason) {
  // Checked in full before the call is built, so one bad name refuses the join with nothing sent.
  for (const auto& server : via) {
    if (!is_valid_server_name(server)) co_return base::fail(std::string(kInvalidServerNameText));
  }
  ApiCall call = client_call("POST", "v3", {"join", room.text()});
  for (const auto& server : via) call.query.emplace_back("via", server);
  // `server_name` is the older Matrix name of `via`; sending both lets older and newer servers
  // find the hint. Servers a and b give via=a, via=b, server_name=a, server_name=b.
  for (const auto& server : via) call.query.emplace_back("server_name", server);
  json::object body;
  if (reason) body["reason"] = *reason;
  call.body = std::move(body);
  co_return answered_room_id(co_await call_json(api, std::move(call)));
}

std::optional<RoomId> predecessor_in_create_content(const json::object& content) {
  const auto* predecessor = content.if_contains("predecessor");
  if (!predecessor) return std::nullopt;
  auto id = base::string_member(*predecessor, "room_id");
  if (!id) return std::nullopt;
  auto parsed = parse_room_id(*id);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

asio::awaitable<std::vector<RoomId>> fetch_predecessor_chain(Api& api, const RoomId& room) {
  std::vector<RoomId> chain;
  // Starts with the room itself, so a chain that leads back to it ends there: A replaced B and B
  // names A gives just B.
  std::set<std::string> seen{room.text()};
  std::optional<RoomId> next = co_await predecessor_of(api, room);
  // The insert runs last and doubles as the check for a repeat. At the bound of 32 rooms one more
  // predecessor has been looked up, 33 requests in all, and is dropped.
  while (next && chain.size() < static_cast<std::size_t>(kLongestPredecessorChain) && seen.insert(next->text()).second) {
    chain.push_back(*next);
    // The reference into `chain` stays valid because nothing is pushed until this await is done.
    next = co_await predecessor_of(api, chain.back());
  }
  co_return chain;
}

asio::awaitable<base::Status> leave_room(Api& api, const RoomId& room, std::optional<std::string> reason,
                                        std::vector<RoomId> predecessors) {
  // The room itself goes first: if it cannot be left, its failure is returned and no predecessor
  // is touched.
  if (auto left = co_await leave_one(api, room, reason); !left) co_return left;
  for (const auto& predecessor : predecessors) {
    (void)co_await leave_one(api, predecessor, reason);  // the room's own outcome is what counts
  }
  co_return base::ok();
}

asio::awaitable<base::Status> forget_room(Api& api, const RoomId& room) {
  ApiCall call = client_call("POST", "v3", {"rooms", room.text(), "forget"});
  // Sends an empty JSON object, as the call takes no parameters. Servers refuse to forget a room
  // the user is still in, and this does not leave it first.
  call.body = json::object{};
  auto answer = co_await call_json(api, std::move(call));
  if (!answer) co_return answer.failure();
  co_return base::ok();
}

asio::awaitable<base::Status> invite_user(Api& api, const RoomId& room, const UserId& user,
                                         std::optional<std::string> reason) {
  co_return co_await member_action(api, room, "invite", user, std::move(reason));
}

asio::awaitable<base::Status> kick_user(Api& api, const RoomId& room, const UserId& user,
                                       std::optional<std::string> reason) {
  co_return co_await member_action(api, room, "kick", user, std::move(reason));
}

asio::awaitable<base::Status> ban_user(Api& api, const RoomId& room, const UserId& user,
                                      std::optional<std::string> reason) {
  co_return co_await member_action(api, room, "ban", user, std::move(reason));
}

asio::awaitable<base::Status> unban_user(Api& api, const RoomId& room, const UserId& user,
                                        std::optional<std::string> reason) {
  co_return co_await member_action(api, room, "unban", user, std::move(reason));
}

}  // namespace tovan::matrix
