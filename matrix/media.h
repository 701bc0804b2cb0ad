#pragma once
// The homeserver's media repository (`client.api()`): uploads, downloads and thumbnails.
// Downloads use the authenticated media API, falling back to the legacy API on servers that lack it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/mxc.h"

namespace tovan::matrix {

struct MediaUpload {
  std::string content_type;
  std::string bytes;
  std::optional<std::string> file_name;
  // None: the larger of 300 s and one second per 125,000 bytes.
  std::optional<std::chrono::milliseconds> timeout;
};

// POST /_matrix/media/v3/upload: the content URI of the stored media.
boost::asio::awaitable<base::Result<MxcUri>> upload_media(Api& api, MediaUpload upload);

// The same with a body produced while it is sent (see BodySource).
boost::asio::awaitable<base::Result<MxcUri>> upload_media_stream(Api& api, std::shared_ptr<BodySource> source,
                                                                const std::string& content_type,
                                                                const std::optional<std::string>& file_name);

// The same for a file on disk, sent as it is read (constant memory). Refused before anything
// is sent when it holds more than `max_bytes`; a file that changes size meanwhile fails.
boost::asio::awaitable<base::Result<MxcUri>> upload_media_file(Api& api, const std::filesystem::path& file,
                                                               std::string content_type,
                                                               std::optional<std::string> file_name,
                                                               std::uint64_t max_bytes);

// The upload time limit for a body of this size.
std::chrono::milliseconds upload_timeout(std::size_t bytes);

inline constexpr std::size_t kDefaultMediaLimit = 32u << 20;

struct MediaLimits {
  // The transfer is aborted as soon as the body grows past this (before any body when the
  // announced length is larger); the failure's text is then kResponseTooLarge.
  std::size_t max_bytes = kDefaultMediaLimit;
  std::chrono::milliseconds timeout{120'000};
};

// The failure's text when a body grows past MediaLimits::max_bytes, for callers with their own
// word for an oversized answer.
std::string_view response_too_large_text();

struct MediaContent {
  std::string bytes;
  std::string content_type;  // as the server declared it; may be empty
};

// GET /_matrix/client/v1/media/download/{serverName}/{mediaId}
boost::asio::awaitable<base::Result<MediaContent>> download_media(Api& api, const MxcUri& uri,
                                                                  MediaLimits limits = {});

// The same, the body handed to `sink` as it arrives (only a successful answer's); gives the
// content type the server declared.
boost::asio::awaitable<base::Result<std::string>> download_media_to(Api& api, const MxcUri& uri,
                                                                   std::shared_ptr<BodySink> sink,
                                                                   MediaLimits limits = {});

// The same, written into `target` as it arrives (constant memory): the body goes to a
// private temporary file (0600) beside the target, which replaces the target only once the
// whole body is in. Gives the content type the server declared.
boost::asio::awaitable<base::Result<std::string>> download_media_file(Api& api, const MxcUri& uri,
                                                                     const std::filesystem::path& target,
                                                                     MediaLimits limits = {});

struct ThumbnailRequest {
  std::uint32_t width = 96;
  std::uint32_t height = 96;
  std::string method = "scale";  // "scale" or "crop"
  bool animated = false;
};

// GET /_matrix/client/v1/media/thumbnail/{serverName}/{mediaId}
boost::asio::awaitable<base::Result<MediaContent>> download_thumbnail(Api& api, const MxcUri& uri,
                                                                      ThumbnailRequest request,
                                                                      MediaLimits limits = {});

}  // namespace tovan::matrix
