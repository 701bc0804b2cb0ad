#pragma once
// The profile editor's banner: a picked picture, sent as base64 text, becomes either a preview of
// the whole picture or the finished 3:1 banner, as a PNG ready for the image upload.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace tovan::desktop {

inline constexpr std::size_t banner_base64_limit = 14'680'064;  // characters

// {base64, contentType "image/png"}. Texts: "Banner exceeds the input limit", "Invalid image input",
// and those of the banner and preview renderers.
base::Result<boost::json::value> prepare_banner(std::string_view base64, double x, double y, double zoom,
                                                bool preview);

}  // namespace tovan::desktop
