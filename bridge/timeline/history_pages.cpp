/*
 * Fetches one backward page of a room's events, decrypts what it can and flattens the result into
 * history records. handle_history_page checks the room, reads the optional cursor and runs
 * fetch_page under the time limit; history_page_result then works on plain data after the wait.
 * Nothing is kept between calls, so going on means passing the returned `next` back in as `from`.
 */
#include "bridge/timeline/history_pages.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "bridge/command_input.h"
#include "bridge/event_json.h"
#include "bridge/runtime.h"
#include "bridge/timeline/history_record.h"
#include "bridge/timeline/latest_edit.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// `end` is the server's token just as it came; history_page_result decides whether the caller gets
// to see it.
struct FetchedPage {
  std::vector<PagedEvent> events;
  std::optional<std::string> end;
};

// Without an encryption object the event stays as received and both flags stay false, so an
// encrypted one still gets the kind "encrypted" from its type but does not add to `missingKeys`.
PagedEvent paged_event(matrix::Encryption* encryption, std::string_view room_id, const json::value& raw) {
  PagedEvent event{raw, false};
  if (encryption) {
    matrix::DecryptedEvent decrypted = encryption->decrypt_room_event(room_id, raw);
    auto parsed = base::parse_json(decrypted.json);
    // Text that does not parse becomes a null event instead of being skipped, so the page still
    // yields a record for it.
    event = {parsed ? std::move(*parsed) : json::value(nullptr), decrypted.undecryptable, decrypted.store_damaged};
  }
  // An attached edit that stays encrypted would index ciphertext as the message's text: it is
  // dropped, and the edit's own event gives its record once its key arrives.
  if (open_attached_edit(encryption, room_id, event.json) == AttachedEdit::sealed) {
    // The unchecked as_object calls hold because `sealed` is returned only after
    // open_attached_edit has walked this same path and found an object at each step.
    event.json.as_object()["unsigned"].as_object()["m.relations"].as_object().erase("m.replace");
  }
  return event;
}

// The page request and the decryption of its events: what the time limit covers.
asio::awaitable<base::Result<FetchedPage>> fetch_page(std::shared_ptr<matrix::Client> client,
                                                      std::shared_ptr<matrix::Encryption> encryption,
                                                      matrix::RoomId room_id, std::optional<std::string> from) {
  matrix::MessagesRequest request;
  request.dir = matrix::PageDirection::backward;
  request.from = std::move(from);
  request.limit = kHistoryPageSize;
  auto page = co_await matrix::fetch_messages(client->api(), room_id, std::move(request));
  if (!page) co_return page.failure();
  FetchedPage fetched;
  fetched.end = std::move(page->end);
  fetched.events.reserve(page->chunk.size());
  for (const json::value& raw : page->chunk) fetched.events.push_back(paged_event(encryption.get(), room_id.text(), raw));
  co_return fetched;
}

// The pointer leads into `event` and is valid only while that event is unchanged. An attached edit
// without a content object gives null, since it has no text to record.
const json::object* attached_edit_with_content(const json::value& event) {
  const json::value* attached = json_path(event, {"unsigned", "m.relations", "m.replace"});
  if (!attached || !attached->is_object()) return nullptr;
  const json::value* content = attached->as_object().if_contains("content");
  return content && content->is_object() ? &attached->as_object() : nullptr;
}

}  // namespace

// For example, three events of which one lacks its key and another carries an edit with content
// give four records and a `missingKeys` of 1.
json::object history_page_result(std::string_view room_id, const std::vector<PagedEvent>& events,
                                 const std::optional<std::string>& end) {
  json::array records;
  std::int64_t missing_keys = 0;
  for (const PagedEvent& event : events) {
    records.push_back(history_record_from_event(room_id, event.json, event.undecryptable));
    missing_keys += event.undecryptable && !event.store_damaged ? 1 : 0;
    if (const json::object* attached = attached_edit_with_content(event.json)) {
      // The flag is false because paged_event has already opened an encrypted attached edit or
      // removed it.
      records.push_back(history_record_from_event(room_id, json::value(*attached), false));
    }
  }
  json::value next = nullptr;
  // An empty page ends the walk even if the server sent a token, so a caller that continues while
  // `next` is set will stop.
  if (!events.empty() && end) next = *end;
  return json::object{{"events", std::move(records)}, {"next", std::move(next)}, {"missingKeys", missing_keys}};
}

asio::awaitable<base::Result<json::value>> handle_history_page(const json::value& payload, BridgeState& state,
                                                              std::shared_ptr<matrix::Client> client) {
  auto room = payload_joined_room(payload, client.get());
  if (!room) co_return room.failure();
  std::optional<std::string> from;
  // Without a `from` text the request carries no token, and the page starts at the newest events.
  if (const json::string* text = base::string_member(payload, "from")) from = std::string(*text);
  auto fetched = co_await with_time_limit(fetch_page(client, state.encryption, room->id, std::move(from)),
                                          std::chrono::steady_clock::duration(kHistoryPageTimeLimit));
  // Two layers are checked in turn: the outer one is empty on a timeout, the inner one holds the
  // failure of the request itself.
  if (!fetched) co_return base::fail(std::string(kHistoryPageTimedOut));
  if (!*fetched) co_return fetched->failure();
  co_return json::value(history_page_result(room->id.text(), (*fetched)->events, (*fetched)->end));
}

}  // namespace tovan::bridge
