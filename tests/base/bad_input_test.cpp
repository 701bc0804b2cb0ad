// Random and hostile bytes through every decoder of the base library: each
// answers a value or an error text, and what it answers holds its promises.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/uuid.h"

namespace tovan::base {
namespace {

std::string random_text(std::mt19937& random, std::string_view alphabet, std::size_t max_length) {
  std::uniform_int_distribution<std::size_t> length(0, max_length);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out(length(random), '\0');
  for (auto& c : out) c = alphabet[pick(random)];
  return out;
}

std::string all_bytes() {
  std::string out;
  for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
  return out;
}

TEST(BadInput, DecodersAnswerValueOrTextForRandomBytes) {
  std::mt19937 random(20261217);
  const std::string bytes = all_bytes();
  const std::string json_like = "{}[]\",:0123456789.eE+-truefalsnl \\u\n\xC3\xA9\xFF";
  const std::string base64_like = "ABCxyz019+/=-_ \n";
  for (int round = 0; round < 3000; ++round) {
    std::string noise = random_text(random, bytes, 64);
    std::string json_text = random_text(random, json_like, 48);
    std::string base64_text = random_text(random, base64_like, 24);

    for (const std::string& text : {noise, json_text}) {
      auto value = parse_json(text);
      if (value.ok()) {
        // Whatever parses writes back to text that parses to an equal value.
        auto again = parse_json(write_compact(*value));
        ASSERT_TRUE(again.ok()) << write_compact(*value);
        EXPECT_TRUE(json_equal(*value, *again)) << text;
        EXPECT_TRUE(is_valid_utf8(write_pretty(*value)));
      } else {
        EXPECT_FALSE(value.error().empty());
      }
    }

    // The strict decoder accepts only what the encoder writes.
    if (auto decoded = decode_base64(base64_text); decoded.ok()) {
      EXPECT_EQ(encode_base64(*decoded), base64_text);
    }
    if (auto decoded = decode_base64_unpadded(base64_text); decoded.ok()) {
      EXPECT_EQ(encode_base64_unpadded(*decoded), base64_text);
    }
    (void)decode_base64_any(base64_text);
    (void)decode_base64(noise);

    std::string lossy = decode_utf8_lossy(noise);
    EXPECT_TRUE(is_valid_utf8(lossy));
    EXPECT_EQ(count_scalar_values(lossy), count_scalar_values(noise));
    EXPECT_EQ(is_valid_utf8(noise), lossy == noise);
    EXPECT_TRUE(is_valid_utf8(to_lower(noise)));
    EXPECT_LE(trim_white_space(noise).size(), noise.size());
    EXPECT_FALSE(parse_uuid(noise).ok() && noise.size() < 32);
  }
}

}  // namespace
}  // namespace tovan::base
