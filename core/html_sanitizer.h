#pragma once
// The fixed policy of the message HTML sanitiser, for code that checks its
// output. sanitize_message_html itself is declared in core/presentation.h.

#include <string_view>

namespace tovan::core {

// Names in lower case.
bool is_allowed_html_element(std::string_view element);
// Allowed on this element (lang and title on every allowed element).
bool is_allowed_html_attribute(std::string_view element, std::string_view attribute);
// href and src: the attributes whose values are URLs.
bool is_url_attribute(std::string_view attribute);
// An absolute URL with the scheme http, https, matrix or mxc, or a relative reference.
bool is_allowed_url_value(std::string_view value);

}  // namespace tovan::core
