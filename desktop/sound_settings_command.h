#pragma once
// The one command behind the notification-sound card: list, select, preview, openFolder.

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>

#include "base/result.h"

namespace tovan::desktop {

struct DesktopState;

// The sound status after the action, or its text ("Unsupported sound action" for another word).
// Blocking workers only.
base::Result<boost::json::value> sound_settings(DesktopState& state, const std::string& action,
                                                const std::optional<std::string>& file);

}  // namespace tovan::desktop
