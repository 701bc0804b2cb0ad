#include "base/mxc.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace tovan::base {
namespace {

using namespace std::string_literals;

TEST(ContentUri, AcceptsServerNameSlashAndMediaId) {
  struct Case { std::string text; bool valid; };
  for (const auto& [text, valid] : std::initializer_list<Case>{
         {"mxc://example.org/SEsfnsuifSDFSSEF", true},
         {"mxc://example.org/abc_DEF-123", true},
         {"mxc://example.org:8448/abc", true},
         {"mxc://1.2.3.4/abc", true},
         {"mxc://[::1]:8448/abc", true},
         {"mxc://example.org/", false},  // an empty media ID would name another endpoint
         {"", false},
         {"mxc://", false},
         {"mxc://example.org", false},
         {"mxc:///abc", false},
         {"MXC://example.org/abc", false},
         {"mxc:/example.org/abc", false},
         {"https://example.org/abc", false},
         {" mxc://example.org/abc", false},
         {"mxc://example.org/abc ", false},
         {"mxc://example.org/abc.png", false},
         {"mxc://example.org/abc/def", false},
         {"mxc://example.org/abc?x=1", false},
         {"mxc://example.org/abc#x", false},
         {"mxc://example.org/%41bc", false},
         {"mxc://example.org/ab\0c"s, false},
         {"mxc://user@example.org/abc", false},
         {"mxc://exa_mple.org/abc", false},
         {"mxc://example.org:/abc", false},
         {"mxc://example.org:99999/abc", false},
         {"mxc://../abc", false},  // a dot segment wherever the server name becomes a path segment
       }) {
    auto parsed = parse_mxc_uri(text);
    EXPECT_EQ(parsed.ok(), valid) << text;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), kInvalidContentUriText) << text;
    }
  }
}

TEST(ContentUri, SplitsServerNameAndMediaId) {
  struct Case { std::string_view text, server, media; };
  for (auto [text, server, media] : std::initializer_list<Case>{
         {"mxc://example.org/abc", "example.org", "abc"},
         {"mxc://[::1]:8448/A-b_9", "[::1]:8448", "A-b_9"}}) {
    auto parsed = parse_mxc_uri(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->text(), text);
    EXPECT_EQ(parsed->server_name(), server);
    EXPECT_EQ(parsed->media_id(), media);
  }
}

// The table shared with the sanitiser's test, the library's and the page's.
TEST(ContentUri, SharedCasesGiveTheirValidity) {
  std::ifstream file(TOVAN_MXC_URI_CASES);
  std::stringstream text;
  text << file.rdbuf();
  const auto cases = boost::json::parse(text.str()).as_array();
  ASSERT_GT(cases.size(), 10u);
  for (const auto& value : cases) {
    const auto& entry = value.as_object();
    const std::string uri(entry.at("uri").as_string());
    EXPECT_EQ(parse_mxc_uri(uri).ok(), entry.at("valid").as_bool()) << entry.at("what").as_string() << ": " << uri;
  }
}

}  // namespace
}  // namespace tovan::base
