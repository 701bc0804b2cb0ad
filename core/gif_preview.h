#pragma once
// The small animated preview that the GIF picker plays while a result is hovered: every frame of
// the source, composed on its canvas, fitted to 240 x 180 and written again as a looping GIF with
// a colour table per frame. Bounded before each step: input, canvas, frame count and output.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::core {

inline constexpr std::size_t kGifPreviewMaxBytes = 4'194'304;

// Texts: "GIF preview exceeds four MiB", "Invalid GIF preview", "GIF preview canvas exceeds decoder
// limits", "GIF preview frame budget exceeded", "Truncated GIF preview", "Could not encode GIF
// preview", "GIF preview exceeds output limits".
base::Result<std::string> reencode_gif_preview(std::string_view bytes);

}  // namespace tovan::core
