/*
 * Lists the joined spaces as JSON, each with the children it still routes to. list_joined_spaces
 * walks the joined rooms and has space_children read the child events of each space. A child event
 * that cannot be read or parsed fails the whole list, while a missing name or avatar only takes a
 * fallback.
 */
#include "bridge/rooms/spaces.h"

#include <boost/json.hpp>

#include <string>

#include "base/json.h"
#include "bridge/event_json.h"
#include "bridge/sign_in_text.h"
#include "matrix/client.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

// A child event with empty content marks a child removed (or was redacted): only one
// that names a server to reach the child by counts.
bool names_a_route(const json::value& event) {
  const json::value* via = json_path(event, {"content", "via"});
  return via && via->is_array() && !via->get_array().empty();
}

base::Result<json::array> space_children(const matrix::Room& space) {
  auto events = space.state_events("m.space.child");
  if (!events) return events.failure();
  json::array children;
  for (const std::string& text : *events) {
    auto event = base::parse_json(text);
    if (!event) return event.failure();
    // A removed child is skipped without an error: empty content or a "via" of [] adds nothing,
    // one server name in it is enough.
    if (!names_a_route(*event)) continue;
    if (const json::value* key = event->get_object().if_contains("state_key")) children.push_back(*key);
  }
  return children;
}

}  // namespace

base::Result<json::value> list_joined_spaces(const matrix::Client* client) {
  if (client == nullptr) return base::fail(std::string(kSignInFirstText));
  json::array spaces;
  for (const matrix::Room& room : client->rooms(matrix::Membership::joined)) {
    if (!room.is_space()) continue;
    auto children = space_children(room);
    if (!children) return children.failure();
    auto name = room.display_name();
    auto avatar = room.avatar_url();
    // The room ID stands in for a display name that could not be had, and a missing avatar becomes
    // null.
    spaces.push_back(json::object{{"avatarMxcUri", avatar ? json::value(*avatar) : json::value(nullptr)},
                                  {"children", std::move(*children)},
                                  {"id", room.room_id()},
                                  {"name", name ? *name : room.room_id()}});
  }
  return json::value(std::move(spaces));
}

}  // namespace tovan::bridge
