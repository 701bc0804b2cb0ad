/*
 * Reads or writes one named JSON document in the configuration folder, with the name checked
 * before the folder is touched. The value chooses the direction, and themes pass through
 * validation either way.
 */
#include "desktop/configuration_command.h"

#include <boost/json.hpp>

#include "core/config_files.h"
#include "core/themes.h"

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
  // A theme passes its checks on both roads: a hand-edited file never reaches the page as it is,
  // and reading gives the normalised form without rewriting the file.
  const bool theme = name == theme_file;
  // A JSON null asks for a read, so null itself cannot be stored through this function.
  if (value.is_null()) {
    auto read = core::read_config_json(folder, name);
    if (!read) return read.failure();
    // A file that does not exist is a successful null, distinct from a failed read.
    if (!*read) return boost::json::value(nullptr);
    if (theme) return core::validate_theme(**read);
    return std::move(**read);
  }
  if (theme) {
    auto checked = core::validate_theme(value);
    if (!checked) return checked.failure();
    auto written = core::write_config_json(folder, name, *checked);
    if (!written) return written.failure();
    // The caller gets the checked theme, the same form that was written, which may differ from the
    // value it sent.
    return std::move(*checked);
  }
  auto written = core::write_config_json(folder, name, value);
  if (!written) return written.failure();
  return value;
}

}  // namespace tovan::desktop
