/*
 * Builds GET requests about one Matrix room and turns the JSON answers into the result types
 * callers use. Functions put the path together from segments, add query pairs for the options that
 * are set, and await either a shared call helper or `api.call` directly. A failed call comes back
 * as that call's failure. No state is kept between calls: to page on, the caller passes a returned
 * token back as `from`. Since an Asio awaitable starts only when awaited, whatever is passed by
 * reference or as a string view must stay alive until then, and `api` until the end.
 */
#include "matrix/timeline_requests.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "matrix/detail/client_calls.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

std::string direction_text(PageDirection dir) { return dir == PageDirection::backward ? "b" : "f"; }

// Works on a copy, so the caller's filter stays as it was. A true flag overwrites a
// `lazy_load_members` the filter already has; a false one leaves it alone. For example
// {"types":["m.room.message"]} with the flag becomes
// {"types":["m.room.message"],"lazy_load_members":true}.
std::string filter_text(const std::optional<json::object>& filter, bool lazy_load_members) {
  json::object merged = filter.value_or(json::object{});
  if (lazy_load_members) merged["lazy_load_members"] = true;
  return json::serialize(merged);
}

}  // namespace

// The request is taken by value, so its strings live in the coroutine for as long as it runs.
asio::awaitable<base::Result<MessagesPage>> fetch_messages(Api& api, const RoomId& room,
                                                          MessagesRequest request) {
  ApiCall call = client_call("GET", "v3", {"rooms", room.text(), "messages"});
  call.query.emplace_back("dir", direction_text(request.dir));
  // A token is left out when unset, but one set to an empty string is still sent as an empty
  // value.
  if (request.from) call.query.emplace_back("from", *request.from);
  if (request.to) call.query.emplace_back("to", *request.to);
  call.query.emplace_back("limit", std::to_string(request.limit));
  // Without a filter or the flag the parameter is left out altogether, where filter_text would
  // give "{}".
  if (request.filter || request.lazy_load_members) {
    call.query.emplace_back("filter", filter_text(request.filter, request.lazy_load_members));
  }
  auto answer = co_await call_json_object(api, std::move(call));
  if (!answer) co_return answer.failure();
  MessagesPage page;
  page.chunk = base::array_items(*answer, "chunk");
  page.state = base::array_items(*answer, "state");
  page.start = base::optional_text_member(*answer, "start");
  page.end = base::optional_text_member(*answer, "end");
  co_return page;
}

// Unlike in fetch_relations, the limit has no unset state: it is sent even when it is 0.
asio::awaitable<base::Result<EventContext>> fetch_event_context(Api& api, const RoomId& room,
                                                               const EventId& event, std::uint32_t limit,
                                                               bool lazy_load_members) {
  ApiCall call = client_call("GET", "v3", {"rooms", room.text(), "context", event.text()});
  call.query.emplace_back("limit", std::to_string(limit));
  if (lazy_load_members) call.query.emplace_back("filter", filter_text(std::nullopt, true));
  auto answer = co_await call_json_object(api, std::move(call));
  if (!answer) co_return answer.failure();
  EventContext context;
  // A missing or non-object event leaves `context.event` empty without failing the call, so
  // callers must check it before use.
  if (const auto* target = answer->if_contains("event"); target && target->is_object()) {
    context.event = *target;
  }
  context.events_before = base::array_items(*answer, "events_before");
  context.events_after = base::array_items(*answer, "events_after");
  context.state = base::array_items(*answer, "state");
  context.start = base::optional_text_member(*answer, "start");
  context.end = base::optional_text_member(*answer, "end");
  co_return context;
}

// The answer object is itself the event, so it is moved out whole and no member is picked from it.
asio::awaitable<base::Result<json::value>> fetch_room_event(Api& api, const RoomId& room,
                                                           const EventId& event) {
  ApiCall call = client_call("GET", "v3", {"rooms", room.text(), "event", event.text()});
  auto answer = co_await call_json_object(api, std::move(call));
  if (!answer) co_return answer.failure();
  co_return std::move(*answer);
}

// The path is positional: with rel_type "m.annotation" and event_type "m.reaction" it ends in
// /m.annotation/m.reaction. An event_type on its own would land in the place of the relation type,
// so it is dropped.
asio::awaitable<base::Result<RelationsPage>> fetch_relations(Api& api, const RoomId& room,
                                                            const EventId& event, RelationsRequest request) {
  std::vector<std::string> segments{"rooms", room.text(), "relations", event.text()};
  if (request.rel_type) {
    segments.push_back(*request.rel_type);
    if (request.event_type) segments.push_back(*request.event_type);
  }
  ApiCall call = client_call("GET", "v1", std::move(segments));
  if (request.from) call.query.emplace_back("from", *request.from);
  if (request.limit) call.query.emplace_back("limit", std::to_string(*request.limit));
  if (request.dir) call.query.emplace_back("dir", direction_text(*request.dir));
  auto answer = co_await call_json_object(api, std::move(call));
  if (!answer) co_return answer.failure();
  RelationsPage page;
  page.chunk = base::array_items(*answer, "chunk");
  page.next_batch = base::optional_text_member(*answer, "next_batch");
  page.prev_batch = base::optional_text_member(*answer, "prev_batch");
  co_return page;
}

// The answer is a bare array, not an object with a `chunk`, hence call_json and the check of its
// kind below. An empty array is a success with no events.
asio::awaitable<base::Result<std::vector<json::value>>> fetch_room_state(Api& api, const RoomId& room) {
  ApiCall call = client_call("GET", "v3", {"rooms", room.text(), "state"});
  auto answer = co_await call_json(api, std::move(call));
  if (!answer) co_return answer.failure();
  if (!answer->is_array()) co_return base::fail("the server's response could not be read: not a JSON array");
  co_return std::vector<json::value>(answer->as_array().begin(), answer->as_array().end());
}

// The result has three outcomes to tell apart: a failure, a success holding none, and a success
// holding the content.
asio::awaitable<base::Result<std::optional<json::object>>> fetch_state_content(Api& api, const RoomId& room,
                                                                              std::string_view event_type,
                                                                              std::string_view state_key) {
  ApiCall call =
      client_call("GET", "v3", {"rooms", room.text(), "state", std::string(event_type), std::string(state_key)});
  co_return co_await call_json_object_or_not_found(api, std::move(call));
}

asio::awaitable<base::Result<std::optional<json::object>>> fetch_state_event(Api& api, const RoomId& room,
                                                                            std::string_view event_type,
                                                                            std::string_view state_key) {
  ApiCall call =
      client_call("GET", "v3", {"rooms", room.text(), "state", std::string(event_type), std::string(state_key)});
  call.query.emplace_back("format", "event");
  // Called directly, not through a helper, because the test below needs both the status and the
  // error code.
  ApiOutcome outcome = co_await api.call(std::move(call));
  // Only the server's own word means "no such state": a 404 from a proxy or an unknown path
  // is a failure, so that nothing is built on a state that was never read.
  if (!outcome.ok && outcome.status == 404 && outcome.errcode == "M_NOT_FOUND")
    co_return std::optional<json::object>();
  // This consumes the outcome, so the not-found test has to come before it.
  auto answer = std::move(outcome).result();
  if (!answer) co_return answer.failure();
  if (!answer->is_object()) co_return base::fail("the server's response could not be read: not a JSON object");
  co_return std::optional<json::object>(std::move(answer->as_object()));
}

// The three conditions are independent: those that are set are sent together as given, with no
// check that they fit each other.
asio::awaitable<base::Result<std::vector<json::value>>> fetch_members(Api& api, const RoomId& room,
                                                                     MembersRequest request) {
  ApiCall call = client_call("GET", "v3", {"rooms", room.text(), "members"});
  if (request.at) call.query.emplace_back("at", *request.at);
  if (request.membership) call.query.emplace_back("membership", *request.membership);
  if (request.not_membership) call.query.emplace_back("not_membership", *request.not_membership);
  auto answer = co_await call_json_object(api, std::move(call));
  if (!answer) co_return answer.failure();
  co_return base::array_items(*answer, "chunk");
}

}  // namespace tovan::matrix
