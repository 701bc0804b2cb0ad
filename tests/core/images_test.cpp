/*
 * Builds small pictures in memory, as PNG, JPEG, GIF, WebP and BMP bytes, and checks what the
 * image code makes of them: decoded pixels, header checks against limits, orientation, and the
 * sizes of prepared banners and previews. Most tests are tables of named cases whose result is
 * turned into one short text, either the dimensions or the error, so successes and refusals are
 * compared the same way. Some helpers overwrite header bytes at fixed offsets to claim sizes the
 * data does not have, and therefore depend on the exact layout of each format.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <gif_lib.h>
#include <jpeglib.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/images.h"
#include "tests/support/test_pictures.h"

namespace tovan::core {
namespace {

using tovan::testing::exif_orientation_block;

// The pattern i * 37 alone would repeat every 256 bytes; adding i >> 7 shifts it, so byte 0 is 0
// and byte 256 is 2, and misplaced rows show up. Channels and depth must be set before
// bytes_per_pixel() is asked. The size is multiplied as size_t so that it does not wrap at 32
// bits.
Image make_image(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t depth = 8) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.bit_depth = depth;
  image.pixels.resize(std::size_t{width} * height * image.bytes_per_pixel());
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 37 + (i >> 7));
  return image;
}

std::string png_of(const Image& image) {
  auto png = encode_png(image);
  EXPECT_TRUE(png) << png.error();
  return png ? *png : std::string();
}

// The orientation is passed on unchecked, so a test can ask for an invalid one such as 9; without
// a value the file has no EXIF block.
std::string jpeg_of(std::uint32_t width, std::uint32_t height, std::optional<int> orientation = std::nullopt) {
  std::optional<std::string> exif;
  if (orientation) exif = exif_orientation_block(*orientation);
  return tovan::testing::encode_jpeg(width, height, 75, exif, [width](std::uint32_t, JSAMPLE* row) {
    std::fill(row, row + std::size_t{width} * 3, JSAMPLE{128});
  });
}

struct GifBuffer {
  std::string bytes;
};
// giflib takes a returned count other than `length` as a failed write.
int gif_write(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<GifBuffer*>(gif->UserData)->bytes.append(reinterpret_cast<const char*>(data), length);
  return length;
}

// A screen of 4 x 2 with two frames: the first a 2 x 2 block at (1, 0) of palette colour 1 with
// colour 0 transparent in its left column, the second all colour 2.
std::string two_frame_gif() {
  GifBuffer out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}, {0, 255, 0}};
  // giflib makes a colour map only for a power of two, hence the fourth colour that no frame uses.
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, 4, 2, 2, 0, map);
  const GifByteType control[4] = {1, 0, 0, 0};  // transparency on, index 0
  // A graphics control extension applies to the next image, so it has to be written before the
  // first descriptor and leaves the second frame without transparency.
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
  EGifPutImageDesc(gif, 1, 0, 2, 2, false, nullptr);
  GifPixelType first[2][2] = {{0, 1}, {0, 1}};
  for (auto& row : first) EGifPutLine(gif, row, 2);
  EGifPutImageDesc(gif, 0, 0, 4, 2, false, nullptr);
  GifPixelType second[4] = {2, 2, 2, 2};
  for (int r = 0; r < 2; ++r) EGifPutLine(gif, second, 4);
  // Closing writes the end of the stream, so the bytes are complete from here on.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out.bytes;
}

std::string webp_of(const Image& rgba) {
  uint8_t* output = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(rgba.pixels.data(), static_cast<int>(rgba.width),
                                             static_cast<int>(rgba.height), static_cast<int>(rgba.width * 4), &output);
  std::string out(reinterpret_cast<const char*>(output), size);
  // The encoder allocated this buffer, so it is released with WebPFree once the bytes are copied.
  WebPFree(output);
  return out;
}

std::string bmp_24(std::uint32_t width, std::uint32_t height) {
  // BMP rows are padded to a multiple of 4 bytes: 3 pixels take 9 bytes and are stored as 12. The
  // 54 bytes in front are a 14-byte file header and a 40-byte info header.
  const std::uint32_t row = (width * 3 + 3) / 4 * 4;
  std::string b(54 + row * height, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, static_cast<std::uint32_t>(b.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  put32(22, height);
  b[26] = 1;
  b[28] = 24;
  // Bottom row first: make the top-left pixel pure blue (stored B, G, R).
  b[54 + row * (height - 1)] = static_cast<char>(255);
  return b;
}

// A PNG whose header claims the given size; the data after it is cut off.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  // A PNG holds its width in bytes 16 to 19 and its height in 20 to 23, highest byte first. The 33
  // bytes kept are the 8-byte signature and the 25-byte IHDR chunk. The checksum stays that of the
  // 1 x 1 picture, so the size checks must answer from the fields themselves.
  std::string png = png_of(make_image(1, 1, 3));
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  return png.substr(0, 33);
}

// Gives width, height, channels and bit depth, as in 7x4x3@8, or the error text.
std::string outcome(const base::Result<Image>& image) {
  if (!image) return image.error();
  return std::to_string(image->width) + "x" + std::to_string(image->height) + "x" + std::to_string(image->channels) +
         "@" + std::to_string(image->bit_depth);
}

TEST(ImageDecoder, EachFormatDecodesItsFirstFrame) {
  Image rgba = make_image(5, 3, 4);
  for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = 200;  // translucent: RGB kept exactly
  struct Case {
    std::string name, bytes, outcome;
  };
  for (const auto& c : std::vector<Case>{
           {"png rgb", png_of(make_image(7, 4, 3)), "7x4x3@8"},
           {"png grey 16", png_of(make_image(3, 9, 1, 16)), "3x9x1@16"},
           {"png grey alpha", png_of(make_image(2, 2, 2)), "2x2x2@8"},
           {"jpeg", jpeg_of(64, 32), "64x32x3@8"},
           {"gif", two_frame_gif(), "4x2x4@8"},
           {"webp", webp_of(rgba), "5x3x4@8"},
           {"bmp", bmp_24(3, 2), "3x2x3@8"},
       }) {
    EXPECT_EQ(outcome(decode_image_oriented(c.bytes, kImageLimits, true)), c.outcome) << c.name;
  }
}

TEST(ImageDecoder, PixelsSurviveTheLosslessFormats) {
  for (const Image& original : {make_image(7, 4, 3), make_image(3, 9, 1, 16), make_image(4, 4, 4)}) {
    auto back = decode_image_oriented(png_of(original), kImageLimits, false);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->pixels, original.pixels);
  }
  Image rgba = make_image(5, 3, 4);
  for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = 200;
  auto webp = decode_image_oriented(webp_of(rgba), kImageLimits, false);
  ASSERT_TRUE(webp) << webp.error();
  EXPECT_EQ(webp->pixels, rgba.pixels);
  // Without transparency a WebP decodes to RGB.
  for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = 255;
  EXPECT_EQ(outcome(decode_image_oriented(webp_of(rgba), kImageLimits, false)), "5x3x3@8");

  // The first GIF frame only, drawn at its place; transparent where it draws nothing.
  auto gif = decode_image_oriented(two_frame_gif(), kImageLimits, false);
  ASSERT_TRUE(gif) << gif.error();
  // Each row is four RGBA pixels. The frame starts at x = 1, where its colour 0 is transparent,
  // and its red pixel lands at x = 2; x = 0 and x = 3 lie outside the frame.
  const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0};
  EXPECT_EQ(gif->pixels, expected);
  auto bmp = decode_image_oriented(bmp_24(3, 2), kImageLimits, false);
  ASSERT_TRUE(bmp) << bmp.error();
  // Blue first shows that the rows were flipped and the stored B, G, R order was turned into RGB.
  EXPECT_EQ(std::vector<std::uint8_t>(bmp->pixels.begin(), bmp->pixels.begin() + 3), (std::vector<std::uint8_t>{0, 0, 255}));
}

TEST(ImageDecoder, HostileHeadersAreRefusedBeforeAnyPixelBuffer) {
  const std::string jpeg = jpeg_of(16, 16);
  std::string huge_jpeg = jpeg;  // the frame header's size fields set to 65535 x 65535
  // Finds the baseline frame header, FF C0, starting after the two-byte start marker. Its length
  // takes bytes 2 and 3 and the precision byte 4, so height and width are bytes 5 to 8. The bound
  // on i keeps those writes inside the string.
  for (std::size_t i = 2; i + 9 < huge_jpeg.size(); ++i) {
    if (static_cast<unsigned char>(huge_jpeg[i]) == 0xFF && static_cast<unsigned char>(huge_jpeg[i + 1]) == 0xC0) {
      for (int k = 5; k <= 8; ++k) huge_jpeg[i + k] = static_cast<char>(0xFF);
      break;
    }
  }
  std::string huge_gif = two_frame_gif();
  huge_gif[6] = huge_gif[7] = huge_gif[8] = huge_gif[9] = static_cast<char>(0xFF);
  std::string truncated_png = png_of(make_image(64, 64, 3));
  truncated_png.resize(truncated_png.size() / 2);
  struct Case {
    std::string name, bytes;
    DecoderLimits limits;
    std::string outcome;
  };
  // The message tells how far a picture got. 8000 x 5000 is exactly 40,000,000 pixels, so it
  // passes the size check and fails later for want of data. 32769 x 1 has few pixels and is
  // refused for its side. A 10 x 10 RGB picture needs 300 bytes, so an allocation limit of 299
  // refuses it and 300 lets it through.
  for (const auto& c : std::vector<Case>{
           {"random bytes", "not an image at all", kImageLimits, "Unsupported image"},
           {"empty", "", kImageLimits, "Unsupported image"},
           {"signature only", std::string("\x89PNG\r\n\x1a\n", 8), kImageLimits, "Invalid image dimensions"},
           {"png 100000 square", png_header_only(100'000, 100'000), kImageLimits, "Image exceeds decoder limits"},
           {"png 40,000,001 pixels", png_header_only(40'000'001, 1), kImageLimits, "Image exceeds decoder limits"},
           {"png side 32769", png_header_only(32'769, 1), kImageLimits, "Image exceeds decoder limits"},
           {"png zero width", png_header_only(0, 10), kImageLimits, "Image exceeds decoder limits"},
           {"png 8000x5000 truncated", png_header_only(8000, 5000), kImageLimits,
            "Image cannot be decoded within the size limits"},
           {"png cut in half", truncated_png, kImageLimits, "Image cannot be decoded within the size limits"},
           {"jpeg 65535 square", huge_jpeg, kImageLimits, "Image exceeds decoder limits"},
           {"jpeg cut short", jpeg.substr(0, 200), kImageLimits, "Image cannot be decoded within the size limits"},
           {"gif 65535 square", huge_gif, kImageLimits, "Image exceeds decoder limits"},
           {"gif cut short", two_frame_gif().substr(0, 30), kImageLimits,
            "Image cannot be decoded within the size limits"},
           {"allocation above the limit", png_of(make_image(10, 10, 3)), DecoderLimits{100, 299, 100},
            "Image cannot be decoded within the size limits"},
           {"allocation at the limit", png_of(make_image(10, 10, 3)), DecoderLimits{100, 300, 100}, "10x10x3@8"},
       }) {
    EXPECT_EQ(outcome(decode_image_oriented(c.bytes, c.limits, false)), c.outcome) << c.name;
  }
}

TEST(ImageDecoder, LimitedCheckReadsTheHeaderOnly) {
  struct Case {
    std::string name, bytes, outcome;
  };
  // A header without any pixel data passes here. BMP is refused although decode_image_oriented
  // reads it, and the wording differs from that function's "Unsupported image".
  for (const auto& c : std::vector<Case>{
           {"png", png_of(make_image(3, 3, 3)), ""},
           {"40,000,000 pixels, no data", png_header_only(8000, 5000), ""},
           {"40,000,001 pixels", png_header_only(40'000'001, 1), "Image exceeds decoder limits"},
           {"bmp", bmp_24(2, 2), "Unsupported image format"},
           {"text", "hello", "Unsupported image format"},
           {"webp cut short", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "Invalid image dimensions"},
       }) {
    auto checked = decode_image_limited(c.bytes);
    EXPECT_EQ(checked ? "" : checked.error(), c.outcome) << c.name;
  }
  // read_image_size reports the size without applying the pixel limit: 8001 x 5000 is 40,005,000,
  // above the 40,000,000 that the check allows.
  auto size = read_image_size(png_header_only(8001, 5000));
  ASSERT_TRUE(size);
  EXPECT_EQ(std::uint64_t{size->width} * size->height, 40'005'000u);
}

TEST(ImageOrientation, ExifValuesRotateAndMirror) {
  // 2 x 3, one grey value per pixel: 1 2 / 3 4 / 5 6.
  Image image;
  image.width = 2;
  image.height = 3;
  image.channels = 1;
  image.pixels = {1, 2, 3, 4, 5, 6};
  struct Case {
    int orientation;
    std::uint32_t width;
    std::vector<std::uint8_t> pixels;
  };
  // Values 5 to 8 swap the sides, so the width becomes 3. For 6, a quarter turn clockwise, the
  // first row is the left column read from the bottom, 5 3 1, and the second is 6 4 2.
  for (const auto& c : std::vector<Case>{
           {1, 2, {1, 2, 3, 4, 5, 6}},
           {2, 2, {2, 1, 4, 3, 6, 5}},
           {3, 2, {6, 5, 4, 3, 2, 1}},
           {4, 2, {5, 6, 3, 4, 1, 2}},
           {5, 3, {1, 3, 5, 2, 4, 6}},
           {6, 3, {5, 3, 1, 6, 4, 2}},
           {7, 3, {6, 4, 2, 5, 3, 1}},
           {8, 3, {2, 4, 6, 1, 3, 5}},
       }) {
    const Image turned = apply_orientation(image, c.orientation);
    EXPECT_EQ(turned.width, c.width) << c.orientation;
    EXPECT_EQ(turned.pixels, c.pixels) << c.orientation;
  }
  // A quarter turn in the file: upright when asked, as stored otherwise.
  const std::string turned_jpeg = jpeg_of(64, 32, 6);
  EXPECT_EQ(outcome(decode_image_oriented(turned_jpeg, kImageLimits, true)), "32x64x3@8");
  EXPECT_EQ(outcome(decode_image_oriented(turned_jpeg, kImageLimits, false)), "64x32x3@8");
  // An orientation outside 1 to 8 is an error when turning is asked for, and is ignored otherwise.
  EXPECT_EQ(outcome(decode_image_oriented(jpeg_of(64, 32, 9), kImageLimits, true)), "Invalid image orientation");
  EXPECT_EQ(outcome(decode_image_oriented(jpeg_of(64, 32, 9), kImageLimits, false)), "64x32x3@8");
}

std::uint32_t png_crc(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when a one is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// A PNG with an eXIf chunk (its TIFF block, without the "Exif" prefix) placed after IHDR.
std::string png_with_exif(const Image& image, int orientation) {
  const std::string png = png_of(image);
  // Dropping six bytes removes the Exif prefix, which the PNG chunk does not carry. The checksum
  // covers the chunk type and the data, while the length written below counts the data alone.
  const std::string tiff = exif_orientation_block(orientation).substr(6);
  std::string chunk = "eXIf" + tiff;
  const std::uint32_t crc = png_crc(chunk);
  std::string out = png.substr(0, 33);  // signature and IHDR
  for (int i = 3; i >= 0; --i) out += static_cast<char>(tiff.size() >> (8 * i));
  out += chunk;
  for (int i = 3; i >= 0; --i) out += static_cast<char>(crc >> (8 * i));
  return out + png.substr(33);
}

TEST(ImageOrientation, PngExifChunkTurnsTheImage) {
  Image image;
  image.width = 3;
  image.height = 2;
  image.channels = 1;
  image.pixels = {1, 2, 3, 4, 5, 6};
  auto upright = decode_image_oriented(png_with_exif(image, 8), kImageLimits, true);
  ASSERT_TRUE(upright) << upright.error();
  EXPECT_EQ(upright->width, 2u);
  // Value 8 is a quarter turn anticlockwise: of 1 2 3 / 4 5 6 the right column becomes the first
  // row, 3 6.
  EXPECT_EQ(upright->pixels, (std::vector<std::uint8_t>{3, 6, 2, 5, 1, 4}));
  auto stored = decode_image_oriented(png_with_exif(image, 8), kImageLimits, false);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->pixels, image.pixels);
  EXPECT_EQ(outcome(decode_image_oriented(png_with_exif(image, 0), kImageLimits, true)), "Invalid image orientation");
}

TEST(ImageOrientation, ExifBlocksAreReadDefensively) {
  EXPECT_EQ(*exif_orientation(exif_orientation_block(6)), 6);
  std::string no_tag = exif_orientation_block(6);
  // Skips the 6-byte prefix, the 8-byte TIFF header and the 2-byte entry count to reach the tag of
  // the first entry. Without an orientation tag the answer is 1, upright, and not an error.
  no_tag[6 + 8 + 2] = 0x13;  // another tag
  EXPECT_EQ(*exif_orientation(no_tag), 1);
  for (std::string bad : {std::string("II*\0"), std::string("XX*\0\x08\0\0\0", 8), exif_orientation_block(0), exif_orientation_block(9),
                          exif_orientation_block(6).substr(0, 20)}) {
    EXPECT_FALSE(exif_orientation(bad));
  }
}

std::string png_size_text(const base::Result<std::string>& png) {
  if (!png) return png.error();
  auto size = read_image_size(*png);
  if (!size) return size.error();
  return std::to_string(size->width) + "x" + std::to_string(size->height);
}

TEST(ImagePreparation, BannerAndPreviewSizes) {
  const std::string photo = png_of(make_image(4000, 3000, 1));
  const std::string small = png_of(make_image(100, 50, 3));
  struct Case {
    std::string name;
    base::Result<std::string> png;
    std::string outcome;
  };
  // Banners are three times as wide as high, with a width that is a multiple of 3. Zoom 2 halves
  // 4000 to 2000, which rounds down to 1998 and gives 1998x666; zoom 1 stops at 2046. Banner
  // previews are 1024 wide even for smaller pictures: 500 x 100 gives 204.8, rounded to 205.
  // Attachment previews fit into 320 x 240 and leave a smaller picture at its size.
  std::vector<Case> cases;
  cases.push_back({"300x100 banner", render_banner(png_of(make_image(300, 100, 3)), 0, 0, 1), "300x100"});
  cases.push_back({"2x2 banner", render_banner(png_of(make_image(2, 2, 3)), 0, 0, 1), "3x1"});
  cases.push_back({"photo banner, zoom 2", render_banner(photo, 0.5, 0.5, 2), "1998x666"});
  cases.push_back({"photo banner, zoom 1", render_banner(photo, 0.5, 0.5, 1), "2046x682"});
  cases.push_back({"photo banner preview", prepare_banner_preview(photo), "1024x768"});
  cases.push_back({"wide banner preview", prepare_banner_preview(png_of(make_image(500, 100, 3))), "1024x205"});
  cases.push_back({"photo attachment preview", prepare_attachment_preview(photo), "320x240"});
  cases.push_back({"small attachment preview", prepare_attachment_preview(small), "100x50"});
  cases.push_back({"strip attachment preview", prepare_attachment_preview(png_of(make_image(1000, 10, 3))), "320x3"});
  for (const auto& c : cases) EXPECT_EQ(png_size_text(c.png), c.outcome) << c.name;
}

TEST(ImagePreparation, BannerRefusesBadInput) {
  const std::string image = png_of(make_image(30, 10, 3));
  // Comparisons with NaN are false, so a test for "below 0 or above 1" alone would let it through.
  const double nan = std::nan("");
  struct Case {
    std::string name, bytes;
    double x, y, zoom;
    std::string outcome;
  };
  // The byte limit is checked before the format: 10,485,760 bytes of text pass it and fail as an
  // unsupported image, while one more byte fails on size.
  for (const auto& c : std::vector<Case>{
           {"x above 1", image, 1.5, 0, 1, "Invalid banner crop"},
           {"y below 0", image, 0, -0.1, 1, "Invalid banner crop"},
           {"zoom 0.5", image, 0, 0, 0.5, "Invalid banner crop"},
           {"zoom 6.5", image, 0, 0, 6.5, "Invalid banner crop"},
           {"not a number", image, nan, 0, 1, "Invalid banner crop"},
           {"zoom 6", image, 1, 1, 6, "3x1"},  // a 5 x 1 crop, narrowed to a multiple of 3
           {"empty", "", 0, 0, 1, "Choose a banner up to 10 MiB"},
           {"10 MiB and one byte", std::string(10'485'761, 'x'), 0, 0, 1, "Choose a banner up to 10 MiB"},
           {"10 MiB of text", std::string(10'485'760, 'x'), 0, 0, 1, "Unsupported image"},
       }) {
    EXPECT_EQ(png_size_text(render_banner(c.bytes, c.x, c.y, c.zoom)), c.outcome) << c.name;
  }
}

// A banner whose PNG stays above the limit down to 168 pixels wide: the twelve widths from 2046 are
// each encoded from the crop, then it gives up. (No picture stays above 4 MiB that far down, so the
// limit here is one a noise crop exceeds at every width.)
TEST(ImagePreparation, BannerAboveTheLimitGivesUpAfterTwelveWidths) {
  Image noise = make_image(2046, 682, 3);
  // The fixed seed gives the same noise on each run, and noise hardly compresses.
  std::mt19937 random(7);
  for (auto& byte : noise.pixels) byte = static_cast<std::uint8_t>(random());
  std::vector<std::uint32_t> widths;
  EXPECT_EQ(png_size_text(render_banner_within(png_of(noise), 0.5, 0.5, 1, 2'000, &widths)),
            "Prepared banner exceeds the media limit");
  // Each width is four fifths of the one before, rounded down to a multiple of 3: 2046 gives
  // 1636.8 and so 1635, and 213 gives 170.4 and so 168.
  EXPECT_EQ(widths, (std::vector<std::uint32_t>{2046, 1635, 1308, 1044, 834, 666, 531, 423, 336, 267, 213, 168}));
}

TEST(ImagePreparation, ResamplersKeepFlatColoursAndTheColourType) {
  Image flat = make_image(9, 7, 4, 16);
  // A 16-bit sample takes two bytes of the buffer in the machine's own order; memcpy writes it
  // without an aligned pointer.
  for (std::size_t i = 0; i < flat.pixels.size(); i += 2) {
    const std::uint16_t v = 40'000;
    std::memcpy(flat.pixels.data() + i, &v, 2);
  }
  // Both filters shrink and enlarge here. On a flat picture each output sample is the same value
  // times the sum of the weights, so a sum other than one, most likely near the edges, would move
  // it off 40,000.
  for (const Image& resized : {resize_area(flat, 4, 3), resize_area(flat, 20, 15), resize_lanczos3(flat, 4, 3),
                               resize_lanczos3(flat, 20, 15)}) {
    EXPECT_EQ(resized.channels, 4);
    EXPECT_EQ(resized.bit_depth, 16);
    for (std::size_t i = 0; i < resized.pixels.size(); i += 2) {
      std::uint16_t v;
      std::memcpy(&v, resized.pixels.data() + i, 2);
      ASSERT_EQ(v, 40'000) << resized.width << "x" << resized.height << " at " << i;
    }
  }
  // Area averaging of a 2 x 1 black and white pair gives mid grey.
  Image pair;
  pair.width = 2;
  pair.height = 1;
  pair.channels = 1;
  pair.pixels = {0, 255};
  // The mean of 0 and 255 is 127.5, which must round up.
  EXPECT_EQ(resize_area(pair, 1, 1).pixels, std::vector<std::uint8_t>{128});
}

}  // namespace
}  // namespace tovan::core
