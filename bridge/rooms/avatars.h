#pragma once
// The avatar cache: one thumbnail file per content URI, looked up without a request
// or downloaded into place.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

// The avatar cache file that belongs to a key (an mxc URI); none when there is no
// local data folder. The bridge's data folders decide where that is.
using AvatarCachePath = std::function<std::optional<std::filesystem::path>(std::string_view key)>;

// Avatars are small pictures: a download stops once it grows past this.
inline constexpr std::size_t kAvatarByteCap = 4u << 20;

// The file's path as text when something exists at the cache path; never downloads.
std::optional<std::string> cached_avatar_path(const AvatarCachePath& cache, std::string_view mxc_uri);

// Writes the whole file under a temporary name unique to this write, then renames it
// into place, so a reader sees the old file, no file or the whole new one.
base::Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Makes sure the thumbnail of `mxc_uri` is in the avatar cache and gives its path.
// Nothing for an invalid URI, a failed request, an empty answer or a failed write.
boost::asio::awaitable<std::optional<std::string>> download_avatar(matrix::Client& client,
                                                                   const AvatarCachePath& cache,
                                                                   std::string mxc_uri, std::uint64_t width,
                                                                   std::uint64_t height);

}  // namespace tovan::bridge
