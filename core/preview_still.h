#pragma once
// The still of a preview picture: the first frame of any format the guarded decoder knows, as a PNG
// fitted into 240 x 180. Used by the preview cache; kept apart so the fuzz harness can take it alone.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::core {

// Decoded within 4,096 pixels a side and 32 MiB of allocations, at most 4,000,000 pixels, fitted
// into the box by area sampling (smaller pictures are enlarged). Texts: "GIF preview exceeds
// decoder limits", "GIF preview exceeds four million pixels", "Could not prepare GIF thumbnail".
base::Result<std::string> gif_still_png(std::string_view bytes);

}  // namespace tovan::core
