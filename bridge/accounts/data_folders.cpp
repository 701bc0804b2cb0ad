/*
 * Turns account, picture and media identifiers into file system paths without creating anything on
 * disk. Identifiers are hashed into fixed-length hex names, so no character of a server, user or
 * media key can reach a path as it is. The media functions build on each other: the folders come
 * from the cache roots, the file name from the hashed key plus an extension, and the last overload
 * joins them for the running process.
 */
#include "bridge/accounts/data_folders.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/mime.h"

namespace tovan::bridge {

base::Result<std::filesystem::path> local_data_dir() {
  auto home = base::user_data_home();
  if (!home) return base::fail("An OS user data directory is required");
  return *home;
}

base::Result<std::filesystem::path> local_cache_dir() {
  auto home = base::cache_roots_home();
  if (!home) return base::fail("An OS user cache directory is required");
  return *home;
}

std::string store_dir_name(std::string_view text) {
  auto digest = base::sha256(text);
  return base::hex_encode(digest);
}

std::filesystem::path account_store_dir(const std::filesystem::path& data_dir, std::string_view homeserver,
                                        std::string_view user_id) {
  // The bar separates the parts before hashing: "ab" with "c" and "a" with "bc" give different
  // keys. The exact bytes count, so a trailing slash on the homeserver leads to another folder.
  std::string key(homeserver);
  key += '|';
  key += user_id;
  return data_dir / kAppFolder / "accounts" / store_dir_name(key);
}

std::filesystem::path avatar_cache_dir(const std::filesystem::path& cache_dir, std::string_view picture_uri) {
  return base::cache_roots(cache_dir).cache / "avatars" / (store_dir_name(picture_uri) + ".img");
}

std::string media_cache_extension(std::string_view name, std::string_view content_type) {
  auto slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  // "a/photo.JPG" gives "JPG", case kept; ".png" has its dot at 0 and falls through to the content
  // type. ".." is excluded by name because its last dot is at 1.
  if (!last.empty() && last != ".." && dot != std::string_view::npos && dot != 0) {
    std::string_view candidate = last.substr(dot + 1);
    bool plain = candidate.size() <= 8 && std::all_of(candidate.begin(), candidate.end(), [](char c) {
                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                 });
    if (plain) return std::string(candidate);
  }
  return std::string(base::extension_for_media_type(content_type));
}

MediaFolders media_folders(const std::filesystem::path& cache_dir, std::uint64_t process_id) {
  const base::CacheRoots roots = base::cache_roots(cache_dir);
  // remove_temporary_media finds these folders by the "media-" prefix, so both must change
  // together.
  return MediaFolders{roots.cache / "media", roots.temp / ("media-" + std::to_string(process_id))};
}

MediaFolders process_media_folders(const std::filesystem::path& cache_dir) {
  return media_folders(cache_dir, static_cast<std::uint64_t>(::getpid()));
}

std::string media_cache_file_name(std::string_view key, std::string_view name, std::string_view content_type) {
  // The same key with another extension is another file, so a lookup needs the name and content
  // type used when storing.
  return store_dir_name(key) + "." + media_cache_extension(name, content_type);
}

std::filesystem::path media_cache_path(const MediaFolders& folders, std::string_view key, std::string_view name,
                                       std::string_view content_type, bool temporary) {
  return (temporary ? folders.temporary : folders.cache) / media_cache_file_name(key, name, content_type);
}

std::filesystem::path media_cache_path(const std::filesystem::path& cache_dir, std::string_view key,
                                       std::string_view name, std::string_view content_type, bool temporary) {
  return media_cache_path(process_media_folders(cache_dir), key, name, content_type, temporary);
}

}  // namespace tovan::bridge
