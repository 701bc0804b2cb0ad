#pragma once
// The configuration folder and the small JSON files in it. A file that cannot
// be understood is reported and left where it is; a write replaces a file as
// a whole through the atomic writer.

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace tovan::core {

// $XDG_CONFIG_HOME/korvane/config (default ~/.config/korvane/config), or
// "No user configuration directory". Not created here: the first write does.
base::Result<std::filesystem::path> config_dir();

// $XDG_DATA_HOME/korvane (default ~/.local/share/korvane), or "No user data directory": the
// account stores, the feature vaults, the sign-in journal and the instance lock. Not created here.
base::Result<std::filesystem::path> data_dir();

// 1 to 120 bytes of ASCII letters, digits, ".", "_" and "-", without "..":
// always a file directly inside the configuration folder.
bool is_valid_config_name(std::string_view name);

// The file's JSON value, nullopt when the file (or the folder) does not exist,
// or the reason; an invalid file stays untouched.
base::Result<std::optional<boost::json::value>> read_config_json(const std::filesystem::path& folder,
                                                                std::string_view name);

// Writes the value pretty-printed (two spaces, ": ", keys in byte order, no
// final newline).
base::Status write_config_json(const std::filesystem::path& folder, std::string_view name,
                               const boost::json::value& value);

}  // namespace tovan::core
