/*
 * Splits a server name into a host and an optional port and tests each part by its own rule. A
 * leading "[" selects the IPv6 path, where the closing bracket ends the address; otherwise the
 * first colon ends the host. The whole text must be used up by these parts.
 */
#include "base/server_name.h"

#include <arpa/inet.h>

#include <string>

namespace tovan::base {
namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool is_dns_char(char c) {
  return is_decimal_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

bool is_ipv6_char(char c) {
  return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// 1 to 5 digits naming a port of at most 65535.
bool is_valid_port(std::string_view text) {
  // Five digits reach at most 99999, so the sum below can't overflow. Leading zeros count towards
  // the five.
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (!is_decimal_digit(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value <= 65535;
}

bool is_valid_ipv6_literal(std::string_view text) {
  if (text.size() < 2 || text.size() > 45) return false;
  for (char c : text) {
    if (!is_ipv6_char(c)) return false;
  }
  // The character test above has already refused NUL bytes, so the C string holds the whole text.
  unsigned char address[16];
  const std::string copy(text);
  return inet_pton(AF_INET6, copy.c_str(), address) == 1;
}

bool is_valid_dns_name(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (char c : text) {
    if (!is_dns_char(c)) return false;
  }
  return true;
}

}  // namespace

bool is_valid_server_name(std::string_view text) {
  std::string_view host = text;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    if (!is_valid_ipv6_literal(text.substr(1, close - 1))) return false;
    rest = text.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && is_valid_port(rest.substr(1));
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    host = text.substr(0, colon);
    // An IPv6 address without brackets fails here, as what follows its first colon is no port. So
    // does "host:" with nothing after the colon.
    if (!is_valid_port(text.substr(colon + 1))) return false;
  }
  return is_valid_dns_name(host);
}

}  // namespace tovan::base
