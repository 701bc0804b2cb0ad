#pragma once
// The user's XDG base folders, resolved afresh at every call (tests point them elsewhere through
// the environment).

#include <filesystem>
#include <optional>

namespace tovan::base {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config, else the password database's
// home folder joined with ".config"; nullopt when none of them is known.
std::optional<std::filesystem::path> user_config_home();

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share, else the password
// database's home folder joined with ".local/share"; nullopt when none of them is known.
std::optional<std::filesystem::path> user_data_home();

}  // namespace tovan::base
