/*
 * Parses a link and returns its serialized form rather than the caller's text, so what opens is
 * what was checked here.
 */
#include "desktop/external_link.h"

#include "base/url.h"

namespace tovan::desktop {

base::Result<std::string> external_link_target(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed) return base::fail("Invalid link");
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->has_credentials()) {
    return base::fail("Unsupported external link");
  }
  return parsed->serialize();
}

}  // namespace tovan::desktop
