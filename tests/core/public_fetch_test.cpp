/*
 * Checks how an address is judged before a preview is fetched: its text is parsed, normalised and
 * then passed or refused, and numeric addresses are sorted into public and non-public ones. Each
 * table pairs an input with its exact answer and prints that input when a case fails. The IP
 * tables get their address values by sending text through the URL parser, so they also depend on
 * it reading the host correctly. The tests share no state and can run in any order.
 */
#include "core/public_fetch.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovan::core {
namespace {

// Three refusal texts for three groups of checks, so comparing the whole text also shows which
// check refused an address.
constexpr std::string_view kInvalid = "Invalid preview address";
constexpr std::string_view kNotPublicHttps = "Only public HTTPS addresses are supported";
constexpr std::string_view kPrivate = "Private preview addresses are blocked";

// Folds both outcomes into one string, so that a table row can expect either a normalised address
// or a refusal text in the same column.
std::string href_or_error(const base::Result<base::Url>& url) { return url ? url->serialize() : url.error(); }

TEST(PublicFetch, ValidatesAddressesInOrder) {
  struct Case {
    std::string_view in, out;
  };
  for (auto [in, out] : std::initializer_list<Case>{
           {"https://example.org/page?a=1#f", "https://example.org/page?a=1#f"},
           {"HTTPS://Example.ORG:443/x", "https://example.org/x"},
           {"https://example.org", "https://example.org/"},
           {"https://bücher.example/", "https://xn--bcher-kva.example/"},
           {"https://93.184.216.34/", "https://93.184.216.34/"},
           {"https://[2001:200::1]/", "https://[2001:200::1]/"},
           {"https://localhost./", "https://localhost./"},  // refused later, by the resolver
           {"not a url", kInvalid},
           {"/relative", kInvalid},
           {"https://exa mple.org/", kInvalid},
           {"http://example.org/", kNotPublicHttps},
           {"http://10.0.0.1/", kNotPublicHttps},  // the scheme is tested first
           {"ftp://example.org/", kNotPublicHttps},
           {"mailto:a@example.org", kNotPublicHttps},
           {"https://user@example.org/", kNotPublicHttps},
           {"https://:pw@example.org/", kNotPublicHttps},
           {"https://example.org:8443/", kNotPublicHttps},
           {"https://LOCALHOST/", kNotPublicHttps},
           {"https://printer.local/", kNotPublicHttps},
           {"https://app.localhost/", kNotPublicHttps},
           {"https://127.1/", kPrivate},
           {"https://0/", kPrivate},
           {"https://0x7f.1/", kPrivate},
           {"https://10.1.2.3/", kPrivate},
           {"https://[::1]/", kPrivate},
           {"https://[fe80::1]/", kPrivate},
           {"https://[2001:db8::1]/", kPrivate},
           {"https://[::ffff:192.168.0.1]/", kPrivate},
       }) {
    EXPECT_EQ(href_or_error(validate_public_url(in)), out) << in;
  }
}

// The caller gets the parsed URL back and not just a verdict, so its parts must be usable without
// parsing again.
TEST(PublicFetch, ValidatedAddressKeepsItsParts) {
  auto url = validate_public_url("https://WWW.Example.com/watch?v=abc&t=1");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->host->kind, base::HostKind::domain);
  EXPECT_EQ(url->host_text(), "www.example.com");
  EXPECT_EQ(url->pathname(), "/watch");
  EXPECT_EQ(url->query_pairs(), (base::QueryPairs{{"v", "abc"}, {"t", "1"}}));
}

TEST(PublicFetch, LocalHostNames) {
  struct Case {
    std::string_view host;
    bool local;
  };
  // The bare name must match as a whole, which is why "localhostx" is not local, while the
  // suffixes need their dot: ".local" counts and "local" does not.
  for (auto [host, local] : std::initializer_list<Case>{
           {"localhost", true},
           {"LocalHost", true},
           {"a.local", true},
           {"a.b.localhost", true},
           {".local", true},
           {"localhost.", false},
           {"local", false},
           {"a.LOCAL", false},  // suffixes compare byte for byte; hosts arrive lower-cased
           {"localhostx", false},
           {"example.org", false},
           {"", false},
       }) {
    EXPECT_EQ(is_local_host_name(host), local) << host;
  }
}

// Wraps the text in a URL to reach the IPv4 parser. It uses EXPECT because ASSERT cannot return
// from a function with a result; a failed parse is reported and yields a zero address.
base::Ipv4Address v4(std::string_view text) {
  auto url = base::parse_url("http://" + std::string(text) + "/");
  EXPECT_TRUE(url.ok() && url->host->kind == base::HostKind::ipv4) << text;
  return url ? url->host->ipv4 : base::Ipv4Address{};
}

// The same for IPv6, which needs square brackets inside a URL.
base::Ipv6Address v6(std::string_view text) {
  auto url = base::parse_url("http://[" + std::string(text) + "]/");
  EXPECT_TRUE(url.ok() && url->host->kind == base::HostKind::ipv6) << text;
  return url ? url->host->ipv6 : base::Ipv6Address{};
}

TEST(PublicFetch, PublicIpv4Addresses) {
  struct Case {
    std::string_view address;
    bool is_public;
  };
  for (auto [address, is_public] : std::initializer_list<Case>{
           {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
           {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false},
           {"11.0.0.0", true},         {"100.63.255.255", true},   {"100.64.0.1", false},
           {"100.127.255.255", false}, {"100.128.0.1", true},      {"126.255.255.255", true},
           {"127.0.0.1", false},       {"127.255.255.255", false}, {"128.0.0.0", true},
           {"169.253.255.255", true},  {"169.254.0.1", false},     {"169.255.0.0", true},
           {"172.15.255.255", true},   {"172.16.0.1", false},      {"172.31.255.255", false},
           {"172.32.0.1", true},       {"191.255.255.255", true},  {"192.0.0.1", false},
           {"192.0.2.1", false},       {"192.0.255.255", false},   {"192.1.0.0", true},
           {"192.167.255.255", true},  {"192.168.0.1", false},     {"192.169.0.0", true},
           {"198.17.255.255", true},   {"198.18.0.1", false},      {"198.19.255.255", false},
           {"198.20.0.1", true},       {"198.51.99.255", true},    {"198.51.100.7", false},
           {"198.51.101.0", true},     {"203.0.112.255", true},    {"203.0.113.9", false},
           {"203.0.114.0", true},      {"223.255.255.255", true},  {"224.0.0.1", false},
           {"240.0.0.1", false},       {"255.255.255.255", false}, {"8.8.8.8", true},
       }) {
    EXPECT_EQ(is_public_ip(v4(address)), is_public) << address;
  }
}

TEST(PublicFetch, PublicIpv6Addresses) {
  struct Case {
    std::string_view address;
    bool is_public;
  };
  // Only 2000::/3 can be public, hence the rows at 1fff, 3fff and 4000, and blocks inside it are
  // taken out again: 2001:1ff::1 is refused while 2001:200::1 passes. An IPv4-mapped address
  // follows the IPv4 rules, but only with the exact prefix of 80 zero bits and ffff, so the last
  // two rows are refused.
  for (auto [address, is_public] : std::initializer_list<Case>{
           {"2001:200::1", true},
           {"2001:1ff::1", false},
           {"2001::1", false},
           {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false},  // Teredo
           {"2001:db8::1", false},
           {"2001:db9::1", true},
           {"2001:db7::1", true},
           {"2002::1", false},
           {"2003::1", true},
           {"2606:4700::1111", true},
           {"3fff:ffff::1", true},
           {"4000::1", false},
           {"1fff:ffff::1", false},
           {"::", false},
           {"::1", false},
           {"::8.8.8.8", false},  // IPv4-compatible, outside 2000::/3
           {"fc00::1", false},
           {"fd12:3456::1", false},
           {"fe80::1", false},
           {"ff02::1", false},
           {"::ffff:8.8.8.8", true},
           {"::ffff:192.168.0.1", false},
           {"::ffff:127.0.0.1", false},
           {"::ffff:100.64.0.1", false},
           {"::fffe:8.8.8.8", false},
           {"0:0:0:0:1:ffff:808:808", false},
       }) {
    EXPECT_EQ(is_public_ip(v6(address)), is_public) << address;
  }
}

}  // namespace
}  // namespace tovan::core
