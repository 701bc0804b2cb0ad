#include "matrix/push_rules.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "base/unicode.h"

namespace json = boost::json;

namespace tovan::matrix {
namespace {

char32_t fold(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }
bool is_word(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool is_word_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii(std::string_view text) {
  std::uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// The reference matcher: an NFA over Unicode scalar values. Only patterns the
// byte matchers below cannot answer exactly come here.
bool glob_match_scalars(std::string_view pattern_text, std::string_view text_utf8, bool word_bounded) {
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

// `needle` at `at` in `text`, ASCII letters compared without case.
bool equal_folded_at(std::string_view text, size_t at, std::string_view needle) {
  for (size_t i = 0; i < needle.size(); ++i)
    if (fold_ascii(text[at + i]) != fold_ascii(needle[i])) return false;
  return true;
}

// The first place at or after `from` where `needle` (non-empty) occurs ending
// by `to`, or npos. Candidates for its first byte (in either case) are found
// sixteen bytes at a time: this scans every message body for display names
// and keywords.
size_t find_folded(std::string_view text, size_t from, size_t to, std::string_view needle) {
  if (to < needle.size() || from > to - needle.size()) return std::string_view::npos;
  const size_t last_start = to - needle.size();
  const char first = fold_ascii(needle[0]);
  // For a letter, OR-ing 0x20 into a byte gives `first` exactly for its two cases.
  const unsigned char case_bit = (first >= 'a' && first <= 'z') ? 0x20 : 0;
  const std::string_view rest = needle.substr(1);
  size_t at = from;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(first);
  const __m128i case_bits = _mm_set1_epi8(static_cast<char>(case_bit));
  for (; at + 16 <= last_start + 1; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    // A bit for each byte that may start the needle.
    unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(block, case_bits), wanted)));
    for (; hits; hits &= hits - 1) {
      const size_t hit = at + static_cast<size_t>(std::countr_zero(hits));
      if (equal_folded_at(text, hit + 1, rest)) return hit;
    }
  }
#endif
  for (; at <= last_start; ++at)
    if (fold_ascii(text[at]) == first && equal_folded_at(text, at + 1, rest)) return at;
  return std::string_view::npos;
}

// Some occurrence of `needle` (non-empty, no wildcards) with no word character on either side.
bool literal_bounded(std::string_view text, std::string_view needle) {
  for (size_t at = 0;; ++at) {
    at = find_folded(text, at, text.size(), needle);
    if (at == std::string_view::npos) return false;
    const size_t end = at + needle.size();
    if ((at == 0 || !is_word_ascii(text[at - 1])) && (end == text.size() || !is_word_ascii(text[end]))) return true;
  }
}

// Whether byte-wise matching of this pattern gives the answer the scalar matcher gives (see Glob).
bool bytes_exact(std::string_view pattern) {
  if (is_ascii(pattern)) return true;
  return base::is_valid_utf8(pattern) && pattern.find("\xef\xbf\xbd") == std::string_view::npos;
}

// A push-rule glob read once: lower-cased, and sorted into the cheapest shape
// that gives the same answer as glob_match_scalars.
//
// Matching on bytes is exact when the pattern is valid UTF-8 without U+FFFD:
// its characters can then only match whole characters of the text (a decoded
// replacement character never matches), and anything outside ASCII is neither
// case-folded nor a word character either way. Only '?' (a byte, not a
// character) and the empty pattern (which matches between any two bytes) differ,
// so those use the bytes for ASCII texts only.
class Glob {
 public:
  explicit Glob(std::string_view pattern) : pattern_(pattern) {
    const bool has_star = pattern.find('*') != std::string_view::npos;
    const bool has_question = pattern.find('?') != std::string_view::npos;
    // An empty match may fall inside a character, between two of its bytes.
    ascii_texts_only_ = has_question || pattern.empty();
    folded_.reserve(pattern.size());
    for (char c : pattern) folded_.push_back(fold_ascii(c));
    if (!bytes_exact(pattern)) {
      shape_ = Shape::scalars;
    } else if (!pattern.empty() && !has_star && !has_question) {
      shape_ = Shape::literal;
    } else if (has_star && !has_question) {
      shape_ = Shape::stars;
      size_t start = 0;
      for (;;) {
        size_t star = folded_.find('*', start);
        segments_.push_back(folded_.substr(start, star - start));
        if (star == std::string::npos) break;
        start = star + 1;
      }
    } else if (pattern.size() < 63) {
      shape_ = Shape::automaton;
      table_ = std::make_unique<std::array<std::uint64_t, 256>>();
      for (size_t i = 0; i < folded_.size(); ++i) {
        const char p = folded_[i];
        if (p == '*') {
          star_ |= 1ull << i;
        } else if (p == '?') {
          for (auto& mask : *table_) mask |= 1ull << i;
        } else {
          (*table_)[static_cast<unsigned char>(p)] |= 1ull << i;
          if (p >= 'a' && p <= 'z') (*table_)[static_cast<unsigned char>(p - 32)] |= 1ull << i;
        }
      }
    } else {
      shape_ = Shape::scalars;
    }
  }

  bool matches(std::string_view text, bool word_bounded) const {
    switch (shape_) {
      case Shape::literal:
        if (word_bounded) return literal_bounded(text, folded_);
        return text.size() == folded_.size() && equal_folded_at(text, 0, folded_);
      case Shape::stars:
        return word_bounded ? stars_bounded(text) : stars(text);
      case Shape::automaton:
        if (ascii_texts_only_ && !is_ascii(text)) break;
        return automaton(text, word_bounded);
      case Shape::scalars:
        break;
    }
    return glob_match_scalars(pattern_, text, word_bounded);
  }

 private:
  // Only '*' wildcards, whole text: the first part is a prefix, the last a
  // suffix, and the parts between are found leftmost, in order.
  bool stars(std::string_view text) const {
    const std::string& first = segments_.front();
    const std::string& last = segments_.back();
    if (text.size() < first.size() + last.size()) return false;
    if (!equal_folded_at(text, 0, first) || !equal_folded_at(text, text.size() - last.size(), last)) return false;
    size_t at = first.size();
    const size_t end = text.size() - last.size();
    for (size_t i = 1; i + 1 < segments_.size(); ++i) {
      const std::string& part = segments_[i];
      if (part.empty()) continue;
      at = find_folded(text, at, end, part);
      if (at == std::string_view::npos) return false;
      at += part.size();
    }
    return true;
  }

  // Only '*' wildcards, some substring between word boundaries: a trailing
  // '*' can always run to the end of the text and a leading one start at its
  // beginning, so the earliest start after a boundary is the best one, the
  // parts between are found leftmost, and the last part needs a boundary after it.
  bool stars_bounded(std::string_view text) const {
    const std::string& first = segments_.front();
    const std::string& last = segments_.back();
    const size_t n = text.size();
    size_t at = 0;
    if (!first.empty()) {
      for (size_t from = 0;; from = at + 1) {
        at = find_folded(text, from, n, first);
        if (at == std::string_view::npos) return false;
        if (at == 0 || !is_word_ascii(text[at - 1])) break;
      }
      at += first.size();
    }
    for (size_t i = 1; i + 1 < segments_.size(); ++i) {
      const std::string& part = segments_[i];
      if (part.empty()) continue;
      at = find_folded(text, at, n, part);
      if (at == std::string_view::npos) return false;
      at += part.size();
    }
    if (last.empty()) return true;
    for (size_t from = at;; from = at + 1) {
      at = find_folded(text, from, n, last);
      if (at == std::string_view::npos) return false;
      const size_t end = at + last.size();
      if (end == n || !is_word_ascii(text[end])) return true;
    }
  }

  // The NFA with its states as bits, for patterns with '?' and the empty one.
  bool automaton(std::string_view text, bool word_bounded) const {
    const auto& table = *table_;
    const std::uint64_t star = star_;
    const std::uint64_t accept = 1ull << folded_.size();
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
      std::uint64_t next = ((active & table[static_cast<unsigned char>(text[k])]) << 1) | (active & star);
      if (word_bounded && !is_word_ascii(text[k])) next |= 1;  // a match may start after a non-word character
      active = close(next);
      if ((active & accept) && (word_bounded ? end_allowed(k + 1) : k + 1 == n)) return true;
    }
    return false;
  }

  enum class Shape { literal, stars, automaton, scalars };
  std::string pattern_;
  std::string folded_;  // ASCII letters lower-cased
  Shape shape_ = Shape::scalars;
  bool ascii_texts_only_ = false;  // the automaton answers for ASCII texts only
  std::vector<std::string> segments_;  // split at '*', when that is the only wildcard
  std::uint64_t star_ = 0;
  std::unique_ptr<std::array<std::uint64_t, 256>> table_;  // pattern positions each byte may take
};

// A dotted key read once into its parts: "content.m\.relates_to" names content → "m.relates_to".
std::vector<std::string> key_path(std::string_view key) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '\\' && i + 1 < key.size() && (key[i + 1] == '.' || key[i + 1] == '\\')) {
      parts.back().push_back(key[++i]);
    } else if (key[i] == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(key[i]);
    }
  }
  return parts;
}

using base::member;
using base::text_member;

// The value at `path` from its part `first` on, inside `obj`.
const json::value* property(const json::object* obj, const std::vector<std::string>& path, size_t first = 0) {
  const json::value* value = nullptr;
  for (size_t i = first; i < path.size(); ++i) {
    if (!obj) return nullptr;
    value = member(*obj, path[i]);
    if (!value) return nullptr;
    obj = value->if_object();
  }
  return value;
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

enum class Comparison { equal, less, greater, less_or_equal, greater_or_equal, never };

// The `is` of room_member_count: "2", "==2", "<10", ">=3"; anything else never holds.
std::pair<Comparison, std::uint64_t> read_member_count(std::string_view is) {
  Comparison op = Comparison::equal;
  struct Prefix { std::string_view text; Comparison op; };
  for (auto [text, comparison] : {Prefix{"==", Comparison::equal}, Prefix{"<=", Comparison::less_or_equal},
                                  Prefix{">=", Comparison::greater_or_equal}, Prefix{"<", Comparison::less},
                                  Prefix{">", Comparison::greater}}) {
    if (is.substr(0, text.size()) == text) {
      op = comparison;
      is.remove_prefix(text.size());
      break;
    }
  }
  if (is.empty() || is.find_first_not_of("0123456789") != std::string_view::npos || is.size() > 18)
    return {Comparison::never, 0};
  return {op, std::stoull(std::string(is))};
}

bool compare(Comparison op, std::uint64_t count, std::uint64_t n) {
  switch (op) {
    case Comparison::equal: return count == n;
    case Comparison::less: return count < n;
    case Comparison::greater: return count > n;
    case Comparison::less_or_equal: return count <= n;
    case Comparison::greater_or_equal: return count >= n;
    case Comparison::never: break;
  }
  return false;
}

}  // namespace

// A condition read once: its kind as a tag, its key split into parts, its
// pattern sorted by shape, its member count parsed.
struct PushRuleSet::Condition {
  enum class Kind { event_match, property_is, property_contains, display_name, member_count, permission, never };
  Kind kind = Kind::never;
  std::string key;
  std::vector<std::string> path;          // key, split at unescaped dots
  bool in_content = false;                // path starts at "content" (looked up once per event)
  bool key_is_room_id = false;            // event_match on "room_id": the context's room when the event has none
  bool key_is_body = false;               // event_match on "content.body": word-bounded
  std::optional<Glob> pattern;            // event_match
  json::value expected;                   // the property conditions: a string, bool, null or integer
  Comparison member_count_op = Comparison::never;
  std::uint64_t member_count = 0;
};

struct PushRuleSet::Rule {
  enum class Kind { conditions, content, room, sender };
  Kind kind = Kind::conditions;           // override and underride rules have conditions
  std::string rule_id;
  bool never = false;  // conditions that are not a list of objects, or a content rule without pattern
  std::vector<Condition> conditions;
  std::optional<Glob> pattern;            // content rules
  PushActions actions;
};

namespace {

using Condition = PushRuleSet::Condition;

// What several rules ask of one event, looked up once.
struct EventFacts {
  const json::object& event;
  std::string_view sender;
  const json::object* content = nullptr;
  bool content_read = false;
  const json::value* body = nullptr;
  bool body_read = false;

  const json::object* content_object() {
    if (!content_read) {
      content_read = true;
      if (const json::value* v = member(event, "content")) content = v->if_object();
    }
    return content;
  }
  const json::value* content_body() {
    if (!body_read) {
      body_read = true;
      if (const json::object* c = content_object()) body = member(*c, "body");
    }
    return body;
  }
  const json::value* at(const Condition& condition) {
    if (condition.in_content) return property(content_object(), condition.path, 1);
    return property(&event, condition.path);
  }
};

bool display_name_in(std::string_view name, std::string_view body) {
  if (std::none_of(name.begin(), name.end(), [](char c) { return c == '*' || c == '?'; })) {
    if (bytes_exact(name)) return literal_bounded(body, name);
    return glob_match_scalars(name, body, true);
  }
  // The name is matched literally: glob characters in it are not wildcards.
  std::string escaped;
  for (char c : name) escaped += (c == '*' || c == '?') ? '\x01' : c;
  std::string text(body);
  for (char& c : text) if (c == '*' || c == '?') c = '\x01';
  return push_glob_match(escaped, text, true);
}

bool condition_holds(const Condition& condition, EventFacts& facts, const PushContext& context) {
  switch (condition.kind) {
    case Condition::Kind::event_match: {
      const json::value* value = condition.key_is_body ? facts.content_body() : facts.at(condition);
      if (!condition.pattern) return false;
      // Events inside a sync response carry no room_id: the room is the context's.
      if (!value && condition.key_is_room_id && !context.room_id.empty())
        return condition.pattern->matches(context.room_id, false);
      if (!value || !value->is_string()) return false;
      return condition.pattern->matches(value->as_string(), condition.key_is_body);
    }
    case Condition::Kind::property_is: {
      const json::value* value = facts.at(condition);
      return value && is_simple_value(*value) && base::json_equal(*value, condition.expected);
    }
    case Condition::Kind::property_contains: {
      const json::value* value = facts.at(condition);
      if (!value || !value->is_array()) return false;
      for (const auto& item : value->as_array()) {
        if (is_simple_value(item) && base::json_equal(item, condition.expected)) return true;
      }
      return false;
    }
    case Condition::Kind::display_name: {
      if (context.own_display_name.empty()) return false;
      const json::value* body = facts.content_body();
      return body && body->is_string() && display_name_in(context.own_display_name, body->as_string());
    }
    case Condition::Kind::member_count:
      return compare(condition.member_count_op, context.member_count, condition.member_count);
    case Condition::Kind::permission: {
      std::int64_t required = 50;
      std::int64_t sender_level = 0;
      if (const json::object* pl = context.power_levels) {
        if (const auto* notifications = pl->if_contains("notifications"); notifications && notifications->is_object())
          required = level_of(notifications->as_object().if_contains(condition.key)).value_or(50);
        sender_level = level_of(pl->if_contains("users_default")).value_or(0);
        if (const auto* users = pl->if_contains("users"); users && users->is_object())
          sender_level = level_of(users->as_object().if_contains(facts.sender)).value_or(sender_level);
      }
      return sender_level >= required;
    }
    case Condition::Kind::never:
      break;
  }
  return false;  // unknown conditions never match
}

Condition read_condition(const json::object& condition) {
  Condition out;
  std::string_view kind = text_member(condition, "kind");
  out.key = std::string(text_member(condition, "key"));
  out.path = key_path(out.key);
  out.in_content = out.path.size() > 1 && out.path[0] == "content";
  if (kind == "event_match") {
    out.kind = Condition::Kind::event_match;
    out.key_is_room_id = out.key == "room_id";
    out.key_is_body = out.key == "content.body";
    if (const json::value* pattern = condition.if_contains("pattern"); pattern && pattern->is_string())
      out.pattern.emplace(pattern->as_string());
  } else if (kind == "event_property_is" || kind == "event_property_contains") {
    // Only strings, booleans, null and integers are compared; anything else never matches.
    const json::value* expected = condition.if_contains("value");
    if (expected && is_simple_value(*expected)) {
      out.kind = kind == "event_property_is" ? Condition::Kind::property_is : Condition::Kind::property_contains;
      out.expected = *expected;
    }
  } else if (kind == "contains_display_name") {
    out.kind = Condition::Kind::display_name;
  } else if (kind == "room_member_count") {
    out.kind = Condition::Kind::member_count;
    std::tie(out.member_count_op, out.member_count) = read_member_count(text_member(condition, "is"));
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
      std::string_view name = text_member(*tweak, "set_tweak");
      const json::value* value = tweak->if_contains("value");
      // Only an explicit false leaves a highlight tweak without effect, and a later tweak
      // never takes back an earlier one.
      if (name == "highlight" && (!value || !value->is_bool() || value->as_bool())) out.highlight = true;
      if (name == "sound" && value && value->is_string()) out.sound = std::string(value->as_string());
    }
  }
}

bool rule_matches(const PushRuleSet::Rule& rule, EventFacts& facts, const PushContext& context) {
  if (rule.never) return false;
  switch (rule.kind) {
    case PushRuleSet::Rule::Kind::conditions:
      for (const auto& c : rule.conditions) {
        if (!condition_holds(c, facts, context)) return false;
      }
      return true;
    case PushRuleSet::Rule::Kind::content: {
      const json::value* body = facts.content_body();
      return body && body->is_string() && rule.pattern->matches(body->as_string(), true);
    }
    case PushRuleSet::Rule::Kind::room: {
      std::string_view room = context.room_id.empty() ? text_member(facts.event, "room_id") : context.room_id;
      return !room.empty() && rule.rule_id == room;
    }
    case PushRuleSet::Rule::Kind::sender:
      return rule.rule_id == facts.sender;
  }
  return false;
}

}  // namespace

bool push_glob_match(std::string_view pattern, std::string_view text, bool word_bounded) {
  return Glob(pattern).matches(text, word_bounded);
}

PushRuleSet::PushRuleSet(const json::object& rules) {
  const json::value* global = rules.if_contains("global");
  if (!global || !global->is_object()) return;
  struct Kind { std::string_view name; Rule::Kind kind; };
  for (auto [name, kind] : {Kind{"override", Rule::Kind::conditions}, Kind{"content", Rule::Kind::content},
                            Kind{"room", Rule::Kind::room}, Kind{"sender", Rule::Kind::sender},
                            Kind{"underride", Rule::Kind::conditions}}) {
    const json::value* list = global->as_object().if_contains(name);
    if (!list || !list->is_array()) continue;
    for (const auto& value : list->as_array()) {
      const json::object* rule = value.if_object();
      if (!rule) continue;
      // A disabled rule never matches: it is left out.
      const json::value* enabled = rule->if_contains("enabled");
      if (!enabled || !enabled->is_bool() || !enabled->as_bool()) continue;
      Rule& out = rules_.emplace_back();
      out.kind = kind;
      out.rule_id = std::string(text_member(*rule, "rule_id"));
      if (kind == Rule::Kind::conditions) {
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
      } else if (kind == Rule::Kind::content) {
        if (const json::value* pattern = rule->if_contains("pattern"); pattern && pattern->is_string())
          out.pattern.emplace(pattern->as_string());
        else
          out.never = true;
      }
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
  EventFacts facts{event, text_member(event, "sender")};
  if (facts.sender == context.own_user_id) return {};
  for (const auto& rule : rules_) {
    if (rule_matches(rule, facts, context)) return rule.actions;
  }
  return {};
}

PushActions evaluate_push_rules(const json::object& rules, const json::object& event, const PushContext& context) {
  return PushRuleSet(rules).evaluate(event, context);
}

}  // namespace tovan::matrix
