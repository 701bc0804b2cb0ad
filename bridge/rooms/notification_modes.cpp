/*
 * Reads a room's notification mode out of the account's push rules and works out the rule writes
 * that change it. The handler takes the client's current rules as a JSON object, derives the
 * room's mode from it and, when another mode is wanted, plans one PUT and a list of deletes on a
 * copy. The requests go out after the whole plan has passed its checks. The edited copy then
 * replaces the handler's own rules, so the reply comes from the same derivation as before the
 * change.
 */
#include "bridge/rooms/notification_modes.h"

#include <boost/json.hpp>


#include "base/json.h"
#include "bridge/command_input.h"
#include "bridge/rooms/room_summary.h"
#include "matrix/client.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

using matrix::NotificationMode;
using matrix::PushRuleKind;

// Null both when the kind is absent and when its value is not an array, so callers treat a
// malformed list like an empty one.
const json::array* rules_of(const json::object& global, PushRuleKind kind) {
  const json::value* list = base::member(global, matrix::push_rule_kind_name(kind));
  return list ? list->if_array() : nullptr;
}

std::string_view rule_id_of(const json::value& rule) { return base::text_member(rule, "rule_id"); }

}  // namespace

// Looks for the plain string "notify"; tweak objects such as a sound setting do not count. A
// missing or empty action list therefore means a rule that stays silent.
bool push_rule_notifies(const json::value& rule) {
  const json::array* actions = base::array_member(rule, "actions");
  if (!actions) return false;
  for (const json::value& action : *actions)
    if (action.is_string() && action.as_string() == "notify") return true;
  return false;
}

// A missing or non-boolean flag counts as switched off.
bool push_rule_enabled(const json::value& rule) {
  const json::value* flag = base::member(rule, "enabled");
  return flag && flag->is_bool() && flag->as_bool();
}

namespace {

// An event_match condition on "room_id" with exactly the room ID as its pattern.
bool names_room(const json::value& rule, std::string_view room_id) {
  const json::array* conditions = base::array_member(rule, "conditions");
  if (!conditions) return false;
  for (const json::value& condition : *conditions) {
    // The three tests must hold within one condition, but one such condition is enough. Further
    // conditions of the rule are not looked at, so a rule that narrows the match within the room
    // still counts as naming it.
    if (base::text_member(condition, "kind") == "event_match" && base::text_member(condition, "key") == "room_id" &&
        base::string_member(condition, "pattern") && base::text_member(condition, "pattern") == room_id)
      return true;
  }
  return false;
}

// The server refuses these IDs for writes, and default rules (leading dot) are never ours to change.
bool writable_rule_id(std::string_view rule_id) {
  return !rule_id.empty() && rule_id.front() != '.' && rule_id.find_first_of("/\\") == std::string_view::npos;
}

// Builds the stored form of a rule for the planned set. "conditions" is left out when the rule has
// none, and "default" is false because the rule belongs to the user.
json::object rule_json(const matrix::PushRule& rule, bool is_enabled) {
  json::object out{{"rule_id", rule.rule_id}, {"enabled", is_enabled}, {"actions", rule.actions}, {"default", false}};
  if (rule.conditions) out["conditions"] = *rule.conditions;
  return out;
}

// Creates the kind's array when it is absent or of another type. The result refers into `global`,
// so adding another kind to that object can invalidate it.
json::array& list_in(json::object& global, PushRuleKind kind) {
  json::value& list = global[matrix::push_rule_kind_name(kind)];
  if (!list.is_array()) list = json::array();
  return list.as_array();
}

}  // namespace

std::optional<NotificationMode> parse_notification_mode(std::string_view text) {
  if (text == "all") return NotificationMode::all;
  if (text == "mentions") return NotificationMode::mentions;
  if (text == "mute") return NotificationMode::mute;
  return std::nullopt;
}

// Absent, unparsable and "global"-less content all end as an empty set. The room then reads as
// having no rule of its own, and a change plans a PUT with no deletes.
json::object command_rule_set(const std::optional<std::string>& push_rules_content) {
  if (!push_rules_content) return {};
  auto parsed = base::parse_json(*push_rules_content);
  if (!parsed) return {};
  const json::object* global = base::object_member(*parsed, "global");
  return global ? *global : json::object();
}

// Override rules are searched first, so a muting override wins over a room rule. With an enabled
// silent override for the room and a room rule that notifies, the result is mute; with that
// override disabled, it is all.
std::optional<NotificationMode> rule_set_room_mode(const json::object& global, std::string_view room_id) {
  if (const json::array* overrides = rules_of(global, PushRuleKind::override_rule)) {
    // A rule naming the room that does notify is passed over; the next one may still mute.
    for (const json::value& rule : *overrides)
      if (push_rule_enabled(rule) && names_room(rule, room_id) && !push_rule_notifies(rule)) return NotificationMode::mute;
  }
  if (const json::array* rooms = rules_of(global, PushRuleKind::room)) {
    // Enabled or not, the room rule gives the mode.
    for (const json::value& rule : *rooms)
      if (rule_id_of(rule) == room_id) return push_rule_notifies(rule) ? NotificationMode::all : NotificationMode::mentions;
  }
  return std::nullopt;
}

// Wider than the search for the mode: disabled rules and overrides that notify are gathered too,
// since they would otherwise outlive a change. Override and underride rules match by rule ID or by
// condition, so their IDs can differ from the room ID.
std::vector<PushRuleRef> room_own_rules(const json::object& global, std::string_view room_id) {
  std::vector<PushRuleRef> out;
  auto gather_conditioned = [&](PushRuleKind kind) {
    if (const json::array* list = rules_of(global, kind))
      for (const json::value& rule : *list)
        if (rule_id_of(rule) == room_id || names_room(rule, room_id)) out.push_back({kind, std::string(rule_id_of(rule))});
  };
  gather_conditioned(PushRuleKind::override_rule);
  if (const json::array* rooms = rules_of(global, PushRuleKind::room)) {
    for (const json::value& rule : *rooms) {
      // Rules of the room kind are matched by ID alone, and the first match ends the search.
      if (rule_id_of(rule) != room_id) continue;
      out.push_back({PushRuleKind::room, std::string(room_id)});
      break;
    }
  }
  gather_conditioned(PushRuleKind::underride);
  return out;
}

matrix::PushRule rule_for_mode(NotificationMode mode, std::string_view room_id) {
  matrix::PushRule rule;
  rule.rule_id = std::string(room_id);
  // The kinds must agree with what rule_set_room_mode reads back. "all" and "mentions" are both
  // room rules told apart by "notify", while "mute" is an override with a condition on the room.
  // "mentions" and "mute" leave the actions as constructed.
  switch (mode) {
    case NotificationMode::all:
      rule.kind = PushRuleKind::room;
      rule.actions = json::array{"notify", json::object{{"set_tweak", "sound"}, {"value", "default"}}};
      break;
    case NotificationMode::mentions:
      rule.kind = PushRuleKind::room;
      break;
    case NotificationMode::mute:
      rule.kind = PushRuleKind::override_rule;
      rule.conditions =
          json::array{json::object{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", std::string(room_id)}}};
      break;
  }
  return rule;
}

// Going from "all" to "mute", for example, puts an override rule and lists the old room rule for
// deletion; `after` then holds the override without the room rule. Going from "all" to "mentions"
// rewrites the same room rule and needs no delete for it.
base::Result<NotificationChange> plan_notification_change(const json::object& global, std::string_view room_id,
                                                          NotificationMode mode) {
  NotificationChange change;
  change.put = rule_for_mode(mode, room_id);
  // The rule with the same kind and ID as the new one is kept out of the deletes, because the PUT
  // overwrites it and a later delete would remove the new rule.
  for (PushRuleRef& own : room_own_rules(global, room_id))
    if (!(own.kind == change.put.kind && own.rule_id == change.put.rule_id)) change.deletes.push_back(std::move(own));

  change.after = global;
  if (!writable_rule_id(change.put.rule_id)) return base::fail(std::string(kUnableToAddPushRuleText));
  json::array& target = list_in(change.after, change.put.kind);
  bool replaced = false;
  for (json::value& rule : target) {
    if (rule_id_of(rule) != change.put.rule_id) continue;
    // A replaced rule keeps its enabled flag: the PUT does not switch it on.
    rule = rule_json(change.put, push_rule_enabled(rule));
    replaced = true;
    break;
  }
  if (!replaced) target.emplace_back(rule_json(change.put, true));

  for (const PushRuleRef& gone : change.deletes) {
    // Rules found through their condition can carry an arbitrary ID, so each is checked here.
    // Failing now means that no request has gone out yet.
    if (!writable_rule_id(gone.rule_id)) return base::fail(std::string(kUnableToRemovePushRuleText));
    json::array& list = list_in(change.after, gone.kind);
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (rule_id_of(*it) != gone.rule_id) continue;
      // Erasing invalidates the iterator, so the loop must stop here. One entry is removed per
      // planned delete.
      list.erase(it);
      break;
    }
  }
  return change;
}

asio::awaitable<base::Result<json::value>> handle_notification_mode(const json::value& payload,
                                                                    std::shared_ptr<matrix::Client> client) {
  auto room = payload_joined_room(payload, client.get());
  if (!room) co_return room.failure();
  json::object rules = command_rule_set(client->push_rules());
  const std::string room_id(room->id.text());

  std::optional<NotificationMode> wanted;
  // Without a string "mode" the command is a plain query: nothing is written and the current mode
  // is returned.
  if (const json::value* mode = base::member(payload, "mode"); mode && mode->is_string()) {
    wanted = parse_notification_mode(mode->as_string());
    if (!wanted) co_return base::fail(std::string(kInvalidNotificationModeText));
  }

  // A room already in the wanted mode causes no request. A room without its own rule compares
  // unequal to every mode, so asking for "all" there still writes an explicit rule.
  if (wanted && rule_set_room_mode(rules, room_id) != wanted) {
    auto change = plan_notification_change(rules, room_id, *wanted);
    if (!change) co_return change.failure();
    const matrix::PushRuleWriteLimits limits{std::chrono::seconds(30), 3};
    // The PUT comes before the deletes, so a failed PUT leaves the old rules in place. Nothing is
    // rolled back: when a delete fails, the new rule and the earlier deletes stand although the
    // command reports an error.
    if (!co_await matrix::put_push_rule(client->api(), change->put, limits))
      co_return base::fail(std::string(kUnableToAddPushRuleText));
    for (const PushRuleRef& gone : change->deletes)
      if (!co_await matrix::delete_push_rule(client->api(), gone.kind, gone.rule_id, limits))
        co_return base::fail(std::string(kUnableToRemovePushRuleText));
    // The reply is derived from the planned set, so it does not wait for the client to receive the
    // changed rules.
    rules = std::move(change->after);
  }
  // A room without a rule of its own follows the account's defaults, reported as "all".
  const NotificationMode now = rule_set_room_mode(rules, room_id).value_or(NotificationMode::all);
  co_return json::value(json::object{{"mode", notification_mode_text(now)}});
}

}  // namespace tovan::bridge
