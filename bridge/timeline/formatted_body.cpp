/*
 * Adds the HTML part to a message, testing a trimmed view for blankness but storing the text
 * untrimmed.
 */
#include "bridge/timeline/formatted_body.h"

#include <boost/json.hpp>

#include "base/unicode.h"

namespace tovan::bridge {

void add_formatted_body(boost::json::object& content, std::optional<std::string_view> formatted_body) {
  if (!formatted_body || base::trim_white_space(*formatted_body).empty()) return;
  // Either key is overwritten if the content already has it.
  content["format"] = "org.matrix.custom.html";
  content["formatted_body"] = *formatted_body;
}

}  // namespace tovan::bridge
