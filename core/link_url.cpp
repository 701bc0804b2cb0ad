#include "core/link_url.h"

#include <algorithm>

namespace tovan::core {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Leading and trailing C0 controls and spaces dropped, tabs and line breaks removed.
std::string preprocess(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  }
  return out;
}

// Length of the scheme at the start of `text` (0 when there is none).
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    ++i;
  }
  return (i < text.size() && text[i] == ':') ? i : 0;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool starts_with_url_scheme(std::string_view text) { return scheme_length(preprocess(text)) > 0; }

// Interim parser for the parts above; base/url takes its place.
std::optional<LinkUrl> parse_link_url(std::string_view text) {
  const std::string input = preprocess(text);
  const std::size_t scheme_len = scheme_length(input);
  if (scheme_len == 0) return std::nullopt;
  LinkUrl url;
  url.scheme.reserve(scheme_len);
  for (std::size_t i = 0; i < scheme_len; ++i) url.scheme += lower(input[i]);
  std::string_view rest = std::string_view(input).substr(scheme_len + 1);

  const std::size_t fragment_at = rest.find('#');
  if (fragment_at != std::string_view::npos) {
    url.has_fragment = true;
    rest = rest.substr(0, fragment_at);
  }
  const bool special = is_special(url.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      url.has_credentials = !userinfo.empty() && userinfo != ":";
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (!(host.size() > 0 && host[0] == '[')) {
      const std::size_t colon = host.rfind(':');
      if (colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
        host = host.substr(0, colon);
      }
    }
    if (special && url.scheme != "file" && host.empty()) return std::nullopt;
    std::string serialised;
    for (char c : host) {
      if (host[0] != '[' && is_forbidden_host_char(c)) return std::nullopt;
      serialised += special ? lower(c) : c;
    }
    url.host = std::move(serialised);
  }
  const std::size_t query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    url.has_query = true;
    rest = rest.substr(0, query_at);
  }
  url.path = std::string(rest);
  if (special) std::replace(url.path.begin(), url.path.end(), '\\', '/');
  if (special && url.path.empty()) url.path = "/";
  return url;
}

}  // namespace tovan::core
