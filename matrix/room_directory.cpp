/*
 * Turns typed requests into client API calls and copies the JSON answers into page structs. Both
 * coroutines work alike: required parts go into the path, options are added only when set, and a
 * failed call is passed on before any field is read. Nothing is kept between calls, so a caller
 * pages by handing a returned next_batch back as since or from.
 */
#include "matrix/room_directory.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "matrix/detail/client_calls.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {

asio::awaitable<base::Result<PublicRoomsPage>> fetch_public_rooms(Api& api, PublicRoomsRequest request) {
  // Checked before the call is built, so a malformed name fails without a request.
  if (request.server && !is_valid_server_name(*request.server)) {
    co_return base::fail(std::string(kInvalidServerNameText));
  }
  ApiCall call = client_call("POST", "v3", {"publicRooms"});
  if (request.server) call.query.emplace_back("server", *request.server);
  json::object body;
  if (request.limit) body["limit"] = *request.limit;
  if (request.since) body["since"] = *request.since;
  // The term is nested: "chess" gives {"filter": {"generic_search_term": "chess"}}.
  if (request.search_term) body["filter"] = json::object{{"generic_search_term", *request.search_term}};
  call.body = std::move(body);
  auto answer = co_await call_json_object(api, std::move(call));
  if (!answer) co_return answer.failure();
  PublicRoomsPage page;
  page.chunk = base::array_items(*answer, "chunk");
  page.next_batch = base::optional_text_member(*answer, "next_batch");
  page.prev_batch = base::optional_text_member(*answer, "prev_batch");
  // Only a number held as int64 is taken: 1200 is stored, while 1200.0 parses as a double and
  // leaves the estimate empty, without failing the page.
  if (const auto* total = answer->if_contains("total_room_count_estimate");
      total && total->is_int64()) {
    page.total_room_count_estimate = total->as_int64();
  }
  co_return page;
}

asio::awaitable<base::Result<HierarchyPage>> fetch_space_hierarchy(Api& api, const RoomId& space,
                                                                  HierarchyRequest request) {
  ApiCall call = client_call("GET", "v1", {"rooms", space.text(), "hierarchy"});
  if (request.from) call.query.emplace_back("from", *request.from);
  if (request.limit) call.query.emplace_back("limit", std::to_string(*request.limit));
  if (request.max_depth) call.query.emplace_back("max_depth", std::to_string(*request.max_depth));
  if (request.suggested_only) call.query.emplace_back("suggested_only", "true");
  auto answer = co_await call_json_object(api, std::move(call));
  if (!answer) co_return answer.failure();
  HierarchyPage page;
  page.rooms = base::array_items(*answer, "rooms");
  page.next_batch = base::optional_text_member(*answer, "next_batch");
  co_return page;
}

}  // namespace tovan::matrix
