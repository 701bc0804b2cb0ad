// The still path of preview pictures over arbitrary bytes: every answer is a PNG fitted into
// 240 x 180 with one side on the box, or one of the still's texts; never a crash, an overread or an
// allocation past the decoder's 32 MiB (the run's malloc limit catches one).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/images.h"
#include "core/preview_still.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovan::core;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto still = gif_still_png(bytes);
  if (!still) {
    const std::string& text = still.error();
    if (text != "GIF preview exceeds decoder limits" && text != "GIF preview exceeds four million pixels" &&
        text != "Could not prepare GIF thumbnail")
      std::abort();
    return 0;
  }
  auto size_read = read_image_size(*still);
  if (!size_read || size_read->format != ImageFormat::png || size_read->width > 240 || size_read->height > 180 ||
      (size_read->width != 240 && size_read->height != 180))
    std::abort();
  return 0;
}
