/*
 * Computes the result of one poll from a page holding its start event and the events around it.
 * The start is validated first and gives the list of answer IDs; the events are then narrowed to
 * those that refer to the poll, the closing time is taken from them, and one response per sender
 * is chosen and counted. The order matters: the closing time must be known before responses are
 * chosen, and a response is checked whole before it changes a count. Nothing is kept between
 * calls, and the intermediate maps hold pointers into the page, which must stay unchanged
 * meanwhile.
 */
#include "core/poll_tally.h"

#include <boost/json.hpp>

#include <limits>
#include <map>

#include "base/json.h"
#include "base/unicode.h"

namespace json = boost::json;

namespace tovan::core {
namespace {

constexpr std::string_view kBodyKeys[] = {"org.matrix.msc3381.poll.start", "m.poll", "m.poll.start"};
constexpr std::size_t kQuestionLimit = 500;
constexpr std::size_t kMinAnswers = 2;
constexpr std::size_t kMaxAnswers = 20;
constexpr std::size_t kAnswerIdLimit = 128;

bool is_response_type(std::string_view type) {
  return type == "org.matrix.msc3381.poll.response" || type == "m.poll.response";
}

std::string_view type_of(const json::value& event) { return base::text_member(event, "type"); }

// The stable type is enough by itself; the prefixed type also needs a content object of the same
// name.
bool is_end(const json::value& event) {
  const std::string_view type = type_of(event);
  if (type == "m.poll.end") return true;
  return type == "org.matrix.msc3381.poll.end" &&
         base::object_member(base::member_or_null(event, "content"), "org.matrix.msc3381.poll.end") != nullptr;
}

// A member of `unsigned.redacted_because` that is present and not null.
bool removed(const json::value& event) {
  const json::value* because = base::member(base::member(event, "unsigned"), "redacted_because");
  return because != nullptr && !because->is_null();
}

// Non-negative integers only; anything else is the default limit of one.
std::uint64_t selection_limit(const json::object& body) {
  // Zero passes through here and is rejected by the definition check, while -3 or 2.0 becomes 1.
  const json::value* limit = base::member(body, "max_selections");
  if (limit == nullptr) return 1;
  if (limit->is_uint64()) return limit->get_uint64();
  if (limit->is_int64() && limit->get_int64() >= 0) return static_cast<std::uint64_t>(limit->get_int64());
  return 1;
}

// `id` wins when it is a string; otherwise `m.id` is tried. The pointer refers into the poll's own
// JSON.
const json::string* answer_id(const json::object& answer) {
  if (const json::string* id = base::string_member(answer, "id")) return id;
  return base::string_member(answer, "m.id");
}

// The response's selected IDs in either naming, or none when it carries no array.
const json::array* selections(const json::value& event) {
  // The prefixed wrapper hides `m.poll.response` whenever it is present, even without an array in
  // it; `m.selections` is the last resort in both cases. An empty array is returned as such, not
  // as null, because it is a valid response that selects nothing.
  const json::value* content = base::member(event, "content");
  const json::value* wrapped = base::member(content, "org.matrix.msc3381.poll.response");
  if (wrapped == nullptr) wrapped = base::member(content, "m.poll.response");
  if (const json::value* answers = base::member(wrapped, "answers"); answers != nullptr && answers->is_array())
    return &answers->get_array();
  const json::value* stable = base::member(content, "m.selections");
  return stable != nullptr && stable->is_array() ? &stable->get_array() : nullptr;
}

// Keeps the answers in the order of the definition, which the counts, sorted by ID, would lose.
struct Answer {
  std::string id;
  std::string text;
};

// A current response per sender: the latest, and at equal times the greater event ID, so the
// choice never depends on the page's order.
bool supersedes(const json::value& candidate, const json::value& current) {
  const std::int64_t a = poll_event_timestamp(candidate), b = poll_event_timestamp(current);
  if (a != b) return a > b;
  return base::text_member(candidate, "event_id") > base::text_member(current, "event_id");
}

}  // namespace

// Finds the text in a string, an object or a list, calling itself on nested values. In an object
// the first key present decides, even if it yields nothing; in a list empty results are skipped.
// {"m.text": [{"body": ""}, {"body": "Yes"}]} gives "Yes", but {"m.text": [], "body": "Yes"} gives
// an empty string.
std::string poll_text_value(const json::value& value) {
  if (const json::string* text = value.if_string()) return std::string(*text);
  if (const json::object* object = value.if_object()) {
    for (std::string_view key : {"org.matrix.msc1767.text", "m.text", "body"}) {
      if (const json::value* found = base::member(*object, key)) return poll_text_value(*found);
    }
    return {};
  }
  if (const json::array* items = value.if_array()) {
    for (const auto& item : *items) {
      std::string text = poll_text_value(item);
      if (!text.empty()) return text;
    }
  }
  return {};
}

// A missing, non-integer or too large time reads as 0, so such an event sorts before those with a
// positive time. Negative integers are returned as they are.
std::int64_t poll_event_timestamp(const json::value& event) {
  const json::value* ts = base::member(event, "origin_server_ts");
  if (ts == nullptr) return 0;
  if (ts->is_int64()) return ts->get_int64();
  if (ts->is_uint64() && ts->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(ts->get_uint64());
  return 0;
}

bool relates_to_poll(const json::value& event, const json::value& root,
                     const std::set<std::string, std::less<>>& redacted_ids) {
  if (redacted_ids.count(base::text_member(event, "event_id")) != 0) return false;
  if (removed(event)) return false;
  const json::value* relation = base::member(base::member(event, "content"), "m.relates_to");
  if (!base::json_equal_missing_as_null(base::member(relation, "event_id"), base::member(root, "event_id")))
    return false;
  const json::value* rel_type = base::member(relation, "rel_type");
  if (rel_type == nullptr || !rel_type->is_string() || rel_type->get_string() != "m.reference") return false;
  // An event dated before the poll does not take part; one with the same time does.
  return poll_event_timestamp(event) >= poll_event_timestamp(root);
}

// Only the poll's own sender can close it, and the earliest end wins: ends at 900 and 700 give
// 700. Expects events already passed by `relates_to_poll`.
std::optional<std::int64_t> poll_end_time(const std::vector<const json::value*>& related, const json::value& root) {
  std::optional<std::int64_t> end;
  for (const json::value* event : related) {
    if (!base::json_equal_missing_as_null(base::member(*event, "sender"), base::member(root, "sender"))) continue;
    if (!is_end(*event)) continue;
    const std::int64_t at = poll_event_timestamp(*event);
    if (!end || at < *end) end = at;
  }
  return end;
}

// The closing time is inclusive: with an end at 700, a response at 700 counts and one at 701 does
// not.
bool is_counted_response(const json::value& event, std::optional<std::int64_t> end_time) {
  if (!is_response_type(type_of(event))) return false;
  return !end_time || poll_event_timestamp(event) <= *end_time;
}

base::Result<json::value> poll_page(const json::value& page, std::string_view own_user_id) {
  static const json::value kNull;
  const json::value* found_root = base::member(page, "root");
  const json::value& root = found_root != nullptr ? *found_root : kNull;

  // 1-3: the start must be a poll with an answer list.
  if (removed(root)) return base::fail("This poll was removed");
  const json::object* content = base::object_member(root, "content");
  const json::value* body = nullptr;
  // Stops at the first key present, even if its value is null; that case then fails for want of
  // answers. Without content the pointer stays null.
  for (std::string_view key : kBodyKeys) {
    if (content != nullptr && (body = base::member(*content, key)) != nullptr) break;
  }
  if (body == nullptr) return base::fail("Invalid poll");
  const json::object* definition = body->if_object();
  const json::array* answers = definition != nullptr ? base::array_member(*definition, "answers") : nullptr;
  if (answers == nullptr) return base::fail("Poll answers unavailable");

  // 4: the definition's limits.
  const json::value* question_value = base::member(*definition, "question");
  const std::string question = question_value != nullptr ? poll_text_value(*question_value) : std::string();
  const std::uint64_t limit = selection_limit(*definition);
  const std::size_t n = answers->size();
  // The limit is counted in Unicode scalar values of the untrimmed question; trimming only detects
  // a blank one. A poll with 3 answers and `max_selections` 4 is refused, not cut down to 3.
  if (base::trim_white_space(question).empty() || base::count_scalar_values(question) > kQuestionLimit ||
      limit < 1 || limit > n || n < kMinAnswers || n > kMaxAnswers)
    return base::fail("Invalid poll definition");

  // 5: the answers and their IDs.
  std::vector<Answer> answer_list;
  std::map<std::string, std::uint32_t, std::less<>> counts;
  for (const auto& item : *answers) {
    const json::object* answer = item.if_object();
    const json::string* id = answer != nullptr ? answer_id(*answer) : nullptr;
    if (id == nullptr) return base::fail("Invalid answer ID");
    // The ID limit is in bytes. Uniqueness matters because the ID is the key under which votes are
    // counted.
    if (id->empty() || id->size() > kAnswerIdLimit || counts.count(std::string_view(*id)) != 0)
      return base::fail("Invalid or duplicate poll answer IDs");
    counts.emplace(std::string(*id), 0);
    answer_list.push_back(Answer{std::string(*id), poll_text_value(item)});
  }

  // 6-8: the redacted set and the related events that take part, one per event ID.
  std::set<std::string, std::less<>> redacted;
  if (const json::array* ids = base::array_member(page, "redactedIds")) {
    for (const auto& id : *ids)
      if (id.is_string()) redacted.emplace(id.get_string());
  }
  // If an event ID occurs twice, the later copy replaces the earlier, so one event cannot be taken
  // twice. The keys are views into the page, not copies.
  std::map<std::string_view, const json::value*> by_id;
  if (const json::array* events = base::array_member(page, "events")) {
    for (const auto& event : *events) {
      const json::string* id = base::string_member(event, "event_id");
      if (event.is_object() && id != nullptr && !id->empty()) by_id[std::string_view(*id)] = &event;
    }
  }
  std::vector<const json::value*> related;
  for (const auto& [id, event] : by_id)
    if (relates_to_poll(*event, root, redacted)) related.push_back(event);

  // 9-11: the end, then each sender's current response.
  const std::optional<std::int64_t> end_time = poll_end_time(related, root);
  std::map<std::string_view, const json::value*> current;
  for (const json::value* event : related) {
    // Late responses are dropped before the current one is picked, so a change of mind after the
    // end does not displace the vote cast in time.
    if (!is_counted_response(*event, end_time)) continue;
    const json::string* sender = base::string_member(*event, "sender");
    if (sender == nullptr || sender->empty()) continue;
    auto [slot, inserted] = current.emplace(std::string_view(*sender), event);
    if (!inserted && supersedes(*event, *slot->second)) slot->second = event;
  }

  // 12: counting; a current response that is not a valid selection counts for nothing.
  std::int32_t voters = 0;
  json::array my_answers;
  for (const auto& [sender, event] : current) {
    const json::array* chosen = selections(*event);
    // Too many selections void the response rather than being truncated, and the sender's earlier
    // response is not used in its place.
    if (chosen == nullptr || chosen->size() > limit) continue;
    std::set<std::string_view> seen;
    bool valid = true;
    // The whole selection is checked before anything is added. With limit 2 and answers a and b,
    // ["a","b"] adds one to both and one voter, while ["a","a"] and ["a","x"] add nothing.
    for (const auto& item : *chosen) {
      const json::string* id = item.if_string();
      if (id == nullptr || !seen.insert(std::string_view(*id)).second || counts.count(std::string_view(*id)) == 0) {
        valid = false;
        break;
      }
    }
    if (!valid) continue;
    // Set before the empty check, so an own empty response shows as no selection; it withdraws the
    // earlier vote and adds no voter.
    if (sender == own_user_id) my_answers = *chosen;
    if (chosen->empty()) continue;
    ++voters;
    // The lookup cannot miss, since each ID was found in `counts` during the check above.
    for (const auto& item : *chosen) ++counts.find(std::string_view(item.get_string()))->second;
  }

  // 13: an undisclosed poll shows nothing until it has ended.
  const std::string_view kind = base::text_member(*definition, "kind");
  // Any other kind, including a missing one, is treated as undisclosed.
  const bool undisclosed = kind != "org.matrix.msc3381.poll.disclosed" && kind != "m.poll.disclosed";
  const bool ended = end_time.has_value();
  if (undisclosed && !ended) {
    // The counts are zeroed, not erased, so the view still lists each answer ID. The user's own
    // selection stays visible.
    for (auto& [id, count] : counts) count = 0;
    voters = 0;
  }

  // 14: the view.
  json::array answer_views;
  for (const auto& answer : answer_list) answer_views.push_back(json::object{{"id", answer.id}, {"text", answer.text}});
  json::object count_view;
  for (const auto& [id, count] : counts) count_view[id] = count;
  // A further page or missing keys mark the result as incomplete, because the tally covers this
  // page alone. `missingKeys` is read as a boolean here.
  const json::value next = base::member_or_null(page, "next");
  const std::optional<bool> missing_flag = page.is_object() ? base::bool_member(page.get_object(), "missingKeys")
                                                            : std::nullopt;
  const bool missing_keys = missing_flag.value_or(false);
  return json::value(json::object{
      {"answers", std::move(answer_views)},
      {"counts", std::move(count_view)},
      {"ended", ended},
      {"eventId", base::member_or_null(root, "event_id")},
      {"incomplete", !next.is_null() || missing_keys},
      {"maxSelections", limit},
      {"missingKeys", missing_keys},
      {"myAnswers", std::move(my_answers)},
      {"next", next},
      {"question", question},
      {"senderId", base::member_or_null(root, "sender")},
      {"undisclosed", undisclosed},
      {"voters", voters},
  });
}

}  // namespace tovan::core
