/*
 * Creates, parses and prints 16-byte UUIDs. Both text forms come from format, and parse_uuid reads
 * either back, expecting hyphens before the same bytes. A failing random source or malformed text
 * is returned as a failed Result.
 */
#include "base/uuid.h"

#include "base/crypto.h"

namespace tovan::base {
namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string format(const Uuid& uuid, bool hyphens) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    // These bytes open the second to fifth groups; 32 digits and 4 hyphens fill the 36 reserved
    // characters.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += kDigits[uuid.bytes[i] >> 4];
    out += kDigits[uuid.bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string Uuid::to_string() const { return format(*this, true); }
std::string Uuid::to_simple() const { return format(*this, false); }

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

Result<Uuid> create_uuid_v4() {
  Uuid uuid;
  if (auto filled = fill_random(uuid.bytes); !filled) return filled.failure();
  // The version goes in the high half of byte 6 (0xAB becomes 0x4B), the variant in the top two
  // bits of byte 8 (0xFF becomes 0xBF).
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

Result<Uuid> parse_uuid(std::string_view text) {
  const auto invalid = [] { return fail("Invalid UUID"); };
  constexpr std::string_view kUrn = "urn:uuid:";
  bool hyphenated = true;
  // The length picks the form. Past these branches text holds exactly 32 or 36 characters, which
  // keeps the loop's unchecked indexing in range.
  if (text.size() == 32) {
    hyphenated = false;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) {
    text = text.substr(kUrn.size());
  } else if (text.size() != 36) {
    return invalid();
  }
  Uuid uuid;
  std::size_t at = 0;
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[at] != '-') return invalid();
      ++at;
    }
    int high = hex_digit_value(text[at]);
    int low = hex_digit_value(text[at + 1]);
    // A misplaced hyphen also ends here, since hex_digit_value gives it -1.
    if (high < 0 || low < 0) return invalid();
    uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    at += 2;
  }
  return uuid;
}

}  // namespace tovan::base
