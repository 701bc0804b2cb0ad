#pragma once
// JSON reading and writing on Boost.JSON: the writers (object keys always in
// byte order), strict number readers, value equality where 1 and 1.0 differ,
// and Matrix canonical JSON for signing.

#include <boost/json/fwd.hpp>
// The member readers below are inline: the push rules and the sync engine call
// them in their innermost loops.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan::base {

// Parses one JSON text (UTF-8, nothing but white space after the value).
// Failure text: what is wrong, then " at line L column C" (both from 1).
// Duplicate keys: the last one wins. A number beyond the range of a double
// fails ("number out of range"); one too small for it reads as 0.0.
Result<boost::json::value> parse_json(std::string_view text);

// One line, no spaces, object keys in byte order. Strings are written as
// UTF-8; invalid UTF-8 held in a string is written as U+FFFD. Doubles use the
// shortest text that reads back the same ("1.0", "0.5", "1e20", "1.5e-7");
// a NaN or infinity (never produced by the parser) is written as null.
std::string write_compact(const boost::json::value& value);

// Like write_compact, but object members keep their stored order (for the
// records that declare their own member order).
std::string write_compact_in_stored_order(const boost::json::value& value);

// Appends one string as a JSON string literal, escaped as the writers above
// do; for texts assembled by hand into a buffer the caller controls.
void append_json_string(std::string& out, std::string_view text);
// Whether a text is written as a JSON string exactly as it is between the
// quotes: valid UTF-8 with no control character, '"' or '\\'.
bool is_plain_json_text(std::string_view text);

// The settings-file layout: one member/element per line, two spaces per
// level, ": " after a key, {} and [] when empty, no newline at the end.
std::string write_pretty(const boost::json::value& value);

// Matrix canonical JSON (for signatures and hashes): keys in code point
// order, no white space, integers only in [-(2^53)+1, 2^53-1]. A float or an
// out-of-range integer anywhere fails.
Result<std::string> canonical_json(const boost::json::value& value);

// Strict readers. An integer is an integer literal: 1.0 and 1e3 are floats.
// Failure texts follow the reader style used across the program:
// "invalid type: floating point `1.0`, expected i64",
// "invalid value: integer `-1`, expected u64".
Result<std::int64_t> read_int64(const boost::json::value& value);
Result<std::uint64_t> read_uint64(const boost::json::value& value);
// Any JSON number (integer or float) as a double; "expected f64" otherwise.
Result<double> read_double(const boost::json::value& value);
// "invalid type: <found>, expected a string" / "... expected a boolean".
Result<std::string> read_string(const boost::json::value& value);
Result<bool> read_bool(const boost::json::value& value);

// How a value is named in reader failures: "null", "boolean `true`",
// "integer `-3`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const boost::json::value& value);

// Shortest decimal text that reads back as the same double, in the
// description style: plain from 1e-5 up to below 1e16 with ".0" after a whole
// value, otherwise exponent form with a signed exponent (1e+20, 1.5e-7).
std::string describe_double(double value);

// Member readers. A member that is missing or of another type reads as
// absent, and a value that is not an object has no members.
// Compares keys in place rather than through a library call per key of the
// same length: events and answers are objects of a few members.
inline const boost::json::value* member(const boost::json::object& object, std::string_view key) {
  if (object.size() > 32) return object.if_contains(key);
  for (const auto& entry : object) {
    const std::string_view k = entry.key();
    if (k.size() != key.size()) continue;
    std::size_t i = 0;
    while (i < k.size() && k[i] == key[i]) ++i;
    if (i == k.size()) return &entry.value();
  }
  return nullptr;
}
const boost::json::value* member(const boost::json::value& value, std::string_view key);
// The same through a pointer, so lookups chain: null in, null out.
const boost::json::value* member(const boost::json::value* value, std::string_view key);
// A copy of the member, or JSON null when absent.
boost::json::value member_or_null(const boost::json::value& value, std::string_view key);
boost::json::value member_or_null(const boost::json::object& object, std::string_view key);
inline const boost::json::string* string_member(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = member(object, key);
  return value ? value->if_string() : nullptr;
}
const boost::json::string* string_member(const boost::json::value& value, std::string_view key);
inline const boost::json::object* object_member(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = member(object, key);
  return value ? value->if_object() : nullptr;
}
const boost::json::object* object_member(const boost::json::value& value, std::string_view key);
inline const boost::json::array* array_member(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = member(object, key);
  return value ? value->if_array() : nullptr;
}
const boost::json::array* array_member(const boost::json::value& value, std::string_view key);
// The member's text, "" when absent.
inline std::string_view text_member(const boost::json::object& object, std::string_view key) {
  const boost::json::string* text = string_member(object, key);
  return text ? std::string_view(*text) : std::string_view();
}
std::string_view text_member(const boost::json::value& value, std::string_view key);
// The member's text, nullopt when absent (so "" and absent differ).
std::optional<std::string_view> optional_text_member(const boost::json::object& object, std::string_view key);
std::optional<std::string_view> optional_text_member(const boost::json::value& value, std::string_view key);
std::optional<bool> bool_member(const boost::json::object& object, std::string_view key);
// An integer member that fits an int64 (a float such as 1.0 is not one).
std::optional<std::int64_t> int_member(const boost::json::object& object, std::string_view key);
std::optional<std::int64_t> int_member(const boost::json::value& value, std::string_view key);
// A non-negative integer member.
std::optional<std::uint64_t> uint_member(const boost::json::object& object, std::string_view key);
// The string elements of an array (others skipped); empty when the value is
// missing or not an array.
std::vector<std::string> string_items(const boost::json::value* value);
// The elements of an array member, copied; empty when absent.
std::vector<boost::json::value> array_items(const boost::json::object& object, std::string_view key);

// Parses a text that must hold one JSON object: parse_json's failures, or
// "expected a JSON object".
Result<boost::json::object> parse_object(std::string_view text);

// Value equality: integers compare by value whatever their storage, a float
// never equals an integer (1 != 1.0), objects compare as unordered maps.
bool json_equal(const boost::json::value& a, const boost::json::value& b);

// Equality of two possibly missing members (nullptr = missing), a missing
// member counting as null.
bool json_equal_missing_as_null(const boost::json::value* a, const boost::json::value* b);

}  // namespace tovan::base
