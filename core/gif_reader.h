#pragma once
// The one GIF reader: record by record, so a caller can count each frame before any of its pixels
// are decoded, and with each frame composed onto the logical screen as the previous frames'
// disposal methods ask. The still decoder takes its first frame; the animated preview takes all.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tovan::core {

class GifFrameReader {
 public:
  // Reads the header and the logical screen; opened() is false when they cannot be read.
  explicit GifFrameReader(std::string_view bytes);
  ~GifFrameReader();
  GifFrameReader(const GifFrameReader&) = delete;
  GifFrameReader& operator=(const GifFrameReader&) = delete;

  bool opened() const;
  std::uint32_t width() const;   // of the logical screen
  std::uint32_t height() const;

  enum class Step { frame, end, error };
  // Reads the records up to the next frame's descriptor (its pixels are not read yet): `frame`,
  // `end` at the trailer, `error` for damaged or cut-off data.
  Step next_frame();
  // The frame's own size and its delay in hundredths of a second, once next_frame gave `frame`.
  std::uint32_t frame_width() const;
  std::uint32_t frame_height() const;
  unsigned delay() const;

  // Decodes the current frame onto `canvas` (RGBA rows of the logical screen, transparent where
  // nothing was drawn), first undoing the previous frame as its disposal asks. False when the data
  // is damaged or cut off, or when more than `max_allocation` bytes would be needed.
  bool draw(std::vector<std::uint8_t>& canvas, std::uint64_t max_allocation);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovan::core
