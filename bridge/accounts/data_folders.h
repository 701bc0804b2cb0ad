#pragma once
// Where the bridge keeps what is not configuration: korvane/accounts/<store name> per account
// under the local data folder ($XDG_DATA_HOME, default ~/.local/share), and the cache roots
// korvane/cache/{avatars,media} and korvane/temp/media-<pid> under the cache folder
// (base::cache_roots_home, the data home too; base::cache_roots). These functions only compute paths.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/user_folders.h"

namespace tovan::bridge {

using base::kAppFolder;

// The local data folder (the one that holds "korvane"), resolved at every call;
// "An OS user data directory is required" when none is known.
base::Result<std::filesystem::path> local_data_dir();
// The cache folder (the one that holds "korvane" for caches), resolved at every call;
// "An OS user cache directory is required" when none is known.
base::Result<std::filesystem::path> local_cache_dir();

// Lower-case hexadecimal SHA-256 of the text's bytes.
std::string store_dir_name(std::string_view text);

std::filesystem::path account_store_dir(const std::filesystem::path& data_dir, std::string_view homeserver,
                                        std::string_view user_id);
std::filesystem::path avatar_cache_dir(const std::filesystem::path& cache_dir, std::string_view picture_uri);
// The two media folders: korvane/cache/media for lasting media and
// korvane/temp/media-<process id> for media kept only while that process runs.
struct MediaFolders {
  std::filesystem::path cache;
  std::filesystem::path temporary;
};
MediaFolders media_folders(const std::filesystem::path& cache_dir, std::uint64_t process_id);
// The running process's media folders.
MediaFolders process_media_folders(const std::filesystem::path& cache_dir);
// A cached media file's name: the key's store name, a dot and the extension.
std::string media_cache_file_name(std::string_view key, std::string_view name, std::string_view content_type);
std::filesystem::path media_cache_path(const MediaFolders& folders, std::string_view key, std::string_view name,
                                       std::string_view content_type, bool temporary);
std::filesystem::path media_cache_path(const std::filesystem::path& cache_dir, std::string_view key,
                                       std::string_view name, std::string_view content_type, bool temporary);
// The extension a cached media file gets: from the name when it is short and
// alphanumeric, else from the content type ("img" when unknown).
std::string media_cache_extension(std::string_view name, std::string_view content_type);

}  // namespace tovan::bridge
