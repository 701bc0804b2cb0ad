// The image decoders over arbitrary bytes: every answer is an image within the limits or one of
// the decoder's texts, never a crash, an overread or an allocation past the limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/images.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovan::core;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Smaller limits than the program's keep each run fast; the checks are the same.
  constexpr DecoderLimits limits{1'000'000, 16u << 20, 2048};
  auto image = decode_image_oriented(bytes, limits, true);
  if (image) {
    const std::uint64_t expected = std::uint64_t{image->width} * image->height * image->bytes_per_pixel();
    if (image->width == 0 || image->height == 0 || image->pixels.size() != expected ||
        std::uint64_t{image->width} * image->height > limits.max_pixels)
      std::abort();
    if (image->width <= 64 && image->height <= 64) (void)prepare_attachment_preview(bytes);
  }
  (void)decode_image_limited(bytes);
  (void)read_image_size(bytes);
  return 0;
}
