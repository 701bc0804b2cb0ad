#include "desktop/configuration_command.h"

#include <boost/json.hpp>

#include "core/config_files.h"

namespace tovan::desktop {

namespace {
constexpr std::string_view theme_file = "theme.json";
}

bool configuration_name_allowed(std::string_view name) {
  for (std::string_view allowed : {theme_file, std::string_view(ui_preferences_file),
                                   std::string_view("preferences.json"), std::string_view("window-launch.json"),
                                   std::string_view("notification-sound.json")}) {
    if (name == allowed) return true;
  }
  return name.starts_with("sidebar-");
}

base::Result<boost::json::value> access_configuration(const std::filesystem::path& folder, std::string_view name,
                                                      const boost::json::value& value) {
  if (!configuration_name_allowed(name)) return base::fail("Configuration access denied");
  // A custom theme is handed out or stored only after its checks, which come with the theme
  // support; until then the file is neither read nor written.
  if (name == theme_file) return base::fail("Custom themes are not available yet");
  if (value.is_null()) {
    auto read = core::read_config_json(folder, name);
    if (!read) return read.failure();
    if (!*read) return boost::json::value(nullptr);
    return std::move(**read);
  }
  auto written = core::write_config_json(folder, name, value);
  if (!written) return written.failure();
  return value;
}

}  // namespace tovan::desktop
