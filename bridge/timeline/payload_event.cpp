/*
 * Resolves a command's payload to a joined room and an event, fetches that event and decrypts it
 * when encryption is set up. Bad input ends the work before any request is made, while trouble in
 * opening the event is not a failure: it shows in the returned record, which callers must inspect.
 */
#include "bridge/timeline/payload_event.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/identifiers.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {

asio::awaitable<base::Result<PayloadEvent>> fetch_payload_event(const json::value& payload, BridgeState& state,
                                                               std::shared_ptr<matrix::Client> client) {
  // The room comes first: a room that is not joined is reported even without an event ID.
  auto room = payload_joined_room(payload, client.get());
  if (!room) co_return room.failure();
  auto event_text = required_string(payload, "eventId");
  if (!event_text) co_return event_text.failure();
  auto event_id = matrix::parse_event_id(*event_text);
  if (!event_id) co_return event_id.failure();

  auto fetched = co_await matrix::fetch_room_event(client->api(), room->id, *event_id);
  if (!fetched) co_return fetched.failure();
  // Room, ID and event are moved into the record here, so later steps must read them from `out`.
  PayloadEvent out{std::move(*room), std::move(*event_id), std::move(*fetched), false};
  // Without encryption the event stays as fetched and undecryptable stays false, even for an
  // encrypted event.
  if (state.encryption) {
    matrix::DecryptedEvent decrypted = state.encryption->decrypt_room_event(out.room.id.text(), out.event);
    out.undecryptable = decrypted.undecryptable;
    auto parsed = base::parse_json(decrypted.json);
    // Unparsable text yields a null event in a successful result.
    out.event = parsed ? std::move(*parsed) : json::value(nullptr);
  }
  co_return out;
}

}  // namespace tovan::bridge
