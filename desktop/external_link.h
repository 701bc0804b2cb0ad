#pragma once
// Which links the desktop hands to the default browser, and in which form.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::desktop {

// The normalised text of an http(s) link without credentials; otherwise "Invalid link"
// (not a URL) or "Unsupported external link".
base::Result<std::string> external_link_target(std::string_view url);

}  // namespace tovan::desktop
