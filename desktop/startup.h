#pragma once
// Start at login: the XDG autostart entry that starts the program with "--startup", and the launch
// preference in "window-launch.json" that says whether the window then opens.

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan::desktop {

inline constexpr char autostart_file_name[] = "io.tovanchat.desktop.desktop";
inline constexpr char launch_preferences_file[] = "window-launch.json";
inline constexpr char startup_argument[] = "--startup";

// Where the `startup` command works: the autostart folder, the configuration folder and the
// program's stable path as the entry names it.
struct StartupPlace {
  std::filesystem::path autostart_dir;
  std::filesystem::path config_dir;
  std::string program;
};

struct StartupState {
  bool enabled = false;
  bool show = true;
};

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
base::Result<std::filesystem::path> autostart_folder();

// The path an autostart entry should name: the per-user install's "current/bin/tovan-chat" when the
// running copy is one of its versions (<root>/versions/<version>/bin/tovan-chat with
// <root>/current/bin/tovan-chat present), so that an update does not strand the entry on an old version; else the resolved
// executable as the system shows it (a deleted one keeps its " (deleted)" mark).
std::string stable_program_path(const std::string& resolved_executable);
base::Result<std::string> running_program_path();

// One argument quoted for an Exec line: always in double quotes, with `"`, `` ` ``, `$` and `\`
// escaped and `%` doubled.
std::string quote_exec_argument(std::string_view argument);
// The whole autostart file for the program.
std::string autostart_entry(std::string_view program);

// The Exec value split into arguments as a desktop would (quotes, escapes, "%%"); nullopt when it
// cannot be split.
std::optional<std::vector<std::string>> split_exec(std::string_view exec);

// An Exec value is ours when its first argument is the program's path, byte for byte, followed by
// nothing or by "--startup" alone.
bool startup_value_matches(std::string_view exec, std::string_view program);

// Whether the entry is there, ours and not switched off; a read failure gives its text.
base::Result<bool> startup_enabled(const StartupPlace& place);
// Writes and reads back our entry, or removes it when it is ours (another program's is kept).
base::Status set_startup_enabled(const StartupPlace& place, bool enabled);

// The `startup` command: changes what is given and answers {enabled, show}. A failed preference
// write puts start-up back as it was.
base::Result<boost::json::value> run_startup_command(const StartupPlace& place, std::optional<bool> enabled,
                                                     std::optional<bool> show);

}  // namespace tovan::desktop
