/*
 * Builds the object the interface draws for an event: text or media from a message's content, or a
 * fixed placeholder when the event cannot be read or is not rendered. The `kind` key tells the
 * reader which other fields to expect. The functions keep no state, and the media cache is reached
 * only through the callback passed in. For a reply, without_reply_fallback gives a stripped copy
 * of the content that can be used in place of the original.
 */
#include "bridge/timeline/item_content.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "bridge/accounts/store_damage.h"
#include "bridge/event_json.h"
#include "bridge/sending/media_download.h"
#include "matrix/media_content.h"
#include "matrix/mxc.h"

namespace tovan::bridge {
namespace json = boost::json;

MediaSourceUri media_source_uri(const json::value& content) {
  // The media download reads sources the same way, so an item's URI is the one it fetches.
  if (auto resolved = media_source_from_content(content)) return {resolved->mxc_uri, resolved->encrypted};
  return {};
}

json::object build_item_content(const json::value& content, const CachedMediaLookup& cached_media) {
  const std::string body(json_text(base::member(content, "body")).value_or(""));
  auto file_name = json_text(base::member(content, "filename"));
  const std::string name = file_name ? std::string(*file_name) : body;
  json::value caption = nullptr;
  // With the file name "a.png" and the body "Our cat", the item is named "a.png" and captioned
  // "Our cat". With no file name, or one equal to the body, there is no caption.
  if (file_name && *file_name != body) caption = body;
  const std::string msgtype(json_text(base::member(content, "msgtype")).value_or("m.text"));
  json::value formatted = nullptr;
  if (auto text = json_text(base::member(content, "formatted_body"))) formatted = *text;

  // Every other type, such as m.notice or m.emote, is shown as text, and so is content without a
  // `msgtype`.
  if (msgtype != "m.image" && msgtype != "m.video" && msgtype != "m.audio" && msgtype != "m.file")
    return json::object{{"kind", "text"}, {"body", name}, {"formattedBody", formatted}, {"linkPreviews", json::array()}};

  const json::value* info = base::member(content, "info");
  // An `info` that is not an object counts as absent, so the lookups below fall back to their
  // defaults.
  if (info && !info->is_object()) info = nullptr;
  const std::string content_type(json_text(base::member(info, "mimetype")).value_or("application/octet-stream"));
  // A file whose type is, say, "audio/ogg" is also labelled "Audio", but it gets no `durationMs`,
  // which depends on the message type alone.
  std::string media_kind = "File";
  if (msgtype == "m.image") {
    media_kind = "Image";
  } else if (msgtype == "m.video") {
    media_kind = "Video";
  } else if (msgtype == "m.audio" || content_type.compare(0, 6, "audio/") == 0) {
    media_kind = "Audio";
  }
  MediaSourceUri source = media_source_uri(content);
  json::value local_path = nullptr;
  // Plain files are never looked up, so their `localPath` stays null. The callback may be empty,
  // and calling it then would throw.
  if (msgtype != "m.file" && cached_media)
    if (auto path = cached_media(source.uri, name, content_type, source.encrypted)) local_path = *path;
  json::value source_json = nullptr;
  // The description is passed on whole as text; in Matrix it includes the key that decrypts the
  // attachment.
  if (const json::value* file = base::member(content, "file")) source_json = base::write_compact(*file);
  // Null means the sender gave no usable number, which stays distinct from a real 0; `sizeBytes`
  // makes no such distinction.
  auto optional_integer = [&](std::string_view key) -> json::value {
    if (auto n = json_unsigned(base::member(info, key))) return *n;
    return nullptr;
  };

  json::object media{{"kind", "media"},
                     {"mediaKind", media_kind},
                     {"body", name},
                     {"mxcUri", source.uri},
                     {"caption", caption},
                     {"formattedCaption", formatted},
                     {"isEncryptedAttachment", source.encrypted},
                     {"sizeBytes", json_unsigned(base::member(info, "size")).value_or(0)},
                     {"contentType", content_type},
                     {"localPath", local_path},
                     {"sourceJson", source_json}};
  if (msgtype == "m.image") {
    media["width"] = optional_integer("w");
    media["height"] = optional_integer("h");
  } else if (msgtype == "m.audio") {
    media["durationMs"] = optional_integer("duration");
  }
  return media;
}

namespace {

// For "> hi\n> there\n\nyes", `at` moves from 0 to 5 to 13, the empty line takes it to 14, and
// "yes" is left. A quote with no line after it leaves an empty text. An empty first line is
// dropped only after a quote, so an unquoted body comes back unchanged.
std::string body_without_fallback(std::string_view body) {
  std::size_t at = 0;
  bool quoted = false;
  while (at < body.size() && body.compare(at, 2, "> ") == 0) {
    quoted = true;
    const std::size_t end = body.find('\n', at);
    at = end == std::string_view::npos ? body.size() : end + 1;
  }
  // The quote is set off from the reply's own text by one empty line.
  if (quoted && body.compare(at, 1, "\n") == 0) at += 1;
  return std::string(body.substr(at));
}

std::string formatted_without_fallback(std::string_view html) {
  constexpr std::string_view open = "<mx-reply>";
  constexpr std::string_view close = "</mx-reply>";
  if (html.substr(0, open.size()) != open) return std::string(html);
  const std::size_t end = html.find(close);
  // With no closing tag the end of the quote is unknown, so the text is kept whole and nothing of
  // the reply is lost.
  if (end == std::string_view::npos) return std::string(html);
  return std::string(html.substr(end + close.size()));
}

}  // namespace

// Call this only for replies: any body that starts with "> " is cut, even if the user typed that
// quote. The texts are read from `content` and written to the copy, so the views stay valid while
// the copy changes.
json::value without_reply_fallback(const json::value& content) {
  if (!content.is_object()) return content;
  json::object copy = content.as_object();
  if (auto body = json_text(base::member(content, "body"))) copy["body"] = body_without_fallback(*body);
  if (auto html = json_text(base::member(content, "formatted_body")))
    copy["formatted_body"] = formatted_without_fallback(*html);
  return copy;
}

json::object encrypted_item_content() {
  return json::object{
      {"kind", "encrypted"},
      {"body", "Encrypted message"},
      {"reason", "This event needs Matrix E2EE recovery or device verification before it can be decrypted."},
      {"recoveryKeyRequired", true}};
}

// Differs from the placeholder above in its reason and in `recoveryKeyRequired`, since a recovery
// key is not what this event waits for.
json::object damaged_store_item_content() {
  return json::object{{"kind", "encrypted"},
                      {"body", "Encrypted message"},
                      {"reason", kStoreDamageItemReason},
                      {"recoveryKeyRequired", false}};
}

json::object unsupported_item_content(std::string_view event_type) {
  return json::object{{"kind", "unsupported"},
                      {"body", "Unsupported event: " + std::string(event_type)},
                      {"eventType", event_type},
                      {"reason", "Tovan Chat does not render this event type yet."}};
}

}  // namespace tovan::bridge
