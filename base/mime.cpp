/*
 * Reads media type texts in one forward pass and maps file names and media types to each other
 * through two fixed tables. The parser goes through type, subtype and then the parameters, and
 * stops at the first byte that breaks the grammar, so a caller gets either a complete MimeType or
 * one refusal text. The two lookups don't use the parser and answer with a default instead of
 * failing.
 */
#include "base/mime.h"

#include <array>
#include <cstdio>

namespace tovan::base {
namespace {

constexpr char kMissingSlash[] = "a slash (/) was missing between the type and subtype";
constexpr char kMissingEquals[] = "an equals sign (=) was missing between a parameter and its value";
constexpr char kMissingQuote[] = "a quote (\") was missing from a parameter value";

// RFC 9110 token characters.
bool is_token(char c) {
  const auto u = static_cast<unsigned char>(c);
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// `at` must be below text.size(), so callers test for the end of the text first. For "a b/c" the
// type scan stops at index 1 and the text ends in "20 at position 1".
Failure invalid_token(std::string_view text, std::size_t at) {
  char hex[8];
  // Going through unsigned char keeps a byte from 0x80 up at two hex digits. Sign-extended, it
  // would print as eight and be cut off by the buffer.
  std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(static_cast<unsigned char>(text[at])));
  return fail(std::string("an invalid token was encountered, ") + hex + " at position " + std::to_string(at));
}

// A quoted value may hold visible characters, spaces and tabs, and backslash escapes.
bool is_quoted_text(char c) {
  // As an unsigned value, a byte from 0x80 up passes, so UTF-8 text may stand inside quotes.
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

}  // namespace

Result<MimeType> parse_mime_type(std::string_view text) {
  MimeType out;
  std::size_t i = 0;
  while (i < text.size() && is_token(text[i])) ++i;
  if (i == text.size()) return fail(kMissingSlash);
  // An empty type such as "/png" is refused here, at position 0.
  if (text[i] != '/' || i == 0) return invalid_token(text, i);
  out.type.assign(text.substr(0, i));
  const std::size_t subtype_start = ++i;
  while (i < text.size() && is_token(text[i])) ++i;
  out.subtype.assign(text.substr(subtype_start, i - subtype_start));
  // "image/" is refused with the missing slash text, while "image/;" names the ";" at position 6.
  if (out.subtype.empty() && i == text.size()) return fail(kMissingSlash);
  if (out.subtype.empty()) return invalid_token(text, i);

  // Each round reads one ";name=value". Trailing spaces end the loop cleanly, but a trailing ";"
  // starts a parameter without a name and fails as a missing equals sign.
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    if (text[i] != ';') return invalid_token(text, i);
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t name_start = i;
    while (i < text.size() && is_token(text[i])) ++i;
    if (i == text.size() || text[i] == ';') return fail(kMissingEquals);
    if (text[i] != '=' || i == name_start) return invalid_token(text, i);
    std::string name(text.substr(name_start, i - name_start));
    ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // The backslash is dropped and the next character kept, so an escaped quote doesn't close
        // the value. A backslash before a control character is kept as itself, and the next round
        // then refuses that character.
        if (c == '\\' && i + 1 < text.size() && is_quoted_text(text[i + 1])) {
          value.push_back(text[i + 1]);
          i += 2;
          continue;
        }
        if (!is_quoted_text(c)) return invalid_token(text, i);
        value.push_back(c);
        ++i;
      }
      if (!closed) return fail(kMissingQuote);
    } else {
      const std::size_t value_start = i;
      while (i < text.size() && is_token(text[i])) ++i;
      // An unquoted value needs at least one character; an empty value has to be written as "".
      if (i == value_start) {
        if (i == text.size()) return fail(kMissingEquals);
        return invalid_token(text, i);
      }
      value.assign(text.substr(value_start, i - value_start));
    }
    out.parameters.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string_view extension_for_media_type(std::string_view media_type) {
  struct Entry {
    std::string_view type, extension;
  };
  static constexpr std::array<Entry, 17> kTable{{
      {"image/png", "png"},   {"image/gif", "gif"},       {"image/bmp", "bmp"},        {"image/jpeg", "jpg"},
      {"image/webp", "webp"}, {"video/mp4", "mp4"},       {"video/webm", "webm"},      {"video/quicktime", "mov"},
      {"video/x-matroska", "mkv"}, {"audio/wav", "wav"},  {"audio/x-wav", "wav"},      {"audio/mp4", "m4a"},
      {"audio/aac", "aac"},   {"audio/ogg", "ogg"},       {"audio/mpeg", "mp3"},       {"audio/flac", "flac"},
      {"audio/x-ms-wma", "wma"},
  }};
  for (const auto& entry : kTable) {
    if (entry.type == media_type) return entry.extension;
  }
  return "img";
}

NamedMediaType media_type_for_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // "photo.JPG" gives "jpg" after the loop below, hence image/jpeg and kind 0. A name ending in
  // "." gives an empty extension, which matches no entry and gets the default.
  std::string extension(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Entry {
    std::string_view extension;
    NamedMediaType type;
  };
  static constexpr std::array<Entry, 11> kTable{{
      {"png", {"image/png", 0}},  {"jpg", {"image/jpeg", 0}},  {"jpeg", {"image/jpeg", 0}},
      {"gif", {"image/gif", 0}},  {"webp", {"image/webp", 0}}, {"mp4", {"video/mp4", 1}},
      {"webm", {"video/webm", 1}}, {"mp3", {"audio/mpeg", 2}}, {"wav", {"audio/wav", 2}},
      {"ogg", {"audio/ogg", 2}},  {"pdf", {"application/pdf", 3}},
  }};
  for (const auto& entry : kTable) {
    if (entry.extension == extension) return entry.type;
  }
  return {"application/octet-stream", 3};
}

}  // namespace tovan::base
