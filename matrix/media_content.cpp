#include "matrix/media_content.h"

#include <boost/json.hpp>

#include "matrix/client_core.h"
#include "matrix/crypto/attachments.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

constexpr std::string_view kMediaKind = "media";

// The cache key of a request: what was asked for, in which form. An encrypted attachment is
// named by its content URI alone: the key material stays out of the key.
std::string cache_key(const MediaRequest& request) {
  if (request.source.encrypted_file) return "encrypted|" + request.source.uri.text();
  std::string key = "plain|" + request.source.uri.text();
  if (request.thumbnail) {
    const ThumbnailRequest& t = *request.thumbnail;
    key += "|thumbnail|" + std::to_string(t.width) + "x" + std::to_string(t.height) + "|" + t.method +
           (t.animated ? "|animated" : "|still");
  }
  return key;
}

}  // namespace

base::Result<std::optional<std::string>> Client::cached_media(std::string_view key) const {
  if (!core_->state) return std::optional<std::string>();
  return core_->state->get({"", kMediaKind, "", key});
}

base::Status Client::cache_media(std::string_view key, std::string_view content) {
  if (!core_->state) return base::ok();
  return core_->state->put({"", kMediaKind, "", key}, content);
}

MediaSource plain_media_source(MxcUri uri) { return MediaSource{std::move(uri), std::nullopt}; }

base::Result<MediaSource> encrypted_media_source(const json::value& file) {
  auto key = crypto::read_encrypted_file(file);
  if (!key) return key.failure();
  auto uri = parse_mxc_uri(key->url);
  if (!uri) return uri.failure();
  return MediaSource{std::move(*uri), json::serialize(file)};
}

asio::awaitable<base::Result<std::string>> fetch_media_content(Client& client, const MediaRequest& request,
                                                              bool use_cache, MediaLimits limits) {
  const std::string key = cache_key(request);
  if (use_cache) {
    // A cache that cannot be read is passed over: the server still has the content.
    auto cached = client.cached_media(key);
    if (cached && *cached) co_return std::move(**cached);
  }

  std::string content;
  if (request.source.encrypted_file) {
    auto downloaded = co_await download_media(client.api(), request.source.uri, limits);
    if (!downloaded) co_return downloaded.failure();
    json::error_code ec;
    const json::value file = json::parse(*request.source.encrypted_file, ec);
    if (ec) co_return base::fail("the encrypted attachment description could not be read");
    auto attachment_key = crypto::read_encrypted_file(file);
    if (!attachment_key) co_return attachment_key.failure();
    base::Bytes data(downloaded->bytes.begin(), downloaded->bytes.end());
    if (auto decrypted = crypto::decrypt_attachment_in_place(*attachment_key, data); !decrypted) {
      co_return decrypted.failure();
    }
    content.assign(data.begin(), data.end());
  } else if (request.thumbnail) {
    auto downloaded = co_await download_thumbnail(client.api(), request.source.uri, *request.thumbnail, limits);
    if (!downloaded) co_return downloaded.failure();
    content = std::move(downloaded->bytes);
  } else {
    auto downloaded = co_await download_media(client.api(), request.source.uri, limits);
    if (!downloaded) co_return downloaded.failure();
    content = std::move(downloaded->bytes);
  }

  if (use_cache && content.size() <= kLargestCachedMedia) {
    (void)client.cache_media(key, content);  // a cache that cannot be written costs a later download only
  }
  co_return content;
}

}  // namespace tovan::matrix

namespace tovan::matrix {

asio::awaitable<base::Result<json::object>> upload_encrypted_media(Api& api, const std::string& bytes) {
  auto attachment = crypto::encrypt_attachment(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!attachment) co_return attachment.failure();
  // The server sees only ciphertext: no type, no name.
  MediaUpload upload{"application/octet-stream",
                     std::string(attachment->ciphertext.begin(), attachment->ciphertext.end()), std::nullopt,
                     std::nullopt};
  auto uri = co_await upload_media(api, std::move(upload));
  if (!uri) co_return uri.failure();
  attachment->key.url = uri->text();
  co_return crypto::encrypted_file_object(attachment->key);
}

}  // namespace tovan::matrix
