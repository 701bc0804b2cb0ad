/*
 * Turns an untrusted GIF into a small looping one that fits a 240 by 180 box. Source frames are
 * drawn one after another onto a single RGBA canvas, which is scaled down or up, reduced to a
 * colour table of its own and written as a complete frame. Input size, canvas area, frame count,
 * total pixels, decoder memory and output size are each bounded, and the checks come before the
 * work they limit where possible. The encoder writes into memory and flags an overflow, which the
 * main loop looks at after each frame.
 */
#include "core/gif_preview.h"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/gif_reader.h"
#include "core/images.h"
#include "core/neuquant.h"

namespace tovan::core {

namespace {

// The side and area limits work together: 2048 by 400 is 819,200 pixels and passes, while 2048 by
// 500 is 1,024,000 and fails. The total pixel budget tightens the frame count for large canvases:
// at 1,000,000 pixels it allows 16 frames, not 120.
constexpr std::uint32_t kMaxSide = 2048;
constexpr std::uint64_t kMaxCanvas = 1'000'000;
constexpr std::uint64_t kMaxFrames = 120;
constexpr std::uint64_t kMaxFramePixels = 16'000'000;
constexpr std::uint64_t kDecoderAllocation = 33'554'432;
constexpr double kBoxWidth = 240, kBoxHeight = 180;

// Never returns 0, since an image needs at least one pixel a side. A 1000 by 1 source has ratio
// 0.24, so its height of 0.24 rounds to 0 and becomes 1.
std::uint32_t fitted(double side, double ratio) {
  const double scaled = std::round(side * ratio);
  return scaled < 1 ? 1u : static_cast<std::uint32_t>(scaled);
}

struct Output {
  std::string bytes;
  bool overflow = false;
};

// Stops collecting past the output limit, so a hostile source cannot make the buffer grow further.
int write_memory(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Output*>(gif->UserData);
  if (out->bytes.size() + static_cast<std::size_t>(length) > kGifPreviewMaxBytes) {
    // Claims the full length although the data is dropped, so the library does not see a write
    // error; the flag alone tells the caller that the bytes are incomplete.
    out->overflow = true;
    return length;
  }
  out->bytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  return length;
}

// Owns the library handle and the buffer it writes to. The handle keeps a pointer to `output`, so
// the object must stay where it was constructed. On an early return the destructor closes the
// handle, and because members outlive the destructor's body, the closing write still has its
// buffer.
struct Encoder {
  Output output;
  GifFileType* gif = nullptr;
  Encoder() {
    int error = 0;
    gif = EGifOpen(&output, write_memory, &error);
  }
  ~Encoder() {
    int error = 0;
    if (gif) EGifCloseFile(gif, &error);
  }
  // Writes the trailer and releases the encoder.
  bool finish() {
    int error = 0;
    const bool ok = EGifCloseFile(gif, &error) == GIF_OK;
    // Cleared whatever the result, so the destructor does not close the same handle again.
    gif = nullptr;
    return ok;
  }
};

// The frame's pixels as indices into its own table of at most 256 colours: any opacity counts as
// opaque, fully transparent pixels take a transparent entry, and more than the table holds are
// reduced by NeuQuant.
struct IndexedFrame {
  std::vector<GifColorType> colours;
  std::vector<GifPixelType> pixels;
  int transparent = -1;
};

// A first pass collects distinct colours and notes transparency. If they fit the table they are
// kept exactly; otherwise a palette is computed and each pixel takes its nearest entry.
IndexedFrame index_frame(const Image& rgba) {
  IndexedFrame frame;
  const std::size_t count = std::size_t{rgba.width} * rgba.height;
  frame.pixels.resize(count);
  bool any_transparent = false;
  std::unordered_map<std::uint32_t, int> exact;
  bool too_many = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = rgba.pixels.data() + i * 4;
    if (p[3] == 0) {
      any_transparent = true;
      continue;
    }
    // Once a 257th colour appears the counting stops, but the loop goes on because a later pixel
    // may still be transparent.
    if (!too_many) {
      const std::uint32_t key = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
      if (!exact.contains(key)) {
        if (exact.size() >= 256) {
          too_many = true;
        } else {
          // The index is the map's size before insertion, so colours are numbered 0, 1, 2 in order
          // of first appearance.
          exact.emplace(key, static_cast<int>(exact.size()));
        }
      }
    }
  }
  // Transparency costs one of the 256 entries: exactly 256 colours fit an opaque frame, but with
  // one transparent pixel they go through the quantiser, which is then asked for 255.
  const int room = any_transparent ? 255 : 256;
  if (!too_many && static_cast<int>(exact.size()) <= room) {
    frame.colours.resize(exact.size());
    for (const auto& [key, index] : exact) {
      frame.colours[index] = {static_cast<GifByteType>(key >> 16), static_cast<GifByteType>(key >> 8),
                              static_cast<GifByteType>(key)};
    }
    if (any_transparent) {
      // The transparent entry goes last, so its index equals the number of colours before it, at
      // most 255 here, and fits the one-byte pixel type.
      frame.transparent = static_cast<int>(frame.colours.size());
      frame.colours.push_back({0, 0, 0});
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = rgba.pixels.data() + i * 4;
      frame.pixels[i] = static_cast<GifPixelType>(
          p[3] == 0 ? frame.transparent : exact.at(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]));
    }
    return frame;
  }
  std::vector<std::uint8_t> rgb;
  rgb.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = rgba.pixels.data() + i * 4;
    // Transparent pixels are left out so their hidden RGB values do not pull the palette towards
    // colours nobody sees.
    if (p[3] != 0) rgb.insert(rgb.end(), p, p + 3);
  }
  const NeuQuant quantiser(rgb, room);
  for (const auto& c : quantiser.palette()) frame.colours.push_back({c[0], c[1], c[2]});
  if (any_transparent) {
    frame.transparent = static_cast<int>(frame.colours.size());
    frame.colours.push_back({0, 0, 0});
  }
  // Remembers the answer for each colour, so the palette search runs once per distinct colour
  // instead of once per pixel.
  std::unordered_map<std::uint32_t, int> nearest;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = rgba.pixels.data() + i * 4;
    if (p[3] == 0) {
      frame.pixels[i] = static_cast<GifPixelType>(frame.transparent);
      continue;
    }
    const std::uint32_t key = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    auto found = nearest.find(key);
    if (found == nearest.end()) found = nearest.emplace(key, quantiser.nearest(p[0], p[1], p[2])).first;
    frame.pixels[i] = static_cast<GifPixelType>(found->second);
  }
  return frame;
}

bool put_loop_forever(GifFileType* gif) {
  static const GifByteType kName[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  static const GifByteType kLoop[] = {1, 0, 0};  // sub-block 1, loop count 0: forever
  return EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, sizeof kName, kName) == GIF_OK &&
         EGifPutExtensionBlock(gif, sizeof kLoop, kLoop) == GIF_OK && EGifPutExtensionTrailer(gif) == GIF_OK;
}

bool put_frame(GifFileType* gif, const Image& fitted_frame, unsigned delay) {
  IndexedFrame frame = index_frame(fitted_frame);
  // GIF colour tables hold a power of two entries, at least 2. Five colours give a table of 8,
  // padded with black entries that no pixel refers to.
  int size = 2;
  while (size < static_cast<int>(frame.colours.size())) size *= 2;
  frame.colours.resize(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
  ColorMapObject* map = GifMakeMapObject(size, frame.colours.data());
  if (map == nullptr) return false;
  // Disposal 2 (restore to background); the delay in hundredths of a second.
  const GifByteType control[] = {
      static_cast<GifByteType>((2 << 2) | (frame.transparent >= 0 ? 1 : 0)), static_cast<GifByteType>(delay & 0xFF),
      static_cast<GifByteType>((delay >> 8) & 0xFF), static_cast<GifByteType>(std::max(frame.transparent, 0))};
  bool ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof control, control) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, static_cast<int>(fitted_frame.width), static_cast<int>(fitted_frame.height),
                             false, map) == GIF_OK;
  // Freed on success and failure alike; the library keeps its own copy of the table for the image.
  GifFreeMapObject(map);
  for (std::uint32_t y = 0; ok && y < fitted_frame.height; ++y) {
    ok = EGifPutLine(gif, frame.pixels.data() + std::size_t{y} * fitted_frame.width,
                     static_cast<int>(fitted_frame.width)) == GIF_OK;
  }
  return ok;
}

}  // namespace

base::Result<std::string> reencode_gif_preview(std::string_view bytes) {
  if (bytes.size() > kGifPreviewMaxBytes) return base::fail("GIF preview exceeds four MiB");
  GifFrameReader reader(bytes);
  if (!reader.opened()) return base::fail("Invalid GIF preview");
  const std::uint32_t width = reader.width(), height = reader.height();
  const std::uint64_t area = std::uint64_t{width} * height;
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || area > kMaxCanvas) {
    return base::fail("GIF preview canvas exceeds decoder limits");
  }
  Image canvas;
  canvas.width = width;
  canvas.height = height;
  canvas.channels = 4;
  // Starts fully transparent, and the same canvas is reused for each frame because a GIF frame may
  // cover just part of the picture.
  canvas.pixels.assign(static_cast<std::size_t>(area * 4), 0);
  // The smaller ratio keeps the proportions inside the box: 480 by 270 gives 0.5 and 240 by 135. A
  // ratio above 1 enlarges, so 120 by 90 becomes 240 by 180.
  const double ratio = std::min(kBoxWidth / width, kBoxHeight / height);
  const std::uint32_t out_width = fitted(width, ratio), out_height = fitted(height, ratio);

  Encoder encoder;
  if (encoder.gif == nullptr) return base::fail("Could not encode GIF preview");
  // The extensions for looping, delay and transparency belong to GIF89a, and the version has to be
  // set before the screen descriptor writes the header. No global table is given, as each frame
  // brings its own.
  EGifSetGifVersion(encoder.gif, true);
  if (EGifPutScreenDesc(encoder.gif, static_cast<int>(out_width), static_cast<int>(out_height), 8, 0, nullptr) != GIF_OK ||
      !put_loop_forever(encoder.gif)) {
    return base::fail("Could not encode GIF preview");
  }
  std::uint64_t frames = 0;
  for (;;) {
    const auto step = reader.next_frame();
    if (step == GifFrameReader::Step::end) break;
    // Counted before anything of the frame is decoded.
    ++frames;
    if (frames > kMaxFrames || frames * area > kMaxFramePixels) return base::fail("GIF preview frame budget exceeded");
    if (step == GifFrameReader::Step::error) return base::fail("Truncated GIF preview");
    const unsigned delay = reader.delay();
    // The canvas counts against the same 32 MiB allowance: at 1,000,000 pixels it takes 4,000,000
    // bytes and leaves 29,554,432 for decoding.
    if (!reader.draw(canvas.pixels, kDecoderAllocation - canvas.pixels.size())) {
      return base::fail("Truncated GIF preview");
    }
    // Each output frame holds the whole composed picture, so it does not depend on the one before;
    // disposal 2 keeps earlier pixels from showing through transparent ones.
    if (!put_frame(encoder.gif, resize_area(canvas, out_width, out_height), delay)) {
      return base::fail("Could not encode GIF preview");
    }
    if (encoder.output.overflow) return base::fail("GIF preview exceeds output limits");
  }
  if (frames == 0) return base::fail("GIF preview exceeds output limits");
  // Closing writes the trailer, which can itself cross the output limit, so the overflow flag is
  // checked once more before the bytes are handed over.
  if (!encoder.finish()) return base::fail("Could not encode GIF preview");
  if (encoder.output.overflow) return base::fail("GIF preview exceeds output limits");
  return std::move(encoder.output.bytes);
}

}  // namespace tovan::core
