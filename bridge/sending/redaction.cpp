/*
 * Redacts one event of a joined room and makes the transaction IDs for requests that are sent
 * once. Both the room and the event ID are checked before the request, so a bad one costs no
 * network call.
 */
#include "bridge/sending/redaction.h"

#include <boost/json.hpp>

#include "base/uuid.h"
#include "bridge/sending/joined_room.h"
#include "matrix/client.h"
#include "matrix/identifiers.h"
#include "matrix/room_writes.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {

std::string fresh_transaction_id() {
  auto id = base::create_uuid_v4();
  // The second form steps in when no UUID can be made, so the caller gets an ID either way.
  return id ? "tovan-" + id->to_simple() : "tovan-" + unix_nanos_string();
}

asio::awaitable<base::Result<json::value>> redact_room_event(std::shared_ptr<matrix::Client> client,
                                                            std::string room_id, std::string event_id) {
  auto room = joined_room(client.get(), room_id);
  if (!room) co_return room.failure();
  auto event = matrix::parse_event_id(event_id);
  if (!event) co_return event.failure();
  auto parsed_room = matrix::parse_room_id(room_id);
  auto redacted = co_await matrix::redact_event(client->api(), *parsed_room, *event, std::nullopt,
                                                fresh_transaction_id());
  if (!redacted) co_return redacted.failure();
  co_return json::value(json::object());
}

}  // namespace tovan::bridge
