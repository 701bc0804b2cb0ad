#pragma once
// UTF-8 text helpers: validation, lossy decoding, counting, White_Space
// trimming and lower-casing (ICU, locale independent).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::base {

bool is_valid_utf8(std::string_view bytes);
// Ok, or "invalid UTF-8 at byte <offset>".
Status validate_utf8(std::string_view bytes);

// Replaces every maximal invalid subsequence with U+FFFD (the Unicode
// "substitution of maximal subparts" practice); valid input is unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Unicode scalar values in the text (invalid bytes count as their U+FFFD).
std::size_t count_scalar_values(std::string_view text);
// UTF-16 code units of the text (invalid bytes count as their U+FFFD).
std::size_t utf16_length(std::string_view text);

// The text up to the end of its first `count` scalar values (all of it when
// shorter). An invalid byte counts as one value, as in count_scalar_values.
std::string_view first_scalar_values(std::string_view text, std::size_t count);

// Appends the UTF-8 bytes of one code point (the caller decides what a surrogate becomes).
void append_utf8(std::string& out, char32_t c);

// Lossy conversions (invalid input becomes U+FFFD).
std::u32string utf8_to_scalars(std::string_view text);
std::string scalars_to_utf8(std::u32string_view scalars);
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes leading/trailing White_Space characters (input must be valid UTF-8;
// invalid bytes are never trimmed).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
// Nothing but White_Space (or nothing at all).
bool is_blank(std::string_view text);

// Full Unicode lower-casing without locale rules (e.g. "İ" becomes "i̇",
// final sigma handled). Invalid input is first made lossy.
std::string to_lower(std::string_view text);
// As to_lower, into `out` (its storage reused, the case map opened once a
// thread): for callers lowering many texts.
void to_lower_into(std::string_view text, std::string& out);

}  // namespace tovan::base
