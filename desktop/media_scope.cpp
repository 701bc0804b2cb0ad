/*
 * Keeps a set of canonical paths, answers whether a requested path leads to one of them, and turns
 * a Range header into byte positions. Approval and lookup resolve paths the same way, so links and
 * ".." are compared by the file they reach at that moment. The set is guarded by a mutex; the file
 * system is asked before the lock is taken.
 */
#include "desktop/media_scope.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace tovan::desktop {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical_file(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::error_code error;
  fs::path real = fs::canonical(path, error);
  if (error || !fs::is_regular_file(real, error) || error) return std::nullopt;
  return real;
}

bool read_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Digits must fill the whole text: "12x" stops early and a number beyond 64 bits sets ec, so
  // both give false.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool MediaScope::approve(const fs::path& path) {
  auto real = canonical_file(path);
  if (!real) return false;
  std::lock_guard lock(mutex_);
  approved_.insert(*real);
  return true;
}

std::optional<fs::path> MediaScope::resolve(const fs::path& requested) const {
  auto real = canonical_file(requested);
  if (!real) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!approved_.contains(*real)) return std::nullopt;
  return real;
}

RangeOutcome parse_byte_range(std::string_view header, std::uint64_t size, ByteRange& range) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return RangeOutcome::whole;
  std::string_view spec = header.substr(unit.size());
  if (spec.find(',') != std::string_view::npos) return RangeOutcome::whole;  // several ranges: whole file
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::unsatisfiable;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    std::uint64_t suffix = 0;
    if (!read_number(b, suffix) || suffix == 0 || size == 0) return RangeOutcome::unsatisfiable;
    // Of 1000 bytes, "bytes=-200" gives 800 to 999. A suffix of 5000 is cut to 1000 and gives 0 to
    // 999, so the subtraction cannot wrap.
    range = {size - std::min(suffix, size), size - 1};
    return RangeOutcome::partial;
  }
  // With size 0 every first position fails here, so size - 1 below never wraps.
  if (!read_number(a, first) || first >= size) return RangeOutcome::unsatisfiable;
  if (b.empty()) {
    last = size - 1;
  } else if (!read_number(b, last) || last < first) {
    return RangeOutcome::unsatisfiable;
  }
  range = {first, std::min(last, size - 1)};
  return RangeOutcome::partial;
}

}  // namespace tovan::desktop
