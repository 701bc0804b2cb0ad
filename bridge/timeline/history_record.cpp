/*
 * Flattens a room event of any type into one object with a fixed set of keys. A few facts are
 * worked out first (type, edit, redacted, poll start), and these choose the kind, the text and the
 * target. The other fields are looked up one by one with null, zero or empty as the fallback, so a
 * malformed event loses only the fields it lacks.
 */
#include "bridge/timeline/history_record.h"

#include <boost/json.hpp>

#include "bridge/event_json.h"
#include "bridge/timeline/poll_text.h"

namespace tovan::bridge {
namespace json = boost::json;

json::object history_record_from_event(std::string_view room_id, const json::value& event, bool undecryptable) {
  const json::value* content = base::member(event, "content");
  const std::string type = event_type_or_unknown(event);
  const bool edit = json_text(json_path(event, {"content", "m.relates_to", "rel_type"})) == "m.replace";
  const bool redacted = is_redacted_event(event, type);
  const bool poll_start = is_poll_start_event_type(type);
  // For an edit the text fields come from the new content. If that is missing they turn out empty
  // or null and do not fall back to the outer content.
  const json::value* source = edit ? base::member(content, "m.new_content") : content;

  std::string kind = "other";
  // The order settles overlaps: an undecryptable edit is "encrypted", and a redacted edit is
  // "redaction", not "edit".
  if (type == "m.room.redaction") {
    kind = "redaction";
  } else if (undecryptable || type == "m.room.encrypted") {
    kind = "encrypted";
  } else if (redacted) {
    kind = "redaction";
  } else if (edit) {
    kind = "edit";
  } else if (type == "m.room.message" || type == "m.sticker" || poll_start) {
    kind = "message";
  }

  std::string body;
  if (edit) {
    // An edit with the outer body "* hi" and the new body "hi" is recorded as "hi", without the
    // marker meant for clients that do not know edits.
    body = std::string(json_text(base::member(source, "body")).value_or(""));
  } else if (poll_start) {
    body = poll_question_text(event);
  } else {
    body = std::string(json_text(base::member(content, "body")).value_or(""));
  }

  json::value target = nullptr;
  if (type == "m.room.redaction") {
    // Room versions before 11 put `redacts` at the top level, later ones inside the content; the
    // top level wins if both are there.
    if (const json::value* top = base::member(event, "redacts")) {
      target = *top;
    } else if (const json::value* inner = base::member(content, "redacts")) {
      target = *inner;
    }
  } else if (redacted) {
    // A redacted event points at itself, so its record names the message whose text is gone.
    target = json_or_null(base::member(event, "event_id"));
  } else {
    target = json_or_null(json_path(event, {"content", "m.relates_to", "event_id"}));
  }

  json::array mentioned;
  if (const json::value* ids = json_path(event, {"content", "m.mentions", "user_ids"}); ids && ids->is_array())
    mentioned = ids->as_array();
  const json::value* room_mention = json_path(event, {"content", "m.mentions", "room"});
  // The sender's own entry into the room, not a profile change of someone already in it.
  const auto member_key = json_text(base::member(event, "state_key"));
  // The has_value test is needed because two absent texts would compare equal. A previous
  // membership of "invite", or none, gives true; "join" gives false.
  const bool sender_joined = type == "m.room.member" && member_key.has_value() &&
                             member_key == json_text(base::member(event, "sender")) &&
                             json_text(json_path(event, {"content", "membership"})) == "join" &&
                             json_text(json_path(event, {"unsigned", "prev_content", "membership"})) != "join";

  return json::object{
      {"roomId", room_id},
      {"eventId", json_or_null(base::member(event, "event_id"))},
      {"senderId", json_or_null(base::member(event, "sender"))},
      {"timestampUnixMs", json_unsigned(base::member(event, "origin_server_ts")).value_or(0)},
      {"body", std::move(body)},
      {"kind", std::move(kind)},
      {"targetId", std::move(target)},
      {"messageType", json_or_null(base::member(source, "msgtype"))},
      {"encrypted", undecryptable},
      {"fileName", json_or_null(base::member(source, "filename"))},
      {"formattedBody", json_or_null(base::member(source, "formatted_body"))},
      {"mentionedUserIds", std::move(mentioned)},
      {"roomMention", room_mention && room_mention->is_bool() && room_mention->as_bool()},
      {"senderJoined", sender_joined},
  };
}

}  // namespace tovan::bridge
