/*
 * Fetches the one event a payload names and flattens it into a history record, all within a single
 * time limit. handle_event_preview wraps build_event_preview in that limit, so the fetch and the
 * making of the record share the same five seconds.
 */
#include "bridge/timeline/event_preview.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "bridge/runtime.h"
#include "bridge/timeline/history_record.h"
#include "bridge/timeline/payload_event.h"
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
  auto fetched = co_await fetch_payload_event(payload, state, std::move(client));
  if (!fetched) co_return fetched.failure();
  // A missing key is not a failure at this point: the flag travels into the record, which then
  // gets its kind from it.
  co_return json::value(history_record_from_event(fetched->room.id.text(), fetched->event, fetched->undecryptable));
}

}  // namespace

asio::awaitable<base::Result<json::value>> handle_event_preview(const json::value& payload, BridgeState& state,
                                                               std::shared_ptr<matrix::Client> client) {
  // `payload` and `state` are held by reference across the wait, so the caller must keep both
  // alive until the command has finished.
  auto previewed = co_await with_time_limit(build_event_preview(payload, state, std::move(client)),
                                            std::chrono::steady_clock::duration(kEventPreviewTimeLimit));
  // Only the outer layer means a timeout. A failed fetch sits inside the value and is returned
  // below with its own text.
  if (!previewed) co_return base::fail(std::string(kEventPreviewTimedOut));
  co_return std::move(*previewed);
}

}  // namespace tovan::bridge
