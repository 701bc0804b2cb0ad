#pragma once
// Media content through a signed-in Client, cached in the store: plain or encrypted, file or thumbnail.
// Content once fetched is not fetched again, also after a restart.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/client.h"
#include "matrix/media.h"
#include "matrix/mxc.h"

namespace tovan::matrix {

// A plain content URI, or an encrypted attachment (its EncryptedFile object as JSON text).
struct MediaSource {
  MxcUri uri;
  std::optional<std::string> encrypted_file;
};

MediaSource plain_media_source(MxcUri uri);
// Reads and checks an EncryptedFile object; its "url" must be a content URI.
base::Result<MediaSource> encrypted_media_source(const boost::json::value& file);

struct MediaRequest {
  MediaSource source;
  // A server-side thumbnail of a plain source; none: the whole file. An encrypted source is
  // always fetched whole, since the server cannot see into it.
  std::optional<ThumbnailRequest> thumbnail;
};

// The content (decrypted for an encrypted source). With `use_cache`, a cached copy is given
// without a request, and fetched content up to kLargestCachedMedia bytes is cached.
boost::asio::awaitable<base::Result<std::string>> fetch_media_content(Client& client, const MediaRequest& request,
                                                                      bool use_cache, MediaLimits limits = {});

inline constexpr std::size_t kLargestCachedMedia = 10u << 20;

// Encrypts the bytes under a fresh key while they are sent (read in place, a piece at a time),
// uploads the ciphertext and gives the EncryptedFile object that describes it (content URI,
// key, counter block, hash of the ciphertext, version). `bytes` must live until it completes.
boost::asio::awaitable<base::Result<boost::json::object>> upload_encrypted_media(Api& api,
                                                                                 std::string_view bytes);
// The same for a file on disk, read, encrypted and sent in constant memory; refused before
// anything is sent when it holds more than `max_bytes`.
boost::asio::awaitable<base::Result<boost::json::object>> upload_encrypted_media_file(
    Api& api, const std::filesystem::path& file, std::uint64_t max_bytes);

// The whole content of a source written into `target` in constant memory (no media cache):
// an encrypted source's ciphertext is checked against its SHA-256 before a byte of it is
// decrypted, and the target appears only with the full, checked content.
boost::asio::awaitable<base::Status> fetch_media_file(Client& client, const MediaSource& source,
                                                     const std::filesystem::path& target, MediaLimits limits = {});

}  // namespace tovan::matrix
