#pragma once
// Decoding of HTML character references (named, decimal and hexadecimal) as the
// HTML Standard decodes them inside attribute values.

#include <string>
#include <string_view>

namespace tovan::core {

// "&amp;" becomes "&", "&#58;" ":", "&#x1F600;" the emoji; a legacy name without
// ";" followed by "=" or a letter or digit stays as written, as in attributes.
std::string decode_html_char_refs(std::string_view text);

}  // namespace tovan::core
