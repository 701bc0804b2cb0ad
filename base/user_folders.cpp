/*
 * Works out the user's base folders from the environment, with the password database as the last
 * resort, and creates none of them. The config, data and cache lookups share xdg_folder, which
 * turns to home_folder only when the variable gives no absolute path. The one state held between
 * calls is the cache home kept by redirect_cache_home, which user_cache_home prefers to the
 * environment.
 */
#include "base/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tovan::base {
namespace {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16384 bytes serve then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry still yields 0, with found left null, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// Relative values of the variable are ignored, as the XDG rules say.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* below_home) {
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / below_home;
}

// The user's own cache home, kept once the environment's names another.
std::optional<std::optional<std::filesystem::path>>& kept_cache_home() {
  // The outer optional says whether a redirect happened, the inner whether a cache home was known
  // then.
  static std::optional<std::optional<std::filesystem::path>> kept;
  return kept;
}

}  // namespace

void redirect_cache_home(const std::filesystem::path& folder) {
  // Must run before setenv overwrites the variable. A second redirect keeps the first answer, not
  // the earlier redirect's folder.
  if (!kept_cache_home()) kept_cache_home() = xdg_folder("XDG_CACHE_HOME", ".cache");
  ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
}

std::optional<std::filesystem::path> user_config_home() {
  return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> user_data_home() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_cache_home() {
  if (kept_cache_home()) return *kept_cache_home();
  return xdg_folder("XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> cache_roots_home() { return user_data_home(); }

CacheRoots cache_roots(const std::filesystem::path& cache_home) {
  return CacheRoots{cache_home / kAppFolder / "cache", cache_home / kAppFolder / "temp"};
}

}  // namespace tovan::base
