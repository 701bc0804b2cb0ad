#include "desktop/embedded_assets.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/unicode.h"

namespace tovan::desktop {
namespace {

TEST(EmbeddedAssets, PageAndAppIconAreServedWhole) {
  auto page = find_embedded_asset("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html");
  auto html = decompress_asset(*page);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<div id=\"app\">"), std::string::npos);
  auto icon = find_embedded_asset("/app-icon.png");
  ASSERT_TRUE(icon);
  auto png = decompress_asset(*icon);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->size(), icon->plain_size);
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

TEST(EmbeddedAssets, OnlyExactKeysAreFound) {
  for (const char* path : {"index.html", "/INDEX.HTML", "/index.html/", "/../index.html", "/", "/missing.js"}) {
    EXPECT_FALSE(find_embedded_asset(path)) << path;
  }
}

// The policy names the hash of the very script the page loads, and only pages get hashes.
TEST(EmbeddedAssets, PagePolicyCarriesTheScriptHash) {
  auto html = decompress_asset(*find_embedded_asset("/index.html"));
  std::smatch found;
  ASSERT_TRUE(std::regex_search(*html, found, std::regex(R"re(<script[^>]*src="([^"]+\.js)")re")));
  auto script = find_embedded_asset(found[1].str());
  ASSERT_TRUE(script) << found[1];
  EXPECT_EQ(script->mime, "text/javascript");
  auto bytes = decompress_asset(*script);
  auto digest = base::sha256(std::string_view(*bytes));
  const std::string hash = "'sha256-" + base::encode_base64(base::ByteView(digest.data(), digest.size())) + "'";
  const std::string policy = content_security_policy("/index.html");
  EXPECT_EQ(policy.rfind("default-src 'self'; script-src 'self' " + hash + ";", 0), 0u) << policy;
  EXPECT_NE(policy.find("object-src 'none'; base-uri 'none'; form-action 'none'"), std::string::npos);
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline'; img-src 'self' asset: blob: data:; media-src 'self' asset: blob:;"),
            std::string::npos);
  EXPECT_EQ(content_security_policy("/favicon.ico").find("sha256"), std::string::npos);
}

// The picture name of an emoji: its code points in lower-case hexadecimal, without U+FE0F.
std::string asset_key_of(std::string_view emoji) {
  std::string key;
  for (char32_t c : base::utf8_to_scalars(emoji)) {
    if (c == 0xFE0F) continue;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
    if (!key.empty()) key += '-';
    key += hex;
  }
  return key;
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

// The catalog as the picker reads it, and one 72 x 72 picture per entry, all in the table.
TEST(EmbeddedAssets, EmojiCatalogAndItsPictures) {
  namespace json = boost::json;
  auto file = find_embedded_asset("/emoji-catalog.json");
  ASSERT_TRUE(file);
  const json::value catalog = json::parse(*decompress_asset(*file));
  EXPECT_EQ(catalog.at("unicodeVersion"), "17.0");
  EXPECT_EQ(catalog.at("twemojiVersion"), "17.0.0");
  const json::array& entries = catalog.at("entries").as_array();
  ASSERT_EQ(entries.size(), 3970u);

  std::vector<std::string> category_order;
  std::map<std::string, int> per_category;
  std::map<std::size_t, int> per_tone_count;
  std::set<std::string> emoji, labels, shortcodes, keys;
  const std::regex shortcode_form("[a-z0-9+,\\-.:_]+");
  for (const auto& item : entries) {
    const json::object& entry = item.as_object();
    ASSERT_EQ(entry.size(), 7u) << json::serialize(entry);
    const std::string unicode(entry.at("unicode").as_string());
    const std::string category(entry.at("category").as_string());
    const std::string key(entry.at("assetKey").as_string());
    EXPECT_TRUE(emoji.insert(unicode).second) << unicode;
    EXPECT_TRUE(labels.insert(std::string(entry.at("label").as_string())).second) << entry.at("label");
    EXPECT_TRUE(keys.insert(key).second) << key;
    EXPECT_EQ(key, asset_key_of(unicode));
    if (category_order.empty() || category_order.back() != category) category_order.push_back(category);
    ++per_category[category];
    const json::array& codes = entry.at("shortcodes").as_array();
    EXPECT_TRUE(!codes.empty() && codes.size() <= 3) << unicode;
    for (const auto& code : codes) {
      const std::string text(code.as_string());
      EXPECT_TRUE(shortcodes.insert(text).second) << text;
      EXPECT_TRUE(std::regex_match(text, shortcode_form)) << text;
    }
    const json::array& tones = entry.at("tones").as_array();
    ++per_tone_count[tones.size()];
    if (!tones.empty()) {
      ASSERT_EQ(codes.size(), 1u) << unicode;
      std::string from_label = base::to_lower(std::string(entry.at("label").as_string()));
      std::replace(from_label.begin(), from_label.end(), ' ', '_');
      EXPECT_EQ(codes[0].as_string(), from_label);
    }
    EXPECT_TRUE(entry.at("tags").is_array());
  }
  // Each category stands together, in this order.
  EXPECT_EQ(category_order, (std::vector<std::string>{"people", "nature", "foods", "places", "activity", "objects", "symbols", "flags"}));
  EXPECT_EQ(per_category, (std::map<std::string, int>{{"people", 2589}, {"nature", 160}, {"foods", 131}, {"places", 219},
                                                      {"activity", 85}, {"objects", 266}, {"symbols", 250}, {"flags", 270}}));
  EXPECT_EQ(per_tone_count, (std::map<std::size_t, int>{{0, 1940}, {1, 1650}, {2, 380}}));

  for (const auto& key : keys) {
    auto picture = find_embedded_asset("/emoji/" + key + ".png");
    ASSERT_TRUE(picture) << key;
    EXPECT_EQ(picture->mime, "image/png");
    auto png = decompress_asset(*picture);
    ASSERT_TRUE(png) << key;
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian(*png, 16), 72u) << key;
    EXPECT_EQ(big_endian(*png, 20), 72u) << key;
  }
  // No picture without its entry.
  std::size_t pictures = 0;
  for (std::string_view path : embedded_asset_paths()) {
    if (!path.starts_with("/emoji/")) continue;
    ++pictures;
    EXPECT_TRUE(path.ends_with(".png") && keys.contains(std::string(path.substr(7, path.size() - 11)))) << path;
  }
  EXPECT_EQ(pictures, keys.size());
  // The pictures' licence travels with them.
  auto licence = find_embedded_asset("/emoji-license.txt");
  ASSERT_TRUE(licence);
  EXPECT_NE(decompress_asset(*licence)->find("OpenMoji 17.0.0"), std::string::npos);
  EXPECT_NE(decompress_asset(*licence)->find("CC BY-SA 4.0"), std::string::npos);
}

}  // namespace
}  // namespace tovan::desktop
