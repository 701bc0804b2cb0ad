#include "matrix/crypto/recovery_key.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto.h"

namespace tovan::matrix::crypto {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::array<std::uint8_t, 2> kPrefix{0x8B, 0x01};
constexpr std::size_t kEncodedLength = kPrefix.size() + kRecoveryKeyLength + 1;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Big-endian base58 without a checksum; leading zero bytes become '1'.
std::string base58_encode(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> digits;  // base 58, least significant first
  for (auto byte : bytes) {
    unsigned carry = byte;
    for (auto& digit : digits) {
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && bytes[i] == 0; ++i) text.push_back('1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text.push_back(kAlphabet[*it]);
  base::secure_zero(digits.data(), digits.size());
  return text;
}

}  // namespace

base::Secret encode_recovery_key(base::SecretView key) {
  std::vector<std::uint8_t> bytes(kPrefix.begin(), kPrefix.end());
  auto raw = key.reveal_bytes();
  bytes.insert(bytes.end(), raw.begin(), raw.end());
  std::uint8_t parity = 0;
  for (auto byte : bytes) parity ^= byte;
  bytes.push_back(parity);
  std::string plain = base58_encode(bytes);
  base::secure_zero(bytes.data(), bytes.size());
  std::string grouped;
  grouped.reserve(plain.size() + plain.size() / 4);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && i % 4 == 0) grouped.push_back(' ');
    grouped.push_back(plain[i]);
  }
  base::secure_zero(plain);
  return base::Secret::take(grouped);
}

base::Result<base::Secret> decode_recovery_key(std::string_view text) {
  std::vector<std::uint8_t> bytes;  // base 256, least significant first
  std::size_t leading_ones = 0;
  bool leading = true;
  auto wipe = [&] { base::secure_zero(bytes.data(), bytes.size()); };
  for (char c : text) {
    if (is_white_space(c)) continue;
    auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) {
      wipe();
      return base::fail(std::string(kRecoveryKeyBadCharacter));
    }
    if (leading && value == 0) {
      ++leading_ones;
      continue;
    }
    leading = false;
    unsigned carry = static_cast<unsigned>(value);
    for (auto& byte : bytes) {
      carry += static_cast<unsigned>(byte) * 58;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
    // Far longer than any key: no need to keep reading.
    if (bytes.size() > 2 * kEncodedLength) {
      wipe();
      return base::fail(std::string(kRecoveryKeyBadLength));
    }
  }
  std::vector<std::uint8_t> decoded(leading_ones, 0);
  decoded.insert(decoded.end(), bytes.rbegin(), bytes.rend());
  wipe();
  auto wipe_decoded = [&] { base::secure_zero(decoded.data(), decoded.size()); };
  if (decoded.size() != kEncodedLength) {
    wipe_decoded();
    return base::fail(std::string(kRecoveryKeyBadLength));
  }
  if (decoded[0] != kPrefix[0] || decoded[1] != kPrefix[1]) {
    wipe_decoded();
    return base::fail(std::string(kRecoveryKeyBadPrefix));
  }
  std::uint8_t parity = 0;
  for (auto byte : decoded) parity ^= byte;
  if (parity != 0) {
    wipe_decoded();
    return base::fail(std::string(kRecoveryKeyBadParity));
  }
  auto key = base::Secret::from_bytes(base::ByteView(decoded).subspan(kPrefix.size(), kRecoveryKeyLength));
  wipe_decoded();
  return key;
}

}  // namespace tovan::matrix::crypto
