/*
 * Turns a media address into a file in the local cache: the fetching functions name the file by a
 * hash of the address, return it when it is already there, and otherwise download, check and write
 * it. The two GIF functions share one pool of permits, taken before the cache is looked at; the
 * video function takes none. Writing is the last step, after the bytes have been checked or
 * converted, so a refused download leaves no file to be taken for a hit later. The playback check
 * at the end reads just the address and the preferences, without network or disk.
 */
#include "core/preview_media.h"

#include <boost/json.hpp>

#include <semaphore>

#include "base/crypto.h"
#include "base/files.h"
#include "core/gif_preview.h"
#include "core/preview_still.h"
#include "core/link_previews.h"
#include "core/public_fetch.h"

namespace tovan::core {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {


// Counts calls in progress, those that end in a cache hit included.
std::counting_semaphore<3> gif_preview_permits(3);

// Hashes the address as written, so two spellings of one address get two files. The hex digits
// hold no separator, whatever the address contains.
std::string url_stem(std::string_view url) {
  const auto digest = base::sha256(url);
  return base::hex_encode(base::ByteView(digest.data(), digest.size()));
}

// A cache hit is a regular file (a link counts by its target) with content: an empty file is what
// a write cut short by a power loss can leave, and is fetched again.
bool cached(const fs::path& path) {
  // With the error code overloads a missing or unreadable path means "not cached" instead of an
  // exception.
  std::error_code error;
  if (!fs::is_regular_file(fs::status(path, error))) return false;
  const auto size = fs::file_size(path, error);
  return !error && size > 0;
}

}  // namespace

base::Result<fs::path> prepare_gif_media_on(const PreviewNetwork* network, std::string_view url,
                                            const fs::path& cache_root, bool still) {
  // Stands before the Permit, so a refused call does not give back a permit it never took.
  if (!gif_preview_permits.try_acquire()) return base::fail("GIF previews busy; try again");
  struct Permit {
    ~Permit() { gif_preview_permits.release(); }
  } permit;
  // Comes before the cache lookup, so an address that is not public HTTPS fails even if a file of
  // its name exists.
  auto address = validate_public_url(url);
  if (!address) return address.failure();
  const fs::path folder = cache_root / "gifs";
  // The endings keep the still, the full GIF and the ".preview.gif" of cached_gif_animation_on
  // apart, as all three share the folder and the stem.
  const fs::path target = folder / (url_stem(url) + (still ? ".png" : ".gif"));
  if (cached(target)) return target;
  auto fetched = fetch_public_on(network, url, still ? kGifPreviewLimit : kFullGifLimit);
  if (!fetched) return fetched.failure();
  std::string bytes;
  if (still) {
    // The declared type is not consulted for a still: whatever the decoder can read becomes a PNG.
    auto png = gif_still_png(fetched->body);
    if (!png) return png.failure();
    bytes = std::move(*png);
  } else {
    const std::string_view body = fetched->body;
    // The GIF is stored as received, so both the server's type and the first six bytes must say
    // GIF. The type arrives lower-cased and cut at ";", so "Image/GIF; a=b" passes.
    const bool signature = body.size() >= 6 && (body.substr(0, 6) == "GIF87a" || body.substr(0, 6) == "GIF89a");
    if (fetched->media_type != "image/gif" || !signature) return base::fail("The selected item is not a GIF");
    // `body` views the string moved from here and must not be read after this.
    bytes = std::move(fetched->body);
  }
  if (!base::ensure_private_directory(folder)) return base::fail("Could not create GIF cache");
  // Flushed before it is moved into place: a power cut leaves the old file or the whole new one.
  if (!base::write_file_atomic(target, bytes)) return base::fail("Could not cache GIF");
  return target;
}

base::Result<fs::path> prepare_gif_media(std::string_view url, const fs::path& cache_root, bool still) {
  return prepare_gif_media_on(nullptr, url, cache_root, still);
}

// Unlike prepare_gif_media_on, this stores the re-encoded animation and not the received bytes,
// and takes the smaller download limit for its source.
base::Result<fs::path> cached_gif_animation_on(const PreviewNetwork* network, std::string_view url,
                                               const fs::path& cache_root) {
  if (!gif_preview_permits.try_acquire()) return base::fail("GIF previews busy; try again");
  struct Permit {
    ~Permit() { gif_preview_permits.release(); }
  } permit;
  auto address = validate_public_url(url);
  if (!address) return address.failure();
  const fs::path folder = cache_root / "gifs";
  const fs::path target = folder / (url_stem(url) + ".preview.gif");
  if (cached(target)) return target;
  auto fetched = fetch_public_on(network, url, kGifPreviewLimit);
  if (!fetched) return fetched.failure();
  auto animation = reencode_gif_preview(fetched->body);
  if (!animation) return animation.failure();
  if (!base::ensure_private_directory(folder)) return base::fail("Could not create GIF cache");
  auto written = base::write_file_atomic(target, *animation);
  if (!written) return written.failure();
  return target;
}

base::Result<fs::path> cached_gif_animation(std::string_view url, const fs::path& cache_root) {
  return cached_gif_animation_on(nullptr, url, cache_root);
}

// The whole host must equal the constant, so a subdomain of it is not accepted; an address that
// fails validation gives false.
bool is_x_video_url(std::string_view url) {
  auto address = validate_public_url(url);
  return address && address->host_text() == kXVideoHost;
}

base::Result<fs::path> fetch_preview_media_on(const PreviewNetwork* network, std::string_view url,
                                              const fs::path& cache_root) {
  if (!is_x_video_url(url)) return base::fail("Only X's public video CDN is supported");
  const fs::path target = cache_root / "previews" / (url_stem(url) + ".mp4");
  if (cached(target)) return target;
  auto fetched = fetch_public_on(network, url, kXVideoLimit);
  if (!fetched) return fetched.failure();
  const std::string_view body = fetched->body;
  // An MP4 starts with a four-byte box size followed by "ftyp", hence offset 4. The length test
  // must stay ahead of substr, which throws when the body is shorter than the offset.
  if (fetched->media_type != "video/mp4" || body.size() < 8 || body.size() > kXVideoLimit || body.substr(4, 4) != "ftyp") {
    return base::fail("This video cannot be previewed here. Open the post on X instead.");
  }
  auto written = base::write_file_atomic(target, body);
  if (!written) return written.failure();
  return target;
}

base::Result<fs::path> fetch_preview_media(std::string_view url, const fs::path& cache_root) {
  return fetch_preview_media_on(nullptr, url, cache_root);
}

// The address must pass the public HTTPS check first, so a listed host does not admit an http
// address. The preferences can add hosts but not remove a built-in player.
bool is_playback_host_allowed(std::string_view url, const json::value& preferences) {
  auto address = validate_public_url(url);
  if (!address) return false;
  const std::string_view host = address->host_text();
  if (host == kXEmbedPlayerHost || host == kInstagramEmbedHost || host == kYoutubeEmbedHost) return true;
  const auto* object = preferences.if_object();
  if (object == nullptr) return false;
  const auto* hosts = object->if_contains("embeddedPlaybackHosts");
  if (hosts == nullptr || !hosts->is_array()) return false;
  for (const auto& entry : hosts->get_array()) {
    if (entry.is_string() && std::string_view(entry.get_string()) == host) return true;
  }
  return false;
}

}  // namespace tovan::core
