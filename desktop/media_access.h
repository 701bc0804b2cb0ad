#pragma once
// The page never reads files by path: it names a downloaded or cached media file, and the host
// admits it to the asset scheme only when it is a regular file inside the program's own "cache"
// or "temp" root of the cache folder (base::cache_roots).

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::desktop {

struct DesktopState;

// The local data folder of the program ($XDG_DATA_HOME/korvane); not created here.
base::Result<std::filesystem::path> desktop_data_dir();
// The folder that holds the program's cache roots (base::cache_roots_home); not created here.
base::Result<std::filesystem::path> desktop_cache_dir();

// The canonical path of `path` when it is a regular file under the canonical "cache" or "temp"
// root of `cache_dir` (base::cache_roots). A path that cannot be resolved gives `unavailable_text`;
// one outside the roots, or not a regular file, "Media file access denied".
base::Result<std::filesystem::path> checked_media_file(const std::filesystem::path& cache_dir, std::string_view path,
                                                       std::string_view unavailable_text);

// Admits the media file to the asset scheme; answers its canonical path as text.
base::Result<boost::json::value> approve_media(DesktopState& state, std::string_view path);

}  // namespace tovan::desktop
