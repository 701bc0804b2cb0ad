/*
 * Finds one line of text for a poll by searching its JSON for extensible-event text blocks. The
 * event's content is searched first, then the question inside the poll, and a fixed word ends the
 * chain.
 */
#include "bridge/timeline/poll_text.h"

#include <boost/json.hpp>

#include "bridge/event_json.h"

namespace tovan::bridge {
namespace json = boost::json;

// Searches depth first and stops at the first text, even an empty one. For {"m.text": [{"body":
// "Lunch?"}]} it goes from the object to the list, to its first element and to that body, giving
// "Lunch?".
std::optional<std::string> text_block_text(const json::value& value) {
  if (value.is_string()) return std::string(value.as_string());
  if (const json::object* object = value.if_object()) {
    for (std::string_view key : {"org.matrix.msc1767.text", "m.text"}) {
      if (const json::value* member = object->if_contains(key))
        if (auto text = text_block_text(*member)) return text;
    }
    if (auto body = json_text(object->if_contains("body"))) return std::string(*body);
    return std::nullopt;
  }
  if (const json::array* array = value.if_array()) {
    for (const json::value& element : *array)
      if (auto text = text_block_text(element)) return text;
  }
  return std::nullopt;
}

std::string poll_question_text(const json::value& event) {
  const json::value* content = base::member(event, "content");
  const json::value* poll = nullptr;
  for (std::string_view key : {"org.matrix.msc3381.poll.start", "m.poll", "m.poll.start"}) {
    // The first key present wins, whatever its value; if that is not an object, the question is
    // skipped and no later key is tried.
    if ((poll = base::member(content, key))) break;
  }
  if (content)
    if (auto text = text_block_text(*content)) return *text;
  if (poll && poll->is_object())
    if (const json::value* question = poll->as_object().if_contains("question"))
      if (auto text = text_block_text(*question)) return *text;
  return "Poll";
}

}  // namespace tovan::bridge
