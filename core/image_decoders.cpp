// The decoders behind decode_image_oriented: each reads its header first, the dimensions are
// checked against the caller's limits, and only then is the one pixel buffer allocated, with
// each library's own memory limits set as well.

#include <gif_lib.h>
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "core/gif_reader.h"
#include "core/images.h"

namespace tovan::core {
namespace {

constexpr char kUnsupported[] = "Unsupported image";
constexpr char kInvalidDimensions[] = "Invalid image dimensions";
constexpr char kExceedsLimits[] = "Image exceeds decoder limits";
// Stands for any failure inside a decoder except a bad orientation, so a caller cannot tell
// truncated data from a pixel buffer over the allocation limit.
constexpr char kCannotDecode[] = "Image cannot be decoded within the size limits";
constexpr char kInvalidOrientation[] = "Invalid image orientation";

bool starts_with(std::string_view bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

// Needs four readable bytes at p; callers check the length first. Each byte is widened to 32 bits
// before the shift, so a top byte of 0x80 or more does not run into the sign bit of an int.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Read as unsigned so that bytes above 127 stay positive in the shifts and comparisons below.
const unsigned char* data_of(std::string_view bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

// The one pixel buffer of a decode, refused above the caller's allocation limit.
bool allocate(Image& image, std::uint32_t width, std::uint32_t height, std::uint8_t channels,
              std::uint8_t bit_depth, std::uint64_t max_allocation) {
  // Worked out in 64 bits from the first factor on. 100 by 50 pixels with 4 channels take 20000
  // bytes at 8 bits and 40000 at 16.
  const std::uint64_t size = std::uint64_t{width} * height * channels * (bit_depth / 8);
  if (size > max_allocation) return false;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.bit_depth = bit_depth;
  // The zero fill matters for GIF and animated WebP: there a frame may cover just part of the
  // canvas, and the untouched RGBA pixels must read as transparent.
  image.pixels.assign(static_cast<std::size_t>(size), 0);
  return true;
}

// ---- PNG -------------------------------------------------------------------------------------

struct PngReader {
  std::string_view bytes;
  std::size_t offset = 0;
};

// libpng's read callback. The offset never passes the end of the bytes, so the subtraction cannot
// wrap. A request for more than is left ends in png_error, which does not return but jumps back to
// decode_png.
void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  if (reader->bytes.size() - reader->offset < length) png_error(png, "truncated");
  std::memcpy(out, reader->bytes.data() + reader->offset, length);
  reader->offset += length;
}

void png_quiet_warning(png_structp, png_const_charp) {}
// libpng requires that its error function does not return; this one jumps to the setjmp in
// decode_png and drops the message.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Owns the two libpng structs and the read position. libpng keeps the address of reader, so a
// handle must stay where it was built and not be copied or moved. Either pointer may be null after
// construction; decode_png checks both before use.
struct PngHandle {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngReader reader;
  PngHandle(std::string_view bytes, const DecoderLimits& limits) : reader{bytes} {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet_warning);
    if (!png) return;
    info = png_create_info_struct(png);
    png_set_read_fn(png, &reader, png_read_memory);
    png_set_user_limits(png, limits.max_side, limits.max_side);
    // One chunk may take at most 8 MiB, or the caller's allocation limit if that is lower; this
    // bounds compressed text and similar chunks, which the pixel limits do not cover.
    png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(std::min<std::uint64_t>(limits.max_allocation, 8u << 20)));
    png_set_chunk_cache_max(png, 1000);
  }
  ~PngHandle() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Header fields only; the IHDR chunk is at a fixed place.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view bytes) {
  // 24 bytes hold the 8-byte signature, the chunk's length and type (4 each), then width and
  // height (4 each), both big-endian. So the type is at 12, the width at 16 and the height at 20.
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  const auto* p = data_of(bytes) + 16;
  auto be = [](const unsigned char* q) {
    return std::uint32_t{q[0]} << 24 | std::uint32_t{q[1]} << 16 | std::uint32_t{q[2]} << 8 | q[3];
  };
  return std::make_pair(be(p), be(p + 4));
}

base::Result<Image> decode_png(std::string_view bytes, const DecoderLimits& limits, bool orient, int* orientation) {
  PngHandle h(bytes, limits);
  if (!h.png || !h.info) return base::fail(kCannotDecode);
  Image image;
  std::vector<png_bytep> rows;
  // A libpng error in any call below comes back here with a nonzero result. The handle, image and
  // rows are declared above this line so that a jump back does not skip their destructors.
  if (setjmp(png_jmpbuf(h.png))) return base::fail(kCannotDecode);
  // Reads the chunks up to the start of the image data, so an eXIf chunk placed after the pixels
  // is not seen below and the orientation stays as the caller set it.
  png_read_info(h.png, h.info);
  if (orient) {
    png_uint_32 exif_length = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(h.png, h.info, &exif_length, &exif) && exif) {
      auto value = exif_orientation(std::string_view(reinterpret_cast<const char*>(exif), exif_length));
      // A malformed eXIf chunk fails the whole image instead of being ignored; the JPEG and WebP
      // decoders do the same.
      if (!value) return base::fail(kInvalidOrientation);
      *orientation = *value;
    }
  }
  const png_uint_32 width = png_get_image_width(h.png, h.info);
  const png_uint_32 height = png_get_image_height(h.png, h.info);
  png_set_expand(h.png);  // palette to RGB, low grey depths to 8 bits, transparency to alpha
  png_set_interlace_handling(h.png);
  if (png_get_bit_depth(h.png, h.info) == 16) png_set_swap(h.png);  // machine order (little-endian)
  // Applies the conversions asked for above, which must therefore come first. Channels, depth and
  // row size read after it describe the output: a palette image with transparency now reports 4
  // channels of 8 bits, a 1-bit grey one 1 channel of 8.
  png_read_update_info(h.png, h.info);
  const auto channels = static_cast<std::uint8_t>(png_get_channels(h.png, h.info));
  const auto depth = static_cast<std::uint8_t>(png_get_bit_depth(h.png, h.info));
  if (channels < 1 || channels > 4 || (depth != 8 && depth != 16)) return base::fail(kCannotDecode);
  if (!allocate(image, width, height, channels, depth, limits.max_allocation)) return base::fail(kCannotDecode);
  // libpng writes this many bytes through each row pointer, and the pointers below are spaced by
  // our own row size. If the two differed, rows would overlap or the last one would run past the
  // buffer.
  if (png_get_rowbytes(h.png, h.info) != image.width * image.bytes_per_pixel()) return base::fail(kCannotDecode);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.pixels.data() + std::size_t{y} * width * image.bytes_per_pixel();
  // Takes the full table of rows because an interlaced file fills the image in several passes over
  // the same rows.
  png_read_image(h.png, rows.data());
  return image;
}

// ---- JPEG ------------------------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: jpeg_fail gets a pointer to the manager and casts it back to the
  // whole JpegError to reach jump.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg's error_exit must not return to the library, so it jumps to the setjmp in decode_jpeg.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Takes libjpeg's trace messages and corrupt-data warnings and drops them, so a damaged file that
// libjpeg can carry on with still yields an image.
void jpeg_quiet(j_common_ptr, int) {}

// A progressive file with thousands of tiny scans costs time out of proportion to its size.
struct JpegProgress {
  jpeg_progress_mgr manager;
};
// libjpeg calls this monitor while it works through the file. Scan 501 is the first to be refused,
// and it leaves by the same jump as a decoding error.
void jpeg_scan_limit(j_common_ptr info) {
  auto* d = reinterpret_cast<j_decompress_ptr>(info);
  if (d->is_decompressor && d->input_scan_number > 500) {
    info->err->msg_code = 0;
    jpeg_fail(info);
  }
}

struct JpegHandle {
  jpeg_decompress_struct info{};
  JpegError error{};
  JpegProgress progress{};
  // Set once the decompressor exists, so the destructor does not tear down a struct that libjpeg
  // has not initialised.
  bool created = false;
  ~JpegHandle() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

base::Result<Image> decode_jpeg(std::string_view bytes, const DecoderLimits& limits, bool orient, int* orientation) {
  // Kept on the heap so that fields changed after setjmp, such as created, still have defined
  // values after a jump back. The pointer itself does not change after setjmp.
  auto h = std::make_unique<JpegHandle>();
  Image image;
  std::vector<JSAMPLE> row;  // declared before setjmp: a jump back must not skip its destructor
  h->info.err = jpeg_std_error(&h->error.manager);
  h->error.manager.error_exit = jpeg_fail;
  h->error.manager.emit_message = jpeg_quiet;
  if (setjmp(h->error.jump)) return base::fail(kCannotDecode);
  // Clears the struct but keeps err, so the error manager has to be set before this call, and the
  // memory limit, progress monitor and source after it.
  jpeg_create_decompress(&h->info);
  h->created = true;
  h->info.mem->max_memory_to_use = static_cast<long>(limits.max_allocation);
  h->progress.manager.progress_monitor = jpeg_scan_limit;
  h->info.progress = &h->progress.manager;
  jpeg_mem_src(&h->info, data_of(bytes), static_cast<unsigned long>(bytes.size()));
  // Must be asked for before the header is read, or the APP1 blocks are skipped. A marker's length
  // field has 16 bits, so a limit of 0xFFFF cuts none short.
  if (orient) jpeg_save_markers(&h->info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&h->info, TRUE);
  if (orient) {
    for (jpeg_saved_marker_ptr m = h->info.marker_list; m; m = m->next) {
      std::string_view block(reinterpret_cast<const char*>(m->data), m->data_length);
      // APP1 also carries other data, such as XMP, so the prefix decides. The explicit length 6
      // keeps the two zero bytes, at which a plain string literal would end. The first Exif block
      // found settles the orientation.
      if (m->marker != JPEG_APP0 + 1 || !starts_with(block, std::string_view("Exif\0\0", 6))) continue;
      auto value = exif_orientation(block);
      if (!value) return base::fail(kInvalidOrientation);
      *orientation = *value;
      break;
    }
  }
  // libjpeg turns YCCK into CMYK but neither of them into RGB, so both are read as CMYK and
  // converted row by row below.
  const bool cmyk = h->info.jpeg_color_space == JCS_CMYK || h->info.jpeg_color_space == JCS_YCCK;
  if (cmyk) {
    h->info.out_color_space = JCS_CMYK;
  } else if (h->info.num_components == 1) {
    h->info.out_color_space = JCS_GRAYSCALE;
  } else {
    h->info.out_color_space = JCS_RGB;
  }
  // The output colour space must be chosen before this call; the output size and component count
  // are read after it, when they are final.
  jpeg_start_decompress(&h->info);
  const std::uint32_t width = h->info.output_width;
  const std::uint32_t height = h->info.output_height;
  // For CMYK libjpeg delivers 4 components a pixel while the image stores 3, so the two counts
  // differ from here on.
  const std::uint8_t channels = cmyk ? 3 : static_cast<std::uint8_t>(h->info.output_components);
  if (!allocate(image, width, height, channels, 8, limits.max_allocation)) return base::fail(kCannotDecode);
  row.resize(std::size_t{width} * static_cast<std::size_t>(h->info.output_components));
  while (h->info.output_scanline < height) {
    const std::uint32_t y = h->info.output_scanline;
    // CMYK rows go through the spare row for conversion; grey and RGB rows are decoded straight
    // into the image.
    JSAMPROW target = cmyk ? row.data() : image.pixels.data() + std::size_t{y} * width * channels;
    if (jpeg_read_scanlines(&h->info, &target, 1) != 1) return base::fail(kCannotDecode);
    if (cmyk) {
      // Adobe writes CMYK inverted: each ink value is already 255 minus the ink.
      auto* out = image.pixels.data() + std::size_t{y} * width * 3;
      for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned k = row[x * 4 + 3];
        // With inverted inks a product gives the colour directly: a stored cyan of 200 and black
        // of 128 give a red of 200 * 128 / 255 = 100. A stored black of 0, full ink, gives 0 in
        // all three channels.
        for (int c = 0; c < 3; ++c) out[x * 3 + c] = static_cast<std::uint8_t>(row[x * 4 + c] * k / 255);
      }
    }
  }
  jpeg_finish_decompress(&h->info);
  return image;
}

// The dimensions from the frame header (SOFn), without starting a decoder.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(std::string_view bytes) {
  const auto* p = data_of(bytes);
  // Starts after the two-byte start marker; recognise_image has matched it before this function is
  // reached.
  std::size_t i = 2;
  while (i + 4 <= bytes.size()) {
    if (p[i] != 0xFF) return std::nullopt;
    const unsigned marker = p[i + 1];
    // A marker may be preceded by any number of 0xFF fill bytes, so step one byte and look again.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    // These markers (start of image, TEM and the restart markers) stand alone with no length
    // field; reading one would take the next marker's bytes for a length.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const std::size_t length = std::size_t{p[i + 2]} << 8 | p[i + 3];
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie within the SOF range but are not frame headers: they are Huffman tables, a
    // reserved code and arithmetic coding conditions.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // After the marker and length come one byte of precision, then the height and then the
      // width, two bytes each. That puts the height at i + 5 and the width at i + 7, and needs 9
      // bytes from i.
      if (i + 9 > bytes.size() || length < 7) return std::nullopt;
      const std::uint32_t height = std::uint32_t{p[i + 5]} << 8 | p[i + 6];
      const std::uint32_t width = std::uint32_t{p[i + 7]} << 8 | p[i + 8];
      return std::make_pair(width, height);
    }
    // The length counts its own two bytes but not the marker. A segment at offset 2 with length 16
    // is followed by the next marker at 20.
    i += 2 + length;
  }
  return std::nullopt;
}

// ---- GIF -------------------------------------------------------------------------------------

// The first frame drawn on the logical screen (transparent elsewhere), as RGBA.
base::Result<Image> decode_gif(std::string_view bytes, const DecoderLimits& limits) {
  GifFrameReader reader(bytes);
  if (!reader.opened()) return base::fail(kCannotDecode);
  Image image;
  if (!allocate(image, reader.width(), reader.height(), 4, 8, limits.max_allocation)) return base::fail(kCannotDecode);
  if (reader.next_frame() != GifFrameReader::Step::frame) return base::fail(kCannotDecode);
  // A frame larger than the screen is read (the data must be consumed) but drawn clipped.
  const std::uint32_t frame_width = reader.frame_width(), frame_height = reader.frame_height();
  // The caller has checked the logical screen, but a frame states its own size, so it has to meet
  // the same limits before its rows are read.
  if (std::uint64_t{frame_width} * frame_height > limits.max_pixels || frame_width > limits.max_side ||
      frame_height > limits.max_side) {
    return base::fail(kCannotDecode);
  }
  // allocate has refused a canvas above max_allocation, so this subtraction cannot wrap; draw may
  // use what the canvas leaves over.
  if (!reader.draw(image.pixels, limits.max_allocation - image.pixels.size())) return base::fail(kCannotDecode);
  return image;
}

// ---- WebP ------------------------------------------------------------------------------------

base::Result<Image> decode_webp(std::string_view bytes, const DecoderLimits& limits, bool orient, int* orientation) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data_of(bytes), bytes.size(), &features) != VP8_STATUS_OK) return base::fail(kCannotDecode);
  const WebPData data{data_of(bytes), bytes.size()};
  if (orient) {
    std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), WebPDemuxDelete);
    WebPChunkIterator chunk;
    if (demux && WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
      auto value = exif_orientation(std::string_view(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size));
      // Released before the result is tested, so that the failing return does not leak the
      // iterator. By then value no longer needs the chunk's bytes.
      WebPDemuxReleaseChunkIterator(&chunk);
      if (!value) return base::fail(kInvalidOrientation);
      *orientation = *value;
    }
  }
  Image image;
  // The plain decoding functions at the end do not take animated files, so the first frame is
  // fetched through the demuxer and decoded by itself.
  if (features.has_animation) {
    std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), WebPDemuxDelete);
    if (!demux) return base::fail(kCannotDecode);
    const auto width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const auto height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    if (!allocate(image, width, height, 4, 8, limits.max_allocation)) return base::fail(kCannotDecode);
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return base::fail(kCannotDecode);
    // Takes over the iterator only after WebPDemuxGetFrame has succeeded, and releases it on each
    // return below.
    std::unique_ptr<WebPIterator, void (*)(WebPIterator*)> release(&frame, WebPDemuxReleaseIterator);
    WebPBitstreamFeatures frame_features;
    if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &frame_features) != VP8_STATUS_OK)
      return base::fail(kCannotDecode);
    const auto fw = static_cast<std::uint32_t>(frame_features.width);
    const auto fh = static_cast<std::uint32_t>(frame_features.height);
    // The frame is decoded straight into the canvas, so its size, taken from its own bitstream,
    // must fit at its offset. The sums are in 64 bits so that a large offset cannot wrap past the
    // test.
    if (std::uint64_t{fw} * fh * 4 > limits.max_allocation || std::uint64_t(frame.x_offset) + fw > width ||
        std::uint64_t(frame.y_offset) + fh > height) {
      return base::fail(kCannotDecode);
    }
    // The first frame is drawn at its offset on a transparent canvas.
    const std::size_t stride = std::size_t{width} * 4;
    auto* origin = image.pixels.data() + std::size_t(frame.y_offset) * stride + std::size_t(frame.x_offset) * 4;
    // The last row needs just its own pixels, not a full stride. A 4 by 3 frame at (2, 1) on a
    // canvas 10 wide starts at byte 40 + 8 = 48 and spans 2 * 40 + 16 = 96 bytes. Counting a third
    // full stride could reach past the buffer.
    const std::size_t span = static_cast<std::size_t>(fh - 1) * stride + std::size_t{fw} * 4;
    if (!WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, origin, span, static_cast<int>(stride)))
      return base::fail(kCannotDecode);
    return image;
  }
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  const std::uint8_t channels = features.has_alpha ? 4 : 3;
  if (!allocate(image, width, height, channels, 8, limits.max_allocation)) return base::fail(kCannotDecode);
  const int stride = static_cast<int>(width * channels);
  const bool ok = features.has_alpha
                      ? WebPDecodeRGBAInto(data_of(bytes), bytes.size(), image.pixels.data(), image.pixels.size(), stride)
                      : WebPDecodeRGBInto(data_of(bytes), bytes.size(), image.pixels.data(), image.pixels.size(), stride);
  if (!ok) return base::fail(kCannotDecode);
  return image;
}

// ---- BMP -------------------------------------------------------------------------------------

struct BmpHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  std::uint32_t data_offset = 0;
  std::uint32_t header_size = 0;
  std::uint16_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t palette_size = 0;
};

std::optional<BmpHeader> bmp_header(std::string_view bytes) {
  // 14 bytes of file header and the 12 of the oldest info header, the least that can hold a size.
  if (bytes.size() < 26) return std::nullopt;
  const auto* p = data_of(bytes);
  BmpHeader h;
  h.data_offset = le32(p + 10);
  h.header_size = le32(p + 14);
  // The 12-byte header has 16-bit sizes and no fields for compression, palette size or direction.
  // Their defaults stand: uncompressed, a full palette, rows from the bottom up.
  if (h.header_size == 12) {
    h.width = le16(p + 18);
    h.height = le16(p + 20);
    h.bits = le16(p + 24);
    return h;
  }
  if (h.header_size < 40 || bytes.size() < 54) return std::nullopt;
  const auto w = static_cast<std::int32_t>(le32(p + 18));
  const auto hh = static_cast<std::int32_t>(le32(p + 22));
  // INT32_MIN is refused because its negation below does not fit in 32 bits.
  if (w <= 0 || hh == 0 || hh == INT32_MIN) return std::nullopt;
  h.width = static_cast<std::uint32_t>(w);
  // A negative height means the rows are stored from the top down: -480 becomes a height of 480
  // with top_down set.
  h.top_down = hh < 0;
  h.height = static_cast<std::uint32_t>(hh < 0 ? -hh : hh);
  h.bits = le16(p + 28);
  h.compression = le32(p + 30);
  h.palette_size = le32(p + 46);
  return h;
}

// Uncompressed files of 8 (palette), 24 and 32 bits; others are not decoded here.
base::Result<Image> decode_bmp(std::string_view bytes, const DecoderLimits& limits) {
  auto h = bmp_header(bytes);
  if (!h || h->compression != 0 || (h->bits != 8 && h->bits != 24 && h->bits != 32)) return base::fail(kCannotDecode);
  // Rows are padded to a multiple of 4 bytes. 5 pixels of 24 bits need 15 bytes: (120 + 31) / 32 *
  // 4 = 16.
  const std::uint64_t row_bytes = (std::uint64_t{h->width} * h->bits + 31) / 32 * 4;
  // Proves that the whole pixel array lies inside the file, so the loops below read rows without
  // further checks. The offset is tested first so that the subtraction cannot wrap.
  if (h->data_offset > bytes.size() || row_bytes * h->height > bytes.size() - h->data_offset)
    return base::fail(kCannotDecode);
  const auto* p = data_of(bytes);
  const std::size_t palette_at = 14 + h->header_size;
  // Palette entries are 3 bytes (blue, green, red) after the 12-byte header and 4 bytes after the
  // longer ones.
  const std::size_t entry = h->header_size == 12 ? 3 : 4;
  std::uint32_t colours = h->palette_size ? h->palette_size : 256;
  // The palette must end before the pixel data, which the test above placed inside the file. With
  // a 12-byte header a palette of 256 ends at 26 + 768 = 794, so a smaller data offset is refused.
  if (h->bits == 8 && (colours > 256 || palette_at + colours * entry > h->data_offset)) return base::fail(kCannotDecode);
  Image image;
  const std::uint8_t channels = h->bits == 32 ? 4 : 3;
  if (!allocate(image, h->width, h->height, channels, 8, limits.max_allocation)) return base::fail(kCannotDecode);
  for (std::uint32_t y = 0; y < h->height; ++y) {
    // The image is built from the top down, so a bottom-up file is read from its last row: with a
    // height of 3, output row 0 comes from stored row 2.
    const std::uint32_t source_row = h->top_down ? y : h->height - 1 - y;
    const auto* in = p + h->data_offset + source_row * row_bytes;
    auto* out = image.pixels.data() + std::size_t{y} * h->width * channels;
    for (std::uint32_t x = 0; x < h->width; ++x) {
      const unsigned char* bgr;
      if (h->bits == 8) {
        // A palette may have fewer than 256 entries; an index past its end fails the decode
        // instead of reading beyond the palette.
        if (in[x] >= colours) return base::fail(kCannotDecode);
        bgr = p + palette_at + std::size_t{in[x]} * entry;
      } else {
        bgr = in + std::size_t{x} * (h->bits / 8);
      }
      // Files store blue, green, red; the image holds red, green, blue.
      out[x * channels + 0] = bgr[2];
      out[x * channels + 1] = bgr[1];
      out[x * channels + 2] = bgr[0];
      if (channels == 4) out[x * channels + 3] = bgr[3];
    }
  }
  return image;
}

// Gets the dimensions without decoding pixels, so the limits can be applied before a decoder is
// started. Nothing is returned for a header too short or malformed to hold a size; the values
// themselves are not judged here.
std::optional<std::pair<std::uint32_t, std::uint32_t>> size_from_header(ImageFormat format, std::string_view bytes) {
  switch (format) {
    case ImageFormat::png:
      return png_size(bytes);
    case ImageFormat::jpeg:
      return jpeg_size(bytes);
    case ImageFormat::gif: {
      // The 6-byte signature is followed by the width and height of the logical screen, two
      // little-endian bytes each.
      if (bytes.size() < 10) return std::nullopt;
      return std::make_pair(std::uint32_t{le16(data_of(bytes) + 6)}, std::uint32_t{le16(data_of(bytes) + 8)});
    }
    case ImageFormat::webp: {
      int width = 0, height = 0;
      if (!WebPGetInfo(data_of(bytes), bytes.size(), &width, &height)) return std::nullopt;
      return std::make_pair(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    }
    case ImageFormat::bmp: {
      auto h = bmp_header(bytes);
      if (!h) return std::nullopt;
      return std::make_pair(h->width, h->height);
    }
  }
  return std::nullopt;
}

}  // namespace

// Goes by the leading bytes alone, so a match tells which decoder to try, not that the file is
// whole.
std::optional<ImageFormat> recognise_image(std::string_view bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::gif;
  // Bytes 4 to 7 hold the RIFF size and are skipped; RIFF by itself also marks other kinds of
  // file, hence the second tag.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return ImageFormat::webp;
  if (starts_with(bytes, "BM")) return ImageFormat::bmp;
  return std::nullopt;
}

// Reports the size a file claims and applies no limits: a zero or huge dimension is returned as it
// is, and the caller has to check it.
base::Result<ImageSize> read_image_size(std::string_view bytes) {
  auto format = recognise_image(bytes);
  if (!format) return base::fail(kUnsupported);
  auto size = size_from_header(*format, bytes);
  if (!size) return base::fail(kInvalidDimensions);
  return ImageSize{*format, size->first, size->second};
}

base::Result<Image> decode_image_oriented(std::string_view bytes, const DecoderLimits& limits,
                                          bool apply_exif_orientation) {
  auto size = read_image_size(bytes);
  if (!size) return size.failure();
  const auto [format, width, height] = *size;
  // A zero side is refused here too, with the same message as one too large. The product is taken
  // in 64 bits, as two large sides would overflow 32.
  if (width < 1 || height < 1 || width > limits.max_side || height > limits.max_side ||
      std::uint64_t{width} * height > limits.max_pixels) {
    return base::fail(kExceedsLimits);
  }
  // 1 means no turn or flip. It stays for GIF and BMP, which have no Exif step here, and for files
  // without an orientation tag.
  int orientation = 1;
  base::Result<Image> image = base::fail(kCannotDecode);
  switch (format) {
    case ImageFormat::png:
      image = decode_png(bytes, limits, apply_exif_orientation, &orientation);
      break;
    case ImageFormat::jpeg:
      image = decode_jpeg(bytes, limits, apply_exif_orientation, &orientation);
      break;
    case ImageFormat::gif:
      image = decode_gif(bytes, limits);
      break;
    case ImageFormat::webp:
      image = decode_webp(bytes, limits, apply_exif_orientation, &orientation);
      break;
    case ImageFormat::bmp:
      image = decode_bmp(bytes, limits);
      break;
  }
  if (!image) return image;
  // The decoder's own size must be the one the header promised and the limits allowed.
  if (image->width != width || image->height != height) return base::fail(kCannotDecode);
  // Must follow the size comparison: orientations 5 to 8 swap width and height, so the result
  // would no longer match the header.
  if (apply_exif_orientation && orientation != 1) return apply_orientation(*image, orientation);
  return image;
}

// Decodes no pixels: success means that the format is recognised, is not BMP, and that the
// header's dimensions are within kImageLimits. Damage in the pixel data goes unnoticed here.
base::Status decode_image_limited(std::string_view bytes) {
  auto format = recognise_image(bytes);
  if (!format || *format == ImageFormat::bmp) return base::fail("Unsupported image format");
  auto size = size_from_header(*format, bytes);
  if (!size) return base::fail(kInvalidDimensions);
  const auto [width, height] = *size;
  if (width < 1 || height < 1 || width > kImageLimits.max_side || height > kImageLimits.max_side ||
      std::uint64_t{width} * height > kImageLimits.max_pixels) {
    return base::fail(kExceedsLimits);
  }
  return base::ok();
}

// Takes a TIFF block with or without the JPEG prefix. It reads the byte order and then walks the
// first directory for the orientation tag. The result is 1 to 8, or 1 if the tag is absent; a
// broken structure is an error.
base::Result<int> exif_orientation(std::string_view exif) {
  // Offsets inside the block count from the TIFF header, so the prefix has to go before p is
  // taken.
  if (starts_with(exif, std::string_view("Exif\0\0", 6))) exif.remove_prefix(6);
  const auto* p = data_of(exif);
  if (exif.size() < 8) return base::fail(kInvalidOrientation);
  bool little;
  if (starts_with(exif, "II")) {
    little = true;
  } else if (starts_with(exif, "MM")) {
    little = false;
  } else {
    return base::fail(kInvalidOrientation);
  }
  // Neither this nor u32 checks bounds; the size tests around the calls must cover each offset
  // passed in.
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (p[at] | p[at + 1] << 8) : (p[at] << 8 | p[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? le32(p + at)
                  : (std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3]);
  };
  if (u16(2) != 42) return base::fail(kInvalidOrientation);
  const std::uint32_t ifd = u32(4);
  // The directory offset comes from the file and may point anywhere. It is compared with the size
  // first, so that the subtraction cannot wrap, and two bytes must remain for the entry count.
  if (ifd > exif.size() || exif.size() - ifd < 2) return base::fail(kInvalidOrientation);
  const std::uint32_t count = u16(ifd);
  // Divides the space left instead of multiplying the count. A 22-byte block with its directory at
  // 8 has (22 - 8 - 2) / 12 = 1, so a count of 2 is refused and the loop stays inside the block.
  if ((exif.size() - ifd - 2) / 12 < count) return base::fail(kInvalidOrientation);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = ifd + 2 + std::size_t{i} * 12;
    if (u16(entry) != 0x0112) continue;
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return base::fail(kInvalidOrientation);  // one SHORT
    // A single SHORT sits in the first two bytes of the 4-byte value field in either byte order,
    // so it is read with u16: 00 06 00 00 in an MM block gives 6.
    const std::uint32_t value = u16(entry + 8);
    if (value < 1 || value > 8) return base::fail(kInvalidOrientation);
    return static_cast<int>(value);
  }
  return 1;
}

// ---- The GIF reader ------------------------------------------------------------------------

namespace {

struct GifSource {
  std::string_view bytes;
  std::size_t offset = 0;
};

// giflib's read callback. At the end of the data it returns fewer bytes than asked, down to 0,
// which giflib takes as a read error; unlike png_read_memory it does not jump.
int gif_read_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                              source->bytes.size() - source->offset);
  std::memcpy(out, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

struct Rect {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
};

}  // namespace

// What must last between calls: next_frame fills in the current frame's settings, draw uses them
// and then moves what the next frame needs into the previous fields.
struct GifFrameReader::State {
  GifSource source;
  GifFileType* gif = nullptr;
  // From the graphics control extension before the current frame.
  int transparent = -1;
  int disposal = 0;
  unsigned delay = 0;
  // What the previous frame asked to be done before the next one is drawn.
  int previous_disposal = 0;
  // As the file gave it, so it may reach past the screen; draw clips it when it clears the area.
  Rect previous;
  std::vector<std::uint8_t> saved;  // the canvas before the previous frame, for disposal 3
};

// Reads the GIF header and screen size at once; gif stays null if that fails. The reader keeps a
// view and not a copy, so the bytes must outlive it. giflib holds the address of source, which
// stays fixed because State is on the heap.
GifFrameReader::GifFrameReader(std::string_view bytes) : state_(std::make_unique<State>()) {
  state_->source.bytes = bytes;
  int error = 0;
  state_->gif = DGifOpen(&state_->source, gif_read_memory, &error);
}

GifFrameReader::~GifFrameReader() {
  int error = 0;
  if (state_->gif) DGifCloseFile(state_->gif, &error);
}

// Has to be checked before the other calls: the size getters, next_frame and draw all use gif
// without a null test.
bool GifFrameReader::opened() const { return state_->gif != nullptr; }
std::uint32_t GifFrameReader::width() const { return static_cast<std::uint32_t>(std::max(0, state_->gif->SWidth)); }
std::uint32_t GifFrameReader::height() const { return static_cast<std::uint32_t>(std::max(0, state_->gif->SHeight)); }
// Describes the frame whose descriptor was read last, so it has a meaning only after next_frame
// has returned Step::frame.
std::uint32_t GifFrameReader::frame_width() const { return static_cast<std::uint32_t>(std::max(0, state_->gif->Image.Width)); }
std::uint32_t GifFrameReader::frame_height() const {
  return static_cast<std::uint32_t>(std::max(0, state_->gif->Image.Height));
}
// In hundredths of a second. draw sets it back to 0, so read it after next_frame and before draw.
unsigned GifFrameReader::delay() const { return state_->delay; }

// Goes through the records up to the next image descriptor, keeping the graphics control values it
// meets. On Step::frame the pixel data is still unread, so draw must consume it before the next
// call.
GifFrameReader::Step GifFrameReader::next_frame() {
  GifFileType* gif = state_->gif;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Step::error;
    if (type == TERMINATE_RECORD_TYPE) return Step::end;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return Step::error;
      // The first byte of a block is its length; the four that follow are the flags, the two bytes
      // of delay and the transparent index.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        state_->transparent = (block[1] & 1) ? block[4] : -1;
        // The flags hold transparency in bit 0 and disposal in bits 2 to 4: flags of 0x0D mean
        // that the transparent index counts and disposal is 3.
        state_->disposal = (block[1] >> 2) & 7;
        state_->delay = block[2] | (block[3] << 8);
      }
      // An extension is a chain of sub-blocks, and block becomes null at its end. The rest has to
      // be read even when unused, or the next record would be looked for in the middle of it.
      while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return Step::error;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return Step::error;
    return Step::frame;
  }
}

// Draws the current frame over what earlier calls left in the canvas, so a caller wanting later
// frames must pass the same canvas, in order. False can come after part of the frame is drawn.
bool GifFrameReader::draw(std::vector<std::uint8_t>& canvas, std::uint64_t max_allocation) {
  State& s = *state_;
  GifFileType* gif = s.gif;
  const std::uint32_t width = this->width(), height = this->height();
  if (canvas.size() != std::size_t{width} * height * 4) return false;
  const GifImageDesc& desc = gif->Image;
  // A frame's own colour table takes the place of the global one; with neither, the indices have
  // no colours and the frame fails.
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map || desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) return false;
  const Rect rect{static_cast<std::uint32_t>(desc.Left), static_cast<std::uint32_t>(desc.Top),
                  static_cast<std::uint32_t>(desc.Width), static_cast<std::uint32_t>(desc.Height)};
  // The line buffer plus, for disposal 3, a copy of the canvas. On a 100 by 100 screen a frame 100
  // wide needs 100 bytes, or 40100 with the copy.
  const std::uint64_t needed = rect.width + (s.disposal == 3 ? canvas.size() : 0);
  if (needed > max_allocation) return false;

  // Undo the previous frame: 2 clears its area to transparent, 3 puts the canvas back.
  if (s.previous_disposal == 2) {
    for (std::uint64_t y = s.previous.top; y < std::uint64_t{s.previous.top} + s.previous.height && y < height; ++y) {
      for (std::uint64_t x = s.previous.left; x < std::uint64_t{s.previous.left} + s.previous.width && x < width; ++x) {
        std::memset(canvas.data() + (y * width + x) * 4, 0, 4);
      }
    }
  } else if (s.previous_disposal == 3 && s.saved.size() == canvas.size()) {
    canvas = s.saved;
  }
  if (s.disposal == 3) {
    // Saved after the previous frame is undone and before this one is drawn, so that putting it
    // back removes exactly this frame.
    s.saved = canvas;
  } else {
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<std::uint8_t>().swap(s.saved);
  }

  std::vector<GifPixelType> line(rect.width);
  auto put = [&](std::uint32_t row) {
    const std::uint64_t y = std::uint64_t(rect.top) + row;
    // The caller has already read the line from the file, so rows below the screen are skipped
    // here without upsetting the position in the data.
    if (y >= height) return;
    for (std::uint32_t x = 0; x < rect.width; ++x) {
      const std::uint64_t px = std::uint64_t(rect.left) + x;
      const int index = line[x];
      // Pixels off the screen, transparent ones and indices past the colour table leave the canvas
      // as it was. A transparent value of -1 matches no index.
      if (px >= width || index == s.transparent || index >= map->ColorCount) continue;
      auto* out = canvas.data() + (y * width + px) * 4;
      out[0] = map->Colors[index].Red;
      out[1] = map->Colors[index].Green;
      out[2] = map->Colors[index].Blue;
      out[3] = 255;
    }
  };
  // Interlaced rows come in four passes. For a height of 10 these are rows 0 and 8, then 4, then 2
  // and 6, then 1, 3, 5, 7 and 9, so each row is drawn once.
  if (desc.Interlace) {
    constexpr std::uint32_t kStart[] = {0, 4, 2, 1};
    constexpr std::uint32_t kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (std::uint32_t row = kStart[pass]; row < rect.height; row += kStep[pass]) {
        if (DGifGetLine(gif, line.data(), static_cast<int>(rect.width)) == GIF_ERROR) return false;
        put(row);
      }
    }
  } else {
    for (std::uint32_t row = 0; row < rect.height; ++row) {
      if (DGifGetLine(gif, line.data(), static_cast<int>(rect.width)) == GIF_ERROR) return false;
      put(row);
    }
  }
  // Disposal happens after a frame has been shown, so it is kept here and carried out at the start
  // of the next draw. This must come before the reset below.
  s.previous_disposal = s.disposal;
  s.previous = rect;
  // A graphics control extension speaks for the one frame after it.
  s.transparent = -1;
  s.disposal = 0;
  s.delay = 0;
  return true;
}

}  // namespace tovan::core
