#pragma once
// Files behind the pictures and videos of link previews, and which players may be embedded:
// the PNG still of a picture (any format the guarded decoder knows, fitted to 240 x 180), the full
// GIF of a GIF result, the MP4 of an X video, and the playback host check. Cached files are named by
// the SHA-256 of the address; an empty file counts as not cached. Blocking.

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/preview_network.h"

namespace tovan::core {

// The path of the PNG still (`still`) or of the stored GIF under `cache_root`/gifs. At most 3 run
// in the process; a fourth fails at once with "GIF previews busy; try again".
base::Result<std::filesystem::path> prepare_gif_media(std::string_view url, const std::filesystem::path& cache_root,
                                                      bool still);
base::Result<std::filesystem::path> prepare_gif_media_on(const PreviewNetwork* network, std::string_view url,
                                                         const std::filesystem::path& cache_root, bool still);

// The path of the animated preview (the re-encoded GIF) under `cache_root`/gifs; shares the 3
// permits of prepare_gif_media.
base::Result<std::filesystem::path> cached_gif_animation(std::string_view url, const std::filesystem::path& cache_root);
base::Result<std::filesystem::path> cached_gif_animation_on(const PreviewNetwork* network, std::string_view url,
                                                            const std::filesystem::path& cache_root);

bool is_x_video_url(std::string_view url);
// The path of the cached MP4 of an X video under `cache_root`/previews.
base::Result<std::filesystem::path> fetch_preview_media(std::string_view url, const std::filesystem::path& cache_root);
base::Result<std::filesystem::path> fetch_preview_media_on(const PreviewNetwork* network, std::string_view url,
                                                           const std::filesystem::path& cache_root);

// True for the built-in players and the hosts listed in `embeddedPlaybackHosts` of the preferences
// (null when there are none), compared exactly.
bool is_playback_host_allowed(std::string_view url, const boost::json::value& preferences);

}  // namespace tovan::core
