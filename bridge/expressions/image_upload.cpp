/*
 * Takes one picture as base64 text, decodes it and passes it to the media repository only when its
 * opening bytes fit the content type the payload declares. The checks run in a fixed order (base64
 * field, decoding, content type field, then size and signature) and the first failure becomes the
 * answer, so a refused picture causes no upload request.
 */
#include "bridge/expressions/image_upload.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "bridge/management/room_state.h"
#include "matrix/client.h"
#include "matrix/media.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// 4 shifted left by 20 is 4,194,304 bytes, measured after decoding; a picture of exactly that size
// still passes.
constexpr std::size_t kPictureLimit = 4u << 20;

struct PictureKind {
  std::string_view content_type;
  std::vector<std::string_view> signatures;  // any one of them opens the bytes
};

// The declared type picks the row, so bytes opening with "GIF89a" are refused when declared as
// "image/png". Types compare exactly ("IMAGE/PNG" matches no row), and empty bytes match no
// signature.
bool accepted_picture(std::string_view content_type, const base::Bytes& bytes) {
  static const std::array<PictureKind, 3> kinds{{
      {"image/png", {std::string_view("\x89PNG\r\n\x1a\n", 8)}},
      {"image/jpeg", {std::string_view("\xff\xd8\xff", 3)}},
      {"image/gif", {std::string_view("GIF87a"), std::string_view("GIF89a")}},
  }};
  if (bytes.size() > kPictureLimit) return false;
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const PictureKind& kind : kinds) {
    if (kind.content_type != content_type) continue;
    return std::any_of(kind.signatures.begin(), kind.signatures.end(),
                       [&](std::string_view signature) { return view.starts_with(signature); });
  }
  return false;
}

}  // namespace

asio::awaitable<base::Result<json::value>> handle_image_upload(std::shared_ptr<matrix::Client> client,
                                                              const json::value& payload) {
  auto text = require_string_field(payload, "base64");
  if (!text) co_return text.failure();
  auto bytes = base::decode_base64(*text);
  if (!bytes) co_return bytes.failure();
  auto content_type = require_string_field(payload, "contentType");
  if (!content_type) co_return content_type.failure();
  if (!accepted_picture(*content_type, *bytes)) co_return base::fail("Choose a PNG, JPEG or GIF up to 4 MiB.");
  matrix::MediaUpload upload{std::string(*content_type), std::string(bytes->begin(), bytes->end()), std::nullopt,
                             std::nullopt};
  auto uploaded = co_await matrix::upload_media(client->api(), std::move(upload));
  if (!uploaded) co_return uploaded.failure();
  co_return json::object{{"mxcUri", uploaded->text()}};
}

}  // namespace tovan::bridge
