#include "bridge/rooms/joining.h"

#include <boost/json.hpp>

#include "bridge/command_input.h"
#include "bridge/live_sync.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/identifiers.h"
#include "matrix/membership.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {

base::Result<std::vector<std::string>> parse_routing_servers(const json::array& via) {
  if (via.size() > kMaxRoutingServers) return base::fail("Too many routing servers");
  std::vector<std::string> servers;
  servers.reserve(via.size());
  for (const json::value& entry : via) {
    if (!entry.is_string() || !matrix::is_valid_server_name(entry.get_string()))
      return base::fail("Invalid routing server");
    servers.emplace_back(entry.get_string());
  }
  return servers;
}

asio::awaitable<base::Result<json::value>> handle_join_room(const json::value& payload,
                                                           std::shared_ptr<matrix::Client> client) {
  auto room_text = required_string(payload, "roomId");
  if (!room_text) co_return room_text.failure();
  auto room = matrix::parse_room_id_or_alias(*room_text);
  if (!room) co_return room.failure();
  std::vector<std::string> servers;
  if (const json::value* via = payload.as_object().if_contains("via"); via != nullptr && via->is_array()) {
    auto parsed = parse_routing_servers(via->get_array());
    if (!parsed) co_return parsed.failure();
    servers = std::move(*parsed);
  }
  auto joined = co_await matrix::join_room(*client, *room, servers);
  if (!joined) co_return joined.failure();
  co_return json::value(json::object{{"roomId", joined->text()}});
}

asio::awaitable<base::Result<json::value>> handle_invitations(std::shared_ptr<matrix::Client> client) {
  json::array invitations;
  for (const matrix::Room& room : client->rooms(matrix::Membership::invited)) {
    auto name = room.display_name();
    invitations.push_back(json::object{{"id", room.room_id()}, {"name", name ? *name : room.room_id()}});
  }
  co_return json::value(std::move(invitations));
}

asio::awaitable<base::Result<json::value>> handle_reject_invitation(const json::value& payload, BridgeState& state,
                                                                   std::shared_ptr<matrix::Client> client) {
  auto room_text = required_string(payload, "roomId");
  if (!room_text) co_return room_text.failure();
  auto room_id = matrix::parse_room_id(*room_text);
  if (!room_id) co_return room_id.failure();
  auto room = client->room(room_id->text());
  if (!room || room->membership() != matrix::Membership::invited)
    co_return base::fail("Invitation is no longer available");

  // The room itself only: an invitation has no upgrade history of ours to leave.
  if (auto left = co_await matrix::leave_room(*client, *room_id); !left) co_return left.failure();

  // The invitation counts as declined from here on; the rest only tidies up. The leave is recorded
  // at once, so a failed sync still lets the room be forgotten; the sync task is paused around the
  // command, so this sync is the only one that brings the leave to the event queue.
  (void)client->record_own_membership(room_id->text(), "leave");
  (void)co_await sync_once(state);
  if (auto after = client->room(room_id->text()); after && after->membership() == matrix::Membership::left)
    (void)co_await matrix::forget_room(*client, *room_id);
  co_return json::value(json::object());
}

}  // namespace tovan::bridge
