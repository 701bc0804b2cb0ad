#pragma once
// The two rules every typed homeserver URL passes before the bridge or the core rely on it.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::base {

// The canonical text of an http(s) homeserver URL, or "Homeserver URL is invalid.".
// Account folders are keyed by this text, so it must never change for the same input.
Result<std::string> normalize_homeserver_url(std::string_view text);

// Accepts https; plain http only to this machine while TOVANCHAT_ALLOW_INSECURE_LOCAL_HOMESERVER
// is exactly "1" (read on every call). Otherwise "Homeserver URL is invalid." or
// "Homeserver connections require HTTPS.".
Status require_https_homeserver(std::string_view text);

}  // namespace tovan::base
