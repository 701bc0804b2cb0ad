#pragma once
// Media of timeline items as local files: plain media in the media cache, named by the hash of its
// content URI; the decrypted media of encrypted attachments only in a private folder of the running
// process (0700, files 0600), removed at a normal exit (and, by the start-up housekeeping, at the
// next start).

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/accounts/data_folders.h"
#include "matrix/media_content.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

// Downloads larger than this are refused, while they stream (and before, from their announced size).
inline constexpr std::size_t kLargestDownload = 104'857'600;

// The path text when something is already at the item's cache path (media_cache_path).
std::optional<std::string> cached_media_path_string(const MediaFolders& folders, std::string_view mxc_uri,
                                                    std::string_view name, std::string_view content_type,
                                                    bool temporary);

struct ResolvedMedia {
  matrix::MediaSource source;
  std::string mxc_uri;
  bool encrypted = false;
};

// The media source of a message or sticker content: a valid "url" first, else a "file" that reads
// as an EncryptedFile.
std::optional<ResolvedMedia> media_source_from_content(const boost::json::value& content);

// The local file of an item, downloading it when it is not there yet: the path as a JSON string,
// null when fetching, checking or storing failed, or an error text for a bad request.
boost::asio::awaitable<base::Result<boost::json::value>> download_media_to_cache(
    std::shared_ptr<matrix::Client> client, MediaFolders folders, std::string body, std::string mxc_uri,
    std::string content_type, std::optional<std::string> source_json);

// At a normal exit: this process's folder of decrypted media.
void remove_process_media(const MediaFolders& folders);

}  // namespace tovan::bridge
