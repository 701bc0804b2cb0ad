/*
 * Converts between UTF-8, UTF-16 and scalar values, and counts, trims and lower-cases UTF-8 text.
 * The UTF-8 readers step through the text with one decoder, which takes at least one byte per
 * call, so their loops end on malformed input too. Except in the validity checks, a malformed
 * sequence counts as one U+FFFD, which keeps counts and conversions in step with each other. White
 * space and lower case come from ICU.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <memory>

namespace tovan::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t scalar;     // kReplacement when invalid
  std::size_t length;  // bytes taken (at least 1)
  bool valid;
};

// Decodes one scalar at `at`; an invalid sequence takes its maximal valid
// prefix (at least one byte), so each such prefix becomes one U+FFFD.
Decoded decode_one(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t needed;
  char32_t scalar;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. They fall to the
  // last branch with the stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    scalar = lead & 0x0F;
    // The narrowed range for the second byte shuts out overlong forms (after E0 and F0),
    // surrogates (after ED) and values above U+10FFFF (after F4).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t taken = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    if (at + taken >= text.size()) return {kReplacement, taken, false};
    unsigned char next = byte(at + taken);
    // The offending byte isn't counted in `taken`, so it is decoded afresh: E2 82 41 gives one
    // U+FFFD and then "A".
    if (next < low || next > high) return {kReplacement, taken, false};
    // The narrowed range holds for the second byte alone; later ones may be anything from 80 to
    // BF.
    low = 0x80;
    high = 0xBF;
    // For E2 82 AC the value goes from 2 to 0x82 to 0x20AC.
    scalar = (scalar << 6) | (next & 0x3F);
    ++taken;
  }
  return {scalar, taken, true};
}


bool is_scalar(char32_t c) { return c < 0x110000 && (c < 0xD800 || c > 0xDFFF); }

struct CaseMapClose {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

// Doesn't check `c`: a surrogate would be written as invalid UTF-8, so callers replace those
// first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    auto decoded = decode_one(bytes, at);
    if (!decoded.valid) return false;
    at += decoded.length;
  }
  return true;
}

Status validate_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    auto decoded = decode_one(bytes, at);
    // Reports where the malformed sequence starts, not the byte that broke it: "a" followed by a
    // cut-off E2 82 gives byte 1.
    if (!decoded.valid) return fail("invalid UTF-8 at byte " + std::to_string(at));
    at += decoded.length;
  }
  return ok();
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    auto decoded = decode_one(bytes, at);
    if (decoded.valid) {
      out.append(bytes.substr(at, decoded.length));
    } else {
      append_utf8(out, kReplacement);
    }
    at += decoded.length;
  }
  return out;
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) at += decode_one(text, at).length;
  return count;
}

// The cut falls between whole sequences, never inside one. The result is a view into `text`, and
// all of it when `count` is larger than the number of values.
std::string_view first_scalar_values(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
    at += decode_one(text, at).length;
  }
  return text.substr(0, at);
}

std::size_t utf16_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = decode_one(text, at);
    // A value from U+10000 up takes a surrogate pair. The result equals the length of what
    // utf8_to_utf16 returns for the same text.
    count += decoded.scalar >= 0x10000 ? 2 : 1;
    at += decoded.length;
  }
  return count;
}

std::u32string utf8_to_scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = decode_one(text, at);
    out += decoded.scalar;
    at += decoded.length;
  }
  return out;
}

std::string scalars_to_utf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) append_utf8(out, is_scalar(c) ? c : kReplacement);
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = decode_one(text, at);
    char32_t c = decoded.scalar;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    at += decoded.length;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate counts only with a low one right after it; any surrogate left alone becomes
    // U+FFFD in the next branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = decode_one(text, at);
    // Malformed bytes are not white space: they stop the trimming and stay in the result.
    if (!decoded.valid || !is_white_space(decoded.scalar)) break;
    at += decoded.length;
  }
  return text.substr(at);
}

std::string_view trim_white_space_end(std::string_view text) {
  // Scans from the front, because sequences are decoded forwards. For "a b " the end moves to 1,
  // then 3, and the last space is cut.
  std::size_t end = 0;  // end of the last character that is not white space
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = decode_one(text, at);
    at += decoded.length;
    if (!decoded.valid || !is_white_space(decoded.scalar)) end = at;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

bool is_blank(std::string_view text) { return trim_white_space_start(text).empty(); }

std::string to_lower(std::string_view text) {
  std::string out;
  to_lower_into(text, out);
  return out;
}

// `text` must not view into `out`, which is cleared and resized before `text` is read.
void to_lower_into(std::string_view text, std::string& out) {
  // Declared outside the block because `text` may view it until the function returns.
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = decode_utf8_lossy(text);
    text = valid;
  }
  out.clear();
  if (text.empty()) return;
  // The root locale: no Turkish or Lithuanian special rules.
  thread_local const std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) opened = nullptr;
    return std::unique_ptr<UCaseMap, CaseMapClose>(opened);
  }();
  // ICU takes lengths as int32_t, so a longer text, like a failed map, gets a plain copy with its
  // case unchanged.
  if (!map || text.size() > INT32_MAX / 3) {
    out.assign(text);
    return;
  }
  // Lower-casing can lengthen a text: U+0130 grows from two bytes to three. Seventeen of them make
  // 34 bytes, a buffer of 50 and a result of 51, so the first attempt overflows and the second
  // runs with the size ICU reported.
  out.resize(text.size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                          text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(length));
    return;
  }
  // Reached when ICU fails or both attempts overflow; the caller then gets the text with its case
  // unchanged.
  out.assign(text);
}

}  // namespace tovan::base
