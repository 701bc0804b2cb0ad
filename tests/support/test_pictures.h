#pragma once
// Pictures for the image tests: a JPEG encoder with an optional EXIF block, and a JPEG whose stored
// pixels are red on the left half and blue on the right, with an optional EXIF orientation. Orientation 6 shows it turned a quarter
// clockwise, so upright it is red on top and blue below. Include where libjpeg is linked.

#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tovan::testing {

// An EXIF block (with its "Exif\0\0" prefix) holding one orientation entry, little-endian.
inline std::string exif_orientation_block(int orientation) {
  std::string e("Exif\0\0", 6);
  e += std::string("II*\0\x08\0\0\0", 8);
  e += std::string("\x01\0", 2);                   // one entry
  e += std::string("\x12\x01\x03\0\x01\0\0\0", 8);  // 0x0112, SHORT, count 1
  e += static_cast<char>(orientation);
  e += std::string("\0\0\0", 3);
  e += std::string("\0\0\0\0", 4);  // no next directory
  return e;
}

// A JPEG of width x height at this quality, with `app1` as its APP1 block when given; `fill(y, row)`
// writes each row's RGB samples.
template <typename Fill>
std::string encode_jpeg(std::uint32_t width, std::uint32_t height, int quality, const std::optional<std::string>& app1,
                        Fill fill) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  if (app1) {
    jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1->data()),
                      static_cast<unsigned>(app1->size()));
  }
  std::vector<JSAMPLE> row(std::size_t{width} * 3);
  while (info.next_scanline < height) {
    fill(info.next_scanline, row.data());
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// `app1` replaces the EXIF block when given (a malformed one, say).
inline std::string red_blue_jpeg(std::uint32_t width, std::uint32_t height, std::optional<int> orientation,
                                 std::optional<std::string> app1 = std::nullopt) {
  if (!app1 && orientation) app1 = exif_orientation_block(*orientation);
  return encode_jpeg(width, height, 95, app1, [width](std::uint32_t, JSAMPLE* row) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool left = x < width / 2;
      row[x * 3] = left ? 230 : 20;
      row[x * 3 + 1] = 20;
      row[x * 3 + 2] = left ? 20 : 230;
    }
  });
}

}  // namespace tovan::testing
