/*
 * Turns an mxc URI into the path of a local thumbnail, fetching it when the cache has none. Both
 * lookups go through the cache function, which may be empty or give no path; either ends in an
 * empty result. A file already present is answered as it is, so width and height matter only while
 * there is none.
 */
#include "bridge/rooms/avatars.h"

#include <system_error>

#include "base/files.h"
#include "base/unicode.h"
#include "matrix/media_content.h"
#include "matrix/mxc.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tovan::bridge {

namespace {

// 2^53 - 1 = 9007199254740991, the limit up to which a double holds every whole number exactly.
constexpr std::uint64_t kLargestRequestInteger = (std::uint64_t{1} << 53) - 1;

bool exists_at(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing; an error counts as absent.
  return !error && status.type() != fs::file_type::not_found;
}

std::string path_text(const fs::path& path) { return base::decode_utf8_lossy(path.native()); }

}  // namespace

std::optional<std::string> cached_avatar_path(const AvatarCachePath& cache, std::string_view mxc_uri) {
  if (!cache) return std::nullopt;
  auto path = cache(mxc_uri);
  if (!path || !exists_at(*path)) return std::nullopt;
  return path_text(*path);
}

base::Status write_file_atomically(const fs::path& target, std::string_view bytes) {
  return base::write_file_atomic(target, bytes);
}

// The client and the cache are held by reference, so both must outlive the awaited coroutine.
asio::awaitable<std::optional<std::string>> download_avatar(matrix::Client& client, const AvatarCachePath& cache,
                                                            std::string mxc_uri, std::uint64_t width,
                                                            std::uint64_t height) {
  auto uri = matrix::parse_mxc_uri(mxc_uri);
  if (!uri || !cache) co_return std::nullopt;
  auto path = cache(mxc_uri);
  if (!path) co_return std::nullopt;
  if (exists_at(*path)) co_return path_text(*path);
  if (path->has_parent_path() && !base::ensure_private_directory(path->parent_path())) co_return std::nullopt;
  if (width > kLargestRequestInteger || height > kLargestRequestInteger) co_return std::nullopt;

  matrix::MediaRequest request{matrix::plain_media_source(*uri), matrix::ThumbnailRequest{}};
  // Sizes above 32 bits are capped, not wrapped: 5000000000 becomes 4294967295.
  request.thumbnail->width = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, UINT32_MAX));
  request.thumbnail->height = static_cast<std::uint32_t>(std::min<std::uint64_t>(height, UINT32_MAX));
  request.thumbnail->method = "scale";
  request.thumbnail->animated = false;
  matrix::MediaLimits limits;
  limits.max_bytes = kAvatarByteCap;
  auto bytes = co_await matrix::fetch_media_content(client, request, true, limits);
  // An empty answer is no content: nothing is stored, so a later call asks again.
  if (!bytes || bytes->empty() || bytes->size() > kAvatarByteCap) co_return std::nullopt;
  if (!write_file_atomically(*path, *bytes)) co_return std::nullopt;
  co_return path_text(*path);
}

}  // namespace tovan::bridge
