/*
 * Manages the autostart entry and the launch preference beside it. The program path is turned into
 * an Exec line through two layers of escaping, one for the argument and one for the key file, and
 * reading an entry undoes them in reverse order. Comparing the parsed result with the path decides
 * whether an entry belongs to this program, which guards removal. run_startup_command ties the
 * parts together: it notes the old state, applies the changes, rolls back if the preference cannot
 * be written, and reports what is then on disk.
 */
#include "desktop/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "core/config_files.h"

namespace tovan::desktop {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view deleted_mark = " (deleted)";
constexpr char reinstall_text[] = "Reinstall Tovan Chat before enabling startup; its executable is missing";
constexpr char not_kept_text[] = "The desktop did not keep the autostart entry";
constexpr char not_object_text[] = "Launch preferences are not an object; file kept";

// A key file value's own escapes (\s, \n, \t, \r, \\); nullopt for any other.
std::optional<std::string> unescape_value(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    // A backslash at the very end escapes nothing, so the whole value is refused.
    if (++i == raw.size()) return std::nullopt;
    switch (raw[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// This is the outer layer, applied after quote_exec_argument. A dollar sign in the path becomes \$
// there and \\$ in the file; read_entry_keys takes off this layer and split_exec the inner one.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  // Blanks right after the equals sign are stripped on reading, so a leading space has to be
  // written as \s. A leading tab is already \t by now.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// The keys of the "Desktop Entry" group; the last of a repeated key counts, as for the desktop.
struct EntryKeys {
  std::optional<std::string> exec, hidden, autostart_enabled;
};

EntryKeys read_entry_keys(std::string_view text) {
  EntryKeys keys;
  bool in_entry = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a newline, end is npos and substr takes the rest, so an unterminated last line is
    // still read.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Other groups can carry an Exec of their own, so keys count just under this exact header.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    std::string_view raw = line.substr(equals + 1);
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    auto value = unescape_value(raw);
    // A value with a bad escape is passed over as if its line were absent; an earlier value of the
    // same key stays in force.
    if (!value) continue;
    if (key == "Exec") keys.exec = std::move(*value);
    else if (key == "Hidden") keys.hidden = std::move(*value);
    else if (key == "X-GNOME-Autostart-enabled") keys.autostart_enabled = std::move(*value);
  }
  return keys;
}

// An absent key is neither true nor false, so an entry without Hidden or the autostart switch
// counts as on.
bool is_true(const std::optional<std::string>& value) { return value && (*value == "true" || *value == "1"); }
bool is_false(const std::optional<std::string>& value) { return value && (*value == "false" || *value == "0"); }

// Our entry, switched on: our Exec, neither hidden nor disabled.
bool entry_is_ours(std::string_view text, std::string_view program) {
  // Looks at Exec alone; the hidden and disabled switches play no part, so an entry that was
  // switched off can still be recognised and removed.
  const auto keys = read_entry_keys(text);
  return keys.exec && startup_value_matches(*keys.exec, program);
}

bool entry_is_on(std::string_view text, std::string_view program) {
  const auto keys = read_entry_keys(text);
  return keys.exec && startup_value_matches(*keys.exec, program) && !is_true(keys.hidden) &&
         !is_false(keys.autostart_enabled);
}

base::Result<std::optional<std::string>> read_entry(const StartupPlace& place) {
  return base::read_file_if_exists(place.autostart_dir / autostart_file_name);
}

base::Status write_show_preference(const fs::path& config_dir, bool show) {
  auto stored = core::read_config_json(config_dir, launch_preferences_file);
  if (!stored) return stored.failure();
  json::object preferences;
  if (*stored) {
    // Refused before the write, so the existing content survives. For an object, the keys other
    // than the one set below are carried over; a missing file starts from an empty object.
    if (!(*stored)->is_object()) return base::fail(not_object_text);
    preferences = std::move((*stored)->get_object());
  }
  preferences["showWhenStartedWithWindows"] = show;
  return core::write_config_json(config_dir, launch_preferences_file, preferences);
}

// The window shows unless a stored boolean false says otherwise: an unreadable or missing file, a
// non-object and a value of another type all give true.
bool read_show_preference(const fs::path& config_dir) {
  auto stored = core::read_config_json(config_dir, launch_preferences_file);
  if (!stored || !*stored) return true;
  const auto* o = (*stored)->if_object();
  const auto* show = o == nullptr ? nullptr : o->if_contains("showWhenStartedWithWindows");
  return show == nullptr || !show->is_bool() || show->get_bool();
}

}  // namespace

base::Result<fs::path> autostart_folder() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and falls through to HOME, which
  // must be absolute too.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return fs::path(config) / "autostart";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return base::fail("No user configuration directory");
  return fs::path(home) / ".config" / "autostart";
}

std::string stable_program_path(const std::string& resolved_executable) {
  const fs::path executable(resolved_executable);
  const fs::path bin = executable.parent_path();
  if (executable.filename() == "tovan-chat" && bin.filename() == "bin") {
    // For /r/versions/1.2/bin/tovan-chat, two steps up from bin give /r/versions, and one more
    // gives the root, so current becomes /r/current/bin/tovan-chat.
    const fs::path versions = bin.parent_path().parent_path();
    const fs::path current = versions.parent_path() / "current" / "bin" / "tovan-chat";
    // stat follows symbolic links, so current may be a link to a version as long as a regular file
    // stands at the end.
    struct stat info {};
    if (versions.filename() == "versions" && ::stat(current.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      return current.string();
    }
  }
  return resolved_executable;
}

base::Result<std::string> running_program_path() {
  std::string buffer(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) return base::fail(base::system_error_text(errno));
  // readlink cuts a long path short without an error, so a completely filled buffer may hold a
  // truncated path and is refused. It adds no terminator either, hence the resize.
  if (static_cast<std::size_t>(length) >= buffer.size()) return base::fail(base::system_error_text(ENAMETOOLONG));
  buffer.resize(static_cast<std::size_t>(length));
  return stable_program_path(buffer);
}

// For example, /a b/50%$ becomes "/a b/50%%\$". The percent sign is doubled because a single one
// would begin a field code.
std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string autostart_entry(std::string_view program) {
  const std::string exec = quote_exec_argument(program) + " " + startup_argument;
  return "[Desktop Entry]\nType=Application\nName=Tovan Chat\nExec=" + escape_value(exec) + "\n";
}

std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> arguments;
  std::string current;
  // Records that an argument has begun even if it has no characters yet: "" yields an empty
  // argument, while a run of blanks yields none.
  bool started = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (started) arguments.push_back(std::move(current));
      // The string was just moved from, so clearing it gives it a known state before reuse.
      current.clear();
      started = false;
    } else if (c == '"') {
      started = true;
      for (++i;; ++i) {
        if (i >= exec.size()) return std::nullopt;
        if (exec[i] == '"') break;
        // Within double quotes a backslash is dropped before these four characters and kept
        // literally before others. The loop ends with i on the closing quote, which the outer loop
        // then steps over.
        if (exec[i] == '\\' && i + 1 < exec.size() &&
            (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' || exec[i + 1] == '\\')) {
          ++i;
        }
        current += exec[i];
      }
    } else if (c == '\'') {
      started = true;
      const auto close = exec.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      current.append(exec.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '\\') {
      if (++i == exec.size()) return std::nullopt;
      started = true;
      current += exec[i];
    } else {
      started = true;
      current += c;
    }
  }
  if (started) arguments.push_back(std::move(current));
  // Field codes come last: "%%" is a percent sign; other codes stay as written.
  for (auto& argument : arguments) {
    std::string plain;
    // Each pair is consumed as a whole, so %%f becomes %f and %%% becomes %%, with no second pass
    // over the output.
    for (std::size_t i = 0; i < argument.size(); ++i) {
      plain += argument[i];
      if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%') ++i;
    }
    argument = std::move(plain);
  }
  return arguments;
}

bool startup_value_matches(std::string_view exec, std::string_view program) {
  const auto arguments = split_exec(exec);
  // The program's own entry may lack the startup argument, but an entry with further arguments
  // counts as foreign and is left alone.
  if (!arguments || arguments->empty() || (*arguments)[0] != program) return false;
  return arguments->size() == 1 || (arguments->size() == 2 && (*arguments)[1] == startup_argument);
}

base::Result<bool> startup_enabled(const StartupPlace& place) {
  auto entry = read_entry(place);
  if (!entry) return entry.failure();
  return *entry && entry_is_on(**entry, place.program);
}

base::Status set_startup_enabled(const StartupPlace& place, bool enabled) {
  const fs::path file = place.autostart_dir / autostart_file_name;
  if (enabled) {
    // The system marks a running program whose file was removed (or replaced) with " (deleted)".
    struct stat info {};
    // Checked before anything is written, since the entry would otherwise name a program that
    // login cannot start. A relative path could pass stat here merely because of this process's
    // working directory.
    if (std::string_view(place.program).ends_with(deleted_mark) || !fs::path(place.program).is_absolute() ||
        ::stat(place.program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return base::fail(reinstall_text);
    }
    const std::string entry = autostart_entry(place.program);
    if (auto written = base::write_file_atomic(file, entry); !written) return written;
    // A reported success is not taken as proof: the file must read back byte for byte.
    auto kept = base::read_file(file);
    if (!kept) return kept.failure();
    if (*kept != entry) return base::fail(not_kept_text);
    return base::ok();
  }
  auto entry = read_entry(place);
  if (!entry || !*entry || !entry_is_ours(**entry, place.program)) return base::ok();
  // ENOENT means the entry vanished after it was read, which is the wanted outcome.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::fail(base::system_error_text(errno));
  (void)base::sync_folder(place.autostart_dir);
  return base::ok();
}

base::Result<json::value> run_startup_command(const StartupPlace& place, std::optional<bool> enabled,
                                              std::optional<bool> show) {
  // Taken before the first change, both as the rollback target and so that an unreadable entry
  // stops the command with nothing altered.
  auto before = startup_enabled(place);
  if (!before) return before.failure();
  if (enabled) {
    if (auto changed = set_startup_enabled(place, *enabled); !changed) return changed.failure();
  }
  if (show) {
    if (auto written = write_show_preference(place.config_dir, *show); !written) {
      // Without a startup change there is nothing to undo. Otherwise the rollback restores the on
      // or off state, not the former bytes of the file, and if it fails too, both reasons are
      // reported.
      if (!enabled) return written.failure();
      auto rollback = set_startup_enabled(place, *before);
      if (rollback) return written.failure();
      return base::fail(written.error() + "; startup rollback failed: " + rollback.error());
    }
  }
  // Read again instead of echoing the arguments, so the answer also holds when neither option was
  // given.
  auto now = startup_enabled(place);
  if (!now) return now.failure();
  return json::value(json::object{{"enabled", *now}, {"show", read_show_preference(place.config_dir)}});
}

}  // namespace tovan::desktop
