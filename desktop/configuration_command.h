#pragma once
// The `configuration` command: a fixed set of settings files in the configuration folder, and
// nothing else.

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tovan::desktop {

// The interface's own settings file.
inline constexpr char ui_preferences_file[] = "ui-preferences.json";

// The five fixed names, byte for byte, and any name beginning with "sidebar-".
bool configuration_name_allowed(std::string_view name);

// Reads (value null) or writes the file. Blocks.
base::Result<boost::json::value> access_configuration(const std::filesystem::path& folder, std::string_view name,
                                                      const boost::json::value& value);

}  // namespace tovan::desktop
