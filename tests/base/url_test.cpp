#include "base/url.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovan::base {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kFails = "(failure)";

std::string href_or_failure(const Result<Url>& url) { return url ? url->serialize() : std::string(kFails); }

// Expected serialisations were checked once against a conforming implementation
// (Node's built-in URL) and are kept here as plain data.
struct AbsoluteCase {
  std::string_view input;
  std::string_view href;
};
const std::initializer_list<AbsoluteCase> kAbsoluteCases = {
      {"HTTPS://Matrix.EXAMPLE.org:443"sv, "https://matrix.example.org/"},
      {"https://example.org/base"sv, "https://example.org/base"},
      {"https://example.org/base/"sv, "https://example.org/base/"},
      {"http://example.org:80/"sv, "http://example.org/"},
      {"http://example.org:8008"sv, "http://example.org:8008/"},
      {"https://example.org:0443/"sv, "https://example.org/"},
      {"https://example.org:65535/"sv, "https://example.org:65535/"},
      {"https://example.org:65536/"sv, kFails},
      {"https://example.org:8a/"sv, kFails},
      {"  \t https://example.org/ \001\037 "sv, "https://example.org/"},
      {"ht\ntps://exa\tmple.org/p\rath"sv, "https://example.org/path"},
      {"https://bücher.example/"sv, "https://xn--bcher-kva.example/"},
      {"https://BÜCHER.example/"sv, "https://xn--bcher-kva.example/"},
      {"https://faß.de/"sv, "https://xn--fa-hia.de/"},
      {"https://☃.net/"sv, "https://xn--n3h.net/"},
      {"https://xn--n3h.net/"sv, "https://xn--n3h.net/"},
      {"https://xn--a.net/"sv, kFails},
      {"https://xn--/"sv, kFails},
      {"https://XN--ZCA.example/"sv, "https://xn--zca.example/"},
      {"https://xn--zca.xn--zca/"sv, "https://xn--zca.xn--zca/"},
      {"https://xn--1ug.example/"sv, kFails},
      {"https://xn--tešla/"sv, kFails},
      {"https://xn--ls8h=/"sv, kFails},
      {"https://a.xn--.b/"sv, kFails},
      {"https://xn--xn--zca/"sv, kFails},
      {"https://x-.ß/"sv, "https://x-.xn--zca/"},
      {"https://a†--/"sv, "https://xn--a---kp0a/"},
      {"sc://xn--a/"sv, "sc://xn--a/"},
      {"https://ex%41mple.org/"sv, "https://example.org/"},
      {"https://%e2%98%83.net/"sv, "https://xn--n3h.net/"},
      {"https://exa mple.org/"sv, kFails},
      {"https://exa%20mple.org/"sv, kFails},
      {"https://a<b/"sv, kFails},
      {"https://example.org./"sv, "https://example.org./"},
      {"https://EXAMPLE..org/"sv, "https://example..org/"},
      {"http://127.1/"sv, "http://127.0.0.1/"},
      {"http://0x7f.1/"sv, "http://127.0.0.1/"},
      {"http://0x7F000001/"sv, "http://127.0.0.1/"},
      {"http://2130706433/"sv, "http://127.0.0.1/"},
      {"http://0177.0.0.1/"sv, "http://127.0.0.1/"},
      {"http://0/"sv, "http://0.0.0.0/"},
      {"http://127.0.0.1./"sv, "http://127.0.0.1/"},
      {"http://1.2.3.4.5/"sv, kFails},
      {"http://256.0.0.1/"sv, kFails},
      {"http://1.16777216/"sv, kFails},
      {"http://1.16777215/"sv, "http://1.255.255.255/"},
      {"http://4294967296/"sv, kFails},
      {"http://0x100000000/"sv, kFails},
      {"http://09.1/"sv, kFails},
      {"http://1.0x/"sv, "http://1.0.0.0/"},
      {"http://example.0x1/"sv, kFails},
      {"http://example.09/"sv, kFails},
      {"http://[::1]/"sv, "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]:8008/"sv, "http://[::1]:8008/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/"sv, "http://[2001:db8::1:0:0:1]/"},
      {"http://[2001:db8::0:0:1]/"sv, "http://[2001:db8::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/"sv, "http://[1:0:0:2::3]/"},
      {"http://[0:0:1:0:0:1:0:0]/"sv, "http://[::1:0:0:1:0:0]/"},
      {"http://[1:2:3:4:5:6:7:0]/"sv, "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[::ffff:192.168.0.1]/"sv, "http://[::ffff:c0a8:1]/"},
      {"http://[::127.0.0.1]/"sv, "http://[::7f00:1]/"},
      {"http://[::1.2.3]/"sv, kFails},
      {"http://[::01.2.3.4]/"sv, kFails},
      {"http://[1::2::3]/"sv, kFails},
      {"http://[1:2:3:4:5:6:7:8:9]/"sv, kFails},
      {"http://[::1/"sv, kFails},
      {"http://::1/"sv, kFails},
      {"https://example.org/a b/\"q\"<>`{}|/é"sv, "https://example.org/a%20b/%22q%22%3C%3E%60%7B%7D|/%C3%A9"},
      {"https://example.org/?a b\"#'<>`"sv, "https://example.org/?a%20b%22#'%3C%3E%60"},
      {"sc://example.org/?a b\"'<>`"sv, "sc://example.org/?a%20b%22'%3C%3E`"},
      {"https://example.org/#a b\"<>`#"sv, "https://example.org/#a%20b%22%3C%3E%60#"},
      {"https://us er:pa:ss@example.org/"sv, "https://us%20er:pa%3Ass@example.org/"},
      {"https://a@b@example.org/"sv, "https://a%40b@example.org/"},
      {"https://@example.org/"sv, "https://example.org/"},
      {"https://user:@example.org/"sv, "https://user@example.org/"},
      {"https://:pass@example.org/"sv, "https://:pass@example.org/"},
      {"https://@/"sv, kFails},
      {"https://example.org/a/./b/../c/%2e%2E/d/.%2e"sv, "https://example.org/a/"},
      {"https://example.org/a/b/.."sv, "https://example.org/a/"},
      {"https://example.org/.."sv, "https://example.org/"},
      {"https://example.org/a\\b\\..\\c"sv, "https://example.org/a/c"},
      {"https://example.org\\a\\b"sv, "https://example.org/a/b"},
      {"https:example.org/"sv, "https://example.org/"},
      {"https:/example.org/"sv, "https://example.org/"},
      {"https:///example.org/"sv, "https://example.org/"},
      {"https://"sv, kFails},
      {"https://example.org:/"sv, "https://example.org/"},
      {"mailto:someone@example.org"sv, "mailto:someone@example.org"},
      {"MAILTO:Someone@Example.org?subject=hi there#x y"sv, "mailto:Someone@Example.org?subject=hi%20there#x%20y"},
      {"matrix:r/room:example.org?action=join"sv, "matrix:r/room:example.org?action=join"},
      {"matrix:u/alice:example.org"sv, "matrix:u/alice:example.org"},
      {"javascript:alert(1)"sv, "javascript:alert(1)"},
      {"sc:a b"sv, "sc:a b"},
      {"sc:é\001"sv, "sc:%C3%A9"},
      {"sc://Example.ORG/p"sv, "sc://Example.ORG/p"},
      {"sc://ex%41mple/"sv, "sc://ex%41mple/"},
      {"sc://[::1]/"sv, "sc://[::1]/"},
      {"sc://a b/"sv, kFails},
      {"sc:///p"sv, "sc:///p"},
      {"sc:/.//p"sv, "sc:/.//p"},
      {"sc://h/a/../b"sv, "sc://h/b"},
      {"file:///etc/hosts"sv, "file:///etc/hosts"},
      {"FILE:/etc/hosts"sv, "file:///etc/hosts"},
      {"file:etc/hosts"sv, "file:///etc/hosts"},
      {"file://localhost/etc/hosts"sv, "file:///etc/hosts"},
      {"file://LOCALHOST/etc/"sv, "file:///etc/"},
      {"file://host/share/x"sv, "file://host/share/x"},
      {"file:///C|/x/../.."sv, "file:///C:/"},
      {"file:///c:/x"sv, "file:///c:/x"},
      {"file://C:/x"sv, "file:///C:/x"},
      {"file:\\\\server\\share"sv, "file://server/share"},
      {"ws://example.org:80/"sv, "ws://example.org/"},
      {"wss://example.org:443/s"sv, "wss://example.org/s"},
      {"ftp://example.org:21/f"sv, "ftp://example.org/f"},
      {"example.org"sv, kFails},
      {"/relative/path"sv, kFails},
      {""sv, kFails},
      {"://example.org"sv, kFails},
      {"1http://example.org/"sv, kFails},
      {"http://example.org/\000x"sv, "http://example.org/%00x"},
      {"http://f:00000000000000000000080/c"sv, "http://f/c"},
      {"http://f:\n/c"sv, "http://f/c"},
      {"http://f: /c"sv, kFails},
      {"http://f:999999/c"sv, kFails},
      {"non-special://f:999999/c"sv, kFails},
      {"http://::@c@d:2"sv, "http://:%3A%40c@d:2/"},
      {"http://&a:foo(b]c@d:2/"sv, "http://&a:foo(b%5Dc@d:2/"},
      {"non-special://:@test/x"sv, "non-special://test/x"},
      {"https://test:@test"sv, "https://test@test/"},
      {"http://foo.com/\\@"sv, "http://foo.com//@"},
      {"lolscheme:x x#x x"sv, "lolscheme:x x#x%20x"},
};

// Where the standard moved after Node 20's URL: "^" joined the path percent-encode
// set; a space that ends an opaque path before a query or fragment is encoded (so
// dropping them later cannot leave the path ending in a space); and a label that
// begins with "xn--" must decode to a label that is not all ASCII. Node 20's
// answer is kept beside each case.
struct MovedCase {
  std::string_view input;
  std::string_view href;
  std::string_view node20_href;
};
const std::initializer_list<MovedCase> kMovedCases = {
    {"https://example.org/a^b/^"sv, "https://example.org/a%5Eb/%5E", "https://example.org/a^b/^"},
    {"https://example.org/^?^#^"sv, "https://example.org/%5E?^#^", "https://example.org/^?^#^"},
    {"sc://h/^"sv, "sc://h/%5E", "sc://h/^"},
    {"sc:a ?q"sv, "sc:a%20?q", "sc:a ?q"},
    {"sc:a  #f"sv, "sc:a %20#f", "sc:a  #f"},
    {"mailto:a ?subject=x"sv, "mailto:a%20?subject=x", "mailto:a ?subject=x"},
    {"https://xn--ascii-/"sv, kFails, "https://xn--ascii-/"},
    {"https://xn--abc-.example/"sv, kFails, "https://xn--abc-.example/"},
};

TEST(Url, FollowsTheStandardWhereItMovedAfterNode20) {
  for (const auto& c : kMovedCases) {
    EXPECT_EQ(href_or_failure(parse_url(c.input)), c.href) << c.input;
    EXPECT_NE(c.href, c.node20_href) << c.input;
  }
}

TEST(Url, OpaquePathsSurviveDroppingTheQueryOrFragment) {
  for (std::string_view input : {"sc:a #f"sv, "sc:a ?q"sv, "sc:a  b ?q#f"sv}) {
    auto url = parse_url(input);
    ASSERT_TRUE(url.ok()) << input;
    const std::string without_fragment = url->serialize(true);
    EXPECT_EQ(href_or_failure(parse_url(without_fragment)), without_fragment) << input;
    url->set_query_pairs({});
    const std::string without_query = url->serialize(true);
    EXPECT_EQ(href_or_failure(parse_url(without_query)), without_query) << input;
  }
}

TEST(Url, ParsesAndSerialisesAsTheStandardDoes) {
  for (const auto& c : kAbsoluteCases) EXPECT_EQ(href_or_failure(parse_url(c.input)), c.href) << c.input;
}

TEST(Url, SerialisationReparsesToTheSameText) {
  for (const auto& c : kAbsoluteCases) {
    auto url = parse_url(c.input);
    if (!url) continue;
    auto again = parse_url(url->serialize());
    ASSERT_TRUE(again.ok()) << c.input;
    EXPECT_EQ(again->serialize(), url->serialize()) << c.input;
  }
}

TEST(Url, ResolvesReferencesAgainstABase) {
  struct Case {
    std::string_view base, input, href;
  };
  for (const auto& c : std::initializer_list<Case>{
      {"https://example.org/a/b?q#f", "/img.png", "https://example.org/img.png"},
      {"https://example.org/a/b?q#f", "img.png", "https://example.org/a/img.png"},
      {"https://example.org/a/b?q#f", "../x", "https://example.org/x"},
      {"https://example.org/a/b?q#f", "../../../x", "https://example.org/x"},
      {"https://example.org/a/b?q#f", "?z", "https://example.org/a/b?z"},
      {"https://example.org/a/b?q#f", "#g", "https://example.org/a/b?q#g"},
      {"https://example.org/a/b?q#f", "", "https://example.org/a/b?q"},
      {"https://example.org/a/b?q#f", "//cdn.example.net/i.png", "https://cdn.example.net/i.png"},
      {"https://example.org/a/b?q#f", "\\\\cdn.example.net\\i.png", "https://cdn.example.net/i.png"},
      {"https://example.org/a/b?q#f", "https:i.png", "https://example.org/a/i.png"},
      {"https://example.org/a/b?q#f", "http:i.png", "http://i.png/"},
      {"https://example.org/a/b?q#f", "http://other.example/", "http://other.example/"},
      {"https://example.org/a/b?q#f", "  /p a\tth  ", "https://example.org/p%20ath"},
      {"https://u:p@example.org:8443/a/", "b", "https://u:p@example.org:8443/a/b"},
      {"sc://h/a/b", "c", "sc://h/a/c"},
      {"sc://h/a/b", "//other/c", "sc://other/c"},
      {"mailto:x@example.org", "#frag", "mailto:x@example.org#frag"},
      {"file:///C:/dir/file", "/other", "file:///C:/other"},
      {"file:///C:/dir/file", "..\\..\\up", "file:///C:/up"},
      {"file://host/dir/file", "other", "file://host/dir/other"},
       }) {
    auto base = parse_url(c.base);
    ASSERT_TRUE(base.ok()) << c.base;
    EXPECT_EQ(href_or_failure(parse_url(c.input, &*base)), c.href) << c.base << " + " << c.input;
  }
}

TEST(Url, RelativeReferenceWithoutBaseFails) {
  for (auto input : {"/img.png", "img.png", "//example.org/", "?q", "#f"}) {
    auto url = parse_url(input);
    ASSERT_FALSE(url.ok()) << input;
    EXPECT_EQ(url.error(), "Invalid URL");
  }
  auto opaque = parse_url("mailto:x@example.org");
  ASSERT_TRUE(opaque.ok());
  EXPECT_FALSE(parse_url("other", &*opaque).ok());
}

TEST(Url, ExposesHostKindAndText) {
  struct Case {
    std::string_view input;
    HostKind kind;
    std::string_view host;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"https://Example.ORG:8448/x", HostKind::domain, "example.org"},
           {"https://bücher.example/", HostKind::domain, "xn--bcher-kva.example"},
           {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
           {"http://[0:0::1]/", HostKind::ipv6, "[::1]"},
           {"sc://Opaque%41/", HostKind::opaque, "Opaque%41"},
           {"sc:///p", HostKind::empty, ""},
           {"file:///etc/hosts", HostKind::empty, ""},
       }) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.ok()) << c.input;
    ASSERT_TRUE(url->host.has_value()) << c.input;
    EXPECT_EQ(url->host->kind, c.kind) << c.input;
    EXPECT_EQ(url->host_text(), c.host) << c.input;
  }
  auto ipv4 = parse_url("http://10.1.2.3/");
  ASSERT_TRUE(ipv4.ok());
  EXPECT_EQ(ipv4->host->ipv4, Ipv4Address{0x0A010203});
  auto ipv6 = parse_url("http://[2001:db8::ffff:1.2.3.4]/");
  ASSERT_TRUE(ipv6.ok());
  EXPECT_EQ(ipv6->host->ipv6, (Ipv6Address{{0x2001, 0xdb8, 0, 0, 0, 0xffff, 0x0102, 0x0304}}));
  auto matrix = parse_url("matrix:r/room:example.org");
  ASSERT_TRUE(matrix.ok());
  EXPECT_FALSE(matrix->host.has_value());
  EXPECT_EQ(matrix->host_text(), "");
}

TEST(Url, ExposesTheOtherParts) {
  auto url = parse_url("HTTPS://us%65r:p%40ss@Example.org:8443/a/./b/../c%2Fd?x=1&y#frag ment");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->port, std::optional<std::uint16_t>(8443));
  EXPECT_EQ(url->pathname(), "/a/c%2Fd");
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "c%2Fd"}));
  EXPECT_EQ(url->query, std::optional<std::string>("x=1&y"));
  EXPECT_EQ(url->fragment, std::optional<std::string>("frag%20ment"));
  EXPECT_TRUE(url->is_special());

  auto bare = parse_url("https://example.org");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->port.has_value());
  EXPECT_EQ(bare->pathname(), "/");
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_FALSE(bare->fragment.has_value());
  EXPECT_FALSE(bare->has_credentials());

  auto empty_parts = parse_url("https://example.org/?#");
  ASSERT_TRUE(empty_parts.ok());
  EXPECT_EQ(empty_parts->query, std::optional<std::string>(""));
  EXPECT_EQ(empty_parts->fragment, std::optional<std::string>(""));
  EXPECT_EQ(empty_parts->serialize(), "https://example.org/?#");
  EXPECT_EQ(empty_parts->serialize(/*exclude_fragment=*/true), "https://example.org/?");

  auto mailto = parse_url("mailto:Someone@Example.org?subject=hi");
  ASSERT_TRUE(mailto.ok());
  EXPECT_TRUE(mailto->has_opaque_path);
  EXPECT_EQ(mailto->pathname(), "Someone@Example.org");
  EXPECT_FALSE(mailto->is_special());
}

TEST(Url, ReadsQueryPairsAsFormEncoded) {
  auto url = parse_url("https://www.example.com/watch?feature=share&v=dQw4w9WgXcQ&v=second&a+b=c%20d+e&=x&flag&&%E2%98%83=%zz");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->query_pairs(), (QueryPairs{{"feature", "share"},
                                             {"v", "dQw4w9WgXcQ"},
                                             {"v", "second"},
                                             {"a b", "c d e"},
                                             {"", "x"},
                                             {"flag", ""},
                                             {"☃", "%zz"}}));
  auto none = parse_url("https://example.org/");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->query_pairs().empty());
  // Invalid UTF-8 after decoding reads as U+FFFD.
  EXPECT_EQ(parse_form_urlencoded("k=%FF"), (QueryPairs{{"k", "\xEF\xBF\xBD"}}));
}

TEST(Url, RewritesQueryPairsEncodedAfresh) {
  auto url = parse_url("https://pbs.example.com/media/abc?format=jpg&name=orig#f");
  ASSERT_TRUE(url.ok());
  QueryPairs kept;
  for (auto& pair : url->query_pairs()) {
    if (pair.first != "name") kept.push_back(pair);
  }
  kept.emplace_back("name", "small");
  url->set_query_pairs(kept);
  EXPECT_EQ(url->serialize(), "https://pbs.example.com/media/abc?format=jpg&name=small#f");
  url->set_query_pairs({});
  EXPECT_EQ(url->serialize(), "https://pbs.example.com/media/abc#f");
}

TEST(Url, SerialisesFormPairs) {
  // The same encoding as URLSearchParams: space as "+", everything outside
  // the unreserved set escaped.
  EXPECT_EQ(serialize_form_urlencoded({{"q", "cats, dogs"}, {"key", "a+b/c?d=e&f~g*h"}, {"é", "!'()"}}),
            "q=cats%2C+dogs&key=a%2Bb%2Fc%3Fd%3De%26f%7Eg*h&%C3%A9=%21%27%28%29");
  EXPECT_EQ(serialize_form_urlencoded({}), "");
}

TEST(Url, SerialisesAddresses) {
  EXPECT_EQ(serialize_ipv4(Ipv4Address{0}), "0.0.0.0");
  EXPECT_EQ(serialize_ipv4(Ipv4Address{0xFFFFFFFF}), "255.255.255.255");
  EXPECT_EQ(serialize_ipv6(Ipv6Address{}), "::");
  EXPECT_EQ(serialize_ipv6(Ipv6Address{{1, 0, 0, 0, 0, 0, 0, 0}}), "1::");
  EXPECT_EQ(serialize_ipv6(Ipv6Address{{1, 2, 3, 4, 5, 6, 7, 8}}), "1:2:3:4:5:6:7:8");
  // A single zero piece is not compressed; of two equal runs the first is.
  EXPECT_EQ(serialize_ipv6(Ipv6Address{{1, 0, 2, 0, 0, 3, 0, 0}}), "1:0:2::3:0:0");
}

TEST(Url, HostileInputIsRefusedOrParsed) {
  // Long and deeply nested input must neither crash nor take long; the answer itself
  // follows from the rules above.
  std::string many_dots = "https://example.org/" + std::string(100000, '.') + "/x";
  EXPECT_TRUE(parse_url(many_dots).ok());
  std::string many_parents = "https://example.org";
  for (int i = 0; i < 20000; ++i) many_parents += "/..";
  EXPECT_EQ(href_or_failure(parse_url(many_parents)), "https://example.org/");
  EXPECT_EQ(href_or_failure(parse_url("http://" + std::string(100, 'a') + "\xE2\x98\x83/")).substr(0, 11),
            "http://xn--");
  // A non-ASCII label far beyond any DNS limit is refused rather than encoded.
  EXPECT_EQ(href_or_failure(parse_url("http://" + std::string(70000, 'a') + "\xE2\x98\x83/")), kFails);
  EXPECT_EQ(href_or_failure(parse_url("http://999999999999999999999999999999/")), kFails);
  EXPECT_EQ(href_or_failure(parse_url("http://h:99999999999999999999999/")), kFails);
  EXPECT_EQ(href_or_failure(parse_url("http://\xFF\xFE/")), kFails);
  EXPECT_EQ(href_or_failure(parse_url("sc:\xFF\xC3")), "sc:%EF%BF%BD%EF%BF%BD");
}

}  // namespace
}  // namespace tovan::base
