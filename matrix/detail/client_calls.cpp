/*
 * Turns the outcome of an API call into the Result the typed operations return: plain JSON, a JSON
 * object, or an empty optional for a missing resource. The object variants wrap the plain ones and
 * add only the shape check, so a failure passes through them unchanged. Repeating lives in one
 * function; the others make a single api.call.
 */
#include "matrix/detail/client_calls.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{500};

bool worth_repeating(const ApiOutcome& outcome) {
  // A 503 is worth repeating, while a 404 or 429 is final and goes back to the caller at once.
  return outcome.status == 0 || (outcome.status >= 500 && outcome.status <= 599);
}

base::Failure not_an_object() {
  return base::fail("the server's response could not be read: not a JSON object");
}

}  // namespace

ApiCall client_call(std::string method, std::string_view version, std::vector<std::string> segments) {
  ApiCall call;
  call.method = std::move(method);
  call.path = {"_matrix", "client", std::string(version)};
  for (auto& segment : segments) call.path.push_back(std::move(segment));
  return call;
}

asio::awaitable<base::Result<json::value>> call_json(Api& api, ApiCall call) {
  co_return (co_await api.call(std::move(call))).result();
}

asio::awaitable<base::Result<std::optional<json::value>>> call_json_or_not_found(Api& api, ApiCall call) {
  ApiOutcome outcome = co_await api.call(std::move(call));
  if (outcome.ok) co_return std::optional<json::value>(std::move(outcome.body));
  // Either sign is enough. The empty optional counts as success, so callers test the result first
  // and then the optional.
  if (outcome.status == 404 || outcome.errcode == "M_NOT_FOUND") co_return std::optional<json::value>();
  co_return base::fail(std::move(outcome.error));
}

asio::awaitable<base::Result<json::value>> call_json_with_retries(Api& api, ApiCall call, int retries) {
  std::chrono::milliseconds delay = kFirstRetryDelay;
  for (int attempt = 0;; ++attempt) {
    // Passed without a move, unlike elsewhere here, because a later attempt needs the call intact.
    ApiOutcome outcome = co_await api.call(call);
    // Attempts count from 0: with retries = 2 there are at most three calls, with waits of 500 and
    // 1000 ms between them, and the last outcome is returned whatever it is.
    if (outcome.ok || attempt >= retries || !worth_repeating(outcome)) co_return std::move(outcome).result();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
    delay *= 2;
  }
}

asio::awaitable<base::Result<json::object>> call_json_object(Api& api, ApiCall call) {
  auto answer = co_await call_json(api, std::move(call));
  if (!answer) co_return answer.failure();
  if (!answer->is_object()) co_return not_an_object();
  co_return std::move(answer->as_object());
}

asio::awaitable<base::Result<std::optional<json::object>>> call_json_object_or_not_found(Api& api, ApiCall call) {
  auto answer = co_await call_json_or_not_found(api, std::move(call));
  if (!answer) co_return answer.failure();
  if (!*answer) co_return std::optional<json::object>();
  if (!(*answer)->is_object()) co_return not_an_object();
  co_return std::optional<json::object>(std::move((*answer)->as_object()));
}

}  // namespace tovan::matrix
