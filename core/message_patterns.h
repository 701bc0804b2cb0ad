#pragma once
// Regular expressions shared by the message renderer and the emoji extraction,
// compiled once on first use and read-only afterwards. Internal to core.

#include <re2/re2.h>

#include <cstddef>
#include <string_view>

namespace tovan::core {

// ":name:" or ":name/0a1b2c3d:", the name 1 to 100 of A-Z a-z 0-9 _ -.
const re2::RE2& emoji_code_pattern();

// White space as the Unicode White_Space property has it, for character classes.
inline constexpr const char* kUnicodeWhiteSpaceClass =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// Calls `on_match(begin, end)` for each match of `pattern` in `text`, left to
// right and not overlapping, while it returns true.
template <typename OnMatch>
void for_each_match(const re2::RE2& pattern, std::string_view text, OnMatch on_match) {
  const re2::StringPiece input(text.data(), text.size());
  std::size_t position = 0;
  re2::StringPiece match;
  while (position <= text.size() && pattern.Match(input, position, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const std::size_t begin = static_cast<std::size_t>(match.data() - text.data());
    const std::size_t end = begin + match.size();
    if (!on_match(begin, end)) return;
    position = end > begin ? end : end + 1;
  }
}

}  // namespace tovan::core
