#include "matrix/detail/json_layout.h"

#include <cstring>

namespace tovan::matrix::layout {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// `at` is on the opening quote; gives the position after the closing one.
std::optional<std::size_t> string_end(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size()) {
    const char* found = static_cast<const char*>(std::memchr(text.data() + at, '"', text.size() - at));
    if (!found) return std::nullopt;
    std::size_t quote = static_cast<std::size_t>(found - text.data());
    std::size_t backslashes = 0;
    while (quote - backslashes > at && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    at = quote + 1;  // an escaped quote
  }
  return std::nullopt;
}

}  // namespace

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

std::optional<std::vector<Member>> object_members(std::string_view text) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  std::vector<Member> members;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}') {
    if (skip_space(text, at + 1) != text.size()) return std::nullopt;
    return members;
  }
  while (true) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    auto key_end = string_end(text, at);
    if (!key_end) return std::nullopt;
    const std::string_view key = text.substr(at + 1, *key_end - at - 2);
    at = skip_space(text, *key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    const std::size_t value_start = skip_space(text, at + 1);
    auto end = value_end(text, value_start);
    if (!end) return std::nullopt;
    members.push_back({key, text.substr(value_start, *end - value_start)});
    at = skip_space(text, *end);
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '}') break;
    if (text[at] != ',') return std::nullopt;
    at = skip_space(text, at + 1);
  }
  if (skip_space(text, at + 1) != text.size()) return std::nullopt;
  return members;
}

namespace {

// The member named `key`, alone of its name among keys written without escapes.
const Member* only_member(const std::vector<Member>& members, std::string_view key) {
  const Member* found = nullptr;
  for (const auto& member : members) {
    if (member.key.find('\\') != std::string_view::npos) return nullptr;
    if (member.key != key) continue;
    if (found) return nullptr;
    found = &member;
  }
  return found;
}

}  // namespace

std::optional<TakenOut> take_out(std::string_view text, std::string_view outer, std::string_view inner) {
  auto top = object_members(text);
  if (!top) return std::nullopt;
  const Member* section = only_member(*top, outer);
  if (!section) return std::nullopt;
  auto sections = object_members(section->value);
  if (!sections) return std::nullopt;
  const Member* taken = only_member(*sections, inner);
  if (!taken) return std::nullopt;
  auto members = object_members(taken->value);
  if (!members) return std::nullopt;
  TakenOut out;
  out.members = std::move(*members);
  const auto begin = static_cast<std::size_t>(taken->value.data() - text.data());
  out.rest.reserve(text.size() - taken->value.size() + 2);
  out.rest.append(text.substr(0, begin)).append("{}").append(text.substr(begin + taken->value.size()));
  return out;
}

}  // namespace tovan::matrix::layout
