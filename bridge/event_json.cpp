/*
 * Readers that pass absence along: a lookup that finds nothing gives null, which the text and
 * integer readers accept and answer with no value, so calls can be nested without checks between
 * them. Returned pointers and views reach into the caller's JSON and last only as long as it does.
 */
#include "bridge/event_json.h"

#include <boost/json.hpp>

#include "base/json.h"

namespace tovan::bridge {
namespace json = boost::json;

// With no keys the result is the value itself.
const json::value* json_path(const json::value& value, std::initializer_list<std::string_view> keys) {
  const json::value* at = &value;
  for (std::string_view key : keys) {
    at = base::member(at, key);
    if (!at) return nullptr;
  }
  return at;
}

std::optional<std::string_view> json_text(const json::value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

std::optional<std::uint64_t> json_unsigned(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->as_uint64();
  // Boost.JSON parses 5 as int64 and turns to uint64 only above the int64 range, so both kinds are
  // read; -1 gives none.
  if (value->is_int64() && value->as_int64() >= 0) return static_cast<std::uint64_t>(value->as_int64());
  return std::nullopt;
}

json::value json_or_null(const json::value* value) { return value ? *value : json::value(nullptr); }

std::string user_localpart(std::string_view user_id) {
  while (!user_id.empty() && user_id.front() == '@') user_id.remove_prefix(1);
  // Without a colon `find` gives npos and the whole rest is kept: "@@ann:example.org" and "ann"
  // both give "ann".
  return std::string(user_id.substr(0, user_id.find(':')));
}

std::string event_type_or_unknown(const json::value& event) {
  if (!event.is_object()) return "unknown";
  return std::string(json_text(base::member(event, "type")).value_or("unknown"));
}

bool is_redacted_event(const json::value& event, std::string_view event_type) {
  if (event_type == "m.room.redacted" || event_type == "m.room.redaction") return true;
  const json::value* unsigned_ = base::member(event, "unsigned");
  // The key's presence decides, even if its value is null.
  return unsigned_ && unsigned_->is_object() && unsigned_->as_object().contains("redacted_because");
}

bool is_poll_relation_event_type(std::string_view t) {
  return t == "m.poll.response" || t == "m.poll.end" || t == "org.matrix.msc3381.poll.response" ||
         t == "org.matrix.msc3381.poll.end";
}

bool is_poll_start_event_type(std::string_view t) {
  return t == "m.poll.start" || t == "org.matrix.msc3381.poll.start";
}

}  // namespace tovan::bridge
