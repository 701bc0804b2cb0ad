#pragma once
// The checks a custom theme passes before the interface may read or write theme.json: version,
// name, font family, interface and corner sizes and colours, with the legacy palette form turned
// into named colours. Pure: reads and writes no file.

#include <boost/json/fwd.hpp>

#include "base/result.h"

namespace tovan::core {

// The normalised theme, or the first check's text ("Unsupported theme version", "Theme names must
// have 1–80 characters", "Use a valid font family", "Interface size must be 80–140%, corners
// 0–200%", "Invalid legacy theme colour", "Theme contains too many colours", "Invalid theme colour
// name", "Invalid theme colour", "Use hex theme colours"). Members it does not know are kept.
base::Result<boost::json::value> validate_theme(const boost::json::value& theme);

}  // namespace tovan::core
