/*
 * Checks a content URI once and then keeps it as a single string with the offset of its dividing
 * slash. Parsing is the step that builds an MxcUri from text, so the accessors cut their views at
 * that offset without testing again. All refusals carry the same text.
 */
#include "base/mxc.h"

#include "base/server_name.h"

namespace tovan::base {
namespace {

constexpr std::string_view kScheme = "mxc://";

bool is_media_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-';
}

}  // namespace

std::string_view MxcUri::server_name() const {
  return std::string_view(text_).substr(kScheme.size(), slash_ - kScheme.size());
}

// The view points into text_, so it must not outlive this MxcUri.
std::string_view MxcUri::media_id() const { return std::string_view(text_).substr(slash_ + 1); }

Result<MxcUri> parse_mxc_uri(std::string_view text) {
  if (text.size() > kContentUriLimit || text.substr(0, kScheme.size()) != kScheme) {
    return fail(std::string(kInvalidContentUriText));
  }
  const std::size_t slash = text.find('/', kScheme.size());
  if (slash == std::string_view::npos || slash + 1 == text.size()) {
    return fail(std::string(kInvalidContentUriText));
  }
  const std::string_view server = text.substr(kScheme.size(), slash - kScheme.size());
  // "." and ".." would read as path steps wherever the server name becomes a segment.
  if (!is_valid_server_name(server) || server.find_first_not_of('.') == std::string_view::npos) {
    return fail(std::string(kInvalidContentUriText));
  }
  for (char c : text.substr(slash + 1)) {
    if (!is_media_id_char(c)) return fail(std::string(kInvalidContentUriText));
  }
  return MxcUri(std::string(text), slash);
}

}  // namespace tovan::base
