#pragma once
// What the message and library link rules need to know of an absolute URL,
// parsed by the WHATWG URL rules without a base.

#include <optional>
#include <string>
#include <string_view>

namespace tovan::core {

struct LinkUrl {
  std::string scheme;               // lower case, without ":"
  std::optional<std::string> host;  // the serialised host; none when the URL has none
  bool has_credentials = false;     // a user name or password before the host
  std::string path;                 // the serialised path
  bool has_query = false;
  bool has_fragment = false;
};

// None when `text` is not an absolute URL.
std::optional<LinkUrl> parse_link_url(std::string_view text);

// True when `text`, as the URL parser reads it (surrounding controls and spaces
// dropped, tabs and line breaks removed), begins with a scheme and ":".
// A text without one is a relative reference.
bool starts_with_url_scheme(std::string_view text);

}  // namespace tovan::core
