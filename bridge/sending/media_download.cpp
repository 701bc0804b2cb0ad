/*
 * Finds where an event's media comes from, downloads it into a cache file and answers with that
 * file's path. The cache path is worked out from the URI, name, content type and a temporary flag,
 * so a lookup and a download agree only when given the same values. A download checks its input
 * first, then answers from disk if the file is there, and goes to the network last. Input that
 * fails the checks gives a failure, while a file that can't be fetched gives a null value.
 */
#include "bridge/sending/media_download.h"

#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/mime.h"
#include "base/unicode.h"
#include "matrix/client.h"
#include "matrix/media.h"
#include "matrix/mxc.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// Words a JSON value for the type error below: 5 becomes "integer `5`", and a string keeps its
// JSON quotes and escapes.
std::string kind_name(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(value.as_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(value.as_uint64()) + "`";
    case json::kind::double_: return "floating point `" + json::serialize(value) + "`";
    case json::kind::string: return "string " + json::serialize(value);
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

// Any stat error counts as nothing there, not just a missing file. A directory or an empty file
// counts as present.
bool something_at(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A private folder: created 0700 with its missing parents, and held at 0700 if it existed.
bool make_private_folder(const std::filesystem::path& folder) {
  // The second step matters for a folder that already existed with wider permissions; if either
  // step fails, the download does not start.
  if (!base::ensure_private_directory(folder)) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

// Looks on disk without a request. For encrypted media `temporary` must be true, as the download
// passes its encrypted flag in that place.
std::optional<std::string> cached_media_path_string(const MediaFolders& folders, std::string_view mxc_uri,
                                                    std::string_view name, std::string_view content_type,
                                                    bool temporary) {
  const auto path = media_cache_path(folders, mxc_uri, name, content_type, temporary);
  if (!something_at(path)) return std::nullopt;
  return base::decode_utf8_lossy(path.string());
}

std::optional<ResolvedMedia> media_source_from_content(const json::value& content) {
  const auto* object = content.if_object();
  if (!object) return std::nullopt;
  // A "url" that parses wins over "file". One that is missing, not a string or malformed falls
  // through to "file", and content with neither gives nullopt.
  if (const auto* url = object->if_contains("url"); url && url->is_string()) {
    if (auto uri = matrix::parse_mxc_uri(url->as_string())) {
      return ResolvedMedia{matrix::plain_media_source(*uri), std::string(url->as_string()), false};
    }
  }
  if (const auto* file = object->if_contains("file"); file && file->is_object()) {
    if (auto source = matrix::encrypted_media_source(*file)) {
      std::string uri = source->uri.text();
      return ResolvedMedia{std::move(*source), std::move(uri), true};
    }
  }
  return std::nullopt;
}

asio::awaitable<base::Result<json::value>> download_media_to_cache(std::shared_ptr<matrix::Client> client,
                                                                  MediaFolders folders, std::string body,
                                                                  std::string mxc_uri, std::string content_type,
                                                                  std::optional<std::string> source_json) {
  if (base::trim_white_space(mxc_uri).empty()) co_return base::fail("Media MXC URI is required.");
  std::optional<matrix::MediaSource> source;
  // Absent or blank source text means plain media, fetched by its URI alone; anything else must
  // parse as an encrypted file object.
  if (source_json && !base::trim_white_space(*source_json).empty()) {
    json::error_code ec;
    const json::value file = json::parse(*source_json, ec);
    if (ec) co_return base::fail(ec.message());
    if (!file.is_object()) co_return base::fail("invalid type: " + kind_name(file) + ", expected struct EncryptedFile");
    auto encrypted = matrix::encrypted_media_source(file);
    if (!encrypted) co_return encrypted.failure();
    // The file must be the one the item names: an event cannot plant another attachment's bytes
    // under this item's cache name.
    if (encrypted->uri.text() != mxc_uri) co_return base::fail("Media MXC URI does not match the encrypted file.");
    source = std::move(*encrypted);
  } else {
    auto uri = matrix::parse_mxc_uri(mxc_uri);
    if (!uri) co_return base::fail("Media MXC URI is not valid.");
    source = matrix::plain_media_source(*uri);
  }
  const bool encrypted = source->encrypted_file.has_value();
  const auto path = media_cache_path(folders, mxc_uri, body, content_type, encrypted);
  // Bytes in the path that are not UTF-8 are replaced in this text, so the disk checks and the
  // download use `path` itself.
  const auto path_text = json::value(base::decode_utf8_lossy(path.string()));
  // A hit is answered before the client is looked at, so cached media still opens without one.
  if (something_at(path)) co_return path_text;
  if (!client) co_return json::value(nullptr);
  if (!make_private_folder(path.parent_path())) co_return json::value(nullptr);
  // The time limit is worked out from the largest size allowed, because the real size is not known
  // before the fetch.
  const matrix::MediaLimits limits{kLargestDownload, matrix::upload_timeout(kLargestDownload)};
  auto fetched = co_await matrix::fetch_media_file(*client, *source, path, limits);
  if (!fetched) co_return json::value(nullptr);
  co_return path_text;
}

void remove_process_media(const MediaFolders& folders) {
  // The error code keeps this from throwing on a filesystem error, and a folder that is already
  // gone is no error. Paths handed out earlier for files in it stop working.
  std::error_code ignored;
  std::filesystem::remove_all(folders.temporary, ignored);
}

}  // namespace tovan::bridge
