#pragma once
// UUIDs (RFC 4122): random version 4 creation and parsing of the usual forms.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const;
  // 32 lower-case hexadecimal digits.
  std::string to_simple() const;
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;
};

// A new random (version 4, RFC 4122 variant) UUID.
Result<Uuid> create_uuid_v4();

// Accepts 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in
// braces, and "urn:uuid:" followed by it; digits in either case. Any version.
// Failure text: "Invalid UUID".
Result<Uuid> parse_uuid(std::string_view text);

}  // namespace tovan::base
