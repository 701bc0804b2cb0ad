#pragma once
// "libraryThumbnail": a small picture of a media message as a file in the run's media folder,
// for a tile of a room's media library, or null when the message has none to show.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"
#include "matrix/media_content.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

inline constexpr std::chrono::seconds kLibraryThumbnailTimeLimit{5};
inline constexpr std::string_view kLibraryThumbnailTimedOut =
    "Library thumbnail timed out; open the original media to retry";
inline constexpr std::size_t kLibraryThumbnailLargest = 4'194'304;
inline constexpr std::string_view kLibraryThumbnailTooLarge = "Library thumbnail exceeds 4 MiB";

struct ThumbnailSource {
  matrix::MediaSource source;
  std::string key;  // {"url": …} or {"file": …} as compact JSON: one file per source
};

// The thumbnail of a message's content: the info's thumbnail_file, else its thumbnail_url, else
// an image's own url. None when there is none or the URI is no content URI; a thumbnail_file
// that does not read as an encrypted file is an error.
base::Result<std::optional<ThumbnailSource>> library_thumbnail_source(const boost::json::value& event);

boost::asio::awaitable<base::Result<boost::json::value>> handle_library_thumbnail(
    const boost::json::value& payload, BridgeState& state, std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
