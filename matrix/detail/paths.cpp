/*
 * Turns path segments and query pairs into a request URL. build_url sends each piece through
 * percent_encode, except dot-only segments, so after the base the only bare separators are the
 * ones it writes itself.
 */
#include "matrix/detail/paths.h"

namespace tovan::matrix {

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned keeps c >> 4 within 0 to 15; "é" in UTF-8 (C3 A9) becomes "%C3%A9".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string build_url(std::string_view base, const std::vector<std::string>& segments, const QueryParams& query) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (const auto& segment : segments) {
    // Written for an empty segment too, so {"a", "", "b"} gives "/a//b".
    url.push_back('/');
    // "." and ".." would be resolved as path steps by the server: encode them too.
    if (!segment.empty() && segment.find_first_not_of('.') == std::string::npos) {
      for (size_t i = 0; i < segment.size(); ++i) url += "%2E";
    } else {
      url += percent_encode(segment);
    }
  }
  // Only the first pair gets '?'.
  char separator = '?';
  for (const auto& [name, value] : query) {
    url.push_back(separator);
    separator = '&';
    url += percent_encode(name);
    url.push_back('=');
    url += percent_encode(value);
  }
  return url;
}

}  // namespace tovan::matrix
