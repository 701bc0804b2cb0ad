/*
 * Fetches one event of a joined room, decrypts it when the state holds an encryption, and turns it
 * into a history record. The public handler runs that work under a time limit, which gives two
 * layers of result: the outer one says whether the time sufficed, the inner one carries the work's
 * own value or error.
 */
#include "bridge/features/event_preview.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "bridge/features/feature_helpers.h"
#include "bridge/runtime.h"
#include "bridge/timeline/history_record.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/identifiers.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

asio::awaitable<base::Result<json::value>> build_event_preview(const json::value& payload, BridgeState& state,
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
  json::value event = std::move(*fetched);
  bool undecryptable = false;
  // Without an encryption the event goes on as fetched, and `undecryptable` stays false even for
  // an encrypted one.
  if (state.encryption) {
    matrix::DecryptedEvent decrypted = state.encryption->decrypt_room_event(room->id.text(), event);
    undecryptable = decrypted.undecryptable;
    auto parsed = base::parse_json(decrypted.json);
    // Decryption hands back JSON text, so it is parsed again; text that does not parse becomes
    // null and the record is still built from that.
    event = parsed ? std::move(*parsed) : json::value(nullptr);
  }
  co_return json::value(history_record_from_event(room->id.text(), event, undecryptable));
}

}  // namespace

asio::awaitable<base::Result<json::value>> handle_event_preview(const json::value& payload, BridgeState& state,
                                                               std::shared_ptr<matrix::Client> client) {
  auto previewed = co_await with_time_limit(build_event_preview(payload, state, std::move(client)),
                                            std::chrono::steady_clock::duration(kEventPreviewTimeLimit));
  // Only a timeout gets this text. An inner failure, such as a missing event ID, passes through
  // the return below unchanged.
  if (!previewed) co_return base::fail(std::string(kEventPreviewTimedOut));
  co_return std::move(*previewed);
}

}  // namespace tovan::bridge
