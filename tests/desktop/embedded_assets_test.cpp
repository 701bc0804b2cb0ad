#include "desktop/embedded_assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/base64.h"
#include "base/crypto.h"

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

}  // namespace
}  // namespace tovan::desktop
