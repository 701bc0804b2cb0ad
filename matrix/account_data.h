#pragma once
// Push rules on the homeserver (`client.api()`): creating, replacing, removing, switching rules.
// Account data, global and per room, is read and written through matrix/client_operations.h.

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/identifiers.h"

namespace tovan::matrix {

enum class PushRuleKind { override_rule, content, room, sender, underride };

std::string_view push_rule_kind_name(PushRuleKind kind);

// Refusal of a rule ID that names a server-default rule (leading ".") or holds "/" or "\".
inline constexpr std::string_view kInvalidPushRuleIdText = "the push rule ID is not allowed";

struct PushRule {
  PushRuleKind kind = PushRuleKind::override_rule;
  std::string rule_id;
  boost::json::array actions;
  std::optional<boost::json::array> conditions;  // override and underride rules
  std::optional<std::string> pattern;            // content rules
};

// Push-rule writes are retried when no answer or a 5xx answer comes, each try limited in time.
struct PushRuleWriteLimits {
  std::chrono::milliseconds timeout{30'000};
  int retries = 3;
};

// PUT /pushrules/global/{kind}/{ruleId}: creates the rule or replaces the one of that kind and ID.
boost::asio::awaitable<base::Status> put_push_rule(Api& api, const PushRule& rule,
                                                   PushRuleWriteLimits limits = {});

// DELETE /pushrules/global/{kind}/{ruleId}
boost::asio::awaitable<base::Status> delete_push_rule(Api& api, PushRuleKind kind, std::string_view rule_id,
                                                      PushRuleWriteLimits limits = {});

// PUT /pushrules/global/{kind}/{ruleId}/enabled
boost::asio::awaitable<base::Status> set_push_rule_enabled(Api& api, PushRuleKind kind,
                                                           std::string_view rule_id, bool enabled,
                                                           PushRuleWriteLimits limits = {});

}  // namespace tovan::matrix
