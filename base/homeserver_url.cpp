/*
 * Reduces a homeserver URL to one canonical text and decides whether its scheme may be used. Both
 * public functions begin with the same parse, which turns unparsable text and embedded credentials
 * into one failure. The first then wants http or https plus a host; the second wants https, or
 * http to a loopback host while the environment variable opts in.
 */
#include "base/homeserver_url.h"

#include <cstdlib>

#include "base/url.h"

namespace tovan::base {
namespace {

constexpr const char* kInvalidHomeserverUrl = "Homeserver URL is invalid.";
constexpr const char* kHttpsRequired = "Homeserver connections require HTTPS.";

// Credentials in the URL would end up in the session record and in folder names in the
// clear, so such a URL is refused as a whole.
Result<Url> parse_homeserver(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->has_credentials()) return fail(kInvalidHomeserverUrl);
  return url;
}

bool insecure_local_allowed() {
  const char* value = std::getenv("TOVANCHAT_ALLOW_INSECURE_LOCAL_HOMESERVER");
  return value != nullptr && std::string_view(value) == "1";
}

// The length test comes first, so indexing the nine-letter literal stays in range. ASCII capitals
// are folded: "LocalHost" matches.
bool is_localhost(std::string_view host) {
  if (host.size() != 9) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "localhost"[i]) return false;
  }
  return true;
}

bool is_local_host(const Url& url) {
  if (!url.host) return false;
  switch (url.host->kind) {
    case HostKind::domain:
      return is_localhost(url.host->text);
    case HostKind::ipv4:
      return (url.host->ipv4.value >> 24) == 127;
    case HostKind::ipv6:
      return url.host->ipv6 == Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 1}};
    case HostKind::opaque:
    case HostKind::empty:
      return false;
  }
  return false;
}

}  // namespace

Result<std::string> normalize_homeserver_url(std::string_view text) {
  auto url = parse_homeserver(text);
  if (!url) return url.failure();
  if ((url->scheme != "http" && url->scheme != "https") || !url->host) return fail(kInvalidHomeserverUrl);
  return url->serialize();
}

Status require_https_homeserver(std::string_view text) {
  auto url = parse_homeserver(text);
  if (!url) return url.failure();
  if (url->scheme == "https") return ok();
  if (url->scheme == "http" && insecure_local_allowed() && is_local_host(*url)) return ok();
  return fail(kHttpsRequired);
}

}  // namespace tovan::base
