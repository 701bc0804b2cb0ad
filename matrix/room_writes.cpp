/*
 * Sends a room's events, redactions, typing notices and receipts, one request per coroutine. The
 * calls that create an event pass their answer through one helper, which yields a checked event
 * ID; the others report only success or failure. No state is kept and nothing is retried here, so
 * repeating a failed call is up to the caller.
 */
#include "matrix/room_writes.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "matrix/detail/client_calls.h"
#include "matrix/endpoints/room_writes.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

// The event ID of a send's answer, checked like any other identifier from outside.
base::Result<EventId> answered_event_id(const base::Result<json::value>& answer) {
  // Three outcomes fail: the call itself, an answer without event_id, and an ID that
  // parse_event_id rejects. So a failure here doesn't prove that the server refused the event.
  if (!answer) return answer.failure();
  auto text = base::string_member(*answer, "event_id");
  if (!text) return base::fail("the server's response could not be read: missing field `event_id`");
  return parse_event_id(*text);
}

std::string receipt_type_text(ReceiptType type) {
  return type == ReceiptType::read ? "m.read" : "m.read.private";
}

}  // namespace

// The coroutine starts only when awaited, so everything passed by reference or view must live
// until it finishes. The transaction ID lets the server recognise a repeat: retry the same message
// with the same ID, and use a new one for a new message.
asio::awaitable<base::Result<EventId>> send_message_event(Api& api, const RoomId& room,
                                                         std::string_view event_type,
                                                         const json::object& content,
                                                         std::string_view transaction_id) {
  ApiCall call = client_call(
      "PUT", "v3",
      {"rooms", room.text(), "send", std::string(event_type), std::string(transaction_id)});
  call.body = content;
  co_return answered_event_id(co_await call_json(api, std::move(call)));
}

asio::awaitable<base::Result<EventId>> redact_event(Api& api, const RoomId& room, const EventId& event,
                                                   std::optional<std::string> reason,
                                                   std::string_view transaction_id) {
  ApiCall call = client_call("PUT", "v3",
                             {"rooms", room.text(), "redact", event.text(), std::string(transaction_id)});
  // The body is an object even without a reason, so the request then carries {}.
  json::object body;
  if (reason) body["reason"] = *reason;
  call.body = std::move(body);
  co_return answered_event_id(co_await call_json(api, std::move(call)));
}

asio::awaitable<base::Result<EventId>> send_state_event(Api& api, const RoomId& room,
                                                       std::string_view event_type, std::string_view state_key,
                                                       const json::object& content) {
  // State has no transaction ID: an event is addressed by its type and key, and a new one replaces
  // the current one for that pair.
  ApiCall call = client_call("PUT", "v3",
                             {"rooms", room.text(), "state", std::string(event_type), std::string(state_key)});
  call.body = content;
  co_return answered_event_id(co_await call_json(api, std::move(call)));
}

asio::awaitable<base::Status> set_typing(Api& api, const RoomId& room, const UserId& own_user, bool typing,
                                        std::chrono::milliseconds timeout) {
  ApiCall call = client_call("PUT", "v3", {"rooms", room.text(), "typing", own_user.text()});
  json::object body{{"typing", typing}};
  // Sent in milliseconds, so a timeout of 30 s becomes 30000. It only limits how long typing
  // lasts, so a stop notice leaves it out.
  if (typing) body["timeout"] = timeout.count();
  call.body = std::move(body);
  auto answer = co_await call_json(api, std::move(call));
  if (!answer) co_return answer.failure();
  co_return base::ok();
}

asio::awaitable<base::Status> send_receipt(Api& api, const RoomId& room, ReceiptType type,
                                          const EventId& event, std::optional<std::string> thread_id) {
  ApiCall call =
      client_call("POST", "v3", {"rooms", room.text(), "receipt", receipt_type_text(type), event.text()});
  json::object body;
  // Without a thread the receipt is unthreaded, the kind that Room::receipt reads back.
  if (thread_id) body["thread_id"] = *thread_id;
  call.body = std::move(body);
  auto answer = co_await call_json(api, std::move(call));
  if (!answer) co_return answer.failure();
  co_return base::ok();
}

asio::awaitable<base::Status> set_read_markers(Api& api, const RoomId& room, const ReadMarkers& markers) {
  ApiCall call = client_call("POST", "v3", {"rooms", room.text(), "read_markers"});
  // The three markers are independent and travel in one request; an unset one is left out of the
  // body rather than sent as null.
  json::object body;
  if (markers.fully_read) body["m.fully_read"] = markers.fully_read->text();
  if (markers.read) body["m.read"] = markers.read->text();
  if (markers.read_private) body["m.read.private"] = markers.read_private->text();
  call.body = std::move(body);
  auto answer = co_await call_json(api, std::move(call));
  if (!answer) co_return answer.failure();
  co_return base::ok();
}

}  // namespace tovan::matrix
