#include "desktop/external_link.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovan::desktop {
namespace {

std::string text_or_error(const base::Result<std::string>& result) { return result ? *result : result.error(); }

// The normalised texts were checked once against Node's built-in WHATWG URL.
TEST(ExternalLink, OpensOnlyNormalisedWebLinks) {
  struct Case {
    std::string_view in, out;
  };
  for (auto [in, out] : std::initializer_list<Case>{
           {"HTTPS://EXAMPLE.ORG", "https://example.org/"},
           {"http://Example.org:80/a b?q=1#top", "http://example.org/a%20b?q=1#top"},
           {"  https://bücher.example/x  ", "https://xn--bcher-kva.example/x"},
           {"https://127.1:8443/", "https://127.0.0.1:8443/"},
           {"mailto:someone@example.org", "Unsupported external link"},
           {"file:///etc/passwd", "Unsupported external link"},
           {"javascript:alert(1)", "Unsupported external link"},
           {"ftp://example.org/", "Unsupported external link"},
           {"matrix:r/room:example.org", "Unsupported external link"},
           {"https://user@example.org/", "Unsupported external link"},
           {"https://:secret@example.org/", "Unsupported external link"},
           {"https://user:secret@example.org/", "Unsupported external link"},
           {"not a link", "Invalid link"},
           {"/relative/path", "Invalid link"},
           {"https://exa mple.org/", "Invalid link"},
           {"", "Invalid link"},
       }) {
    EXPECT_EQ(text_or_error(external_link_target(in)), out) << in;
  }
}

}  // namespace
}  // namespace tovan::desktop
