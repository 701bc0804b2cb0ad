/*
 * Makes a small PNG from picture bytes: decode under limits, refuse too many pixels, scale both
 * sides by one ratio so the shape is kept, then encode. Each failing step returns its own fixed
 * text in place of the underlying error.
 */
#include "core/preview_still.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/images.h"

namespace tovan::core {

namespace {

constexpr DecoderLimits kStillDecoderLimits{4096ull * 4096ull, 33'554'432, 4096};
constexpr std::uint64_t kStillMaxPixels = 4'000'000;
constexpr double kBoxWidth = 240, kBoxHeight = 180;

// Rounded half away from zero, at least 1.
std::uint32_t fitted(double side, double ratio) {
  // A very flat picture would round to nothing: 1000 x 2 has ratio 0.24, so its height of 0.48
  // becomes 0 and is raised to 1.
  const double scaled = std::round(side * ratio);
  return scaled < 1 ? 1u : static_cast<std::uint32_t>(scaled);
}

}  // namespace

base::Result<std::string> gif_still_png(std::string_view bytes) {
  auto image = decode_image_oriented(bytes, kStillDecoderLimits, false);
  if (!image) return base::fail("GIF preview exceeds decoder limits");
  // Widened to 64 bits before multiplying, so the product cannot wrap. A 4096 x 4096 picture keeps
  // the decoder's side limit but has 16,777,216 pixels and stops here.
  if (std::uint64_t{image->width} * image->height > kStillMaxPixels) {
    return base::fail("GIF preview exceeds four million pixels");
  }
  // The smaller ratio makes both sides fit: 480 x 480 gives min(0.5, 0.375), so 180 x 180.
  const double ratio = std::min(kBoxWidth / image->width, kBoxHeight / image->height);
  auto png = encode_png(resize_area(*image, fitted(image->width, ratio), fitted(image->height, ratio)));
  if (!png) return base::fail("Could not prepare GIF thumbnail");
  return png;
}

}  // namespace tovan::core
