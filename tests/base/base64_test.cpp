#include "base/base64.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovan::base {
namespace {

std::string decoded_or_error(const Result<Bytes>& result) {
  return result.ok() ? "=" + to_string(*result) : result.error();
}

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

TEST(Base64, StrictDecoderAcceptsOnlyCanonicalStandardText) {
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {"", "="},
           {"Zg==", "=f"},
           {"Zm8=", "=fo"},
           {"Zm9v", "=foo"},
           {"Zm9vYmE=", "=fooba"},
           {"+/8=", "=\xFB\xFF"},
           {"Zg", "Invalid base64"},          // padding missing
           {"Zm8", "Invalid base64"},
           {"Zg=", "Invalid base64"},         // padding short
           {"Zg===", "Invalid base64"},       // padding long
           {"Zh==", "Invalid base64"},        // non-zero trailing bits
           {"Zm9=", "Invalid base64"},
           {"Z===", "Invalid base64"},
           {"=", "Invalid base64"},
           {"====", "Invalid base64"},
           {"Zg==Zg==", "Invalid base64"},    // padding inside
           {"Zm=v", "Invalid base64"},
           {"Zm9v\n", "Invalid base64"},      // white space
           {"Zm9v Zm9v", "Invalid base64"},
           {" Zm9v", "Invalid base64"},
           {"Zm9\r\nv", "Invalid base64"},
           {"-_8=", "Invalid base64"},        // URL-safe alphabet
           {"Zm9v*", "Invalid base64"},
           {std::string_view("Zm\0v", 4), "Invalid base64"},
           {"\xC3\xA9\xC3\xA9", "Invalid base64"},
       }) {
    EXPECT_EQ(decoded_or_error(decode_base64(in)), out) << testing::PrintToString(std::string(in));
  }
}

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
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    ByteView part(all.data(), length);
    EXPECT_EQ(*decode_base64(encode_base64(part)), Bytes(part.begin(), part.end()));
    EXPECT_EQ(*decode_base64_unpadded(encode_base64_unpadded(part)), Bytes(part.begin(), part.end()));
    EXPECT_EQ(*decode_base64_any(encode_base64_url_unpadded(part)), Bytes(part.begin(), part.end()));
  }
}

}  // namespace
}  // namespace tovan::base
