#pragma once
// The address rules of the guarded fetch that every preview request goes through:
// only public HTTPS addresses pass.

#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace tovan::core {

// The parsed address when it is a public HTTPS URL; otherwise "Invalid preview address",
// "Only public HTTPS addresses are supported" or "Private preview addresses are blocked".
// Host names are not resolved here.
base::Result<base::Url> validate_public_url(std::string_view url);

// "localhost" in any ASCII case, or a name ending in ".local" or ".localhost".
bool is_local_host_name(std::string_view host);

// False for loopback, private, link-local, shared, documentation, benchmarking,
// multicast and reserved addresses; IPv4-mapped IPv6 addresses are tested as IPv4.
bool is_public_ip(base::Ipv4Address address);
bool is_public_ip(const base::Ipv6Address& address);

}  // namespace tovan::core
