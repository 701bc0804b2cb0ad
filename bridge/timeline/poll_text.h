#pragma once
// The one line of text that stands for a poll start event.

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>

namespace tovan::bridge {

// The text a JSON value holds as an extensible-event text block: a string, an
// "org.matrix.msc1767.text" or "m.text" member, a string `body`, or a list of blocks.
std::optional<std::string> text_block_text(const boost::json::value& value);

// The event's fallback text, else its poll question, else "Poll".
std::string poll_question_text(const boost::json::value& event);

}  // namespace tovan::bridge
