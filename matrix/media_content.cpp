/*
 * Fetches media for a client, decrypting encrypted attachments and optionally keeping results in
 * the client's state store, and uploads attachments in encrypted form. An in-memory fetch looks in
 * the cache, then downloads and decrypts if needed, then stores the result; the file form bypasses
 * the cache and works through a temporary file. An encrypted upload makes a new key, encrypts
 * while sending, and gives back the description a receiver needs. That description, kept as
 * serialised JSON in MediaSource, is what a later fetch decrypts with.
 */
#include "matrix/media_content.h"

#include <boost/json.hpp>

#include "matrix/detail/client_core.h"
#include "matrix/crypto/attachments.h"
#include "matrix/detail/media_streams.h"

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
  // Without a state store this is a success holding nothing, which callers see as an ordinary
  // miss.
  if (!core_->state) return std::optional<std::string>();
  return core_->state->get({"", kMediaKind, "", key});
}

base::Status Client::cache_media(std::string_view key, std::string_view content) {
  // Without a store, writing does nothing and still succeeds.
  if (!core_->state) return base::ok();
  return core_->state->put({"", kMediaKind, "", key}, content);
}

MediaSource plain_media_source(MxcUri uri) { return MediaSource{std::move(uri), std::nullopt}; }

base::Result<MediaSource> encrypted_media_source(const json::value& file) {
  // The description is read here so that a bad one is refused before a source exists. The URI
  // comes from the description itself, so the two cannot disagree.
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
    // Two layers are tested: `cached` says whether the read worked, `*cached` whether there was an
    // entry.
    if (cached && *cached) co_return std::move(**cached);
  }

  std::string content;
  // Encryption is tested first, in the same order as in cache_key; changing one without the other
  // would file content under the wrong key.
  if (request.source.encrypted_file) {
    auto downloaded = co_await download_media(client.api(), request.source.uri, limits);
    if (!downloaded) co_return downloaded.failure();
    json::error_code ec;
    const json::value file = json::parse(*request.source.encrypted_file, ec);
    if (ec) co_return base::fail("the encrypted attachment description could not be read");
    auto attachment_key = crypto::read_encrypted_file(file);
    if (!attachment_key) co_return attachment_key.failure();
    // The decryption works in place on a byte buffer, so the downloaded string is copied into one
    // first.
    base::Bytes data(downloaded->bytes.begin(), downloaded->bytes.end());
    if (auto decrypted = crypto::decrypt_attachment_in_place(*attachment_key, data); !decrypted) {
      co_return decrypted.failure();
    }
    // From here on `content` is the decrypted form. That is also what gets cached, so a later hit
    // needs no decryption.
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

  // Larger content is still returned, just not stored.
  if (use_cache && content.size() <= kLargestCachedMedia) {
    (void)client.cache_media(key, content);  // a cache that cannot be written costs a later download only
  }
  co_return content;
}

}  // namespace tovan::matrix

namespace tovan::matrix {

namespace {

// A fresh key and counter block for one attachment, and the cipher that encrypts with them.
base::Result<std::pair<crypto::AttachmentKey, std::unique_ptr<detail::StreamCipher>>> new_attachment_cipher() {
  crypto::AttachmentKey key;
  auto secret = base::random_bytes(32);
  if (!secret) return secret.failure();
  auto iv = base::random_bytes(8);
  if (!iv) return iv.failure();
  key.key = std::move(*secret);
  key.iv = std::move(*iv);
  // The counter block is 16 bytes: 8 random ones followed by 8 zero bytes that count blocks. It
  // must have its full length before the cipher is created from it.
  key.iv.resize(16, 0);  // the block counter starts at zero
  auto cipher = base::Aes256Ctr::create(key.key, key.iv);
  if (!cipher) return cipher.failure();
  auto stream = std::unique_ptr<detail::StreamCipher>(new detail::StreamCipher{std::move(*cipher), {}});
  return std::make_pair(std::move(key), std::move(stream));
}

// Encrypts while the source is read and sent; the server sees only ciphertext: no type, no name.
asio::awaitable<base::Result<json::object>> upload_encrypting(Api& api, std::shared_ptr<detail::StreamingSource> source) {
  auto cipher = new_attachment_cipher();
  if (!cipher) co_return cipher.failure();
  crypto::AttachmentKey key = std::move(cipher->first);
  // The cipher must be attached before the upload starts reading, or the source would be sent as
  // it is. The key stays behind in `key` for the description.
  source->encrypt_with(std::move(cipher->second));
  // The source is passed as a copy of the shared pointer because its hash is needed after the
  // upload.
  auto uri = co_await upload_media_stream(api, source, "application/octet-stream", std::nullopt);
  if (!uri) co_return uri.failure();
  // The hash covers the ciphertext and is complete only once the whole body has been read, so it
  // is finished after the upload. The URL is likewise known only now, which is why the description
  // is built last.
  const auto digest = source->cipher()->ciphertext_hash.finish();
  key.sha256.assign(digest.begin(), digest.end());
  key.url = uri->text();
  co_return crypto::encrypted_file_object(key);
}

}  // namespace

asio::awaitable<base::Result<json::object>> upload_encrypted_media(Api& api, std::string_view bytes) {
  // An awaitable does not start until it is awaited, so the viewed bytes must still exist at that
  // point.
  co_return co_await upload_encrypting(api, detail::StreamingSource::from_bytes(bytes));
}

asio::awaitable<base::Result<json::object>> upload_encrypted_media_file(Api& api, const std::filesystem::path& file,
                                                                        std::uint64_t max_bytes) {
  auto source = detail::StreamingSource::from_file(file, max_bytes, "the file is larger than the upload limit");
  if (!source) co_return source.failure();
  co_return co_await upload_encrypting(api, std::move(*source));
}

asio::awaitable<base::Status> fetch_media_file(Client& client, const MediaSource& source,
                                               const std::filesystem::path& target, MediaLimits limits) {
  if (!source.encrypted_file) {
    auto plain = co_await download_media_file(client.api(), source.uri, target, limits);
    if (!plain) co_return plain.failure();
    co_return base::ok();
  }
  // The description is checked (version, algorithm, key, hash) before anything is fetched.
  json::error_code ec;
  const json::value description = json::parse(*source.encrypted_file, ec);
  if (ec) co_return base::fail("the encrypted attachment description could not be read");
  auto key = crypto::read_encrypted_file(description);
  if (!key) co_return key.failure();

  // Created after the description has passed, so a bad one leaves no file behind.
  auto file = detail::TemporaryFile::create(target);
  if (!file) co_return file.failure();
  // With true the sink hashes the ciphertext as it is written, which avoids reading the file again
  // for the comparison below.
  auto sink = std::make_shared<detail::FileSink>(**file, true);
  auto fetched = co_await download_media_to(client.api(), source.uri, sink, limits);
  if (!fetched) co_return fetched.failure();
  // Nothing is decrypted unless the ciphertext is the one the sender described.
  const auto digest = sink->finish_hash();
  if (!base::constant_time_equal(base::ByteView(digest), base::ByteView(key->sha256))) {
    co_return base::fail("The encrypted attachment does not match its hash.");
  }
  auto cipher = base::Aes256Ctr::create(key->key, key->iv);
  if (!cipher) co_return cipher.failure();
  // Counter mode uses the same operation in both directions, so the cipher type that encrypts
  // uploads also decrypts here. The target is replaced after this step, so it does not receive
  // ciphertext or a half-decrypted file.
  if (auto decrypted = (*file)->transform_in_place(*cipher); !decrypted) co_return decrypted;
  co_return (*file)->commit();
}

}  // namespace tovan::matrix
