#include "matrix/detail/json_layout.h"

#include <span>

namespace tovan::matrix::layout {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// `at` is on the opening quote; gives the position after the closing one. Byte by byte: the
// strings of a sync answer are mostly short (IDs, keys), where anything wider costs more.
std::optional<std::size_t> string_end(std::string_view text, std::size_t at) {
  const char* p = text.data() + at + 1;
  const char* const end = text.data() + text.size();
  while (p < end) {
    const char c = *p;
    if (c == '"') return static_cast<std::size_t>(p + 1 - text.data());
    p += c == '\\' ? 2 : 1;  // an escape: the byte after the backslash is never the closing quote
  }
  return std::nullopt;
}

// The end of the value that starts at `at` (leading white space allowed), or nothing when
// the text does not hold a whole value there.
std::optional<std::size_t> value_end(std::string_view text, std::size_t at) {
  at = skip_space(text, at);
  if (at >= text.size()) return std::nullopt;
  const char first = text[at];
  if (first == '"') return string_end(text, at);
  if (first != '{' && first != '[') {
    // A number or a literal: it runs to the next separator.
    const std::size_t start = at;
    while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
           text[at] != ':')
      ++at;
    if (at == start) return std::nullopt;
    return at;
  }
  std::string closers;  // what each open bracket expects, innermost last
  closers.push_back(first == '{' ? '}' : ']');
  ++at;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      auto end = string_end(text, at);
      if (!end) return std::nullopt;
      at = *end;
      continue;
    }
    if (c == '{' || c == '[') {
      closers.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (closers.back() != c) return std::nullopt;
      closers.pop_back();
      if (closers.empty()) return at + 1;
    }
    ++at;
  }
  return std::nullopt;
}

// Reads the object that starts at `at` into `levels[0]` and gives the position after it. Where
// `path` names a key, that member's value, when an object, is read the same way into
// `levels[1]` on the way, so that each byte is looked at once; a key on the path that is
// written with an escape or comes twice ends the reading (a parser could read it elsewhere).
std::optional<std::size_t> read_object(std::string_view text, std::size_t at, std::span<const std::string_view> path,
                                       std::span<std::vector<Member>> levels) {
  std::vector<Member>& members = levels[0];
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}') return at + 1;
  bool descended = false;
  while (true) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    auto key_end = string_end(text, at);
    if (!key_end) return std::nullopt;
    const std::string_view key = text.substr(at + 1, *key_end - at - 2);
    at = skip_space(text, *key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    const std::size_t value_start = skip_space(text, at + 1);
    std::optional<std::size_t> end;
    if (!path.empty()) {
      if (key.find('\\') != std::string_view::npos) return std::nullopt;
      if (key == path[0]) {
        if (descended) return std::nullopt;
        descended = true;
        if (value_start < text.size() && text[value_start] == '{')
          end = read_object(text, value_start, path.subspan(1), levels.subspan(1));
        else
          return std::nullopt;
      } else {
        end = value_end(text, value_start);
      }
    } else {
      end = value_end(text, value_start);
    }
    if (!end) return std::nullopt;
    members.push_back({key, text.substr(value_start, *end - value_start)});
    at = skip_space(text, *end);
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '}') break;
    if (text[at] != ',') return std::nullopt;
    at = skip_space(text, at + 1);
  }
  if (!path.empty() && !descended) return std::nullopt;
  return at + 1;
}

// Reads the object that is `text` (white space around it allowed) along `path`.
bool read_whole(std::string_view text, std::span<const std::string_view> path, std::span<std::vector<Member>> levels) {
  const std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return false;
  auto end = read_object(text, at, path, levels);
  return end && skip_space(text, *end) == text.size();
}

}  // namespace

std::optional<std::vector<Member>> object_members(std::string_view text) {
  std::vector<Member> members;
  if (!read_whole(text, {}, std::span(&members, 1))) return std::nullopt;
  return members;
}

std::optional<TakenOut> take_out(std::string_view text, std::string_view outer, std::string_view inner) {
  const std::string_view path[] = {outer, inner};
  std::vector<Member> levels[3];
  if (!read_whole(text, path, levels)) return std::nullopt;
  // The object taken out: the member named `inner` of the member named `outer`, each alone of its name.
  const Member* taken = nullptr;
  for (const auto& member : levels[1])
    if (member.key == inner) taken = &member;
  if (!taken) return std::nullopt;
  TakenOut out;
  out.members = std::move(levels[2]);
  const auto begin = static_cast<std::size_t>(taken->value.data() - text.data());
  out.rest.reserve(text.size() - taken->value.size() + 2);
  out.rest.append(text.substr(0, begin)).append("{}").append(text.substr(begin + taken->value.size()));
  return out;
}

}  // namespace tovan::matrix::layout
