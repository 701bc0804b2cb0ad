#pragma once
// Push rule evaluation on the client, for the room model's unread and highlight counts.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::matrix {

// What the conditions need to know of the room and the user.
struct PushContext {
  std::string_view room_id;
  std::string_view own_user_id;
  std::string_view own_display_name;                 // in this room; empty when none
  std::uint64_t member_count = 0;                    // joined members
  const boost::json::object* power_levels = nullptr;  // content of m.room.power_levels, if any
};

struct PushActions {
  bool matched = false;  // some enabled rule matched
  bool notify = false;
  bool highlight = false;
  std::optional<std::string> sound;
  std::string rule_id;  // of the matching rule
};

// The rules read once, for evaluating many events (a sync response) without
// looking anything up in the rules' JSON per event.
class PushRuleSet {
 public:
  // `rules` is the content of the m.push_rules account data ({"global": {...}}).
  explicit PushRuleSet(const boost::json::object& rules);
  ~PushRuleSet();
  PushRuleSet(PushRuleSet&&) noexcept;
  PushRuleSet& operator=(PushRuleSet&&) noexcept;

  // The user's own events never notify.
  PushActions evaluate(const boost::json::object& event, const PushContext& context) const;

  struct Condition;
  struct Rule;

 private:
  std::vector<Rule> rules_;  // the enabled rules, in the order they are tried
};

// `rules` is the content of the m.push_rules account data ({"global": {...}}).
// The user's own events never notify.
PushActions evaluate_push_rules(const boost::json::object& rules, const boost::json::object& event,
                                const PushContext& context);

// Glob matching as push rules use it: '*' any run, '?' one character, ASCII
// case-insensitive. With `word_bounded`, a match of any substring that starts
// and ends at a word boundary suffices (the content.body rule).
bool push_glob_match(std::string_view pattern, std::string_view text, bool word_bounded);

}  // namespace tovan::matrix
