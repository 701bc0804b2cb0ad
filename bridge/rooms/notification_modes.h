#pragma once
// Notification modes ("notificationMode"): how the account is notified about one joined room,
// kept on the homeserver as room-specific push rules whose rule ID is the room ID, so the choice
// follows the account to its other clients.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "matrix/account_data.h"
#include "matrix/room.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

inline constexpr std::string_view kInvalidNotificationModeText = "Invalid notification mode";
inline constexpr std::string_view kUnableToAddPushRuleText = "Unable to add push rule";
inline constexpr std::string_view kUnableToRemovePushRuleText = "Unable to remove push rule";

// "all", "mentions" or "mute", compared byte for byte.
std::optional<matrix::NotificationMode> parse_notification_mode(std::string_view text);

// Whether a push rule's actions notify, and whether the rule is on.
bool push_rule_notifies(const boost::json::value& rule);
bool push_rule_enabled(const boost::json::value& rule);

// The global rule set the command works on: the `global` object of the m.push_rules content, or an
// empty set when there is none or it cannot be parsed.
boost::json::object command_rule_set(const std::optional<std::string>& push_rules_content);

// The room's own mode in a global rule set; none when it has no rule of its own.
std::optional<matrix::NotificationMode> rule_set_room_mode(const boost::json::object& global, std::string_view room_id);

struct PushRuleRef {
  matrix::PushRuleKind kind;
  std::string rule_id;
  bool operator==(const PushRuleRef&) const = default;
};

// The room's own rules, the ones a change clears: override rules, the room rule, underride rules.
std::vector<PushRuleRef> room_own_rules(const boost::json::object& global, std::string_view room_id);

// The rule that stands for `mode`; its rule ID is the room ID.
matrix::PushRule rule_for_mode(matrix::NotificationMode mode, std::string_view room_id);

struct NotificationChange {
  matrix::PushRule put;
  std::vector<PushRuleRef> deletes;
  boost::json::object after;  // the rule set once every request has succeeded
};

// The requests that move the room to `mode`, planned on a copy of the rule set; "Unable to add push
// rule" or "Unable to remove push rule" when a rule ID cannot be written. Nothing is sent here.
base::Result<NotificationChange> plan_notification_change(const boost::json::object& global, std::string_view room_id,
                                                          matrix::NotificationMode mode);

// {"roomId", "mode"?} -> {"mode"}: "roomId is required", the room look-up's texts, "Invalid
// notification mode", then the push-rule texts above.
boost::asio::awaitable<base::Result<boost::json::value>> handle_notification_mode(
    const boost::json::value& payload, std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
