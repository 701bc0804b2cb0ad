/*
 * Runs the GIF picker's commands on top of the core's search, key and cache functions, adding the
 * account checks and the JSON answers. gif_media and gif_animation compare the epoch both before
 * and after fetching, because the account can change while a download runs.
 */
#include "desktop/gif_commands.h"

#include <boost/json.hpp>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/gif_search.h"
#include "core/preview_media.h"
#include "desktop/core_port.h"

namespace tovan::desktop {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr char kAccountChanged[] = "The active account changed";

// JSON text has to be UTF-8 while a path may hold other bytes, so invalid ones are replaced here.
base::Result<json::value> path_text(const fs::path& path) { return json::value(base::decode_utf8_lossy(path.native())); }

}  // namespace

base::Result<json::value> gif_search(core::CredentialStore& store, std::string_view query,
                                     const core::PreviewNetwork* network) {
  // The resolved key is a Secret: zeroed when it goes, on every path.
  const base::Secret key = core::resolve_gif_api_key(store);
  return core::search_gifs_on(network, key, query);
}

base::Result<json::value> gif_key(core::CredentialStore& store, const std::optional<base::Secret>& value) {
  if (value) {
    // Saving comes first so that the readiness answered below takes the new key into account; a
    // failed save ends here, with no answer about readiness.
    auto saved = core::save_gif_api_key(store, value->reveal_text());
    if (!saved) return saved.failure();
  }
  const base::Secret key = core::resolve_gif_api_key(store);
  return json::value(!key.empty());
}

base::Result<json::value> gif_media(CorePort& core, const fs::path& cache_root, std::string_view url, bool still,
                                    std::uint64_t epoch, const core::PreviewNetwork* network) {
  if (core.epoch() != epoch) return base::fail(kAccountChanged);
  auto path = core::prepare_gif_media_on(network, url, cache_root, still);
  if (!path) return path.failure();
  if (core.epoch() != epoch) return base::fail(kAccountChanged);
  if (still) return path_text(*path);
  // The epoch goes along because the account can still change between the check above and the
  // staging.
  auto staged = core.stage_attachment_file(*path, epoch);
  if (!staged) return staged.failure();
  return json::value(std::move(*staged));
}

base::Result<json::value> gif_animation(CorePort& core, const fs::path& cache_root, std::string_view url,
                                        std::uint64_t epoch, const core::PreviewNetwork* network) {
  if (core.epoch() != epoch) return base::fail(kAccountChanged);
  auto path = core::cached_gif_animation_on(network, url, cache_root);
  if (!path) return path.failure();
  if (core.epoch() != epoch) return base::fail(kAccountChanged);
  return path_text(*path);
}

}  // namespace tovan::desktop
