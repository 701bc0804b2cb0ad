/*
 * Builds the JSON contents of poll starts, votes and ends, and takes the definition out of a
 * received start. The naming of a vote or end comes from uses_unstable_names, applied to the
 * start's event type. The resulting flag has to go unchanged to both the content builder and the
 * type function, or the event would carry one naming in its type and the other in its body.
 */
#include "bridge/polls/poll_events.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "bridge/event_json.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

// Searched in this order, so a start that carries several of these keys is read from the leftmost
// one.
constexpr std::string_view kDefinitionKeys[] = {"org.matrix.msc3381.poll.start", "m.poll", "m.poll.start"};
constexpr std::string_view kTextKey = "org.matrix.msc1767.text";

json::object reference(std::string_view start_id) {
  return json::object{{"rel_type", "m.reference"}, {"event_id", start_id}};
}

}  // namespace

base::Result<json::object> load_poll_start(const json::value& event) {
  const std::string type = event_type_or_unknown(event);
  if (type != "m.poll.start" && type != kUnstablePollStartType) return base::fail(std::string(kPollUnavailableText));
  // Tested before the content: a redacted event has lost its definition and would otherwise end as
  // "Invalid poll" instead of the unavailable text.
  if (is_redacted_event(event, type)) return base::fail(std::string(kPollUnavailableText));
  const json::value* content = base::member(event, "content");
  if (content == nullptr || !content->is_object()) return base::fail("Invalid poll");
  for (std::string_view key : kDefinitionKeys) {
    const json::value* definition = base::member(*content, key);
    if (definition == nullptr) continue;
    // The first key present decides, whatever its value.
    if (!definition->is_object()) return base::fail("Invalid poll");
    return definition->get_object();
  }
  return base::fail("Invalid poll");
}

json::object poll_start_content(std::string_view question, const std::vector<std::string>& answers,
                                std::uint64_t max_selections, bool undisclosed) {
  json::array answer_list;
  std::string fallback(question);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // IDs count from 0 and the fallback lines from 1: "Lunch?" with "Pizza" and "Soup" gives
    // answer-0 and answer-1, and the text "Lunch?", "1. Pizza", "2. Soup" on three lines.
    answer_list.push_back(json::object{{"id", "answer-" + std::to_string(i)}, {kTextKey, answers[i]}});
    fallback += "\n" + std::to_string(i + 1) + ". " + answers[i];
  }
  json::object definition{
      {"question", json::object{{kTextKey, question}}},
      {"answers", std::move(answer_list)},
      {"max_selections", max_selections},
      {"kind", undisclosed ? "org.matrix.msc3381.poll.undisclosed" : "org.matrix.msc3381.poll.disclosed"}};
  return json::object{{kTextKey, std::move(fallback)}, {kUnstablePollStartType, std::move(definition)}};
}

// The prefix is 11 characters long; substr stops at the end of a shorter type, so "m.poll"
// compares unequal rather than throwing.
bool uses_unstable_names(std::string_view start_type) { return start_type.substr(0, 11) == "org.matrix."; }

json::object poll_response_content(std::string_view start_id, const json::array& answers, bool unstable) {
  if (unstable)
    return json::object{{"m.relates_to", reference(start_id)},
                        {"org.matrix.msc3381.poll.response", json::object{{"answers", answers}}}};
  return json::object{{"m.relates_to", reference(start_id)}, {"m.selections", answers}};
}

json::object poll_end_content(std::string_view start_id, bool unstable) {
  if (unstable)
    return json::object{{"m.relates_to", reference(start_id)},
                        {"org.matrix.msc3381.poll.end", json::object()},
                        {kTextKey, "Poll ended"}};
  return json::object{{"m.relates_to", reference(start_id)},
                      {"m.text", json::array{json::object{{"body", "Poll ended"}}}}};
}

std::string_view poll_response_type(bool unstable) {
  return unstable ? "org.matrix.msc3381.poll.response" : "m.poll.response";
}

std::string_view poll_end_type(bool unstable) { return unstable ? "org.matrix.msc3381.poll.end" : "m.poll.end"; }

// A max_selections of 0 comes back as 0; only a missing or unfit value falls back to 1.
std::uint64_t definition_max_selections(const json::object& definition) {
  return json_unsigned(base::member(definition, "max_selections")).value_or(1);
}

}  // namespace tovan::bridge
