/*
 * Finds the per-user configuration and data folders, and reads and writes small JSON files in a
 * folder the caller passes in. Reading and writing both check the name before a path is built from
 * it. An absent file is an answer of its own, apart from a failed read or text that does not
 * parse.
 */
#include "core/config_files.h"

#include <boost/json/value.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/user_folders.h"

namespace tovan::core {

base::Result<std::filesystem::path> config_dir() {
  auto home = base::user_config_home();
  if (!home) return base::fail("No user configuration directory");
  return *home / base::kAppFolder / "config";
}

base::Result<std::filesystem::path> data_dir() {
  auto home = base::user_data_home();
  if (!home) return base::fail("No user data directory");
  return *home / base::kAppFolder;
}

bool is_valid_config_name(std::string_view name) {
  if (name.empty() || name.size() > 120) return false;
  // Refused anywhere in the name, so "a..b.json" fails although each of its characters is allowed.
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
  // The Result carries a failed read; the empty optional inside it stands for an absent file.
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
  // Joining with an absolute name would drop the folder, but the name check has already refused a
  // slash.
  return base::write_file_atomic(folder / name, base::write_pretty(value));
}

}  // namespace tovan::core
