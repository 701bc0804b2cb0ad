#include "matrix/mxc.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace tovan::matrix {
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
         {"mxc://example.org/", true},  // an empty media ID is left to the server to refuse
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
         {"mxc://../abc", true},  // dots are valid host characters; no path is built from them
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
         {"mxc://[::1]:8448/A-b_9", "[::1]:8448", "A-b_9"},
         {"mxc://example.org/", "example.org", ""}}) {
    auto parsed = parse_mxc_uri(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->text(), text);
    EXPECT_EQ(parsed->server_name(), server);
    EXPECT_EQ(parsed->media_id(), media);
  }
}

}  // namespace
}  // namespace tovan::matrix
