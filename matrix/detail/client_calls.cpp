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
  return outcome.status == 0 || (outcome.status >= 500 && outcome.status <= 599);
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
  if (outcome.status == 404 || outcome.errcode == "M_NOT_FOUND") co_return std::optional<json::value>();
  co_return base::fail(std::move(outcome.error));
}

asio::awaitable<base::Result<json::value>> call_json_with_retries(Api& api, ApiCall call, int retries) {
  std::chrono::milliseconds delay = kFirstRetryDelay;
  for (int attempt = 0;; ++attempt) {
    ApiOutcome outcome = co_await api.call(call);
    if (outcome.ok || attempt >= retries || !worth_repeating(outcome)) co_return std::move(outcome).result();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
    delay *= 2;
  }
}

std::optional<std::string> string_member(const json::value& object, std::string_view key) {
  const auto* obj = object.if_object();
  if (!obj) return std::nullopt;
  const auto* member = obj->if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

std::vector<json::value> array_member(const json::value& object, std::string_view key) {
  const auto* obj = object.if_object();
  if (!obj) return {};
  const auto* member = obj->if_contains(key);
  if (!member || !member->is_array()) return {};
  return std::vector<json::value>(member->as_array().begin(), member->as_array().end());
}

}  // namespace tovan::matrix
