/*
 * Fetches one page of a space's rooms from the homeserver and rebuilds each entry as a JSON object
 * with known keys and checked types. handle_space_hierarchy validates the room ID before any
 * request goes out, then passes every returned entry through hierarchy_room. The caller gets the
 * next page by sending the returned token back as "from".
 */
#include "bridge/rooms/space_hierarchy.h"

#include <boost/json.hpp>

#include "bridge/command_input.h"
#include "matrix/client.h"
#include "matrix/identifiers.h"
#include "matrix/room_directory.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

const json::value* field(const json::object& object, std::string_view key) { return object.if_contains(key); }

// Boost.JSON parses 12 as a signed integer and turns to unsigned only beyond the signed range, so
// both kinds are accepted. -1 and 12.0 are refused.
bool is_unsigned_integer(const json::value& value) {
  return value.is_uint64() || (value.is_int64() && value.get_int64() >= 0);
}

// The hierarchy room with the keys the page and its callers read; none when it names no room.
std::optional<json::object> hierarchy_room(const json::value& entry) {
  const json::object* chunk = entry.if_object();
  if (!chunk) return std::nullopt;
  const json::value* room_id = field(*chunk, "room_id");
  if (!room_id || !room_id->is_string()) return std::nullopt;
  // The object is built up from nothing, so a key not named below never reaches the page.
  json::object room{{"room_id", *room_id}};
  for (std::string_view key :
       {"canonical_alias", "name", "topic", "avatar_url", "room_type", "encryption", "room_version"}) {
    // A value of the wrong type, null included, is treated like a missing key.
    if (const json::value* value = field(*chunk, key); value && value->is_string()) room[key] = *value;
  }
  const json::value* members = field(*chunk, "num_joined_members");
  room["num_joined_members"] = members && is_unsigned_integer(*members) ? *members : json::value(0);
  // A missing or non-string rule is left out just as "public" is, so the page cannot tell these
  // cases apart.
  if (const json::value* rule = field(*chunk, "join_rule");
      rule && rule->is_string() && rule->get_string() != "public") {
    room["join_rule"] = *rule;
    if (rule->get_string() == "restricted" || rule->get_string() == "knock_restricted") {
      json::array allowed;
      if (const json::value* ids = field(*chunk, "allowed_room_ids"); ids && ids->is_array()) {
        for (const json::value& id : ids->get_array()) {
          if (id.is_string()) allowed.push_back(id);
        }
      }
      // For these two rules the list is present even when empty; for other rules the key is
      // absent.
      room["allowed_room_ids"] = std::move(allowed);
    }
  }
  for (std::string_view key : {"world_readable", "guest_can_join"}) {
    const json::value* flag = field(*chunk, key);
    room[key] = flag && flag->is_bool() && flag->get_bool();
  }
  const json::value* children = field(*chunk, "children_state");
  room["children_state"] = children && children->is_array() ? *children : json::value(json::array());
  return room;
}

}  // namespace

// The client is shared by value, which keeps it alive during the request. The payload is a
// reference, but is read only before the await.
asio::awaitable<base::Result<json::value>> handle_space_hierarchy(const json::value& payload,
                                                                 std::shared_ptr<matrix::Client> client) {
  auto text = required_string(payload, "roomId");
  if (!text) co_return text.failure();
  auto space = matrix::parse_room_id(*text);
  if (!space) co_return space.failure();
  matrix::HierarchyRequest request;
  request.limit = kHierarchyPageSize;
  if (const json::object* fields = payload.if_object()) {
    // A "from" that is not a string is ignored, which asks for the first page.
    if (const json::value* from = fields->if_contains("from"); from && from->is_string()) {
      request.from = std::string(from->get_string());
    }
  }
  auto page = co_await matrix::fetch_space_hierarchy(client->api(), *space, std::move(request));
  if (!page) co_return page.failure();
  json::array rooms;
  for (const json::value& entry : page->rooms) {
    // Dropped entries are not replaced: 50 received with 2 lacking a room ID give 48. Only a null
    // "next" marks the end, not a short page.
    if (auto room = hierarchy_room(entry)) rooms.emplace_back(std::move(*room));
  }
  json::value next = page->next_batch ? json::value(*page->next_batch) : json::value(nullptr);
  co_return json::value(json::object{{"rooms", std::move(rooms)}, {"next", std::move(next)}});
}

}  // namespace tovan::bridge
