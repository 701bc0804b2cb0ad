#pragma once
// Reading a room from the server (`client.api()`): timeline pages, events, relations, state, members.
// Events come back as the server sent them; decryption is the caller's step.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/identifiers.h"

namespace tovan::matrix {

enum class PageDirection { backward, forward };

struct MessagesRequest {
  PageDirection dir = PageDirection::backward;
  std::optional<std::string> from;  // none: from the newest (backward) or oldest (forward) end
  std::optional<std::string> to;
  std::uint32_t limit = 10;
  bool lazy_load_members = false;
  std::optional<boost::json::object> filter;  // a RoomEventFilter; lazy loading is added to it
};

struct MessagesPage {
  std::vector<boost::json::value> chunk;  // in the order of `dir`: newest first when backward
  std::vector<boost::json::value> state;  // member events for the chunk when lazy loading
  std::optional<std::string> start;
  std::optional<std::string> end;  // none at the end of the timeline
};

// GET /rooms/{roomId}/messages
boost::asio::awaitable<base::Result<MessagesPage>> fetch_messages(Api& api, const RoomId& room,
                                                                  MessagesRequest request);

struct EventContext {
  std::optional<boost::json::value> event;  // none when the server left it out
  std::vector<boost::json::value> events_before;  // closest first
  std::vector<boost::json::value> events_after;   // closest first
  std::vector<boost::json::value> state;
  std::optional<std::string> start;  // continues backward from the earliest event
  std::optional<std::string> end;    // continues forward from the latest event
};

// GET /rooms/{roomId}/context/{eventId}
boost::asio::awaitable<base::Result<EventContext>> fetch_event_context(Api& api, const RoomId& room,
                                                                       const EventId& event,
                                                                       std::uint32_t limit,
                                                                       bool lazy_load_members);

// GET /rooms/{roomId}/event/{eventId}
boost::asio::awaitable<base::Result<boost::json::value>> fetch_room_event(Api& api, const RoomId& room,
                                                                          const EventId& event);

struct RelationsRequest {
  std::optional<std::string> rel_type;
  std::optional<std::string> event_type;  // only used together with rel_type
  std::optional<std::string> from;
  std::optional<std::uint32_t> limit;
  std::optional<PageDirection> dir;  // none: the server's default (newest first)
};

struct RelationsPage {
  std::vector<boost::json::value> chunk;
  std::optional<std::string> next_batch;
  std::optional<std::string> prev_batch;
};

// GET /_matrix/client/v1/rooms/{roomId}/relations/{eventId}[/{relType}[/{eventType}]]
boost::asio::awaitable<base::Result<RelationsPage>> fetch_relations(Api& api, const RoomId& room,
                                                                    const EventId& event,
                                                                    RelationsRequest request);

// GET /rooms/{roomId}/state: every current state event.
boost::asio::awaitable<base::Result<std::vector<boost::json::value>>> fetch_room_state(Api& api,
                                                                                      const RoomId& room);

// GET /rooms/{roomId}/state/{eventType}/{stateKey}: the content, or none when the room has no
// such state (the server answered 404).
boost::asio::awaitable<base::Result<std::optional<boost::json::object>>> fetch_state_content(
    Api& api, const RoomId& room, std::string_view event_type, std::string_view state_key);

// GET /rooms/{roomId}/state/{eventType}/{stateKey}?format=event: the whole current state event
// (its event ID, sender, content, unsigned), or none when the server answered 404 with
// M_NOT_FOUND. Any other failure, a 404 without that code included, is the failure's text.
boost::asio::awaitable<base::Result<std::optional<boost::json::object>>> fetch_state_event(
    Api& api, const RoomId& room, std::string_view event_type, std::string_view state_key);

struct MembersRequest {
  std::optional<std::string> at;  // a pagination token: the members at that point
  std::optional<std::string> membership;
  std::optional<std::string> not_membership;
};

// GET /rooms/{roomId}/members: the m.room.member events.
boost::asio::awaitable<base::Result<std::vector<boost::json::value>>> fetch_members(Api& api,
                                                                                   const RoomId& room,
                                                                                   MembersRequest request);

}  // namespace tovan::matrix
