#pragma once
// URLs as the WHATWG URL Standard parses and serialises them. The serialisation is
// byte-for-byte stable: account folders are keyed by the hash of a canonical URL text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tovan::base {

struct Ipv4Address {
  std::uint32_t value = 0;  // host order: 127.0.0.1 is 0x7f000001
  bool operator==(const Ipv4Address&) const = default;
};

struct Ipv6Address {
  std::array<std::uint16_t, 8> pieces{};  // ::1 is {0, 0, 0, 0, 0, 0, 0, 1}
  bool operator==(const Ipv6Address&) const = default;
};

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct UrlHost {
  HostKind kind = HostKind::empty;
  // The serialised host: lower-case ASCII domain, dotted IPv4, bracketed compressed IPv6,
  // percent-encoded opaque host, or the empty text.
  std::string text;
  Ipv4Address ipv4;  // meaningful only for HostKind::ipv4
  Ipv6Address ipv6;  // meaningful only for HostKind::ipv6
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct Url {
  std::string scheme;    // lower case, without the ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<UrlHost> host;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;        // when has_opaque_path (e.g. "user@example.org" of mailto:)
  std::vector<std::string> path;  // segments, percent-encoded, otherwise
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The standard's serialisation (the "href").
  std::string serialize(bool exclude_fragment = false) const;
  // The serialised path: the opaque path, or "/" before each segment.
  std::string pathname() const;
  bool is_special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The host text, or the empty text when there is no host.
  std::string_view host_text() const;
  // The query read as application/x-www-form-urlencoded; none when there is no query.
  QueryPairs query_pairs() const;
  // Replaces the query with these pairs encoded afresh (no query when the list is empty).
  void set_query_pairs(const QueryPairs& pairs);
};

// Parses `input` as an absolute URL, or as a reference against `base` when one is given.
// The failure text is "Invalid URL"; callers map it to their own texts.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// application/x-www-form-urlencoded parsing and serialisation ("+" for a space).
QueryPairs parse_form_urlencoded(std::string_view input);
std::string serialize_form_urlencoded(const QueryPairs& pairs);

// The standard's percent-decoding: each "%" with two hex digits becomes that byte; anything else,
// a lone or malformed "%" included, stays as it is.
std::string percent_decode_text(std::string_view input);

// The standard's host serialisations.
std::string serialize_ipv4(Ipv4Address address);
std::string serialize_ipv6(const Ipv6Address& address);  // without brackets

}  // namespace tovan::base
