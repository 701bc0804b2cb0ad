#include "core/config_files.h"

#include <pwd.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace tovan::core {
namespace {

// Where the user's configuration lives: $XDG_CONFIG_HOME when it is an
// absolute path (relative values are ignored as the XDG rules say), else
// $HOME/.config, else the home folder of the password database.
std::optional<std::filesystem::path> user_config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config";
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir) / ".config";
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::filesystem::path> config_dir() {
  auto home = user_config_home();
  if (!home) return base::fail("No user configuration directory");
  return *home / "korvane" / "config";
}

bool is_valid_config_name(std::string_view name) {
  if (name.empty() || name.size() > 120) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

base::Result<std::optional<boost::json::value>> read_config_json(const std::filesystem::path& folder,
                                                                std::string_view name) {
  if (!is_valid_config_name(name)) return base::fail("Invalid configuration name");
  const auto path = folder / name;
  auto bytes = base::read_file_if_exists(path);
  if (!bytes) return bytes.failure();
  if (!*bytes) return std::optional<boost::json::value>();
  auto value = base::parse_json(**bytes);
  if (!value) {
    return base::fail("Saved configuration is invalid; preserved " + path.string() + ": " + value.error());
  }
  return std::optional<boost::json::value>(std::move(*value));
}

base::Status write_config_json(const std::filesystem::path& folder, std::string_view name,
                               const boost::json::value& value) {
  if (!is_valid_config_name(name)) return base::fail("Invalid configuration name");
  return base::write_file_atomic(folder / name, base::write_pretty(value));
}

}  // namespace tovan::core
