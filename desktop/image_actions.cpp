/*
 * Takes one picture, either a cached file named by path or a staged attachment held by the core,
 * and puts it on the system clipboard as RGBA. copy_image drives the run under one process-wide
 * lock: it loads the encoded bytes, decodes them, converts the pixels with rgba8 and hands them to
 * the shell. The account epoch is compared at the start and again just before the clipboard is
 * written, because loading and decoding take time.
 */
#include "desktop/image_actions.h"

#include <boost/json.hpp>

#include <cstring>
#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/lockable.h"
#include "core/images.h"
#include "desktop/core_port.h"
#include "desktop/desktop_state.h"
#include "desktop/host_shell.h"
#include "desktop/media_access.h"

namespace tovan::desktop {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr char kImageGone[] = "Image is no longer available";
// Doubles as the marker that tells an oversized file from other read errors, so the text given to
// base::read_file and the one compared afterwards must stay the same.
constexpr char kTooLarge[] = "Images are limited to 100 MiB";
constexpr char kAccountChangedDuringImage[] = "The active account changed";

// Held for a whole copy, so that two copies never write the clipboard over each other.
base::Lockable<int>& image_clipboard_lock() {
  // The int carries no data. A function-local static is built once, on first use, even when two
  // threads arrive together.
  static base::Lockable<int> lock{"Image clipboard unavailable"};
  return lock;
}

// Any decoded picture as 8-bit RGBA; 16-bit samples are rounded to their nearest 8-bit value.
ClipboardImage rgba8(const core::Image& image) {
  ClipboardImage out;
  out.width = image.width;
  out.height = image.height;
  const std::size_t count = std::size_t{image.width} * image.height;
  out.rgba.resize(count * 4);
  const std::size_t bpp = image.bytes_per_pixel();
  auto sample = [&](std::size_t pixel, unsigned channel) -> std::uint8_t {
    const std::uint8_t* at = image.pixels.data() + pixel * bpp;
    if (image.bit_depth == 8) return at[channel];
    std::uint16_t value;
    // Copied rather than cast, since a byte pointer need not be aligned for a 16-bit read; the
    // sample is taken in the machine's own byte order.
    std::memcpy(&value, at + channel * 2, 2);
    // Adding 128, half of 257, before the division rounds to nearest: 128 gives 0, 129 gives 1 and
    // 65535 gives 255.
    return static_cast<std::uint8_t>((value + 128u) / 257u);
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* to = out.rgba.data() + i * 4;
    switch (image.channels) {
      case 1: to[0] = to[1] = to[2] = sample(i, 0), to[3] = 255; break;
      case 2: to[0] = to[1] = to[2] = sample(i, 0), to[3] = sample(i, 1); break;
      case 3: to[0] = sample(i, 0), to[1] = sample(i, 1), to[2] = sample(i, 2), to[3] = 255; break;
      default: to[0] = sample(i, 0), to[1] = sample(i, 1), to[2] = sample(i, 2), to[3] = sample(i, 3); break;
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> read_cached_image(std::string_view path, const fs::path& cache_dir) {
  // The file's kind is tested before its place; either refusal has the same text.
  std::error_code error;
  if (path.empty()) return base::fail(kImageGone);
  const fs::path real = fs::canonical(fs::path(path), error);
  if (error) return base::fail(kImageGone);
  const fs::file_status status = fs::symlink_status(real, error);
  if (error || !fs::is_regular_file(status)) return base::fail("Media file access denied");
  // This check resolves the path again, and the read below uses the canonical path it returns, not
  // the page's text.
  auto checked = checked_media_file(cache_dir, path, kImageGone);
  if (!checked) return checked.failure();
  auto bytes = base::read_file(*checked, cached_image_limit, kTooLarge);
  if (!bytes) return base::fail(bytes.error() == kTooLarge ? kTooLarge : "Could not read image");
  return bytes;
}

base::Result<json::value> copy_image(DesktopState& state, const std::optional<std::string>& path,
                                     const std::optional<std::string>& attachment_id, std::uint64_t epoch) {
  auto held = image_clipboard_lock().lock();
  if (!held) return held.failure();
  if (state.core->epoch() != epoch) return base::fail(kAccountChangedDuringImage);
  // Equal means both or neither were given. Past this line a missing attachment id proves that
  // `path` holds a value, which the else branch relies on.
  if (path.has_value() == attachment_id.has_value()) return base::fail("Choose one image to copy");

  std::string source;
  if (attachment_id) {
    auto staged = state.core->load_attachment_image(*attachment_id, epoch);
    if (!staged) return staged.failure();
    source.assign(staged->begin(), staged->end());
    base::secure_zero(*staged);
  } else {
    auto cache_dir = desktop_cache_dir();
    if (!cache_dir) return cache_dir.failure();
    auto read = read_cached_image(*path, *cache_dir);
    if (!read) return read.failure();
    source = std::move(*read);
  }
  // The picture may be private (a draft, an encrypted room's media): its bytes go on every road out.
  struct Zeroed {
    // Declared after `source`, so it is destroyed first and wipes a string that still exists.
    std::string& bytes;
    ~Zeroed() { base::secure_zero(bytes); }
  } zeroed{source};

  auto decoded = core::decode_image_oriented(source, core::kImageLimits, true);
  if (!decoded) return decoded.failure();
  const ClipboardImage picture = rgba8(*decoded);
  decoded->pixels = {};
  if (state.core->epoch() != epoch) return base::fail(kAccountChangedDuringImage);
  auto copied = state.shell.copy_image_to_clipboard(picture);
  if (!copied) return base::fail("Could not copy image: " + copied.error());
  return json::value(nullptr);
}

}  // namespace tovan::desktop
