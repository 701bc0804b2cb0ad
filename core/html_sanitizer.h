#pragma once
// The fixed policy of the message HTML sanitiser, for code that checks its
// output. sanitize_message_html itself is declared in core/presentation.h.

#include <cstddef>
#include <string_view>

namespace tovan::core {

// What one parse of message HTML may cost, as read ahead of the parser by
// following its tokenizer and (conservatively) its tree builder. Past any of
// the bounds below the message is shown as its plain body.
struct HtmlParseCost {
  std::size_t depth = 0;       // most elements open at once
  std::size_t formatting = 0;  // most formatting elements the parser keeps to re-open
  std::size_t attributes = 0;  // most attributes on one tag
  std::size_t copied = 0;      // output bytes of the elements the parser re-opens or copies, and of link rels
  // Elements whose parsing the reader follows only roughly (forms and their
  // controls, templates, embedded objects): none is allowed in a message, and
  // each changes how what follows it parses.
  std::size_t unfollowed = 0;
  bool within_bounds(std::size_t input_size) const;
};

// Open formatting elements (b, i, font, a, ...) the parser re-creates at each
// new block; more than this and each block would copy them all.
inline constexpr std::size_t kMessageHtmlFormattingLimit = 64;
// A few of the elements the reader follows only roughly are fine; many are a
// construction.
inline constexpr std::size_t kMessageHtmlUnfollowedLimit = 16;
// The parser checks each attribute against the tag's others.
inline constexpr std::size_t kMessageHtmlAttributeLimit = 64;

// Stops reading as soon as a bound is passed.
HtmlParseCost measure_html_parse_cost(std::string_view html);

// Names in lower case.
bool is_allowed_html_element(std::string_view element);
// Allowed on this element (lang and title on every allowed element).
bool is_allowed_html_attribute(std::string_view element, std::string_view attribute);
// href and src: the attributes whose values are URLs.
bool is_url_attribute(std::string_view attribute);
// An absolute URL with the scheme http, https, matrix or mxc, or a relative reference.
bool is_allowed_url_value(std::string_view value);

}  // namespace tovan::core
