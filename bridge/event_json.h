#pragma once
// Readers of raw Matrix events as untyped JSON. A key looked up in a value that is
// not an object counts as absent; a text counts only when it is a JSON string; an
// integer only when it is a non-negative integer written without fraction or
// exponent. None of them fails: each falls back to a fixed default.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tovan::bridge {

// The member at the end of a path of keys.
const boost::json::value* json_path(const boost::json::value& value, std::initializer_list<std::string_view> keys);

// The text of a JSON string, or none.
std::optional<std::string_view> json_text(const boost::json::value* value);
// A non-negative integer without fraction or exponent, or none.
std::optional<std::uint64_t> json_unsigned(const boost::json::value* value);

// The value, or JSON null when absent.
boost::json::value json_or_null(const boost::json::value* value);

// The user ID without its leading "@" characters and without everything from the
// first ":" on; may be empty.
std::string user_localpart(std::string_view user_id);

// The event's `type` when it is a string, else "unknown".
std::string event_type_or_unknown(const boost::json::value& event);

// A redaction, a redacted event, or one that carries unsigned.redacted_because.
bool is_redacted_event(const boost::json::value& event, std::string_view event_type);

// Poll responses and poll ends, stable and unstable.
bool is_poll_relation_event_type(std::string_view event_type);
// Poll starts, stable and unstable.
bool is_poll_start_event_type(std::string_view event_type);

inline constexpr std::string_view kUnknownSender = "@unknown:matrix";

}  // namespace tovan::bridge
