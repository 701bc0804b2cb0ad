// The animated preview over arbitrary bytes: every answer is a GIF that giflib reads back, whose
// screen fits 240 x 180 with one side on the box and whose frames are at most 120, or one of the
// re-encoder's texts; never a crash, an overread or an allocation past the run's malloc limit.

#include <gif_lib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "core/gif_preview.h"

namespace {

struct Source {
  std::string_view bytes;
  std::size_t offset = 0;
};

int read_source(GifFileType* gif, GifByteType* out, int length) {
  auto* s = static_cast<Source*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), s->bytes.size() - s->offset);
  std::memcpy(out, s->bytes.data() + s->offset, n);
  s->offset += n;
  return static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto out = tovan::core::reencode_gif_preview(bytes);
  if (!out) {
    static const std::set<std::string> texts{"GIF preview exceeds four MiB", "Invalid GIF preview",
                                             "GIF preview canvas exceeds decoder limits",
                                             "GIF preview frame budget exceeded", "Truncated GIF preview",
                                             "Could not encode GIF preview", "GIF preview exceeds output limits"};
    if (!texts.contains(out.error())) std::abort();
    return 0;
  }
  Source source{*out};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, read_source, &error);
  if (gif == nullptr) std::abort();
  if (DGifSlurp(gif) != GIF_OK) std::abort();
  const bool fits = gif->SWidth <= 240 && gif->SHeight <= 180 && (gif->SWidth == 240 || gif->SHeight == 180);
  if (!fits || gif->ImageCount < 1 || gif->ImageCount > 120) std::abort();
  DGifCloseFile(gif, &error);
  return 0;
}
