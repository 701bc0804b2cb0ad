#include "base/unicode.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovan::base {
namespace {

TEST(Unicode, ValidatesUtf8) {
  struct Case { std::string_view in; bool valid; };
  for (auto [in, valid] : std::initializer_list<Case>{
           {"", true},
           {"plain ascii", true},
           {"é 日本 😀", true},
           {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
           {"\xC0\x80", false},                  // overlong NUL
           {"\xE0\x80\x80", false},              // overlong
           {"\xED\xA0\x80", false},              // surrogate U+D800
           {"\xF4\x90\x80\x80", false},          // above U+10FFFF
           {"\xF5\x80\x80\x80", false},
           {"\x80", false},                      // lone continuation
           {"\xE6\x97", false},                  // truncated
           {"ok\xFF", false},
       }) {
    EXPECT_EQ(is_valid_utf8(in), valid) << testing::PrintToString(std::string(in));
    EXPECT_EQ(validate_utf8(in).ok(), valid);
  }
  EXPECT_EQ(validate_utf8("ab\xFF").error(), "invalid UTF-8 at byte 2");
}

TEST(Unicode, LossyDecodingReplacesMaximalSubparts) {
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {"valid é", "valid é"},
           {"a\xFF" "b", "a\uFFFD" "b"},
           {"\xE6\x97" "x", "\uFFFDx"},                 // truncated sequence: one U+FFFD
           {"\xF0\x9F\x98", "\uFFFD"},                  // truncated at end
           {"\xC0\x80", "\uFFFD\uFFFD"},                // never-valid bytes: one each
           {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},      // surrogate: each byte
           {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
           {"\x80\x80", "\uFFFD\uFFFD"},
           {"\xE2\x82\xAC\xE2\x82", "€\uFFFD"},
       }) {
    EXPECT_EQ(decode_utf8_lossy(in), out) << testing::PrintToString(std::string(in));
  }
}

TEST(Unicode, CountsScalarValuesAndUtf16Units) {
  struct Case { std::string_view in; std::size_t scalars, utf16; };
  for (auto [in, scalars, utf16] : std::initializer_list<Case>{
           {"", 0, 0},
           {"abc", 3, 3},
           {"é", 1, 1},
           {"日本語", 3, 3},
           {"😀", 1, 2},
           {"e\u0301", 2, 2},          // combining accent is its own scalar
           {"👍🏽", 2, 4},
           {"a\xFF" "b", 3, 3},        // the invalid byte counts as its U+FFFD
       }) {
    EXPECT_EQ(count_scalar_values(in), scalars) << in;
    EXPECT_EQ(utf16_length(in), utf16) << in;
  }
}

TEST(Unicode, TakesTheFirstScalarValues) {
  struct Case { std::string_view in; std::size_t count; std::string_view out; };
  for (auto [in, count, out] : std::initializer_list<Case>{
           {"hello", 3, "hel"},
           {"hello", 10, "hello"},
           {"日本語です", 2, "日本"},
           {"a😀b", 2, "a😀"},
           {"e\u0301x", 1, "e"},
           {"", 5, ""},
           {"abc", 0, ""},
       }) {
    EXPECT_EQ(first_scalar_values(in, count), out) << in;
  }
}

TEST(Unicode, ConvertsBetweenEncodings) {
  std::string text = "a é 😀";
  EXPECT_EQ(utf8_to_utf16(text), u"a é 😀");
  EXPECT_EQ(utf16_to_utf8(u"a é 😀"), text);
  EXPECT_EQ(utf8_to_scalars(text), U"a é 😀");
  EXPECT_EQ(scalars_to_utf8(U"a é 😀"), text);
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t{0xD800}) + u"x"), "\uFFFDx");
  EXPECT_EQ(scalars_to_utf8(std::u32string(1, char32_t{0xDC00})), "\uFFFD");
  EXPECT_EQ(scalars_to_utf8(std::u32string(1, char32_t{0x110000})), "\uFFFD");
}

TEST(Unicode, TrimsByWhiteSpaceProperty) {
  struct Case { std::string_view in, both, start, end; };
  for (auto [in, both, start, end] : std::initializer_list<Case>{
           {"  a b  ", "a b", "a b  ", "  a b"},
           {"\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
           {"\u00A0\u3000日本\u2003", "日本", "日本\u2003", "\u00A0\u3000日本"},
           {"\u0085\u1680\u2028\u2029\u202F\u205Fz\u200A", "z", "z\u200A",
            "\u0085\u1680\u2028\u2029\u202F\u205Fz"},
           // Zero-width space and BOM are not White_Space.
           {"\u200Bq\uFEFF", "\u200Bq\uFEFF", "\u200Bq\uFEFF", "\u200Bq\uFEFF"},
           {"   ", "", "", ""},
           {"", "", "", ""},
           {" \xFF ", "\xFF", "\xFF ", " \xFF"},
       }) {
    EXPECT_EQ(trim_white_space(in), both) << in;
    EXPECT_EQ(trim_white_space_start(in), start) << in;
    EXPECT_EQ(trim_white_space_end(in), end) << in;
  }
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
}

TEST(Unicode, LowerCasesWithoutLocaleRules) {
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {"Hello WORLD", "hello world"},
           {"ÀÉÎÕÜ", "àéîõü"},
           {"İstanbul", "i\u0307stanbul"},   // full mapping, not the Turkish one
           {"I", "i"},
           {"ΟΔΟΣ", "οδος"},                 // final sigma
           {"ΣΑ", "σα"},
           {"ẞ", "ß"},
           {"АБВ", "абв"},
           {"already lower 123", "already lower 123"},
           {"", ""},
           {"A\xFF", "a\uFFFD"},
       }) {
    EXPECT_EQ(to_lower(in), out) << in;
    // Into a reused buffer that held a longer text: nothing of it is left.
    std::string buffer = "a much longer text that was lowered before this one";
    to_lower_into(in, buffer);
    EXPECT_EQ(buffer, out) << in;
  }
}

}  // namespace
}  // namespace tovan::base
