#pragma once
// Link previews: a link becomes a `LinkPreview` record. X post links ask the embedding service's
// status API, then X's oEmbed; YouTube links are built from the video ID without any request; every
// other page is fetched through the guarded fetch and read for its Open Graph tags and title.
// Blocking; runs on the host's blocking workers.

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/preview_network.h"

namespace tovan::core {

// Built-in hosts.
inline constexpr char kYoutubeHost[] = "youtube.com";
inline constexpr char kYoutubeShortHost[] = "youtu.be";
inline constexpr char kYoutubeThumbnailHost[] = "i.ytimg.com";
inline constexpr char kYoutubeEmbedHost[] = "www.youtube-nocookie.com";
inline constexpr char kXHost[] = "x.com";
inline constexpr char kXLegacyHost[] = "twitter.com";
inline constexpr char kXMirrorHost[] = "fxtwitter.com";
inline constexpr char kXMirrorCurrentNameHost[] = "fixupx.com";
inline constexpr char kXMirrorFormerNameHost[] = "vxtwitter.com";
inline constexpr char kXStatusHost[] = "api.fxtwitter.com";
inline constexpr char kXOembedHost[] = "publish.twitter.com";
inline constexpr char kXImageHost[] = "pbs.twimg.com";
inline constexpr char kXVideoHost[] = "video.twimg.com";
inline constexpr char kXEmbedPlayerHost[] = "platform.fxtwitter.com";
inline constexpr char kInstagramEmbedHost[] = "ddinstagram.com";

inline constexpr char kXPostUnavailable[] =
    "This X post is unavailable or its preview provider is temporarily unavailable. You can still open it on X.";

// The preview of a link: X post, YouTube video or web page.
base::Result<boost::json::object> web_preview(std::string_view url);
base::Result<boost::json::object> web_preview_on(const PreviewNetwork* network, std::string_view url);

// The video ID of a YouTube watch, shorts or short link; no request.
std::optional<std::string> youtube_video_id(std::string_view url);

// The web page record of a page's text (the page address's validation text on failure).
base::Result<boost::json::object> parse_meta_tags(std::string_view page_url, std::string_view page);
// The content of the first meta tag labelled `key` (ASCII case ignored), or nothing.
std::optional<std::string> meta_content(std::string_view page, std::string_view key);
// The quoted attributes of one tag: lower-cased names, values with character references decoded.
std::map<std::string, std::string> parse_tag_attributes(std::string_view tag);

struct XPostRef {
  std::string id;
  std::string canonical_url;
};
std::optional<XPostRef> x_post_id(std::string_view url);
base::Result<boost::json::object> x_post_preview(std::string_view id, std::string_view canonical_url);
base::Result<boost::json::object> x_post_preview_on(const PreviewNetwork* network, std::string_view id,
                                                    std::string_view canonical_url);
// The post's photos then videos (copies), each array only when it is one.
std::vector<boost::json::value> parse_x_media(const boost::json::value& post);
// The URL when it lies on X's image CDN (or video CDN when `video`), normalised; photos under
// "/media/" are asked for in the small size.
std::optional<std::string> is_x_media_url(const boost::json::value& value, bool video);

}  // namespace tovan::core
