/*
 * Reduces link text to the facts the link rules test: one entry point flattens a full URL parse,
 * the other cleans the text and only looks for a leading scheme, so it can be true where the parse
 * fails.
 */
#include "core/link_url.h"

#include "base/url.h"

namespace tovan::core {
namespace {

// Plain ASCII ranges, independent of the locale and defined for negative char values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading and trailing C0 controls and spaces dropped, tabs and line breaks removed.
std::string preprocess(std::string_view text) {
  // Bytes compare as unsigned, or UTF-8 bytes from 0x80 up would count as negative and be trimmed.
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
  // The scan must stop on a colon: "mailto:a" gives 6, "a/b:c" stops at the slash and gives 0.
  return (i < text.size() && text[i] == ':') ? i : 0;
}

}  // namespace

// The cleaned temporary outlives the call, and only a length leaves it.
bool starts_with_url_scheme(std::string_view text) { return scheme_length(preprocess(text)) > 0; }

std::optional<LinkUrl> parse_link_url(std::string_view text) {
  auto parsed = base::parse_url(text);
  if (!parsed) return std::nullopt;
  LinkUrl url;
  url.scheme = parsed->scheme;
  if (parsed->host) url.host = parsed->host->text;
  url.has_credentials = parsed->has_credentials();
  url.path = parsed->pathname();
  url.has_query = parsed->query.has_value();
  url.has_fragment = parsed->fragment.has_value();
  return url;
}

}  // namespace tovan::core
