/*
 * Turns a URL into a JSON answer for a link card: a record, a cached file's path or a checked
 * address. The two media commands first find the cache root and give up without one, then share
 * path_text to turn the core's path or failure into the result. playback_url reads the stored
 * preferences before it looks at the address. Failures travel up unchanged, and nothing is kept
 * between calls.
 */
#include "desktop/preview_commands.h"

#include <boost/json.hpp>

#include "base/unicode.h"
#include "base/user_folders.h"
#include "core/config_files.h"
#include "core/link_previews.h"
#include "core/preview_media.h"
#include "core/public_fetch.h"
#include "desktop/media_access.h"

namespace tovan::desktop {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The cache root that approve_media admits files from.
base::Result<fs::path> preview_cache_root() {
  auto cache_dir = desktop_cache_dir();
  if (!cache_dir) return base::fail("Local data directory unavailable");
  return base::cache_roots(*cache_dir).cache;
}

base::Result<json::value> path_text(const base::Result<fs::path>& path) {
  if (!path) return path.failure();
  // A native path may hold any bytes, while JSON text is meant to be UTF-8.
  return json::value(base::decode_utf8_lossy(path->native()));
}

}  // namespace

base::Result<json::value> link_preview(std::string_view url) {
  auto record = core::web_preview(url);
  if (!record) return record.failure();
  return json::value(std::move(*record));
}

base::Result<json::value> preview_image(std::string_view url) {
  auto root = preview_cache_root();
  if (!root) return root.failure();
  return path_text(core::prepare_gif_media(url, *root, true));
}

base::Result<json::value> preview_video(std::string_view url) {
  auto root = preview_cache_root();
  if (!root) return root.failure();
  return path_text(core::fetch_preview_media(url, *root));
}

base::Result<json::value> playback_url(const fs::path& config_dir, std::string_view url) {
  auto preferences = core::read_config_json(config_dir, "preferences.json");
  if (!preferences) return preferences.failure();
  // A missing file becomes JSON null, so the host check still runs, with no stored consent to draw
  // on.
  const json::value document = preferences->value_or(json::value(nullptr));
  if (!core::is_playback_host_allowed(url, document)) {
    return base::fail("This playback host needs consent in Playback settings");
  }
  auto address = core::validate_public_url(url);
  if (!address) return address.failure();
  return json::value(address->serialize());
}

}  // namespace tovan::desktop
