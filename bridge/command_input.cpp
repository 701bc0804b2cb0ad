/*
 * Turns a payload or the bridge state into what a command needs, or into a failure text that the
 * command can return unchanged. `payload_joined_room` chains the steps: the "roomId" text, the
 * room lookup, then the parsed ID, stopping at the first failure.
 */
#include "bridge/command_input.h"

#include <boost/json/value.hpp>

#include <string>

#include "base/json.h"
#include "bridge/sending/joined_room.h"
#include "bridge/sign_in_text.h"

namespace json = boost::json;

namespace tovan::bridge {

base::Result<std::string_view> required_string(const json::value& payload, std::string_view key) {
  if (const json::string* text = base::string_member(payload, key)) return std::string_view(*text);
  return base::fail(std::string(key) + " is required");
}

base::Result<matrix::Client*> require_client(const BridgeState& state) {
  if (!state.client) return base::fail(std::string(kSignInFirstText));
  // The raw pointer is good only while the state keeps this client; work that may outlast that
  // needs its own shared_ptr.
  return state.client.get();
}

std::optional<std::string> own_user_id(const BridgeState& state) {
  if (!state.session) return std::nullopt;
  return state.session->user_id;
}

base::Result<PayloadRoom> payload_joined_room(const json::value& payload, const matrix::Client* client) {
  auto room_id = required_string(payload, "roomId");
  if (!room_id) return room_id.failure();
  auto room = joined_room(client, *room_id);
  if (!room) return room.failure();
  // joined_room has checked the ID already, so this parse cannot fail.
  auto parsed = matrix::parse_room_id(room->room_id());
  if (!parsed) return parsed.failure();
  return PayloadRoom{std::move(*room), std::move(*parsed)};
}

}  // namespace tovan::bridge
