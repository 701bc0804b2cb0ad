/*
 * Converts bytes to base64 text and back. The encoders share one routine that takes an alphabet
 * and a padding flag. Decoding has two paths: decode_strict reports which fault it met and where,
 * while decode takes a table and rules for padding and trailing bits and gives one failure text.
 * Both look symbols up in tables built at compile time, and no state is kept between calls.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tovan::base {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the symbol values 0 to 63, so one lookup gives both the value and whether the byte
// is a symbol at all.
constexpr std::uint8_t kInvalid = 0xFF;

std::string encode(ByteView bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes from the top. "Man" (77, 97, 110)
    // gives 19, 22, 5, 46, which is "TWFu".
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills 8 of the 12 bits in two symbols; the other four are zero, which is what the
  // decoders that check trailing bits expect.
  if (rest == 1) {
    std::uint32_t n = bytes[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

struct Table {
  std::array<std::uint8_t, 256> values;
};

constexpr Table make_table(bool standard, bool url_safe) {
  Table table{};
  for (auto& v : table.values) v = kInvalid;
  for (int i = 0; i < 64; ++i) {
    if (standard) table.values[static_cast<unsigned char>(kStandard[i])] = static_cast<std::uint8_t>(i);
    // The alphabets differ only at 62 and 63, so with both flags set "+" and "-" both map to 62,
    // and one text may mix them.
    if (url_safe) table.values[static_cast<unsigned char>(kUrlSafe[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr Table kStandardTable = make_table(true, false);
constexpr Table kAnyTable = make_table(true, true);

enum class Padding { kForbidden, kOptional };

Result<Bytes> decode(std::string_view text, const Table& table, Padding padding,
                     bool canonical_bits) {
  const auto invalid = [] { return fail("Invalid base64"); };
  std::size_t data_length = text.size();
  std::size_t pad_count = 0;
  // Strips at most two "=". A third stays in the data and fails the lookup below, since "=" is in
  // neither alphabet.
  while (data_length > 0 && text[data_length - 1] == '=' && pad_count < 2) {
    --data_length;
    ++pad_count;
  }
  if (pad_count > 0) {
    if (padding == Padding::kForbidden) return invalid();
    if (text.size() % 4 != 0) return invalid();
  }
  std::size_t rest = data_length % 4;
  // A lone symbol carries 6 bits, too few for a byte.
  if (rest == 1) return invalid();
  // Padding, when present, must complete exactly the last group.
  if (pad_count > 0 && pad_count != 4 - rest) return invalid();

  Bytes out;
  out.reserve(data_length / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    std::uint8_t v = table.values[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return invalid();
    // Only the low `bits` bits are still pending; older ones have been written out and drop off
    // the top of the unsigned value.
    accumulator = (accumulator << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  // "QQ" leaves four zero bits and passes; "QR" leaves 0001 and fails, but only when
  // canonical_bits is set.
  if (canonical_bits && bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return invalid();
  return out;
}

// The strict standard decoder. Each fault has its own text, and when a text
// holds several faults the one reported is fixed: a stray byte at the very end
// of a text one symbol too long first, then the first bad byte before the last
// group, then the last group (a bad byte, a lone symbol, missing or extra
// padding, non-zero unused bits, in that order).
Result<Bytes> decode_strict(std::string_view text) {
  const auto symbol = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto invalid_symbol = [&](std::size_t i) {
    return fail("Invalid symbol " + std::to_string(symbol(i)) + ", offset " + std::to_string(i) + ".");
  };
  const std::size_t size = text.size();
  const std::size_t rest = size % 4;
  if (rest == 1 && text.back() != '=' && kStandardTable.values[symbol(size - 1)] == kInvalid) {
    return invalid_symbol(size - 1);
  }
  // Every group but the last holds four symbols and no padding.
  std::size_t last_group = size - rest;
  // A text of whole groups still holds back its last one, because that group may contain padding:
  // size 8 gives 4, size 10 gives 8 from the line above.
  if (rest == 0) last_group = size >= 4 ? size - 4 : 0;
  Bytes out;
  out.reserve(size / 4 * 3);
  for (std::size_t i = 0; i < last_group; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t j = i; j < i + 4; ++j) {
      std::uint8_t v = kStandardTable.values[symbol(j)];
      if (v == kInvalid) return invalid_symbol(j);
      n = (n << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }

  std::uint32_t n = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = last_group; i < size; ++i) {
    if (text[i] == '=') {
      // Padding may only follow the first two symbols of the group.
      if (i - last_group < 2) return invalid_symbol(i);
      if (padding++ == 0) first_padding = i;
      continue;
    }
    // A symbol after padding blames the first "=", not the symbol: "QQ=A" reports offset 2.
    if (padding > 0) return invalid_symbol(first_padding);
    std::uint8_t v = kStandardTable.values[symbol(i)];
    if (v == kInvalid) return invalid_symbol(i);
    last_symbol = symbol(i);
    n |= std::uint32_t{v} << (18 - 6 * symbols);
    ++symbols;
  }
  // Padding in the first two places has already failed, so this is reached with exactly one
  // symbol: "QUJDQ" reports length 4 + 1 = 5.
  if (size > 0 && symbols < 2) return fail("Invalid input length: " + std::to_string(last_group + symbols));
  if ((symbols + padding) % 4 != 0) return fail("Invalid padding");
  // Two symbols give 1 byte, three give 2, four give 3. The mask below then covers the low 16, 8
  // or 0 bits of n.
  const std::size_t bytes = symbols * 6 / 8;
  // Bits of the last symbol that no byte uses must be zero.
  if ((n & (0xFFFFFFu >> (8 * bytes))) != 0) {
    return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                std::to_string(last_group + symbols - 1) + ".");
  }
  for (std::size_t b = 0; b < bytes; ++b) out.push_back(static_cast<std::uint8_t>(n >> (16 - 8 * b)));
  return out;
}

}  // namespace

std::string encode_base64(ByteView bytes) { return encode(bytes, kStandard, true); }
std::string encode_base64(std::string_view bytes) { return encode(as_bytes(bytes), kStandard, true); }
std::string encode_base64_unpadded(ByteView bytes) { return encode(bytes, kStandard, false); }
std::string encode_base64_url_unpadded(ByteView bytes) { return encode(bytes, kUrlSafe, false); }

Result<Bytes> decode_base64(std::string_view text) { return decode_strict(text); }

Result<Bytes> decode_base64_unpadded(std::string_view text) {
  return decode(text, kStandardTable, Padding::kForbidden, true);
}

Result<Bytes> decode_base64_any(std::string_view text) {
  return decode(text, kAnyTable, Padding::kOptional, false);
}

}  // namespace tovan::base
