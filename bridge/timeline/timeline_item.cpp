/*
 * Builds the JSON object for one timeline item from an event and the data its page shares.
 * build_timeline_item gathers sender, avatar, reactions, reply target and edit marks, giving a
 * fallback for each missing field instead of failing. content_of picks the body: decryption
 * placeholders first, then messages, stickers and polls, then state changes through
 * state_event_text, and unsupported content last. The context holds references, so the page's
 * members, reactions and lookups must outlive the call.
 */
#include "bridge/timeline/timeline_item.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "bridge/event_json.h"
#include "bridge/sending/joined_room.h"
#include "bridge/timeline/poll_text.h"
#include "bridge/timeline/state_event_text.h"

namespace tovan::bridge {
namespace json = boost::json;

std::optional<std::string> reply_target_of(const json::value& raw_event) {
  if (auto id = json_text(json_path(raw_event, {"content", "m.relates_to", "m.in_reply_to", "event_id"})))
    return std::string(*id);
  return std::nullopt;
}

namespace {

// The second key is tried only when the first is absent. A first key that is present but holds no
// text gives null without looking further.
json::value visual_group_of(const json::value* content) {
  const json::value* group = base::member(content, "io.tovanchat.album_id");
  if (!group) group = base::member(content, "tovanchat_visual_group_id");
  if (auto text = json_text(group)) return json::string(*text);
  return nullptr;
}

json::object content_of(bool undecryptable, bool store_damaged, const json::value& raw_event, const std::string& type,
                        const std::string& sender, const ItemContext& context) {
  const json::value* content = base::member(raw_event, "content");
  const json::value null_content;
  // Tested before the type, because an event that could not be decrypted has no readable content
  // to choose a body from.
  if (undecryptable) return store_damaged ? damaged_store_item_content() : encrypted_item_content();
  if (type == "m.room.message") {
    // Only replies have the quoted fallback removed, so an ordinary message that happens to look
    // like a quote keeps its text.
    if (content && reply_target_of(raw_event)) return build_item_content(without_reply_fallback(*content), context.cached_media);
    return build_item_content(content ? *content : null_content, context.cached_media);
  }
  if (type == "m.sticker") {
    // A sticker is always shown as an image, whatever its content says.
    json::value copy = content && content->is_object() ? *content : json::value(json::object());
    copy.as_object()["msgtype"] = "m.image";
    json::object media = build_item_content(copy, context.cached_media);
    media["isSticker"] = true;
    return media;
  }
  if (is_poll_start_event_type(type)) {
    // Carries the whole event as compact JSON, plus the room id, beside the question text.
    return json::object{
        {"kind", "poll"}, {"body", poll_question_text(raw_event)}, {"json", base::write_compact(raw_event)},
        {"roomId", context.room_id}};
  }
  // Still possible without the undecryptable flag: when there is no encryption object, events are
  // passed on as delivered.
  if (type == "m.room.encrypted") return encrypted_item_content();
  // The sender serves a membership event only when it has no state key.
  if (auto state = state_event_text(raw_event, type, sender)) return std::move(*state);
  return unsupported_item_content(type);
}

}  // namespace

json::object build_timeline_item(bool undecryptable, const json::value& raw_event, const ItemContext& context,
                                 bool store_damaged) {
  const std::string type = event_type_or_unknown(raw_event);
  const std::string sender(json_text(base::member(raw_event, "sender")).value_or(kUnknownSender));

  const PageMember* member = nullptr;
  for (const PageMember& m : context.members) {
    if (m.user_id == sender) {
      member = &m;
      break;
    }
  }
  std::string display_name = member && member->display_name ? *member->display_name : user_localpart(sender);
  json::value avatar_uri = nullptr;
  json::value avatar_path = nullptr;
  // The URI is given whenever the member has an avatar, the path only when the cache has the file,
  // so a null path beside a URI means not cached yet.
  if (member && member->avatar_url) {
    avatar_uri = *member->avatar_url;
    if (context.cached_avatar)
      if (auto path = context.cached_avatar(*member->avatar_url)) avatar_path = *path;
  }

  std::string event_id;
  if (auto id = json_text(base::member(raw_event, "event_id"))) {
    event_id = std::string(*id);
  } else {
    // Gives the item an id even when the event has none. It comes from the clock, so building the
    // same event again yields a different one.
    event_id = "$" + unix_nanos_string();
  }

  json::array reactions;
  if (auto found = context.reactions.find(event_id); found != context.reactions.end())
    reactions = reaction_groups(found->second);
  json::value reply = nullptr;
  if (auto target = reply_target_of(raw_event)) reply = *target;
  const json::value* edited = base::member(raw_event, "io.tovanchat.edited");

  // Missing or unreadable timestamps become 0 here, whereas the reply preview gives null for a
  // missing one. Only a boolean true marks the item as edited.
  return json::object{
      {"eventId", event_id},
      {"roomId", context.room_id},
      {"senderId", sender},
      {"senderDisplayName", std::move(display_name)},
      {"senderAvatarMxcUri", std::move(avatar_uri)},
      {"senderAvatarPath", std::move(avatar_path)},
      {"timestampUnixMs", json_unsigned(base::member(raw_event, "origin_server_ts")).value_or(0)},
      {"isEncrypted", context.room_is_encrypted},
      {"visualGroupId", visual_group_of(base::member(raw_event, "content"))},
      {"reactions", std::move(reactions)},
      {"replyToEventId", std::move(reply)},
      {"content", content_of(undecryptable, store_damaged, raw_event, type, sender, context)},
      {"isEdited", edited && edited->is_bool() && edited->as_bool()},
      {"editTimestampUnixMs", json_unsigned(base::member(raw_event, "io.tovanchat.edit_timestamp")).value_or(0)},
  };
}

}  // namespace tovan::bridge
