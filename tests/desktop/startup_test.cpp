#include "desktop/startup.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/desktop/temp_folder.h"
#include "tests/support/mount_namespace.h"

namespace tovan::desktop {
namespace {

namespace fs = std::filesystem;
using tovan::testing::in_mount_namespace;
using tovan::testing::make_read_only;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The Exec line as a desktop reads it: the key file's value, then shell-style splitting, then "%%".
std::vector<std::string> desktop_argv(const fs::path& file) {
  std::vector<std::string> argv;
  GKeyFile* keys = g_key_file_new();
  GError* error = nullptr;
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, &error)) {
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", &error);
    gchar** parsed = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &parsed, &error)) {
      for (gchar** p = parsed; *p != nullptr; ++p) {
        std::string argument;
        for (const char* c = *p; *c != '\0'; ++c) {
          argument += *c;
          if (*c == '%' && c[1] == '%') ++c;
        }
        argv.push_back(argument);
      }
      g_strfreev(parsed);
    }
    g_free(exec);
  }
  if (error != nullptr) argv = {std::string("error: ") + error->message};
  g_clear_error(&error);
  g_key_file_free(keys);
  return argv;
}

std::string entry_with_exec(const std::string& exec, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=Tovan Chat\nExec=" + exec + "\n" + extra;
}

TEST(Startup, CommandTable) {
  testing::TempFolder folder;
  // A program path holding a space, both quotes, "$", "%", a backquote and a backslash.
  const fs::path program_dir = folder.path() / "my apps" / "it's \"q\" $HOME 100% `x` back\\slash";
  const std::string program = (program_dir / "tovan-chat").string();
  write_text(program, "#!/bin/sh\n");
  const std::string deleted_program = program + " (deleted)";
  // Our path as Exec writes it, quoted and with the key file's own escape for the backslash.
  const std::string quoted = "\"" + program_dir.parent_path().string() +
                             "/it's \\\\\"q\\\\\" \\\\$HOME 100%% \\\\`x\\\\` back\\\\\\\\slash/tovan-chat\"";
  const std::string ours = autostart_entry(program);
  ASSERT_EQ(ours, entry_with_exec(quoted + " --startup"));

  // Another copy, one letter's case apart: not ours.
  std::string other_case = program;
  other_case.replace(other_case.find("my apps"), 7, "My apps");
  const std::string other_copy = autostart_entry(other_case);
  const std::string foreign = entry_with_exec("sh -c 'run-something --startup'");

  struct Case {
    const char* name;
    std::optional<std::string> entry = {};   // the autostart file before (nullopt: none)
    std::optional<std::string> launch = {};  // window-launch.json before (nullopt: none)
    std::optional<bool> enabled = {}, show = {};
    bool config_read_only = false;
    bool program_deleted = false;
    bool entry_is_folder = false;
    std::string answer;
    std::optional<std::string> entry_after = {};   // nullopt: removed
    std::optional<std::string> launch_after = {};  // nullopt: none
  };
  const std::string launch_other = R"({"other":"kept","showWhenStartedWithWindows":true})";
  for (const auto& c : std::initializer_list<Case>{
           {.name = "on, window hidden",
            .enabled = true,
            .show = false,
            .answer = R"({"enabled":true,"show":false})",
            .entry_after = ours,
            .launch_after = "{\n  \"showWhenStartedWithWindows\": false\n}"},
           {.name = "both null change nothing",
            .entry = ours,
            .launch = launch_other,
            .answer = R"({"enabled":true,"show":true})",
            .entry_after = ours,
            .launch_after = launch_other},
           {.name = "another copy's entry counts as off and survives turning off",
            .entry = other_copy,
            .enabled = false,
            .answer = R"({"enabled":false,"show":true})",
            .entry_after = other_copy},
           {.name = "another program's entry counts as off and survives turning off",
            .entry = foreign,
            .enabled = false,
            .answer = R"({"enabled":false,"show":true})",
            .entry_after = foreign},
           {.name = "our path without --startup counts as on",
            .entry = entry_with_exec(quoted),
            .answer = R"({"enabled":true,"show":true})",
            .entry_after = entry_with_exec(quoted)},
           {.name = "our path without --startup is rewritten",
            .entry = entry_with_exec(quoted, "X-Extra=1\n"),
            .enabled = true,
            .answer = R"({"enabled":true,"show":true})",
            .entry_after = ours},
           {.name = "Hidden=true counts as off",
            .entry = ours + "Hidden=true\n",
            .answer = R"({"enabled":false,"show":true})",
            .entry_after = ours + "Hidden=true\n"},
           {.name = "autostart disabled counts as off",
            .entry = ours + "X-GNOME-Autostart-enabled=false\n",
            .answer = R"({"enabled":false,"show":true})",
            .entry_after = ours + "X-GNOME-Autostart-enabled=false\n"},
           {.name = "off removes our entry",
            .entry = ours,
            .enabled = false,
            .answer = R"({"enabled":false,"show":true})"},
           {.name = "other keys of the launch file survive",
            .launch = launch_other,
            .show = false,
            .answer = R"({"enabled":false,"show":false})",
            .launch_after = "{\n  \"other\": \"kept\",\n  \"showWhenStartedWithWindows\": false\n}"},
           {.name = "launch file holding an array is kept",
            .launch = "[false]",
            .show = false,
            .answer = "error: Launch preferences are not an object; file kept",
            .launch_after = "[false]"},
           {.name = "a failed preference write takes start-up back",
            .enabled = true,
            .show = false,
            .config_read_only = true,
            .answer = "error: Read-only file system"},
           {.name = "a failed take-back shows both texts",
            .entry = autostart_entry(deleted_program),
            .enabled = false,
            .show = false,
            .config_read_only = true,
            .program_deleted = true,
            .answer = "error: Read-only file system; startup rollback failed: Reinstall Tovan Chat before enabling "
                      "startup; its executable is missing"},
           {.name = "a deleted program cannot be enabled",
            .enabled = true,
            .program_deleted = true,
            .answer = "error: Reinstall Tovan Chat before enabling startup; its executable is missing"},
           {.name = "a folder where the entry goes",
            .enabled = true,
            .entry_is_folder = true,
            .answer = "error: Is a directory"},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path root = folder.path() / "case";
    fs::remove_all(root);
    StartupPlace place{root / "config home" / "autostart", root / "config", c.program_deleted ? deleted_program : program};
    const fs::path entry_file = place.autostart_dir / autostart_file_name;
    const fs::path launch_file = place.config_dir / launch_preferences_file;
    fs::create_directories(place.autostart_dir);
    fs::create_directories(place.config_dir);
    if (c.entry) write_text(entry_file, *c.entry);
    if (c.entry_is_folder) fs::create_directories(entry_file / "inside");
    if (c.launch) write_text(launch_file, *c.launch);

    const std::string answer = in_mount_namespace([&] {
      if (c.config_read_only && !make_read_only(place.config_dir)) return std::string("no read-only mount");
      auto result = run_startup_command(place, c.enabled, c.show);
      return result ? base::write_compact(*result) : "error: " + result.error();
    });
    EXPECT_EQ(answer, c.answer);
    if (!c.entry_is_folder) {
      EXPECT_EQ(read_text(entry_file), c.entry_after.value_or("<missing>"));
    }
    EXPECT_EQ(read_text(launch_file), c.launch_after.value_or("<missing>"));
  }
}

TEST(Startup, EntryParsesBackToTheSameArguments) {
  testing::TempFolder folder;
  for (const std::string& name : {std::string("plain"), std::string("with space"), std::string("q\"uote's"),
                                  std::string("$HOME and `cmd`"), std::string("100% %u %%"),
                                  std::string("back\\slash\\\\"), std::string(" lead")}) {
    SCOPED_TRACE(name);
    const fs::path dir = folder.path() / name;
    const std::string program = (dir / "tovan-chat").string();
    write_text(program, "");
    StartupPlace place{folder.path() / "autostart", folder.path() / "config", program};
    ASSERT_TRUE(set_startup_enabled(place, true));
    const fs::path file = place.autostart_dir / autostart_file_name;
    EXPECT_EQ(desktop_argv(file), (std::vector<std::string>{program, "--startup"}));
    auto on = startup_enabled(place);
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
    ASSERT_TRUE(set_startup_enabled(place, false));
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST(Startup, OnlyOurPathByteForByteWithOrWithoutTheArgumentIsOurs) {
  struct Case {
    const char* exec;
    bool ours;
  };
  for (const auto& [exec, ours] : std::initializer_list<Case>{
           {R"("/opt/tovan/bin/tovan-chat" --startup)", true},
           {R"("/opt/tovan/bin/tovan-chat")", true},
           {R"(/opt/tovan/bin/tovan-chat --startup)", true},
           {R"("/opt/Tovan/bin/tovan-chat" --startup)", false},
           {R"("/opt/tovan/bin/TOVAN-CHAT" --startup)", false},
           {R"("/opt/tovan/bin/tovan-chat" --startup --other)", false},
           {R"("/opt/tovan/bin/tovan-chat" %U)", false},
           {R"("/opt/tovan/bin/tovan-chat --startup")", false},
           {R"("/opt/tovan/bin/tovan-chat)", false},
           {"", false},
       }) {
    EXPECT_EQ(startup_value_matches(exec, "/opt/tovan/bin/tovan-chat"), ours) << exec;
  }
}

TEST(Startup, APerUserInstallIsNamedThroughItsCurrentLink) {
  testing::TempFolder folder;
  const fs::path root = folder.path() / "install";
  write_text(root / "versions" / "0.2.0" / "bin" / "tovan-chat", "");
  write_text(root / "versions" / "0.1.0" / "bin" / "tovan-chat", "");
  fs::create_directory_symlink("versions/0.2.0", root / "current");
  // The running version, and an older one still running after an update, both name `current`.
  for (const char* version : {"0.2.0", "0.1.0"}) {
    EXPECT_EQ(stable_program_path((root / "versions" / version / "bin" / "tovan-chat").string()),
              (root / "current" / "bin" / "tovan-chat").string());
  }
  // A copy outside such a layout is named as it runs.
  write_text(folder.path() / "loose" / "bin" / "tovan-chat", "");
  EXPECT_EQ(stable_program_path((folder.path() / "loose" / "bin" / "tovan-chat").string()),
            (folder.path() / "loose" / "bin" / "tovan-chat").string());
  EXPECT_EQ(stable_program_path("/usr/bin/tovan-chat"), "/usr/bin/tovan-chat");
}

}  // namespace
}  // namespace tovan::desktop
