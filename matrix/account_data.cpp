#include "matrix/account_data.h"

#include <boost/json.hpp>

#include "matrix/detail/client_calls.h"
#include "matrix/endpoints/account_data.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

asio::awaitable<base::Result<std::optional<json::object>>> fetch_content(Api& api, ApiCall call) {
  co_return co_await call_json_object_or_not_found(api, std::move(call));
}

asio::awaitable<base::Status> put_content(Api& api, ApiCall call, const json::object& content) {
  call.body = content;
  auto answer = co_await call_json(api, std::move(call));
  if (!answer) co_return answer.failure();
  co_return base::ok();
}

bool is_allowed_rule_id(std::string_view rule_id) {
  return !rule_id.empty() && rule_id.front() != '.' && rule_id.find_first_of("/\\") == std::string_view::npos;
}

ApiCall push_rule_call(std::string method, PushRuleKind kind, std::string_view rule_id,
                       const PushRuleWriteLimits& limits) {
  ApiCall call = client_call(std::move(method), "v3",
                             {"pushrules", "global", std::string(push_rule_kind_name(kind)), std::string(rule_id)});
  call.timeout = limits.timeout;
  return call;
}

}  // namespace

std::string_view push_rule_kind_name(PushRuleKind kind) {
  switch (kind) {
    case PushRuleKind::override_rule: return "override";
    case PushRuleKind::content: return "content";
    case PushRuleKind::room: return "room";
    case PushRuleKind::sender: return "sender";
    case PushRuleKind::underride: return "underride";
  }
  return "override";
}

asio::awaitable<base::Result<std::optional<json::object>>> fetch_global_account_data(Api& api,
                                                                                    const UserId& own_user,
                                                                                    std::string_view type) {
  ApiCall call = client_call("GET", "v3", {"user", own_user.text(), "account_data", std::string(type)});
  co_return co_await fetch_content(api, std::move(call));
}

asio::awaitable<base::Status> set_global_account_data(Api& api, const UserId& own_user, std::string_view type,
                                                     const json::object& content) {
  ApiCall call = client_call("PUT", "v3", {"user", own_user.text(), "account_data", std::string(type)});
  co_return co_await put_content(api, std::move(call), content);
}

asio::awaitable<base::Result<std::optional<json::object>>> fetch_room_account_data(Api& api,
                                                                                  const UserId& own_user,
                                                                                  const RoomId& room,
                                                                                  std::string_view type) {
  ApiCall call =
      client_call("GET", "v3", {"user", own_user.text(), "rooms", room.text(), "account_data", std::string(type)});
  co_return co_await fetch_content(api, std::move(call));
}

asio::awaitable<base::Status> set_room_account_data(Api& api, const UserId& own_user, const RoomId& room,
                                                   std::string_view type, const json::object& content) {
  ApiCall call =
      client_call("PUT", "v3", {"user", own_user.text(), "rooms", room.text(), "account_data", std::string(type)});
  co_return co_await put_content(api, std::move(call), content);
}

asio::awaitable<base::Status> put_push_rule(Api& api, const PushRule& rule, PushRuleWriteLimits limits) {
  if (!is_allowed_rule_id(rule.rule_id)) co_return base::fail(std::string(kInvalidPushRuleIdText));
  ApiCall call = push_rule_call("PUT", rule.kind, rule.rule_id, limits);
  json::object body{{"actions", rule.actions}};
  if (rule.conditions) body["conditions"] = *rule.conditions;
  if (rule.pattern) body["pattern"] = *rule.pattern;
  call.body = std::move(body);
  auto answer = co_await call_json_with_retries(api, std::move(call), limits.retries);
  if (!answer) co_return answer.failure();
  co_return base::ok();
}

asio::awaitable<base::Status> delete_push_rule(Api& api, PushRuleKind kind, std::string_view rule_id,
                                              PushRuleWriteLimits limits) {
  if (!is_allowed_rule_id(rule_id)) co_return base::fail(std::string(kInvalidPushRuleIdText));
  ApiCall call = push_rule_call("DELETE", kind, rule_id, limits);
  auto answer = co_await call_json_with_retries(api, std::move(call), limits.retries);
  if (!answer) co_return answer.failure();
  co_return base::ok();
}

asio::awaitable<base::Status> set_push_rule_enabled(Api& api, PushRuleKind kind, std::string_view rule_id,
                                                   bool enabled, PushRuleWriteLimits limits) {
  if (rule_id.empty() || rule_id.find_first_of("/\\") != std::string_view::npos) {
    co_return base::fail(std::string(kInvalidPushRuleIdText));
  }
  ApiCall call = push_rule_call("PUT", kind, rule_id, limits);
  call.path.push_back("enabled");
  call.body = json::object{{"enabled", enabled}};
  auto answer = co_await call_json_with_retries(api, std::move(call), limits.retries);
  if (!answer) co_return answer.failure();
  co_return base::ok();
}

}  // namespace tovan::matrix
