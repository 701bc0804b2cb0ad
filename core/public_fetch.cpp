/*
 * Decides from an address alone whether a preview may be requested from it. validate_public_url
 * parses the text, checks scheme, credentials, port and local names, and hands literal IP hosts to
 * is_public_ip. A name that passes has not been resolved, so code that connects must put the
 * resolved addresses through is_public_ip as well. Nothing here keeps state.
 */
#include "core/public_fetch.h"

#include <cstdint>

namespace tovan::core {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool in_ipv4_range(std::uint32_t address, std::uint32_t network, unsigned prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

}  // namespace

bool is_local_host_name(std::string_view host) {
  // Nine is the length of "localhost", which keeps the index below within the literal.
  if (host.size() == 9) {
    bool localhost = true;
    for (std::size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      localhost = localhost && c == "localhost"[i];
    }
    if (localhost) return true;
  }
  return ends_with(host, ".local") || ends_with(host, ".localhost");
}

bool is_public_ip(base::Ipv4Address address) {
  struct Range { std::uint32_t network; unsigned prefix; };
  // The bits of a network below its prefix must be zero, or the masked address can never equal it.
  static constexpr Range kNotPublic[] = {
      {0x00000000, 8},   // 0.0.0.0/8 this network
      {0x0A000000, 8},   // 10.0.0.0/8 private
      {0x64400000, 10},  // 100.64.0.0/10 shared address space
      {0x7F000000, 8},   // 127.0.0.0/8 loopback
      {0xA9FE0000, 16},  // 169.254.0.0/16 link-local
      {0xAC100000, 12},  // 172.16.0.0/12 private
      {0xC0000000, 16},  // 192.0.0.0/16 protocol assignments and documentation
      {0xC0A80000, 16},  // 192.168.0.0/16 private
      {0xC6120000, 15},  // 198.18.0.0/15 benchmarking
      {0xC6336400, 24},  // 198.51.100.0/24 documentation
      {0xCB007100, 24},  // 203.0.113.0/24 documentation
      {0xE0000000, 3},   // 224.0.0.0 and above: multicast, reserved, broadcast
  };
  for (const auto& range : kNotPublic) {
    if (in_ipv4_range(address.value, range.network, range.prefix)) return false;
  }
  return true;
}

bool is_public_ip(const base::Ipv6Address& address) {
  const auto& p = address.pieces;
  if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0xFFFF) {
    return is_public_ip(base::Ipv4Address{(std::uint32_t{p[6]} << 16) | p[7]});
  }
  // The mask keeps the top three bits. Loopback ::1, link-local fe80::/10 and unique local
  // fc00::/7 all fall out here, so the lines below list just the exceptions inside 2000::/3.
  if ((p[0] & 0xE000) != 0x2000) return false;        // outside 2000::/3
  if (p[0] == 0x2002) return false;                    // 2002::/16 6to4
  if (p[0] == 0x2001 && p[1] < 0x0200) return false;   // 2001::/23 protocol assignments
  if (p[0] == 0x2001 && p[1] == 0x0DB8) return false;  // 2001:db8::/32 documentation
  return true;
}

base::Result<base::Url> validate_public_url(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed) return base::fail("Invalid preview address");
  const auto& u = *parsed;
  // The host is tested for presence before its text is read. A missing port counts as the HTTPS
  // default.
  if (u.scheme != "https" || !u.host || !u.username.empty() || !u.password.empty() ||
      (u.port && *u.port != 443) || is_local_host_name(u.host->text)) {
    return base::fail("Only public HTTPS addresses are supported");
  }
  // A domain name passes this step whatever it resolves to.
  bool blocked = (u.host->kind == base::HostKind::ipv4 && !is_public_ip(u.host->ipv4)) ||
                 (u.host->kind == base::HostKind::ipv6 && !is_public_ip(u.host->ipv6));
  if (blocked) return base::fail("Private preview addresses are blocked");
  return parsed;
}

}  // namespace tovan::core
