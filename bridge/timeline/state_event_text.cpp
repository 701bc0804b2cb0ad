/*
 * Turns one room state event into the short system line shown in the timeline. state_event_text
 * chooses a branch by event type, reads the new values from content and the old ones from
 * unsigned.prev_content, and hands them to room_state_content. Membership events go to
 * member_content instead, which compares both sides to tell a rename, a join or an unban apart.
 * Values pass through as optional strings, and an absent one ends up as JSON null in the result.
 * Nothing is kept between calls.
 */
#include "bridge/timeline/state_event_text.h"

#include <boost/json.hpp>

#include "base/unicode.h"
#include "bridge/event_json.h"

namespace tovan::bridge {
namespace json = boost::json;

namespace {

using Text = std::optional<std::string>;

Text text_of(const json::value* object, std::string_view key) {
  if (auto text = json_text(base::member(object, key))) return std::string(*text);
  return std::nullopt;
}

json::value or_null(const Text& text) { return text ? json::value(*text) : json::value(nullptr); }

// Gives booleans as "true" or "false" because previousValue and newValue carry strings; a missing
// or non-boolean value stays absent rather than reading as false.
Text bool_text(const json::value* object, std::string_view key) {
  const json::value* v = base::member(object, key);
  if (!v || !v->is_bool()) return std::nullopt;
  return std::string(v->as_bool() ? "true" : "false");
}

// The rename test comes first, since a rename is also a join followed by a join. With membership
// "join" on both sides and displayname going from "Ann" to "Anna", the body ends in "is now known
// as Anna"; without previous content the memberships differ, so the same event reads as joining.
json::object member_content(const json::value* content, const json::value* previous, std::string_view user_id) {
  Text membership = text_of(content, "membership");
  Text previous_membership = text_of(previous, "membership");
  Text display_name = text_of(content, "displayname");
  Text previous_display_name = text_of(previous, "displayname");
  std::string shown = display_name && !base::is_blank(*display_name) ? *display_name : user_localpart(user_id);

  std::string body;
  // A previous state without a name differs from any name, so setting a first name counts as a
  // rename. Dropping the name leaves display_name empty and falls through to the profile wording.
  if (membership == previous_membership && display_name && previous_display_name != display_name) {
    body = user_localpart(user_id) + " is now known as " + *display_name;
  } else {
    const std::string state = membership.value_or("unknown");
    std::string_view phrase = " membership changed";
    if (state == "ban") {
      phrase = " was banned";
    } else if (state == "join") {
      // Join after join gets here when the name stayed the same or was dropped, for example after
      // an avatar change.
      phrase = previous_membership == "join" ? " updated their profile" : " joined the room";
    } else if (state == "leave") {
      // Only a previous ban makes a leave an unban; with no previous content it reads as leaving.
      phrase = previous_membership == "ban" ? " was unbanned" : " left the room";
    } else if (state == "knock") {
      phrase = " knocked";
    } else if (state == "invite") {
      phrase = " was invited";
    }
    body = shown + std::string(phrase);
  }
  return json::object{{"kind", "member"},
                      {"body", body},
                      {"eventType", "m.room.member"},
                      {"membership", membership.value_or("unknown")},
                      {"previousMembership", or_null(previous_membership)},
                      {"userId", user_id}};
}

// With a value "invite" the join rule line reads "Join rule is now invite"; without one it ends in
// "changed".
std::string now_text(std::string_view lead, const Text& value) { return std::string(lead) + value.value_or("changed"); }

}  // namespace

json::object room_state_content(std::string body, std::string_view event_type, Text previous_value, Text new_value) {
  return json::object{{"kind", "roomState"},
                      {"body", std::move(body)},
                      {"eventType", event_type},
                      {"previousValue", or_null(previous_value)},
                      {"newValue", or_null(new_value)}};
}

std::optional<json::object> state_event_text(const json::value& event, std::string_view type, std::string_view sender) {
  const json::value* c = base::member(event, "content");
  // Null when the event carries no previous content; the previous values then come out as null.
  const json::value* p = json_path(event, {"unsigned", "prev_content"});

  if (type == "m.room.member") {
    Text state_key = text_of(&event, "state_key");
    // The state key names the member the event is about, while the sender is whoever made the
    // change: for a ban, the banned user and the one who banned.
    return member_content(c, p, state_key ? std::string_view(*state_key) : sender);
  }
  if (type == "m.room.name") {
    Text name = text_of(c, "name");
    // A blank name is worded as a removal, but newValue still carries it as sent.
    std::string body = name && !base::is_blank(*name) ? "Room renamed to " + *name : "Room name removed";
    return room_state_content(body, type, text_of(p, "name"), name);
  }
  if (type == "m.room.topic") return room_state_content("Room topic changed", type, text_of(p, "topic"), text_of(c, "topic"));
  if (type == "m.room.avatar") return room_state_content("Room avatar changed", type, text_of(p, "url"), text_of(c, "url"));
  if (type == "m.room.tombstone") {
    return room_state_content(text_of(c, "body").value_or("Room upgraded"), type, std::nullopt,
                              text_of(c, "replacement_room"));
  }
  if (type == "m.room.join_rules") {
    Text rule = text_of(c, "join_rule");
    return room_state_content(now_text("Join rule is now ", rule), type, text_of(p, "join_rule"), rule);
  }
  if (type == "m.room.encryption")
    return room_state_content("Encryption enabled", type, std::nullopt, text_of(c, "algorithm"));
  if (type == "m.room.guest_access") {
    Text access = text_of(c, "guest_access");
    return room_state_content(now_text("Guest access is now ", access), type, text_of(p, "guest_access"), access);
  }
  if (type == "m.room.guest_acess") {
    // A misspelt type some servers have carried; reported under the right name.
    Text access = text_of(c, "guest_access");
    // The misspelt key is read only when the right one gives no text.
    if (!access) access = text_of(c, "guest_acess");
    return room_state_content(now_text("Guest access is now ", access), "m.room.guest_access",
                              text_of(p, "guest_access"), access);
  }
  // Both values stay null because power levels have no single string to show; only the fact of the
  // change is reported.
  if (type == "m.room.power_levels")
    return room_state_content("Room permissions changed", type, std::nullopt, std::nullopt);
  if (type == "m.room.pinned_events")
    return room_state_content("Pinned messages changed", type, std::nullopt, std::nullopt);
  if (type == "m.room.canonical_alias")
    return room_state_content("Room address changed", type, text_of(p, "alias"), text_of(c, "alias"));
  if (type == "m.room.history_visibility") {
    Text visibility = text_of(c, "history_visibility");
    return room_state_content(now_text("History visibility is now ", visibility), type,
                              text_of(p, "history_visibility"), visibility);
  }
  if (type == "org.matrix.room.preview_urls") {
    const json::value* disable = base::member(c, "disable");
    // Anything but a true boolean counts as enabled, so a missing flag gives "Link previews
    // enabled" with a null newValue.
    bool disabled = disable && disable->is_bool() && disable->as_bool();
    return room_state_content(disabled ? "Link previews disabled" : "Link previews enabled", type,
                              bool_text(p, "disable"), bool_text(c, "disable"));
  }
  // content_of in the timeline item code takes this as the sign to fall back to unsupported
  // content.
  return std::nullopt;
}

}  // namespace tovan::bridge
