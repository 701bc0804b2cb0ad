#include "matrix/detail/json_layout.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TOVAN_LAYOUT_WIDE 1
#endif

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

// What matters to the structure among 64 bytes of text, one bit per byte.
struct Block {
  std::uint64_t quotes = 0;
  std::uint64_t backslashes = 0;
  std::uint64_t opens = 0;   // '{' and '['
  std::uint64_t closes = 0;  // '}' and ']'
};

constexpr std::size_t kBlock = 64;

#if defined(__SSE2__)
Block classify(const char* p) {
  Block b;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // '[' | 0x20 is '{' and ']' | 0x20 is '}'; no other byte becomes either.
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  auto part = [&](int i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i folded = _mm_or_si128(v, fold);
    const auto shift = static_cast<unsigned>(16 * i);
    auto bits = [&](__m128i eq) {
      return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(eq))) << shift;
    };
    b.quotes |= bits(_mm_cmpeq_epi8(v, quote));
    b.backslashes |= bits(_mm_cmpeq_epi8(v, backslash));
    b.opens |= bits(_mm_cmpeq_epi8(folded, open));
    b.closes |= bits(_mm_cmpeq_epi8(folded, close));
  };
  // Written out: a loop here is not unrolled, and its shifts then wait on a counter.
  part(0);
  part(1);
  part(2);
  part(3);
  return b;
}
#else
Block classify(const char* p) {
  Block b;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    switch (p[i]) {
      case '"': b.quotes |= bit; break;
      case '\\': b.backslashes |= bit; break;
      case '{': case '[': b.opens |= bit; break;
      case '}': case ']': b.closes |= bit; break;
      default: break;
    }
  }
  return b;
}
#endif

// The bytes of the block that a backslash escapes; `carried`: the block's first byte is
// escaped by the last byte of the one before, and on return whether the next one's is.
// Backslashes are rare in a sync answer, so they are followed one by one.
std::uint64_t escaped_bytes(std::uint64_t backslashes, bool& carried) {
  std::uint64_t escaped = 0;
  if (carried) {
    escaped = 1;
    backslashes &= ~std::uint64_t{1};
    carried = false;
  }
  while (backslashes) {
    const int at = std::countr_zero(backslashes);
    if (at == 63) {
      carried = true;
      break;
    }
    escaped |= std::uint64_t{2} << at;
    backslashes &= ~(std::uint64_t{3} << at);  // the escaped byte escapes nothing itself
  }
  return escaped;
}

// Each bit set where an odd number of bits are set at or below it: between a string's
// opening quote and its closing one.
std::uint64_t inside_quotes(std::uint64_t quotes) {
  for (int shift = 1; shift < 64; shift <<= 1) quotes ^= quotes << shift;
  return quotes;
}

// What one block leaves to the next.
struct Carry {
  bool escaped = false;    // the next block's first byte is escaped
  bool in_string = false;  // the next block starts inside a string
};

// The quotes of the block that open or close a string.
std::uint64_t unescaped_quotes(const Block& block, Carry& carry) {
  const std::uint64_t escaped =
      block.backslashes || carry.escaped ? escaped_bytes(block.backslashes, carry.escaped) : 0;
  return block.quotes & ~escaped;
}

// The block's brackets that lie outside strings, from the bytes inside them (`inside`).
std::uint64_t brackets_outside(const Block& block, std::uint64_t inside, Carry& carry) {
  const std::uint64_t strings = inside ^ (carry.in_string ? ~std::uint64_t{0} : 0);
  carry.in_string = (strings >> 63) != 0;
  return (block.opens | block.closes) & ~strings;
}

// Blocks scanned per call: what follows a container's end in its last group is scanned for
// nothing, so a group stays small.
constexpr std::size_t kGroup = 16;
using BracketScan = void (*)(const char* p, std::size_t blocks, Carry& carry, std::uint64_t* brackets);

void brackets_plain(const char* p, std::size_t blocks, Carry& carry, std::uint64_t* brackets) {
  for (std::size_t i = 0; i < blocks; ++i) {
    const Block block = classify(p + i * kBlock);
    brackets[i] = brackets_outside(block, inside_quotes(unescaped_quotes(block, carry)), carry);
  }
}

#if defined(TOVAN_LAYOUT_WIDE)
// classify() with AVX2: two loads of 32 bytes.
__attribute__((target("avx2"))) inline Block classify_wide(const char* p) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i fold = _mm256_set1_epi8(0x20);  // as in classify
  const __m256i low_folded = _mm256_or_si256(low, fold);
  const __m256i high_folded = _mm256_or_si256(high, fold);
  const auto bits = [](__m256i low_of, __m256i high_of, char c) __attribute__((target("avx2"))) {
    const __m256i wanted = _mm256_set1_epi8(c);
    return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low_of, wanted)))} |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high_of, wanted)))} << 32;
  };
  Block b;
  b.quotes = bits(low, high, '"');
  b.backslashes = bits(low, high, '\\');
  b.opens = bits(low_folded, high_folded, '{');
  b.closes = bits(low_folded, high_folded, '}');
  return b;
}

// inside_quotes() in one carry-less multiply by all ones.
__attribute__((target("pclmul"))) inline std::uint64_t inside_quotes_wide(std::uint64_t quotes) {
  const __m128i product =
      _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(quotes)), _mm_set1_epi8(-1), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// brackets_plain() with the two above.
__attribute__((target("avx2,pclmul"))) void brackets_wide(const char* p, std::size_t blocks, Carry& carry,
                                                          std::uint64_t* brackets) {
  for (std::size_t i = 0; i < blocks; ++i) {
    const Block block = classify_wide(p + i * kBlock);
    brackets[i] = brackets_outside(block, inside_quotes_wide(unescaped_quotes(block, carry)), carry);
  }
}
#endif

bool wide_available() {
#if defined(TOVAN_LAYOUT_WIDE)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

std::atomic<ScanWidth>& width_in_use() {
  static std::atomic<ScanWidth> width{wide_available() ? ScanWidth::wide : ScanWidth::plain};
  return width;
}

BracketScan bracket_scan() {
#if defined(TOVAN_LAYOUT_WIDE)
  if (width_in_use().load(std::memory_order_relaxed) == ScanWidth::wide) return brackets_wide;
#endif
  return brackets_plain;
}

// The end of the array or object that opens at `at`: a group of 64-byte blocks at a time, with
// the strings' bytes masked out, so that only the brackets are looked at one by one.
std::optional<std::size_t> container_end(std::string_view text, std::size_t at) {
  const BracketScan scan = bracket_scan();
  std::string closers;  // what each open bracket expects, innermost last
  Carry carry;
  char tail[kBlock];
  std::uint64_t brackets[kGroup];
  for (std::size_t base = at; base < text.size();) {
    const char* p = text.data() + base;
    const std::size_t left = text.size() - base;
    std::size_t blocks = std::min(kGroup, left / kBlock);
    if (blocks == 0) {  // the last bytes, padded with white space to a block
      std::memset(tail, ' ', kBlock);
      std::memcpy(tail, p, left);
      p = tail;
      blocks = 1;
    }
    scan(p, blocks, carry, brackets);
    for (std::size_t i = 0; i < blocks; ++i, base += kBlock) {
      for (std::uint64_t found = brackets[i]; found; found &= found - 1) {
        const int bit = std::countr_zero(found);
        const char c = p[i * kBlock + static_cast<std::size_t>(bit)];
        if (c == '{' || c == '[') {
          closers.push_back(c == '{' ? '}' : ']');
          continue;
        }
        if (closers.empty() || closers.back() != c) return std::nullopt;
        closers.pop_back();
        if (closers.empty()) return base + static_cast<std::size_t>(bit) + 1;
      }
    }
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
  if (first == '{' || first == '[') return container_end(text, at);
  // A number or a literal: it runs to the next separator.
  const std::size_t start = at;
  while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
         text[at] != ':')
    ++at;
  if (at == start) return std::nullopt;
  return at;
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
    if (!path.empty() && key.find('\\') != std::string_view::npos) return std::nullopt;
    std::optional<std::size_t> end;
    if (!path.empty() && key == path[0]) {
      if (descended || value_start >= text.size() || text[value_start] != '{') return std::nullopt;
      descended = true;
      end = read_object(text, value_start, path.subspan(1), levels.subspan(1));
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

ScanWidth scan_width() { return width_in_use().load(); }

void set_scan_width(ScanWidth width) {
  width_in_use().store(width == ScanWidth::wide && wide_available() ? ScanWidth::wide : ScanWidth::plain);
}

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
