/*
 * Decides from a URI's text whether a frame may load it: a fixed prefix for the app, otherwise a
 * parsed https address with a host and no credentials.
 */
#include "desktop/navigation_policy.h"

#include "base/url.h"

namespace tovan::desktop {

bool main_frame_document_allowed(std::string_view uri) {
  return uri.starts_with("asset://localhost/") || uri == "about:blank";
}

bool navigation_allowed(std::string_view uri) {
  if (main_frame_document_allowed(uri)) return true;
  auto parsed = base::parse_url(uri);
  return parsed && parsed->scheme == "https" && parsed->host && !parsed->host->text.empty() && !parsed->has_credentials();
}

}  // namespace tovan::desktop
