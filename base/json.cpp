/*
 * Turns JSON text into Boost.JSON values and back, and reads typed data out of them. Text enters
 * through parse_json, which limits nesting and refuses numbers that overflow. The compact,
 * stored-order and pretty writers share write_value, while canonical output takes its own walk,
 * which can fail, and hands checked scalars to that same function. Lookups on a value are routed
 * to the object overloads; those that return a pointer or view refer into the caller's value,
 * which must outlive them.
 */
#include "base/json.h"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/crypto.h"
#include "base/unicode.h"

namespace tovan::base {
namespace {

namespace json = boost::json;

// Deep enough for any document the program reads; the parser itself does
// not recurse, but the writers and comparisons here do.
constexpr std::size_t kMaxDepth = 128;

// Gives the parser's common errors a fixed wording; the rest fall through to the library's own
// message. The position is not part of this text, since parse_json appends it.
std::string parse_error_text(const json::error_code& error) {
  if (error == json::error::syntax) return "syntax error";
  if (error == json::error::extra_data) return "trailing characters";
  if (error == json::error::incomplete) return "unexpected end of input";
  if (error == json::error::too_deep) return "recursion limit exceeded";
  if (error == json::error::illegal_leading_surrogate ||
      error == json::error::illegal_trailing_surrogate || error == json::error::expected_hex_digit) {
    return "invalid unicode code point";
  }
  if (error == json::error::exponent_overflow) return "number out of range";
  if (error == json::error::object_too_large || error == json::error::array_too_large ||
      error == json::error::key_too_large || error == json::error::string_too_large) {
    return "document too large";
  }
  return error.message();
}

// Line and column (both from 1, column in bytes) of a byte offset.
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// Splits a finite, non-zero magnitude into its shortest decimal digits and
// the power of ten of the first digit.
void shortest_digits(double magnitude, std::string& digits, int& exponent) {
  // Without a precision, to_chars gives the fewest digits that read back as the same double:
  // 1234.5 becomes "1.2345e+03", which leaves digits "12345" and exponent 3. Such a text is far
  // shorter than 64 characters, so the conversion cannot run out of room.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  auto e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  exponent = 0;
  std::string_view power = text.substr(e + 1);
  // from_chars takes a minus sign but not a plus; with the plus left in place it would fail and
  // the exponent would stay 0.
  if (!power.empty() && power.front() == '+') power.remove_prefix(1);
  std::from_chars(power.data(), power.data() + power.size(), exponent);
}

// Shortest round-trip text of a finite double: plain decimal from 1e-5 up
// to below 1e16 (".0" after a whole value), otherwise exponent form.
std::string format_double(double value, bool signed_exponent) {
  // Zero has no leading non-zero digit for shortest_digits to work from, so it is answered here,
  // and its sign is kept so that -0.0 reads back as -0.0.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::string out = value < 0 ? "-" : "";
  std::string digits;
  int exponent = 0;
  shortest_digits(std::fabs(value), digits, exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // The lower bound lets 1e-5 through: its point is -4, giving "0." plus four zeros plus "1". For
  // 1e-6 the point is -5, which goes to exponent form. At the top, 1e15 has point 16 and is
  // written out, while 1e16 has point 17 and is not.
  if (point > -5 && point <= 16) {
    // All digits lie before the decimal point, so the gap is filled with zeros: 1200 has digits
    // "12" and point 4, which gives "12", two zeros and ".0".
    if (point >= length) {
      out += digits;
      out.append(static_cast<std::size_t>(point - length), '0');
      out += ".0";
    } else if (point > 0) {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (length > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  // to_string supplies the minus of a negative exponent itself, so the flag matters for the plus
  // alone: "1e20" in JSON output, "1e+20" in descriptions.
  if (exponent >= 0 && signed_exponent) out += '+';
  out += std::to_string(exponent);
  return out;
}

// Eight bytes at a time: whether any is outside ASCII, and whether any needs
// escaping (a control character, '"' or '\\'). Exact for the word as a whole.
constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Copying through memcpy permits any alignment. The caller must have eight readable bytes at this
// address. Byte order does not matter, because the tests ask whether some byte matches, not which
// one.
std::uint64_t word_at(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

bool any_wide(std::uint64_t word) { return (word & kHighBits) != 0; }

// XOR with a repeated character turns matching bytes into zero, and subtracting 1 from a zero byte
// sets its high bit: 0x22 ^ 0x22 is 0, and 0 - 1 is 0xFF. The ~x term drops bytes whose high bit
// was already set, so UTF-8 bytes do not count. A borrow can mark a neighbouring byte falsely, but
// it starts at a byte that truly matched, so the yes-or-no answer holds.
bool any_to_escape(std::uint64_t word) {
  const auto any_zero = [](std::uint64_t x) { return (x - kEachByte) & ~x & kHighBits; };
  const std::uint64_t below_space = (word - kEachByte * 0x20) & ~word & kHighBits;
  return (below_space | any_zero(word ^ (kEachByte * '"')) | any_zero(word ^ (kEachByte * '\\'))) != 0;
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Owns the repaired copy that `text` is redirected to, so it has to stay alive and unchanged
  // until the last run has been appended.
  std::string repaired;
  // An ASCII byte is a whole character, so only the part from the first byte
  // outside ASCII can be invalid (most texts have none).
  std::size_t wide = 0;
  while (wide + 8 <= text.size() && !any_wide(word_at(text.data() + wide))) wide += 8;
  while (wide < text.size() && static_cast<unsigned char>(text[wide]) < 0x80) ++wide;
  if (wide < text.size() && !is_valid_utf8(text.substr(wide))) {
    repaired = decode_utf8_lossy(text);
    text = repaired;
  }
  out += '"';
  // The runs between characters that need escaping go in whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    // A word with nothing to escape just extends the current run. A word with a hit is walked byte
    // by byte, and the word test is tried again at each following position.
    if (i + 8 <= text.size() && !any_to_escape(word_at(text.data() + i))) {
      i += 8;
      continue;
    }
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    ++i;
    if (byte >= 0x20 && c != '"' && c != '\\') continue;
    // By now i is one past the character to escape, hence the -1. For a"b the quote is met at
    // index 1 and i becomes 2, so one byte, the a, is copied and the next run starts at 2.
    out.append(text.data() + run, i - 1 - run);
    run = i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
  // The text may be a secret on its way into a request body (a password).
  if (!repaired.empty()) secure_zero(repaired);
}

// The pointers refer into the object and hold while it is neither changed nor destroyed.
// string_view compares bytes as unsigned, and for UTF-8 that order equals code point order, which
// canonical output needs.
std::vector<const json::key_value_pair*> sorted_members(const json::object& object) {
  std::vector<const json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return members;
}

void write_number(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64: out += std::to_string(value.get_int64()); break;
    case json::kind::uint64: out += std::to_string(value.get_uint64()); break;
    default: {
      double d = value.get_double();
      // format_double expects a finite value, and JSON has no spelling for NaN or infinity, so
      // those are diverted to null first.
      out += std::isfinite(d) ? format_double(d, false) : "null";
    }
  }
}

// indent < 0: compact.
void write_value(std::string& out, const json::value& value, int indent, int level,
                 bool sorted = true) {
  // To be called with a positive indent only: a negative one would turn into a huge count in the
  // cast to size_t. Each call site tests for this.
  const auto new_line = [&](int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth * indent), ' ');
  };
  switch (value.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: write_number(out, value); break;
    case json::kind::string: write_string(out, value.get_string()); break;
    case json::kind::array: {
      const auto& array = value.get_array();
      out += '[';
      bool first = true;
      for (const auto& element : array) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) new_line(level + 1);
        write_value(out, element, indent, level + 1, sorted);
      }
      // The closing bracket gets its own line at the outer level. An empty array skips the break
      // and stays "[]".
      if (indent > 0 && !array.empty()) new_line(level);
      out += ']';
      break;
    }
    case json::kind::object: {
      std::vector<const json::key_value_pair*> members;
      if (sorted) {
        members = sorted_members(value.get_object());
      } else {
        // The same pointer list is filled in stored order, so one loop below serves both orders.
        // The flag is passed down, so nested objects follow the same choice.
        for (const auto& member : value.get_object()) members.push_back(&member);
      }
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) new_line(level + 1);
        write_string(out, member->key());
        out += indent > 0 ? ": " : ":";
        write_value(out, member->value(), indent, level + 1, sorted);
      }
      if (indent > 0 && !members.empty()) new_line(level);
      out += '}';
      break;
    }
  }
}

// Containers are written here rather than by write_value so that the checks reach every nested
// element. Scalars are checked in the switch and then leave it for the shared write at the end. On
// failure `out` holds a partial text that the caller has to discard.
Status write_canonical(std::string& out, const json::value& value) {
  constexpr std::int64_t kLimit = (std::int64_t{1} << 53) - 1;
  switch (value.kind()) {
    case json::kind::double_: return fail("Canonical JSON cannot hold a floating-point number");
    case json::kind::int64:
      // The limit is 9007199254740991 on both sides of zero; 9007199254740992 fails although int64
      // holds it easily.
      if (value.get_int64() > kLimit || value.get_int64() < -kLimit) {
        return fail("Canonical JSON integer out of range");
      }
      break;
    case json::kind::uint64:
      if (value.get_uint64() > static_cast<std::uint64_t>(kLimit)) {
        return fail("Canonical JSON integer out of range");
      }
      break;
    case json::kind::string:
      // write_string would quietly replace invalid bytes with U+FFFD, and a signature would then
      // cover a text that differs from the value. Refusing beforehand prevents that; keys get the
      // same check.
      if (!is_valid_utf8(value.get_string())) return fail("Canonical JSON requires valid UTF-8");
      break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        if (auto written = write_canonical(out, element); !written) return written;
      }
      out += ']';
      return ok();
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto* member : sorted_members(value.get_object())) {
        if (!first) out += ',';
        first = false;
        if (!is_valid_utf8(member->key())) return fail("Canonical JSON requires valid UTF-8");
        write_string(out, member->key());
        out += ':';
        if (auto written = write_canonical(out, member->value()); !written) return written;
      }
      out += '}';
      return ok();
    }
    default: break;
  }
  write_value(out, value, -1, 0);
  return ok();
}

std::string escape_description(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// For a value of the wrong kind. invalid_value below is for the right kind outside the accepted
// range, such as -1 where a u64 is wanted.
Failure invalid_type(const json::value& value, std::string_view expected) {
  return fail("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

Failure invalid_value(const json::value& value, std::string_view expected) {
  return fail("invalid value: " + describe_json_value(value) + ", expected " + std::string(expected));
}

// Stops at the first infinity found. The recursion is bounded by the nesting limit that parse_json
// has already applied to the value.
bool holds_infinity(const json::value& value) {
  switch (value.kind()) {
    case json::kind::double_: return std::isinf(value.get_double());
    case json::kind::array:
      return std::any_of(value.get_array().begin(), value.get_array().end(), holds_infinity);
    case json::kind::object:
      return std::any_of(value.get_object().begin(), value.get_object().end(),
                         [](const auto& member) { return holds_infinity(member.value()); });
    default: return false;
  }
}

// Where the first number that the parser read as an infinity begins in a
// well-formed text (the text's size when there is none).
std::size_t first_overflowing_number(std::string_view text) {
  const auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      // Strings are skipped whole so that digits inside them are not taken for numbers. A
      // backslash moves two characters on, which keeps an escaped quote from ending the string
      // early.
      for (++i; i < text.size() && text[i] != '"'; i += text[i] == '\\' ? 2 : 1) {
      }
      ++i;
    } else if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) {
      std::size_t start = i;
      while (i < text.size() && in_number(text[i])) ++i;
      json::error_code error;
      // Each number is parsed again on its own, so the library itself judges whether it overflows:
      // 1e400 comes back as an infinity, and its start is returned.
      json::value number = json::parse(text.substr(start, i - start), error);
      if (!error && number.is_double() && std::isinf(number.get_double())) return start;
    } else {
      ++i;
    }
  }
  return text.size();
}

}  // namespace

Result<json::value> parse_json(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::stream_parser parser(json::storage_ptr(), options);
  json::error_code error;
  // write_some may stop after a complete value without reporting an error, so unread input has to
  // be turned into extra_data here. finish then tells the parser that no more text follows, which
  // completes a bare number such as 12 and reports a document that was cut short. release needs
  // that completed state.
  std::size_t consumed = parser.write_some(text.data(), text.size(), error);
  if (!error && consumed < text.size()) error = json::error::extra_data;
  if (!error) parser.finish(error);
  if (error) {
    std::size_t at = consumed;
    // An unfinished document is reported where the input ended.
    if (error == json::error::incomplete) at = text.size();
    return fail(parse_error_text(error) + position_text(text, at));
  }
  json::value value = parser.release();
  // A number beyond the range of a double reads as an infinity, which no
  // writer can put back; it is refused rather than changed.
  if (holds_infinity(value)) return fail("number out of range" + position_text(text, first_overflowing_number(text)));
  return value;
}

void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }

// Uses the same escape test as write_string, so the two agree on which bytes may stay as they are.
// Whole words go first, then the last bytes, fewer than eight; the UTF-8 check runs once those
// have passed.
bool is_plain_json_text(std::string_view text) {
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    if (any_to_escape(word_at(text.data() + at))) return false;
  }
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
  }
  return is_valid_utf8(text);
}

std::string write_compact(const json::value& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}

std::string write_compact_in_stored_order(const json::value& value) {
  std::string out;
  write_value(out, value, -1, 0, false);
  return out;
}

std::string write_pretty(const json::value& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

Result<std::string> canonical_json(const json::value& value) {
  std::string out;
  // The failure is returned without the text, so a half-written document does not reach the
  // caller.
  if (auto written = write_canonical(out, value); !written) return written.failure();
  return out;
}

// NaN and the infinities are named here because format_double can handle finite values only.
std::string describe_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return format_double(value, true);
}

std::string describe_json_value(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
    case json::kind::double_: return "floating point `" + describe_double(value.get_double()) + "`";
    case json::kind::string: return "string " + escape_description(value.get_string());
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "null";
}

Result<std::int64_t> read_int64(const json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    if (value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value.get_uint64());
    }
    return invalid_value(value, "i64");
  }
  return invalid_type(value, "i64");
}

Result<std::uint64_t> read_uint64(const json::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64()) {
    if (value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return invalid_value(value, "u64");
  }
  return invalid_type(value, "u64");
}

Result<double> read_double(const json::value& value) {
  if (value.is_double()) return value.get_double();
  // The conversion may round beyond 2^53: 9007199254740993 becomes 9007199254740992.
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return invalid_type(value, "f64");
}

Result<std::string> read_string(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return invalid_type(value, "a string");
}

Result<bool> read_bool(const json::value& value) {
  if (value.is_bool()) return value.get_bool();
  return invalid_type(value, "a boolean");
}

bool json_equal(const json::value& a, const json::value& b) {
  const auto integral = [](const json::value& v) { return v.is_int64() || v.is_uint64(); };
  // Integers are settled before the kinds are compared, because the same number may be stored
  // signed in one value and unsigned in the other.
  if (integral(a) && integral(b)) {
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    const auto& signed_one = a.is_int64() ? a : b;
    const auto& unsigned_one = a.is_int64() ? b : a;
    // The sign test has to precede the cast: -1 cast to uint64 is 18446744073709551615 and would
    // equal that number.
    return signed_one.get_int64() >= 0 &&
           static_cast<std::uint64_t>(signed_one.get_int64()) == unsigned_one.get_uint64();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return a.get_bool() == b.get_bool();
    // Plain floating-point comparison: 0.0 equals -0.0, and a NaN does not equal itself.
    case json::kind::double_: return a.get_double() == b.get_double();
    case json::kind::string: return a.get_string() == b.get_string();
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // Keys within an object are unique, so with equal sizes it is enough to find each member of
      // x in y; a key that y alone holds would leave one of x's without a partner.
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        const json::value* other = y.if_contains(member.key());
        if (other == nullptr || !json_equal(member.value(), *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

bool json_equal_missing_as_null(const json::value* a, const json::value* b) {
  // One shared null stands in for either missing side, so two missing members are equal, and a
  // missing one equals a stored null but not false or 0.
  static const json::value kNull;
  return json_equal(a != nullptr ? *a : kNull, b != nullptr ? *b : kNull);
}

namespace {

// A value that is not an object reads as one without members.
const json::object& fields_of(const json::value& value) {
  // Static because a reference to it is returned; a local object would be gone by the time the
  // caller searched it.
  static const json::object kNoFields;
  const json::object* object = value.if_object();
  return object ? *object : kNoFields;
}

}  // namespace

// The result points into `value`, so it must not be used after that value is changed or destroyed.
const json::value* member(const json::value& value, std::string_view key) { return member(fields_of(value), key); }

// Lets one lookup feed the next: in member(member(v, "a"), "b") a missing "a" passes null to this
// overload, which returns null without searching.
const json::value* member(const json::value* value, std::string_view key) {
  return value != nullptr ? member(*value, key) : nullptr;
}

// The copy is independent of the source. A missing member and one stored as null give the same
// result here; use member where that difference matters.
json::value member_or_null(const json::value& value, std::string_view key) {
  const json::value* found = member(value, key);
  return found != nullptr ? *found : json::value(nullptr);
}

json::value member_or_null(const json::object& object, std::string_view key) {
  const json::value* found = member(object, key);
  return found != nullptr ? *found : json::value(nullptr);
}

const json::string* string_member(const json::value& value, std::string_view key) {
  return string_member(fields_of(value), key);
}

const json::object* object_member(const json::value& value, std::string_view key) {
  return object_member(fields_of(value), key);
}

const json::array* array_member(const json::value& value, std::string_view key) {
  return array_member(fields_of(value), key);
}

std::string_view text_member(const json::value& value, std::string_view key) {
  return text_member(fields_of(value), key);
}

std::optional<std::string_view> optional_text_member(const json::object& object, std::string_view key) {
  const json::string* text = string_member(object, key);
  // A member of another type ends up here as well, because string_member returns null for it.
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::optional<std::string_view> optional_text_member(const json::value& value, std::string_view key) {
  return optional_text_member(fields_of(value), key);
}

std::optional<bool> bool_member(const json::object& object, std::string_view key) {
  const json::value* value = member(object, key);
  if (!value || !value->is_bool()) return std::nullopt;
  return value->get_bool();
}

std::optional<std::int64_t> int_member(const json::object& object, std::string_view key) {
  const json::value* value = member(object, key);
  // The parser stores an integer literal that fits int64 in that kind, so for parsed values this
  // single test covers the whole range.
  if (!value || !value->is_int64()) return std::nullopt;
  return value->get_int64();
}

std::optional<std::int64_t> int_member(const json::value& value, std::string_view key) {
  return int_member(fields_of(value), key);
}

std::optional<std::uint64_t> uint_member(const json::object& object, std::string_view key) {
  const json::value* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  // The parser keeps small positive literals as signed integers, so 5 arrives through this branch;
  // -1 falls through to absent.
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

std::vector<std::string> string_items(const json::value* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& item : value->get_array()) {
    // Skipped elements leave no gap, so indexes in the result may differ from those in the array:
    // ["a", 1, "b"] gives "b" index 1.
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

std::vector<json::value> array_items(const json::object& object, std::string_view key) {
  const json::array* items = array_member(object, key);
  if (!items) return {};
  return std::vector<json::value>(items->begin(), items->end());
}

Result<json::object> parse_object(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return parsed.failure();
  if (!parsed->is_object()) return fail("expected a JSON object");
  // `parsed` is local and about to be destroyed, so its object is moved out rather than copied.
  // The kind has to be checked first, as as_object requires an object.
  return std::move(parsed->as_object());
}

}  // namespace tovan::base
