/*
 * Reduces a stored presence event to one of four labels. direct_user_presence fetches and parses
 * the event, then hands its content to presence_label; whatever cannot be read along the way
 * becomes "unknown".
 */
#include "bridge/rooms/presence.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "bridge/event_json.h"
#include "matrix/client.h"
#include "matrix/identifiers.h"

namespace tovan::bridge {
namespace json = boost::json;

std::string presence_label(const json::value& content) {
  const json::object* object = content.if_object();
  if (!object || object->empty()) return "unknown";
  auto presence = json_text(object->if_contains("presence"));
  if (!presence) return "unknown";
  if (*presence == "unavailable") return "unavailable";
  if (*presence == "offline") return "offline";
  if (*presence != "online") return "unknown";
  // Only an explicit false turns "online" into "unavailable"; a missing or non-boolean flag leaves
  // it "online".
  const json::value* active = object->if_contains("currently_active");
  return active && active->is_bool() && !active->as_bool() ? "unavailable" : "online";
}

std::string direct_user_presence(const matrix::Client& client, std::string_view user_id) {
  if (!matrix::parse_user_id(user_id)) return "unknown";
  auto stored = client.presence(user_id);
  // The outer test catches a failed store read, the inner one a user without a stored event.
  if (!stored || !*stored) return "unknown";
  auto event = base::parse_json(**stored);
  if (!event) return "unknown";
  const json::value* content = base::member(*event, "content");
  return presence_label(content ? *content : json::value(nullptr));
}

}  // namespace tovan::bridge
