/*
 * Builds small GIFs in memory and decodes them again, so a test can compare what it described with
 * what a decoder sees. make_gif turns GifFrame descriptions into bytes that giflib hands to
 * gif_write_string; read_gif lets giflib pull bytes through gif_read_string and turns palette
 * indices into RGB values. Pixels stay per frame: frames are not composed onto the canvas.
 */
#pragma once
// GIFs for the preview tests, written with giflib: a canvas and frames, each with its own place,
// colours, delay and disposal, optionally the looping extension. Read back with read_gif.

#include <gif_lib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tovan::testing {

struct GifFrame {
  int left = 0, top = 0, width = 1, height = 1;
  std::vector<GifColorType> colours{{255, 0, 0}, {0, 0, 255}};
  // The colour index of each pixel, row by row; empty means index 0 everywhere.
  std::vector<GifPixelType> pixels;
  // Hundredths of a second, so 5 is 50 ms. It is stored in two bytes and must stay within 0 to
  // 65535.
  int delay = 5;
  int disposal = 1;
  // Negative means no transparent colour, because 0 is a valid index.
  int transparent = -1;
};

inline int gif_write_string(GifFileType* gif, const GifByteType* data, int length) {
  // UserData is the string pointer given to EGifOpen; returning the full length tells giflib that
  // the write succeeded.
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  return length;
}

inline std::string make_gif(int width, int height, const std::vector<GifFrame>& frames, bool loop = false) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write_string, &error);
  // Extensions belong to GIF89a, and the version goes out with the screen description, so it is
  // set first.
  EGifSetGifVersion(gif, true);
  GifColorType global[2] = {{0, 0, 0}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(2, global);
  EGifPutScreenDesc(gif, width, height, 8, 0, map);
  GifFreeMapObject(map);
  if (loop) {
    const GifByteType name[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    // The last two bytes are the loop count, low byte first: 3 + 0 * 256 = 3, which read_gif
    // reports as loop.
    const GifByteType count[] = {1, 3, 0};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, sizeof name, name);
    EGifPutExtensionBlock(gif, sizeof count, count);
    EGifPutExtensionTrailer(gif);
  }
  for (const auto& f : frames) {
    // Bit 0 marks a transparent index and disposal starts at bit 2: disposal 1 gives 4 without
    // transparency and 5 with it. A delay of 300 becomes the bytes 44 and 1.
    const GifByteType control[] = {static_cast<GifByteType>((f.disposal << 2) | (f.transparent >= 0 ? 1 : 0)),
                                   static_cast<GifByteType>(f.delay & 0xFF), static_cast<GifByteType>(f.delay >> 8),
                                   static_cast<GifByteType>(f.transparent >= 0 ? f.transparent : 0)};
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof control, control);
    std::vector<GifColorType> colours = f.colours;
    // GifMakeMapObject needs a power of two, at least 2, so three colours are padded with black to
    // 4.
    int size = 2;
    while (size < static_cast<int>(colours.size())) size *= 2;
    colours.resize(size, GifColorType{0, 0, 0});
    ColorMapObject* local = GifMakeMapObject(size, colours.data());
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, local);
    GifFreeMapObject(local);
    std::vector<GifPixelType> pixels = f.pixels;
    pixels.resize(static_cast<std::size_t>(f.width) * f.height, 0);
    for (int y = 0; y < f.height; ++y) EGifPutLine(gif, pixels.data() + static_cast<std::size_t>(y) * f.width, f.width);
  }
  // Closing writes the trailer, so out is a complete GIF just after this call.
  EGifCloseFile(gif, &error);
  return out;
}

// What a decoder sees in a GIF: the screen, the loop count (-1 without the extension), and per
// frame its size, delay, disposal and the set of RGB colours its pixels use (transparent excluded).
struct ReadGif {
  int width = 0, height = 0, loop = -1;
  bool global_map = false;
  struct Frame {
    int width, height, delay, disposal;
    std::vector<std::uint32_t> colours;  // sorted, distinct 0xRRGGBB
    // The transparent marker lies outside 24-bit RGB, so it can't be confused with black,
    // 0x000000.
    std::vector<std::uint32_t> pixels;   // 0xRRGGBB, or 0xFF000000 for transparent
  };
  std::vector<Frame> frames;
  std::string error;
};

struct GifStringSource {
  std::string_view bytes;
  std::size_t offset = 0;
};

inline int gif_read_string(GifFileType* gif, GifByteType* out, int length) {
  auto* s = static_cast<GifStringSource*>(gif->UserData);
  // offset never passes the size, so the subtraction can't wrap. At the end n is 0, a short read
  // that giflib treats as an error.
  const std::size_t n = std::min<std::size_t>(length, s->bytes.size() - s->offset);
  std::memcpy(out, s->bytes.data() + s->offset, n);
  s->offset += n;
  return static_cast<int>(n);
}

inline ReadGif read_gif(std::string_view bytes) {
  ReadGif result;
  GifStringSource source{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, gif_read_string, &error);
  if (gif == nullptr || DGifSlurp(gif) != GIF_OK) {
    result.error = "unreadable";
    if (gif) DGifCloseFile(gif, &error);
    return result;
  }
  result.width = gif->SWidth;
  result.height = gif->SHeight;
  result.global_map = gif->SColorMap != nullptr;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    for (int e = 0; e < image.ExtensionBlockCount; ++e) {
      const ExtensionBlock& block = image.ExtensionBlocks[e];
      // The name and the count are separate blocks, so the next one is used, once it is known to
      // exist and to hold the bytes read below.
      if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
          std::string_view(reinterpret_cast<const char*>(block.Bytes), 11) == "NETSCAPE2.0" &&
          e + 1 < image.ExtensionBlockCount && image.ExtensionBlocks[e + 1].ByteCount >= 3) {
        result.loop = image.ExtensionBlocks[e + 1].Bytes[1] | (image.ExtensionBlocks[e + 1].Bytes[2] << 8);
      }
    }
    // Without a graphics control block giflib sets TransparentColor to -1, which no pixel index
    // matches.
    GraphicsControlBlock control{};
    DGifSavedExtensionToGCB(gif, i, &control);
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    ReadGif::Frame frame{image.ImageDesc.Width, image.ImageDesc.Height, control.DelayTime, control.DisposalMode, {}, {}};
    const std::size_t count = static_cast<std::size_t>(frame.width) * frame.height;
    for (std::size_t p = 0; p < count; ++p) {
      const int index = image.RasterBits[p];
      if (index == control.TransparentColor) {
        frame.pixels.push_back(0xFF000000u);
        continue;
      }
      const GifColorType c = map->Colors[index];
      const std::uint32_t rgb = std::uint32_t{c.Red} << 16 | std::uint32_t{c.Green} << 8 | c.Blue;
      frame.pixels.push_back(rgb);
      frame.colours.push_back(rgb);
    }
    // unique drops just adjacent duplicates, so the colours must be sorted first.
    std::sort(frame.colours.begin(), frame.colours.end());
    frame.colours.erase(std::unique(frame.colours.begin(), frame.colours.end()), frame.colours.end());
    result.frames.push_back(std::move(frame));
  }
  DGifCloseFile(gif, &error);
  return result;
}

}  // namespace tovan::testing
