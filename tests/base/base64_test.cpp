/*
 * Checks the base64 encoders and decoders against tables of exact texts, then against each other
 * on longer binary input. The encoders are compared in three forms: padded, unpadded and URL-safe.
 * The decoders differ in what they accept and in how precisely they name a fault, so their error
 * texts are part of what is fixed here.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovan::base {
namespace {

// Puts success and failure into one comparable string. The leading "=" marks success, so empty
// decoded data gives "=" and decoded bytes can't pass for an error text.
std::string decoded_or_error(const Result<Bytes>& result) {
  return result.ok() ? "=" + to_string(*result) : result.error();
}

// The inputs cover groups of one, two and three bytes. FB FF splits into the values 62, 63 and 60,
// which give "+/8"; only 62 and 63 are written differently in the URL-safe alphabet, hence "-_8".
TEST(Base64, EncodesStandardAndMatrixForms) {
  struct Case { std::string_view in, padded, unpadded, url; };
  for (auto [in, padded, unpadded, url] : std::initializer_list<Case>{
           {"", "", "", ""},
           {"f", "Zg==", "Zg", "Zg"},
           {"fo", "Zm8=", "Zm8", "Zm8"},
           {"foo", "Zm9v", "Zm9v", "Zm9v"},
           {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
           {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
           {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
           {"\xFB\xFF", "+/8=", "+/8", "-_8"},
           {"\xFB\xEF\xBE", "++++", "++++", "----"},
       }) {
    EXPECT_EQ(encode_base64(in), padded) << in;
    EXPECT_EQ(encode_base64(as_bytes(in)), padded) << in;
    EXPECT_EQ(encode_base64_unpadded(as_bytes(in)), unpadded) << in;
    EXPECT_EQ(encode_base64_url_unpadded(as_bytes(in)), url) << in;
  }
}

// Errors give the byte in decimal and its offset from zero. In "Zh==", h stands for 33, binary
// 100001, and one byte uses only its top two bits; the other four must be zero, so 104 (the letter
// h) at offset 1 is refused, while g, 100000, passes.
TEST(Base64, StrictDecoderAcceptsOnlyCanonicalStandardText) {
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {"", "="},
           {"Zg==", "=f"},
           {"Zm8=", "=fo"},
           {"Zm9v", "=foo"},
           {"Zm9vYmE=", "=fooba"},
           {"+/8=", "=\xFB\xFF"},
           {"Zg", "Invalid padding"},         // padding missing
           {"Zm8", "Invalid padding"},
           {"Zm9vZg", "Invalid padding"},
           {"Zg=", "Invalid padding"},        // padding short
           {"Zh", "Invalid padding"},         // missing padding is found before the unused bits
           {"Z", "Invalid input length: 1"},  // a last group of one symbol
           {"Zm9vZ", "Invalid input length: 5"},
           {"Zg===", "Invalid symbol 61, offset 2."},  // padding long
           {"Zh==", "Invalid last symbol 104, offset 1."},  // non-zero unused bits
           {"Zm9=", "Invalid last symbol 57, offset 2."},
           {"Zm9vZm9=", "Invalid last symbol 57, offset 6."},
           {"Z===", "Invalid symbol 61, offset 1."},
           {"=", "Invalid symbol 61, offset 0."},
           {"====", "Invalid symbol 61, offset 0."},
           {"Zm9v=", "Invalid symbol 61, offset 4."},
           {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // padding inside
           {"Zm=v", "Invalid symbol 61, offset 2."},
           {"Zg=a", "Invalid symbol 61, offset 2."},
           {"Zm9v\n", "Invalid symbol 10, offset 4."},  // white space
           {"Zm9v Zm9v", "Invalid symbol 32, offset 4."},
           {" Zm9v", "Invalid symbol 32, offset 0."},
           {"Zm9\r\nv", "Invalid symbol 13, offset 3."},
           {"-_8=", "Invalid symbol 45, offset 0."},  // URL-safe alphabet
           {"Zm9v*", "Invalid symbol 42, offset 4."},
           {"Zm9v*A", "Invalid symbol 42, offset 4."},
           {std::string_view("Zm\0v", 4), "Invalid symbol 0, offset 2."},
           {"\xC3\xA9\xC3\xA9", "Invalid symbol 195, offset 0."},
           // A stray byte that makes the text one symbol too long is named
           // before faults earlier in the text.
           {"Z*9vZm9v\n", "Invalid symbol 10, offset 8."},
           {"Z*9vZm9v", "Invalid symbol 42, offset 1."},
       }) {
    // PrintToString escapes control bytes and NUL, so a failing row stays readable.
    EXPECT_EQ(decoded_or_error(decode_base64(in)), out) << testing::PrintToString(std::string(in));
  }
}

// The tolerant decoder takes both alphabets, with full padding or none, and ignores unused bits.
// Partial padding and white space are still refused, as is a lone symbol, whose 6 bits can't fill
// a byte.
TEST(Base64, UnpaddedAndTolerantDecoders) {
  struct Case { std::string_view in, unpadded, any; };
  for (auto [in, unpadded, any] : std::initializer_list<Case>{
           {"", "=", "="},
           {"Zg", "=f", "=f"},
           {"Zm9vYmE", "=fooba", "=fooba"},
           {"Zg==", "Invalid base64", "=f"},
           {"Zh", "Invalid base64", "=f"},          // trailing bits ignored by the tolerant one
           {"+/8", "=\xFB\xFF", "=\xFB\xFF"},
           {"-_8", "Invalid base64", "=\xFB\xFF"},
           {"-_8=", "Invalid base64", "=\xFB\xFF"},
           {"Z", "Invalid base64", "Invalid base64"},
           {"Zg=", "Invalid base64", "Invalid base64"},
           {"Zg = ", "Invalid base64", "Invalid base64"},
           {"Zm9v\n", "Invalid base64", "Invalid base64"},
       }) {
    EXPECT_EQ(decoded_or_error(decode_base64_unpadded(in)), unpadded) << in;
    EXPECT_EQ(decoded_or_error(decode_base64_any(in)), any) << in;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // The lengths are 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they go
  // through all three sizes of the last group.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    ByteView part(all.data(), length);
    EXPECT_EQ(*decode_base64(encode_base64(part)), Bytes(part.begin(), part.end()));
    EXPECT_EQ(*decode_base64_unpadded(encode_base64_unpadded(part)), Bytes(part.begin(), part.end()));
    // URL-safe text goes through the tolerant decoder because the other two refuse "-" and "_".
    EXPECT_EQ(*decode_base64_any(encode_base64_url_unpadded(part)), Bytes(part.begin(), part.end()));
  }
}

}  // namespace
}  // namespace tovan::base
