/*
 * Decodes the picture, hands it to one of two core renderers and encodes the resulting PNG again
 * as base64.
 */
#include "desktop/banner_command.h"

#include <boost/json.hpp>

#include "base/base64.h"
#include "core/images.h"

namespace tovan::desktop {

namespace json = boost::json;

base::Result<json::value> prepare_banner(std::string_view base64, double x, double y, double zoom, bool preview) {
  // Bounds the decoding: 14,680,064 characters give at most 11,010,048 bytes.
  if (base64.size() > banner_base64_limit) return base::fail("Banner exceeds the input limit");
  auto decoded = base::decode_base64(base64);
  if (!decoded) return base::fail("Invalid image input");
  const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  // The preview ignores x, y and zoom; only the finished banner uses them.
  auto png = preview ? core::prepare_banner_preview(bytes) : core::render_banner(bytes, x, y, zoom);
  if (!png) return png.failure();
  return json::value(json::object{{"base64", base::encode_base64(*png)}, {"contentType", "image/png"}});
}

}  // namespace tovan::desktop
