#include "matrix/push_rules.h"

#include <boost/json.hpp>

#include <cstdint>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"

namespace json = boost::json;

namespace tovan::matrix {
namespace {

char32_t fold(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }
bool is_word(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}

// The path "content.m\.relates_to" names content → "m.relates_to". Walked in place:
// this runs for every rule condition of every event, so parts are only copied
// when they hold an escape.
const json::value* property(const json::object& event, std::string_view key) {
  const json::object* obj = &event;
  const json::value* value = nullptr;
  std::string unescaped;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    bool escaped = false;
    while (end < key.size() && key[end] != '.') {
      if (key[end] == '\\' && end + 1 < key.size() && (key[end + 1] == '.' || key[end + 1] == '\\')) {
        escaped = true;
        ++end;
      }
      ++end;
    }
    std::string_view part = key.substr(start, end - start);
    if (escaped) {
      unescaped.clear();
      for (size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '\\' && i + 1 < part.size() && (part[i + 1] == '.' || part[i + 1] == '\\')) ++i;
        unescaped.push_back(part[i]);
      }
      part = unescaped;
    }
    if (!obj) return nullptr;
    value = obj->if_contains(part);
    if (!value) return nullptr;
    obj = value->if_object();
    if (end >= key.size()) return value;
    start = end + 1;
  }
}

std::string_view string_or_empty(const json::object* obj, std::string_view key) {
  if (!obj) return {};
  const json::value* v = obj->if_contains(key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

bool is_simple_value(const json::value& v) {
  return v.is_string() || v.is_bool() || v.is_null() || v.is_int64() || v.is_uint64();
}

std::optional<std::int64_t> level_of(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->as_uint64(), INT64_MAX));
  if (v->is_string()) {  // older rooms carry levels as strings
    try {
      return std::stoll(std::string(v->as_string()));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool member_count_matches(std::string_view is, std::uint64_t count) {
  std::string_view op = "==";
  for (std::string_view prefix : {"==", "<=", ">=", "<", ">"}) {
    if (is.substr(0, prefix.size()) == prefix) {
      op = prefix;
      is.remove_prefix(prefix.size());
      break;
    }
  }
  if (is.empty() || is.find_first_not_of("0123456789") != std::string_view::npos || is.size() > 18) return false;
  std::uint64_t n = std::stoull(std::string(is));
  if (op == "==") return count == n;
  if (op == "<") return count < n;
  if (op == ">") return count > n;
  if (op == "<=") return count <= n;
  return count >= n;
}

}  // namespace

// A condition read once: its kind as a tag, its fields copied out of the JSON.
struct PushRuleSet::Condition {
  enum class Kind { event_match, property_is, property_contains, display_name, member_count, permission, unknown };
  Kind kind = Kind::unknown;
  std::string key;
  std::optional<std::string> pattern;     // event_match, when a string
  std::optional<json::value> expected;    // the property conditions, when given
  std::string is;                         // room_member_count
};

struct PushRuleSet::Rule {
  std::string_view kind;  // "override", "content", "room", "sender" or "underride"
  std::string rule_id;
  bool never = false;     // conditions that are not a list of objects: the rule never matches
  std::vector<Condition> conditions;
  std::optional<std::string> pattern;  // content rules, when a string
  PushActions actions;
};

namespace {

using Condition = PushRuleSet::Condition;

bool condition_holds(const Condition& condition, const json::object& event, const PushContext& context) {
  switch (condition.kind) {
    case Condition::Kind::event_match: {
      const json::value* value = property(event, condition.key);
      if (!condition.pattern) return false;
      // Events inside a sync response carry no room_id: the room is the context's.
      if (!value && condition.key == "room_id" && !context.room_id.empty())
        return push_glob_match(*condition.pattern, context.room_id, false);
      if (!value || !value->is_string()) return false;
      return push_glob_match(*condition.pattern, value->as_string(), condition.key == "content.body");
    }
    case Condition::Kind::property_is:
    case Condition::Kind::property_contains: {
      const json::value* value = property(event, condition.key);
      if (!condition.expected || !value || !is_simple_value(*condition.expected)) return false;
      if (condition.kind == Condition::Kind::property_is)
        return is_simple_value(*value) && base::json_equal(*value, *condition.expected);
      if (!value->is_array()) return false;
      for (const auto& item : value->as_array()) {
        if (is_simple_value(item) && base::json_equal(item, *condition.expected)) return true;
      }
      return false;
    }
    case Condition::Kind::display_name: {
      const json::value* body = property(event, "content.body");
      if (context.own_display_name.empty() || !body || !body->is_string()) return false;
      // The name is matched literally: glob characters in it are not wildcards.
      std::string_view name = context.own_display_name;
      std::string_view body_text = body->as_string();
      if (name.find_first_of("*?") == std::string_view::npos) return push_glob_match(name, body_text, true);
      std::string escaped;
      for (char c : name) escaped += (c == '*' || c == '?') ? '\x01' : c;
      std::string text(body_text);
      for (char& c : text) if (c == '*' || c == '?') c = '\x01';
      return push_glob_match(escaped, text, true);
    }
    case Condition::Kind::member_count:
      return member_count_matches(condition.is, context.member_count);
    case Condition::Kind::permission: {
      std::string_view sender = string_or_empty(&event, "sender");
      std::int64_t required = 50;
      std::int64_t sender_level = 0;
      if (const json::object* pl = context.power_levels) {
        if (const auto* notifications = pl->if_contains("notifications"); notifications && notifications->is_object())
          required = level_of(notifications->as_object().if_contains(condition.key)).value_or(50);
        sender_level = level_of(pl->if_contains("users_default")).value_or(0);
        if (const auto* users = pl->if_contains("users"); users && users->is_object())
          sender_level = level_of(users->as_object().if_contains(sender)).value_or(sender_level);
      }
      return sender_level >= required;
    }
    case Condition::Kind::unknown:
      break;
  }
  return false;  // unknown conditions never match
}

Condition read_condition(const json::object& condition) {
  Condition out;
  std::string_view kind = string_or_empty(&condition, "kind");
  out.key = std::string(string_or_empty(&condition, "key"));
  if (kind == "event_match") {
    out.kind = Condition::Kind::event_match;
    if (const json::value* pattern = condition.if_contains("pattern"); pattern && pattern->is_string())
      out.pattern = std::string(pattern->as_string());
  } else if (kind == "event_property_is" || kind == "event_property_contains") {
    out.kind = kind == "event_property_is" ? Condition::Kind::property_is : Condition::Kind::property_contains;
    if (const json::value* expected = condition.if_contains("value")) out.expected = *expected;
  } else if (kind == "contains_display_name") {
    out.kind = Condition::Kind::display_name;
  } else if (kind == "room_member_count") {
    out.kind = Condition::Kind::member_count;
    out.is = std::string(string_or_empty(&condition, "is"));
  } else if (kind == "sender_notification_permission") {
    out.kind = Condition::Kind::permission;
  }
  return out;
}

void read_actions(const json::value* actions, PushActions& out) {
  if (!actions || !actions->is_array()) return;
  for (const auto& action : actions->as_array()) {
    if (action.is_string()) {
      if (action.as_string() == "notify") out.notify = true;
    } else if (const auto* tweak = action.if_object()) {
      std::string_view name = string_or_empty(tweak, "set_tweak");
      const json::value* value = tweak->if_contains("value");
      if (name == "highlight") out.highlight = !value || (value->is_bool() && value->as_bool());
      if (name == "sound" && value && value->is_string()) out.sound = std::string(value->as_string());
    }
  }
}

bool rule_matches(const PushRuleSet::Rule& rule, const json::object& event, const PushContext& context) {
  const std::string_view kind = rule.kind;
  if (kind == "override" || kind == "underride") {
    if (rule.never) return false;
    for (const auto& c : rule.conditions) {
      if (!condition_holds(c, event, context)) return false;
    }
    return true;
  }
  if (kind == "content") {
    const json::value* body = property(event, "content.body");
    return rule.pattern && body && body->is_string() && push_glob_match(*rule.pattern, body->as_string(), true);
  }
  if (kind == "room") {
    std::string_view room = context.room_id.empty() ? string_or_empty(&event, "room_id") : context.room_id;
    return !room.empty() && rule.rule_id == room;
  }
  if (kind == "sender") return rule.rule_id == string_or_empty(&event, "sender");
  return false;
}

}  // namespace

namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool is_word_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The same NFA with its states as bits, for ASCII texts and patterns shorter than 64.
bool glob_match_ascii(std::string_view pattern, std::string_view text, bool word_bounded) {
  const size_t m = pattern.size();
  std::uint64_t star = 0;
  std::uint64_t match[128] = {};
  for (size_t i = 0; i < m; ++i) {
    char p = fold_ascii(pattern[i]);
    if (p == '*') {
      star |= 1ull << i;
    } else if (p == '?') {
      for (auto& mask : match) mask |= 1ull << i;
    } else {
      match[static_cast<unsigned char>(p)] |= 1ull << i;
      if (p >= 'a' && p <= 'z') match[static_cast<unsigned char>(p - 32)] |= 1ull << i;
    }
  }
  const std::uint64_t accept = 1ull << m;
  auto close = [star](std::uint64_t states) {
    for (;;) {
      std::uint64_t more = states | ((states & star) << 1);
      if (more == states) return states;
      states = more;
    }
  };
  const size_t n = text.size();
  auto end_allowed = [&](size_t q) { return !word_bounded || q == n || !is_word_ascii(text[q]); };
  std::uint64_t active = close(1);
  if ((active & accept) && (word_bounded ? end_allowed(0) : n == 0)) return true;
  for (size_t k = 0; k < n; ++k) {
    std::uint64_t next = ((active & match[static_cast<unsigned char>(text[k])]) << 1) | (active & star);
    if (word_bounded && !is_word_ascii(text[k])) next |= 1;  // a match may start after a non-word character
    active = close(next);
    if ((active & accept) && (word_bounded ? end_allowed(k + 1) : k + 1 == n)) return true;
  }
  return false;
}

// A pattern without wildcards (most default rules, and display names) is a plain
// case-insensitive comparison or search; no automaton is needed.
bool literal_match_ascii(std::string_view pattern, std::string_view text, bool word_bounded) {
  auto equal_at = [&](size_t at) {
    for (size_t i = 0; i < pattern.size(); ++i)
      if (fold_ascii(pattern[i]) != fold_ascii(text[at + i])) return false;
    return true;
  };
  if (!word_bounded) return pattern.size() == text.size() && equal_at(0);
  if (pattern.size() > text.size()) return false;
  for (size_t at = 0; at + pattern.size() <= text.size(); ++at) {
    if (at > 0 && is_word_ascii(text[at - 1])) continue;
    const size_t end = at + pattern.size();
    if (end < text.size() && is_word_ascii(text[end])) continue;
    if (equal_at(at)) return true;
  }
  return false;
}

}  // namespace

bool push_glob_match(std::string_view pattern_text, std::string_view text_utf8, bool word_bounded) {
  if (!pattern_text.empty() && pattern_text.find_first_of("*?") == std::string_view::npos && is_ascii(pattern_text) &&
      is_ascii(text_utf8))
    return literal_match_ascii(pattern_text, text_utf8, word_bounded);
  if (pattern_text.size() < 63 && is_ascii(pattern_text) && is_ascii(text_utf8))
    return glob_match_ascii(pattern_text, text_utf8, word_bounded);
  std::u32string pattern = base::utf8_to_scalars(pattern_text);
  std::u32string text = base::utf8_to_scalars(text_utf8);
  for (auto& c : pattern) c = fold(c);
  for (auto& c : text) c = fold(c);
  const size_t m = pattern.size();
  // NFA over pattern positions; '*' states are closed over at once.
  std::vector<char> active(m + 1, 0), next(m + 1, 0);
  auto close = [&](std::vector<char>& states) {
    for (size_t i = 0; i < m; ++i)
      if (states[i] && pattern[i] == U'*') states[i + 1] = 1;
  };
  auto start_allowed = [&](size_t p) { return !word_bounded || p == 0 || !is_word(text[p - 1]); };
  auto end_allowed = [&](size_t q) { return !word_bounded || q == text.size() || !is_word(text[q]); };

  if (start_allowed(0)) active[0] = 1;
  close(active);
  if (active[m] && end_allowed(0) && (word_bounded || text.empty())) return true;
  for (size_t k = 0; k < text.size(); ++k) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t i = 0; i < m; ++i) {
      if (!active[i]) continue;
      if (pattern[i] == U'*') next[i] = 1;
      else if (pattern[i] == U'?' || pattern[i] == text[k]) next[i + 1] = 1;
    }
    if (word_bounded && start_allowed(k + 1)) next[0] = 1;
    close(next);
    active.swap(next);
    if (active[m] && end_allowed(k + 1) && (word_bounded || k + 1 == text.size())) return true;
  }
  return false;
}

PushRuleSet::PushRuleSet(const json::object& rules) {
  const json::value* global = rules.if_contains("global");
  if (!global || !global->is_object()) return;
  for (std::string_view kind : {"override", "content", "room", "sender", "underride"}) {
    const json::value* list = global->as_object().if_contains(kind);
    if (!list || !list->is_array()) continue;
    for (const auto& value : list->as_array()) {
      const json::object* rule = value.if_object();
      if (!rule) continue;
      // A disabled rule never matches: it is left out.
      const json::value* enabled = rule->if_contains("enabled");
      if (!enabled || !enabled->is_bool() || !enabled->as_bool()) continue;
      Rule& out = rules_.emplace_back();
      out.kind = kind;
      out.rule_id = std::string(string_or_empty(rule, "rule_id"));
      if (const json::value* conditions = rule->if_contains("conditions")) {
        if (!conditions->is_array()) out.never = true;
        else
          for (const auto& c : conditions->as_array()) {
            if (!c.is_object()) {
              out.never = true;
              break;
            }
            out.conditions.push_back(read_condition(c.as_object()));
          }
      }
      if (const json::value* pattern = rule->if_contains("pattern"); pattern && pattern->is_string())
        out.pattern = std::string(pattern->as_string());
      out.actions.matched = true;
      out.actions.rule_id = out.rule_id;
      read_actions(rule->if_contains("actions"), out.actions);
    }
  }
}

PushRuleSet::~PushRuleSet() = default;
PushRuleSet::PushRuleSet(PushRuleSet&&) noexcept = default;
PushRuleSet& PushRuleSet::operator=(PushRuleSet&&) noexcept = default;

PushActions PushRuleSet::evaluate(const json::object& event, const PushContext& context) const {
  if (string_or_empty(&event, "sender") == context.own_user_id) return {};
  for (const auto& rule : rules_) {
    if (rule_matches(rule, event, context)) return rule.actions;
  }
  return {};
}

PushActions evaluate_push_rules(const json::object& rules, const json::object& event, const PushContext& context) {
  return PushRuleSet(rules).evaluate(event, context);
}

}  // namespace tovan::matrix
