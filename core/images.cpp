/*
 * Turns encoded image bytes into size-limited PNGs for banners and previews, and holds the pixel
 * operations they are built from. The banner and preview functions decode first, then work out a
 * crop or a target size, resample and encode, and hand any failure on as a Result. Resampling is
 * split into two steps: a kernel lists, for one axis, which source pixels feed each target pixel,
 * and resample applies one kernel across the rows and another down the columns. No state outlives
 * a call, and each operation returns a new Image instead of changing its input.
 */
#include "core/images.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>

namespace tovan::core {
namespace {

constexpr std::size_t kLargestBannerInput = 10'485'760;
constexpr std::size_t kLargestBannerPng = 4'194'304;
// 2046 is 3 x 682, so a banner at full width has a height of exactly 682.
constexpr std::uint32_t kWidestBanner = 2046;

// The index counts samples, not bytes, so 16-bit data is read at twice the index. memcpy is used
// because the byte vector promises no alignment for a 16-bit read.
double sample(const Image& image, std::size_t index) {
  if (image.bit_depth == 16) {
    std::uint16_t value;
    std::memcpy(&value, image.pixels.data() + index * 2, 2);
    return value;
  }
  return image.pixels[index];
}

// Counterpart of sample, with the same indexing. The clamp is needed because Lanczos weights can
// be negative: next to a sharp edge a sum may come out as 262 or -5, and converting that to an
// 8-bit integer unclamped would be undefined.
void store(Image& image, std::size_t index, double value) {
  const double top = image.bit_depth == 16 ? 65535.0 : 255.0;
  const double clamped = std::clamp(std::round(value), 0.0, top);
  if (image.bit_depth == 16) {
    const auto v = static_cast<std::uint16_t>(clamped);
    std::memcpy(image.pixels.data() + index * 2, &v, 2);
  } else {
    image.pixels[index] = static_cast<std::uint8_t>(clamped);
  }
}

Image blank_like(const Image& image, std::uint32_t width, std::uint32_t height) {
  Image out;
  out.width = width;
  out.height = height;
  out.channels = image.channels;
  out.bit_depth = image.bit_depth;
  // Widening to size_t before multiplying keeps the byte count from wrapping at 32 bits.
  out.pixels.assign(std::size_t{width} * height * image.bytes_per_pixel(), 0);
  return out;
}

// One axis of a separable resampling: for each target position, the source indices and weights.
struct Contribution {
  std::uint32_t first = 0;
  std::vector<double> weights;
};
using Kernel = std::vector<Contribution>;

double sinc(double x) {
  // The limit at zero is 1; the formula itself would divide zero by zero there.
  if (x == 0.0) return 1.0;
  const double px = M_PI * x;
  return std::sin(px) / px;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Builds the weights for one axis. Halving 6 pixels to 3 gives scale 2 and support 6; target 0 is
// centred at 0.5, so its window of -6 to 7 is cut to the existing pixels 0 to 5.
Kernel lanczos_kernel(std::uint32_t source, std::uint32_t target) {
  Kernel kernel(target);
  const double scale = static_cast<double>(source) / target;
  const double stretch = std::max(1.0, scale);  // widen the filter when shrinking
  const double support = 3.0 * stretch;
  for (std::uint32_t i = 0; i < target; ++i) {
    // Positions refer to pixel centres, hence the half added before scaling and taken off after
    // it. Without it the result would shift towards one side.
    const double centre = (i + 0.5) * scale - 0.5;
    const auto first = static_cast<std::int64_t>(std::floor(centre - support));
    const auto last = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t lo = std::max<std::int64_t>(first, 0);
    const std::int64_t hi = std::min<std::int64_t>(last, std::int64_t{source} - 1);
    Contribution& c = kernel[i];
    c.first = static_cast<std::uint32_t>(lo);
    double total = 0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double w = lanczos3((static_cast<double>(j) - centre) / stretch);
      c.weights.push_back(w);
      total += w;
    }
    // Dividing by the sum makes the weights add up to 1, also where the window was cut at a
    // border. Otherwise flat areas would change brightness, most visibly along the edges.
    if (total != 0) {
      for (double& w : c.weights) w /= total;
    } else {
      c.weights.assign(c.weights.size(), 1.0 / static_cast<double>(c.weights.size()));
    }
  }
  return kernel;
}

// Builds area-averaging weights for one axis. Shrinking 5 pixels to 2 gives scale 2.5: target 0
// covers 0 to 2.5 and weighs pixels 0, 1 and 2 with 0.4, 0.4 and 0.2; target 1 weighs pixels 2, 3
// and 4 with 0.2, 0.4 and 0.4.
Kernel area_kernel(std::uint32_t source, std::uint32_t target) {
  Kernel kernel(target);
  const double scale = static_cast<double>(source) / target;
  for (std::uint32_t i = 0; i < target; ++i) {
    Contribution& c = kernel[i];
    if (scale >= 1.0) {
      // The source interval this target pixel covers, each source pixel weighted by its overlap.
      const double begin = i * scale;
      const double end = (i + 1) * scale;
      const auto lo = static_cast<std::uint32_t>(std::floor(begin));
      // Taking one off the ceiling leaves out a pixel that the interval only touches: an end of
      // 4.0 stops at pixel 3. The minimum guards against an end that floating-point rounding
      // pushed past the last pixel.
      const auto hi = std::min(source - 1, static_cast<std::uint32_t>(std::ceil(end) - 1));
      c.first = lo;
      for (std::uint32_t j = lo; j <= hi; ++j) {
        const double overlap = std::min(end, j + 1.0) - std::max(begin, static_cast<double>(j));
        c.weights.push_back(std::max(0.0, overlap) / scale);
      }
    } else {
      // Less than one source pixel: blend the two nearest by position.
      const double centre = std::clamp((i + 0.5) * scale - 0.5, 0.0, source - 1.0);
      const auto lo = static_cast<std::uint32_t>(std::floor(centre));
      const double fraction = centre - lo;
      c.first = lo;
      c.weights.push_back(1.0 - fraction);
      // On the last source pixel the clamp has made the fraction 0, so leaving out the second
      // weight loses nothing and avoids reading past the end.
      if (lo + 1 < source) c.weights.push_back(fraction);
    }
  }
  return kernel;
}

// The kernels must match the sizes: across needs one entry per target column, built from
// image.width, and down one per target row, built from image.height. The buffer between the passes
// holds unrounded floats, so values are rounded and clamped just once, in store.
Image resample(const Image& image, std::uint32_t width, std::uint32_t height, const Kernel& across,
               const Kernel& down) {
  const std::size_t channels = image.channels;
  // Rows first into a floating buffer of the new width, then columns.
  std::vector<float> middle(std::size_t{width} * image.height * channels);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::size_t row = std::size_t{y} * image.width;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Contribution& c = across[x];
      for (std::size_t ch = 0; ch < channels; ++ch) {
        double sum = 0;
        for (std::size_t k = 0; k < c.weights.size(); ++k) sum += c.weights[k] * sample(image, (row + c.first + k) * channels + ch);
        middle[(std::size_t{y} * width + x) * channels + ch] = static_cast<float>(sum);
      }
    }
  }
  Image out = blank_like(image, width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Contribution& c = down[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t ch = 0; ch < channels; ++ch) {
        double sum = 0;
        for (std::size_t k = 0; k < c.weights.size(); ++k)
          sum += c.weights[k] * middle[((c.first + k) * width + x) * channels + ch];
        store(out, (std::size_t{y} * width + x) * channels + ch, sum);
      }
    }
  }
  return out;
}

struct PngWriter {
  std::string out;
  std::string error;
};

// libpng calls this with each piece of output; the pointer given to png_set_write_fn comes back
// through png_get_io_ptr.
void png_write_memory(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngWriter*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), length);
}
void png_write_flush(png_structp) {}
// libpng requires that an error handler does not return, so this keeps the message and jumps back
// to the setjmp in encode_png. The text is copied first because the message pointer may not stay
// valid after the jump.
void png_write_fail(png_structp png, png_const_charp message) {
  static_cast<PngWriter*>(png_get_error_ptr(png))->error = message ? message : "PNG encoding failed";
  png_longjmp(png, 1);
}
void png_write_warning(png_structp, png_const_charp) {}

double round_half_away(double value) { return std::round(value); }

// Drops the fraction after clamping to the range of a 32-bit unsigned number.
std::uint32_t truncate(double value) {
  // Written as a negation so that NaN also ends up as 0. Converting NaN or an out-of-range double
  // to an integer would be undefined.
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

// Scales by the smaller of the two ratios, so both sides fit and the proportions stay. An image of
// 4000 x 1000 in 1024 x 1024 gives r = 0.256 and 1024 x 256. A very thin image could round to 0,
// hence the minimum of 1. The encoder's own message is replaced by failure_text.
base::Result<std::string> encode_fitted(const Image& image, double limit_width, double limit_height,
                                        const char* failure_text) {
  const double r = std::min(limit_width / image.width, limit_height / image.height);
  const auto width = std::max<std::uint32_t>(1, truncate(round_half_away(image.width * r)));
  const auto height = std::max<std::uint32_t>(1, truncate(round_half_away(image.height * r)));
  auto png = encode_png(resize_area(image, width, height));
  if (!png) return base::fail(failure_text);
  return png;
}

}  // namespace

// Walks the target pixels and looks up the source pixel for each one, so every target pixel is
// written exactly once. Values outside 2 to 8, including the upright 1, return a plain copy.
Image apply_orientation(const Image& image, int orientation) {
  if (orientation < 2 || orientation > 8) return image;
  // Values 5 to 8 turn the picture by a quarter, so width and height change places.
  const bool swaps = orientation >= 5;
  const std::uint32_t w = image.width, h = image.height;
  Image out = blank_like(image, swaps ? h : w, swaps ? w : h);
  const std::size_t bpp = image.bytes_per_pixel();
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        // With a 4 x 3 source the target is 3 x 4, and its top left pixel comes from source (0,
        // 2), the bottom left: a quarter turn clockwise.
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(out.pixels.data() + (std::size_t{y} * out.width + x) * bpp,
                  image.pixels.data() + (std::size_t{sy} * w + sx) * bpp, bpp);
    }
  }
  return out;
}

// A rectangle reaching outside the image is cut to it rather than refused, and the result may be
// empty. The origin must be clamped before the size, or the unsigned subtractions could wrap.
Image crop_image(const Image& image, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                 std::uint32_t height) {
  left = std::min(left, image.width);
  top = std::min(top, image.height);
  width = std::min(width, image.width - left);
  height = std::min(height, image.height - top);
  Image out = blank_like(image, width, height);
  const std::size_t bpp = image.bytes_per_pixel();
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(out.pixels.data() + std::size_t{y} * width * bpp,
                image.pixels.data() + ((std::size_t{top} + y) * image.width + left) * bpp, std::size_t{width} * bpp);
  }
  return out;
}

Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height) {
  return resample(image, width, height, lanczos_kernel(image.width, width), lanczos_kernel(image.height, height));
}

Image resize_area(const Image& image, std::uint32_t width, std::uint32_t height) {
  return resample(image, width, height, area_kernel(image.width, width), area_kernel(image.height, height));
}

base::Result<std::string> encode_png(const Image& image) {
  // Indexed by the channel count; the entry for 0 only fills the gap and is ruled out by the check
  // below.
  static constexpr int kColourTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                         PNG_COLOR_TYPE_RGB_ALPHA};
  if (image.channels < 1 || image.channels > 4 || image.width == 0 || image.height == 0)
    return base::fail("PNG encoding failed: invalid image");
  PngWriter writer;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, png_write_fail, png_write_warning);
  if (!png) return base::fail("PNG encoding failed");
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(image.height);  // before setjmp: a jump back must not skip it
  // setjmp returns 0 on the first pass and 1 when png_write_fail jumps back. png and info are set
  // before this point and not reassigned until cleanup, so their values are still defined after a
  // jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::fail(writer.error);
  }
  png_set_write_fn(png, &writer, png_write_memory, png_write_flush);
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth, kColourTypes[image.channels],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_write_info(png, info);
  // PNG stores 16-bit samples high byte first, so little-endian samples need swapping. This has to
  // follow the header and precede the rows.
  if (image.bit_depth == 16) png_set_swap(png);
  const std::size_t stride = std::size_t{image.width} * image.bytes_per_pixel();
  // The row pointers refer straight into image.pixels without copying. The cast is there because
  // libpng takes non-const rows.
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * stride);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The member of a local struct would be copied on return without the explicit move.
  return std::move(writer.out);
}

base::Result<std::string> render_banner(std::string_view bytes, double x, double y, double zoom) {
  return render_banner_within(bytes, x, y, zoom, kLargestBannerPng, nullptr);
}

// Checks the input, crops once, then encodes at shrinking widths until the PNG fits largest_png.
// Each attempt resamples the original crop, so quality loss does not add up.
base::Result<std::string> render_banner_within(std::string_view bytes, double x, double y, double zoom,
                                               std::size_t largest_png, std::vector<std::uint32_t>* widths) {
  if (bytes.empty() || bytes.size() > kLargestBannerInput) return base::fail("Choose a banner up to 10 MiB");
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(zoom) || x < 0 || x > 1 || y < 0 || y > 1 ||
      zoom < 1 || zoom > 6) {
    return base::fail("Invalid banner crop");
  }
  auto image = decode_image_oriented(bytes, kImageLimits, false);
  if (!image) return image.failure();
  const double W = image->width, H = image->height;
  // Takes the widest 3:1 area that fits, divided by zoom, at least 3 pixels and at most the image
  // width. For 4000 x 1000 at zoom 2 that is 3000 / 2 = 1500, with a height of 500.
  const std::uint32_t crop_width = truncate(std::min(std::max(std::min(3 * H, W) / zoom, 3.0), W));
  const std::uint32_t crop_height = std::min(std::max<std::uint32_t>(1, crop_width / 3), image->height);
  // x and y are shares of the free space, not pixel positions: 0 is the left or top edge and 1 the
  // right or bottom. With 4000 - 1500 = 2500 columns free, x = 0.5 puts the left edge at 1250.
  const std::uint32_t left = truncate(round_half_away(x * (W - crop_width)));
  const std::uint32_t top = truncate(round_half_away(y * (H - crop_height)));
  const Image crop = crop_image(*image, left, top, crop_width, crop_height);

  // The output width is kept a multiple of 3 so that the height is exactly a third: 1000 becomes
  // 999 x 333. Crops narrower than 4 start at 3, because 1 or 2 would be reduced to 0.
  std::uint32_t out_width = crop_width < 4 ? 3 : crop_width;
  out_width = std::min(out_width, kWidestBanner);
  out_width -= out_width % 3;
  for (;;) {
    if (widths != nullptr) widths->push_back(out_width);
    auto png = encode_png(resize_lanczos3(crop, out_width, out_width / 3));
    if (!png) return png.failure();
    if (png->size() <= largest_png) return png;
    // The widths run 2046, 1635, 1308 and so on. The first width of 192 or less is still tried,
    // and only its failure ends the loop.
    if (out_width <= 192) return base::fail("Prepared banner exceeds the media limit");
    out_width = std::max<std::uint32_t>(3, truncate(out_width * 0.8));
    out_width -= out_width % 3;
  }
}

base::Result<std::string> prepare_banner_preview(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kLargestBannerInput) return base::fail("Choose a banner up to 10 MiB");
  auto image = decode_image_oriented(bytes, kImageLimits, false);
  if (!image) return image.failure();
  return encode_fitted(*image, 1024.0, 1024.0, "Could not prepare banner preview");
}

base::Result<std::string> prepare_attachment_preview(std::string_view bytes) {
  auto image = decode_image_oriented(bytes, kImageLimits, false);
  if (!image) return image.failure();
  // Capping the limits at the image's own size keeps the ratio at 1 or below. An image of 100 x 50
  // stays as it is, while 1000 x 1000 gets 0.24 and becomes 240 x 240.
  return encode_fitted(*image, std::min<double>(image->width, 320), std::min<double>(image->height, 240),
                       "Could not prepare attachment preview");
}

}  // namespace tovan::core
