#pragma once
// The guarded fetch that every preview request goes through: only public HTTPS addresses pass,
// every address a name resolves to is tested just before the connection (which is pinned to
// them), redirects are never followed, at most 4 fetches run in the process, and the body stops
// at the caller's limit.

#include <cstddef>
#include <string>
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

struct FetchedBody {
  std::string body;
  // The first Content-Type up to its first ";", lower-cased; empty when missing or not printable.
  std::string media_type;
};

// Blocking GET of a public HTTPS address with a body of at most `limit` bytes. Must not run on a
// thread that drives asynchronous work (callers use the host's blocking workers). Texts: those of
// validate_public_url, "Preview runtime unavailable", "Preview service busy; try again",
// "Preview client unavailable", "Preview request failed or timed out", "Preview server refused
// the request", "Preview exceeds the download limit", "Preview download failed".
base::Result<FetchedBody> fetch_public(std::string_view url, std::size_t limit);

// Limits of the preview callers.
inline constexpr std::size_t kPageLimit = 131'072;
inline constexpr std::size_t kXJsonLimit = 262'144;
inline constexpr std::size_t kGifPreviewLimit = 4'194'304;
inline constexpr std::size_t kFullGifLimit = 20'971'520;
inline constexpr std::size_t kXVideoLimit = 33'554'432;

}  // namespace tovan::core
