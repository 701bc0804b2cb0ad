#pragma once
// The user's XDG base folders, resolved afresh at every call (tests point them elsewhere through
// the environment); the cache home, once redirected for the web engine, as it was before.

#include <filesystem>
#include <optional>

namespace tovan::base {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config, else the password database's
// home folder joined with ".config"; nullopt when none of them is known.
std::optional<std::filesystem::path> user_config_home();

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share, else the password
// database's home folder joined with ".local/share"; nullopt when none of them is known.
std::optional<std::filesystem::path> user_data_home();

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache, else the password database's
// home folder joined with ".cache"; nullopt when none of them is known.
std::optional<std::filesystem::path> user_cache_home();

// Points XDG_CACHE_HOME at `folder` for the libraries of this process and every process it starts,
// while user_cache_home() keeps answering the user's own cache home as it was before. Called once at
// start, before any other thread runs.
void redirect_cache_home(const std::filesystem::path& folder);

// The program's folder in each home.
inline constexpr const char* kAppFolder = "korvane";

// The folder that holds the program's folder of cache roots: the data home. Not the cache home:
// WebKit mounts all of that, writable, into the sandbox of the page's web process, and the roots
// hold decrypted media that the program later shows, saves and copies.
std::optional<std::filesystem::path> cache_roots_home();

// What may be thrown away: `cache` (avatars, media, and every later cache) and `temp` (each
// process's media-<pid>), both in the program's folder of `cache_home` (cache_roots_home()).
struct CacheRoots {
  std::filesystem::path cache;
  std::filesystem::path temp;
};
CacheRoots cache_roots(const std::filesystem::path& cache_home);

}  // namespace tovan::base
