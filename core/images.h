#pragma once
// Images from untrusted bytes: the guarded decoder (PNG, JPEG, GIF, WebP, BMP; the header read and
// checked against the caller's limits before any pixel buffer exists), EXIF orientation, the two
// resamplers (Lanczos, area averaging), the PNG writer, and the banner and preview images built on
// them. Plain functions without state: safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan::core {

enum class ImageFormat { png, jpeg, gif, webp, bmp };

// The format named by the leading bytes (never by a name or a declared type).
std::optional<ImageFormat> recognise_image(std::string_view bytes);

struct ImageSize {
  ImageFormat format;
  std::uint32_t width;
  std::uint32_t height;
};

// The format and the dimensions from the header alone; no pixel is decoded. Texts: "Unsupported
// image" (no format recognised), "Invalid image dimensions".
base::Result<ImageSize> read_image_size(std::string_view bytes);

// Pixels as the decoder produced them: 1 to 4 channels (grey, grey and alpha, RGB, RGBA), 8 or 16
// bits each (16-bit samples in the machine's byte order), rows without padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  std::uint8_t bit_depth = 8;
  std::vector<std::uint8_t> pixels;
  std::size_t bytes_per_pixel() const { return std::size_t{channels} * (bit_depth / 8); }
};

struct DecoderLimits {
  std::uint64_t max_pixels;
  std::uint64_t max_allocation;  // bytes
  std::uint32_t max_side;
};

// The generous limits every current caller uses: 40,000,000 pixels, 160 MiB, 32,768 per side.
inline constexpr DecoderLimits kImageLimits{40'000'000, 167'772'160, 32'768};

// Decodes the first frame. Texts: "Unsupported image", "Invalid image dimensions", "Image exceeds
// decoder limits", "Image cannot be decoded within the size limits", "Invalid image orientation".
base::Result<Image> decode_image_oriented(std::string_view bytes, const DecoderLimits& limits,
                                          bool apply_orientation);

// Checks without decoding: PNG, JPEG, GIF or WebP, 1 to 32,768 per side, at most 40,000,000
// pixels. Texts: "Unsupported image format", "Invalid image dimensions", "Image exceeds decoder
// limits".
base::Status decode_image_limited(std::string_view bytes);

// The EXIF orientation (1 to 8) of a TIFF-structured EXIF block (after any "Exif\0\0" prefix);
// 1 when it has none; a failure when the block or the value is malformed.
base::Result<int> exif_orientation(std::string_view exif);
// Rotates and mirrors as an EXIF orientation value says.
Image apply_orientation(const Image& image, int orientation);

Image crop_image(const Image& image, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                 std::uint32_t height);
// Lanczos resampling with three lobes.
Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height);
// Area averaging: each target pixel is the mean of the source pixels it covers; when it covers
// less than one, neighbouring source pixels are blended by position.
Image resize_area(const Image& image, std::uint32_t width, std::uint32_t height);

// PNG with the image's own colour type and depth, adaptive row filters, fastest compression.
base::Result<std::string> encode_png(const Image& image);

// A 3:1 banner of at most 2046 pixels across and 4 MiB, cropped at (x, y) in 0..1 with zoom 1..6.
base::Result<std::string> render_banner(std::string_view bytes, double x, double y, double zoom);
// The same with the PNG's size limit given; when `widths` is set, each width encoded is added to it.
base::Result<std::string> render_banner_within(std::string_view bytes, double x, double y, double zoom,
                                               std::size_t largest_png, std::vector<std::uint32_t>* widths);
// A PNG preview fitted to 1024 x 1024 (possibly enlarged).
base::Result<std::string> prepare_banner_preview(std::string_view bytes);
// A PNG preview fitted to 320 x 240, never enlarged.
base::Result<std::string> prepare_attachment_preview(std::string_view bytes);

}  // namespace tovan::core
