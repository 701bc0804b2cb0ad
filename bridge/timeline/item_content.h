#pragma once
// The content object of a timeline item: what the interface shows for an event.

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovan::bridge {

// The media cache's file for (content URI, file name, content type, encrypted) when
// it exists; the media cache belongs to the media download.
using CachedMediaLookup = std::function<std::optional<std::string>(
    std::string_view mxc_uri, std::string_view file_name, std::string_view content_type, bool encrypted)>;

struct MediaSourceUri {
  std::string uri;  // "" when the content has no usable source
  bool encrypted = false;
};

// The content's `url` when it is a valid content URI, else the URI of a complete
// encrypted-file description under `file`.
MediaSourceUri media_source_uri(const boost::json::value& content);

// A "text" or "media" content for an m.room.message content (or a sticker's).
boost::json::object build_item_content(const boost::json::value& content, const CachedMediaLookup& cached_media);

// The content of a reply without the quote of the replied-to message that older clients put
// in front of the reply's own text: the leading "> " lines of `body` and the blank line after
// them, and a leading <mx-reply> element of `formatted_body`. The interface shows the replied-to
// message above the reply from the reply relation instead.
boost::json::value without_reply_fallback(const boost::json::value& content);

boost::json::object encrypted_item_content();
// An event the damaged store could not check: its key is not known to be missing.
boost::json::object damaged_store_item_content();
boost::json::object unsupported_item_content(std::string_view event_type);

}  // namespace tovan::bridge
