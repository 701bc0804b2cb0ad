/*
 * Checks a package against a minisign key and signature, both of which arrive as base64 around a
 * small text file whose own data lines are base64 again. One function removes the outer layer, the
 * parsers cut the inner lines into fixed-size fields, and the verifier then compares key ids and
 * checks the package signature, the signature over the trusted comment, and the comment's text.
 * Success is returned only after the last of these steps. No state outlives a call.
 */
#include "core/update_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/unicode.h"

namespace tovan::core {
namespace {

constexpr std::string_view kEncodingError = "Invalid update signature encoding";
constexpr std::string_view kTextError = "Invalid update signature text";
constexpr std::string_view kKeyError = "Invalid update public key";
constexpr std::string_view kSignatureError = "Invalid update signature";
// Shared by every check after parsing, so the message does not tell which of them failed.
constexpr std::string_view kMismatch = "Update signature does not match; installation blocked";

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  // Held without its "trusted comment: " prefix, because the global signature covers only the text
  // after it.
  std::string trusted_comment;
  // Made over the 64 signature bytes followed by the trusted comment, which ties the comment to
  // this one signature.
  std::array<std::uint8_t, 64> global_signature{};
};

// Lines split at "\n" with a trailing "\r" dropped; empty lines at the end
// (a final line break) are not counted.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Blank lines between others are kept, since the parsers find their data by line position:
  // "a\r\n\nb\n" gives "a", "" and "b".
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The exact length is required because the parsers index and copy at fixed offsets without further
// checks.
std::optional<base::Bytes> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base::decode_base64(line);
  if (!bytes.ok() || bytes.value().size() != size) return std::nullopt;
  return std::move(bytes).value();
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 2) return std::nullopt;
  // 42 bytes: the two letters "Ed", the key id at offset 2 and the key itself at offset 10.
  auto raw = decode_line(lines[1], 2 + 8 + 32);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::optional<Signature> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  auto raw = decode_line(lines[1], 2 + 8 + 64);
  if (!raw || (*raw)[0] != 'E') return std::nullopt;
  Signature sig;
  // The second letter selects what was signed: "D" the BLAKE2b-512 digest of the package, "d" the
  // package bytes themselves. The signature has the same layout in both cases.
  if ((*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[1] != 'd') {
    return std::nullopt;
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_line(lines[3], 64);
  if (!global) return std::nullopt;
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, base::ByteView message,
                    const std::array<std::uint8_t, 64>& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so OpenSSL requires the digest argument to be null and the whole
  // message to be given in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL answers 0 for a mismatch and may answer a negative value for other errors, so only
  // exactly 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(base::ByteView data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

base::Result<std::string> decode_update_signature(std::string_view text) {
  // A text that is not UTF-8 cannot be base64 either.
  if (!base::is_valid_utf8(text)) return base::fail(std::string(kEncodingError));
  auto bytes = base::decode_base64(base::trim_white_space(text));
  if (!bytes.ok()) return base::fail(std::string(kEncodingError));
  std::string decoded = base::to_string(bytes.value());
  if (!base::is_valid_utf8(decoded)) return base::fail(std::string(kTextError));
  return decoded;
}

base::Status verify_update_signature(base::ByteView package, std::string_view signature,
                                     std::string_view public_key, std::string_view offered_version) {
  auto key_text = decode_update_signature(public_key);
  if (!key_text.ok()) return key_text.failure();
  auto key = parse_public_key(key_text.value());
  if (!key) return base::fail(std::string(kKeyError));

  auto sig_text = decode_update_signature(signature);
  if (!sig_text.ok()) return sig_text.failure();
  auto sig = parse_signature(sig_text.value());
  if (!sig) return base::fail(std::string(kSignatureError));

  // The id only names a key and proves nothing by itself; it rules out a signature made with
  // another key before the package is hashed.
  if (sig->key_id != key->key_id) return base::fail(std::string(kMismatch));
  if (sig->prehashed) {
    auto digest = blake2b512(package);
    if (!digest || !ed25519_verify(key->key, *digest, sig->signature)) return base::fail(std::string(kMismatch));
  } else if (!ed25519_verify(key->key, package, sig->signature)) {
    return base::fail(std::string(kMismatch));
  }
  // The string serves as a byte buffer: it is built from iterators, so zero bytes within the
  // signature are kept and counted.
  std::string global_message(sig->signature.begin(), sig->signature.end());
  global_message += sig->trusted_comment;
  if (!ed25519_verify(key->key, base::as_bytes(global_message), sig->global_signature)) {
    return base::fail(std::string(kMismatch));
  }
  // Without this a correctly signed older package could be offered as new.
  std::string expected = "tovan-chat " + std::string(offered_version) + " " + std::string(kUpdateTarget);
  // Compared only after the global signature has confirmed the comment. The whole text must be
  // equal, so a comment with an extra field at its end is refused too.
  if (sig->trusted_comment != expected) return base::fail(std::string(kMismatch));
  return base::ok();
}

}  // namespace tovan::core
