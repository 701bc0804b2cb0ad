#pragma once
// Installing a verified update into the per-user copy: `<root>/versions/<version>/` holds each
// unpacked version, the link `<root>/current` names the running one, and the launcher
// `~/.local/bin/tovan-chat` points at `current/bin/tovan-chat`. A package is a gzip tar unpacked
// from memory into a private folder beside the versions, checked entry by entry, synced, and only
// then moved into place; the switch to it is one rename of a new link over `current`. Nothing in
// the package is ever run by the installer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tovan::core {

inline constexpr std::size_t kInstallEntryLimit = 10000;
inline constexpr std::uint64_t kInstallSizeLimit = 536870912;  // bytes unpacked
inline constexpr std::string_view kInstallerFailure = "Update installer could not start: ";
inline constexpr std::string_view kProgramInPackage = "bin/tovan-chat";

// A per-user copy: its root and the version folder it runs from.
struct InstallLayout {
  std::filesystem::path root;
  std::string running_version;
};

// The layout of the copy whose executable is `exe` (normally /proc/self/exe): it must be
// `<root>/versions/<v>/bin/tovan-chat`, `<root>/current` must resolve to `<root>/versions/<v>`,
// and `versions` must be writable. Nothing otherwise.
std::optional<InstallLayout> find_install_layout(const std::filesystem::path& exe);

// The program a restart after an install runs: `<root>/current/bin/tovan-chat` when `exe` lies in a
// per-user copy, else `exe` itself.
std::filesystem::path restart_program_path(const std::filesystem::path& exe);

// Replaces this process by restart_program_path(`running_exe`) with `argv`; returns only when that
// fails.
void exec_restart(const std::filesystem::path& running_exe, char** argv);

// Removes what an interrupted install left: `versions/.incoming-*` folders.
void clean_interrupted_installs(const std::filesystem::path& root);

struct InstallHooks {
  // Runs after the package is unpacked and synced, before it is moved into place (tests stop here).
  std::function<void()> before_switch;
  // Bytes the package may unpack to.
  std::uint64_t size_limit = kInstallSizeLimit;
};

// Unpacks `package` as version `version` and switches `current` to it; keeps the version
// `current` named before and removes older ones. The error is a description of what went wrong;
// `current` is unchanged whenever it is given.
base::Status install_update_package(const InstallLayout& layout, base::ByteView package, std::string_view version,
                                    const InstallHooks& hooks = {});

}  // namespace tovan::core
