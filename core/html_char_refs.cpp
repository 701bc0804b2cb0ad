#include "core/html_char_refs.h"

#include "base/unicode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace tovan::core {
namespace {

constexpr std::size_t kLongestName = 32;

// The texts sit in the entries instead of behind pointers, so the table is plain read-only data:
// 2,231 pairs of pointers would cost the loader 4,462 relocations at every start.
struct NamedRef {
  char name_chars[kLongestName + 1];  // without the leading "&"
  char text_chars[7];                 // at most two code points

  std::string_view name() const { return name_chars; }
  std::string_view text() const { return text_chars; }
};

constexpr NamedRef kNamedRefs[] = {
#include "core/html_char_refs_table.inc"
};

// The code points that the Standard substitutes for the C1 range 0x80..0x9F.
constexpr std::array<char32_t, 32> kC1Replacements = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


const NamedRef* find_named(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedRefs), std::end(kNamedRefs), name,
                             [](const NamedRef& ref, std::string_view key) { return ref.name() < key; });
  if (it != std::end(kNamedRefs) && it->name() == name) return it;
  return nullptr;
}

// Numeric reference starting after "&#"; returns the bytes consumed after "&#",
// or 0 when no digits follow (the text then stays as written).
std::size_t decode_numeric(std::string_view rest, std::string& out) {
  std::size_t i = 0;
  bool hex = false;
  if (i < rest.size() && (rest[i] == 'x' || rest[i] == 'X')) {
    hex = true;
    ++i;
  }
  const std::size_t digits_start = i;
  std::uint32_t value = 0;
  bool overflow = false;
  while (i < rest.size()) {
    int digit = hex ? hex_value(rest[i]) : (rest[i] >= '0' && rest[i] <= '9' ? rest[i] - '0' : -1);
    if (digit < 0) break;
    if (!overflow) {
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      if (value > 0x10FFFF) overflow = true;
    }
    ++i;
  }
  if (i == digits_start) return 0;
  if (i < rest.size() && rest[i] == ';') ++i;
  char32_t c = value;
  if (overflow || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    c = 0xFFFD;
  } else if (value >= 0x80 && value <= 0x9F) {
    c = kC1Replacements[value - 0x80];
  }
  base::append_utf8(out, c);
  return i;
}

}  // namespace

std::string decode_html_char_refs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const std::string_view rest = text.substr(amp + 1);
    if (!rest.empty() && rest[0] == '#') {
      const std::size_t used = decode_numeric(rest.substr(1), out);
      if (used == 0) {
        out += '&';
        i = amp + 1;
      } else {
        i = amp + 2 + used;
      }
      continue;
    }
    // The longest name in the table that the text starts with.
    const NamedRef* match = nullptr;
    for (std::size_t len = std::min(kLongestName, rest.size()); len >= 2 && !match; --len) {
      match = find_named(rest.substr(0, len));
    }
    if (match) {
      const std::size_t after = amp + 1 + match->name().size();
      const bool legacy = match->name().back() != ';';
      const bool blocked = legacy && after < text.size() && (text[after] == '=' || is_ascii_alnum(text[after]));
      if (!blocked) {
        out.append(match->text());
        i = after;
        continue;
      }
    }
    out += '&';
    i = amp + 1;
  }
  return out;
}

}  // namespace tovan::core
