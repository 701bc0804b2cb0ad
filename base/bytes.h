#pragma once
// Byte buffers as they travel between the crypto, encoding and file helpers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views the bytes of a text (no copy).
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies bytes into a text / a text into bytes.
inline std::string to_string(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace tovan::base
