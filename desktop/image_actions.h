#pragma once
// "Copy image": a staged or cached picture, decoded within the image limits and turned upright,
// goes to the system clipboard as 8-bit RGBA. The page names cached files by path; only regular
// files in the program's "cache" and "temp" folders are read.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::desktop {

struct DesktopState;

inline constexpr std::size_t cached_image_limit = 104'857'600;  // bytes

// The bytes of a cached image file in the media roots of `cache_dir`. Texts: "Image is no longer available",
// "Media file access denied", "Could not read image", "Images are limited to 100 MiB".
base::Result<std::string> read_cached_image(std::string_view path, const std::filesystem::path& cache_dir);

// Puts exactly one of the cached file at `path` or the staged attachment `attachment_id` on the
// clipboard, while the account epoch stays `epoch`. Copies run one at a time.
base::Result<boost::json::value> copy_image(DesktopState& state, const std::optional<std::string>& path,
                                            const std::optional<std::string>& attachment_id, std::uint64_t epoch);

}  // namespace tovan::desktop
