#pragma once
// Message presentation: the Markdown renderer and the HTML sanitiser for
// message bodies, custom emoji rebuilt from a formatted message, and the
// quiet-hours rule for notifications. Pure functions; any thread may call them.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovan::core {

// Message text longer than this is not read as Markdown.
inline constexpr std::size_t kMarkdownTextLimit = 131072;
// HTML longer than this is never sanitised, sent or shown as formatting.
inline constexpr std::size_t kMessageHtmlLimit = 524288;
inline constexpr std::size_t kMxcUriLimit = 2048;
// HTML whose elements may nest deeper than this is not shown as formatting either
// (web engines flatten the tree at about this depth anyway).
inline constexpr std::size_t kMessageHtmlDepthLimit = 512;

// The formatted body of a message text: Markdown (tables, strikethrough, task
// lists) with custom emoji from `emoji_map` (a CustomEmojiMap, or anything else
// for none) and bare links, sanitised. A text over kMarkdownTextLimit comes back
// escaped with "<br>" for each line feed. None when the HTML would exceed
// kMessageHtmlLimit: the message then goes out, or is shown, as its plain body.
std::optional<std::string> render_message_html(std::string_view text, const boost::json::value& emoji_map);

// The text escaped as HTML, each line feed a "<br>": how a body that cannot be
// shown as formatting is shown.
std::string plain_text_html(std::string_view text);

// Message HTML cut down to the allowed elements, attributes and URL schemes;
// none when it is longer than kMessageHtmlLimit or its parse may cost more than
// the bounds of core/html_sanitizer.h allow (nesting deeper than
// kMessageHtmlDepthLimit, say): the plain body is shown instead.
std::optional<std::string> sanitize_message_html(std::string_view html);

// The `safeHtml` of a timeline item's content: its sanitised formatted body
// (or caption), else its rendered body (or caption); a body too large for
// formatting is shown as plain text. None for content without a text to show.
std::optional<std::string> timeline_safe_html(const boost::json::object& content);

// An img's src survives only as a valid mxc URI; every other attribute is kept.
std::optional<std::string> filter_emoji_img_src(std::string_view element, std::string_view attribute,
                                                std::string_view value);

// mxc://server/media-id and nothing more (at most kMxcUriLimit bytes), by the
// content URI rule of base/mxc.h.
bool is_valid_mxc_uri(std::string_view text);

// "&", "<", ">", the double quote and the apostrophe as character references.
std::string escape_html(std::string_view text);

// The CustomEmojiMap of a message being edited, rebuilt from the emoticon
// images of its formatted body and the emoji codes of its plain body.
boost::json::object extract_custom_emoji(std::string_view formatted_html, std::string_view body);

// The src, alt and title attributes of one image tag's text (names lower case,
// character references decoded, the last of a repeated name winning).
std::map<std::string, std::string> read_img_attributes(std::string_view tag);

// Whether an event may alert the user now: the room's notification mode
// ("mute", "mentions", anything else counts as "all"), whether it mentions the
// user, the PersonalSettings value and the minute of the local day.
bool may_alert_now(std::string_view mode, bool mentioned, const boost::json::value& settings,
                   std::int64_t minute_of_day);
inline bool alerts_all_messages_now(std::string_view mode, bool mentioned, const boost::json::value& settings,
                                    std::int64_t minute_of_day) {
  return may_alert_now(mode, mentioned, settings, minute_of_day);
}

}  // namespace tovan::core
