/*
 * Fetches one page of the public room directory and reshapes it for the page that shows it. The
 * handler passes the optional cursor and search text on, runs each returned entry through a filter
 * that copies known keys of the right type, and returns the token for the following page. No
 * position is kept between calls, so the caller has to send that token back as "since".
 */
#include "bridge/rooms/public_directory.h"

#include <boost/json.hpp>

#include "matrix/client.h"
#include "matrix/room_directory.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// A value of another type is treated as absent, so a malformed "since" or "query" is ignored and
// not reported.
std::optional<std::string> optional_string(const json::value& payload, std::string_view key) {
  const json::object* object = payload.if_object();
  const json::value* value = object ? object->if_contains(key) : nullptr;
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The directory entry with the keys the page reads; none when it names no room.
std::optional<json::object> directory_room(const json::value& entry) {
  const json::object* chunk = entry.if_object();
  if (!chunk) return std::nullopt;
  const json::value* room_id = chunk->if_contains("room_id");
  if (!room_id || !room_id->is_string()) return std::nullopt;
  json::object room{{"room_id", *room_id}};
  // Optional texts are copied when they are strings and otherwise left out, so a reader must
  // expect missing keys here.
  for (std::string_view key : {"canonical_alias", "name", "topic", "avatar_url", "room_type"}) {
    if (const json::value* value = chunk->if_contains(key); value && value->is_string()) room[key] = *value;
  }
  const json::value* members = chunk->if_contains("num_joined_members");
  // Boost.JSON parses ordinary non-negative integers as signed, so both integer kinds are
  // accepted. A count of 12 passes through; -1, 2.5 or a missing count becomes 0.
  const bool counted = members && (members->is_uint64() || (members->is_int64() && members->get_int64() >= 0));
  room["num_joined_members"] = counted ? *members : json::value(0);
  for (std::string_view key : {"world_readable", "guest_can_join"}) {
    const json::value* flag = chunk->if_contains(key);
    // Both flags are present in the result, false when the entry lacks them or holds another type.
    room[key] = flag && flag->is_bool() && flag->get_bool();
  }
  if (const json::value* rule = chunk->if_contains("join_rule");
      rule && rule->is_string() && rule->get_string() != "public")
    room["join_rule"] = *rule;
  return room;
}

}  // namespace

asio::awaitable<base::Result<json::value>> handle_public_directory(const json::value& payload,
                                                                  std::shared_ptr<matrix::Client> client) {
  matrix::PublicRoomsRequest request;
  request.limit = kDirectoryPageSize;
  request.since = optional_string(payload, "since");
  request.search_term = optional_string(payload, "query");
  auto page = co_await matrix::fetch_public_rooms(client->api(), std::move(request));
  if (!page) co_return page.failure();
  json::array rooms;
  for (const json::value& entry : page->chunk) {
    if (auto room = directory_room(entry)) rooms.emplace_back(std::move(*room));
  }
  // A null "next" tells the caller that the server gave no further page.
  json::value next = page->next_batch ? json::value(*page->next_batch) : json::value(nullptr);
  co_return json::value(json::object{{"rooms", std::move(rooms)}, {"next", std::move(next)}});
}

}  // namespace tovan::bridge
