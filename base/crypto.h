#pragma once
// Cryptographic primitives on OpenSSL 3. Keys are passed as bytes and their
// length is checked; failures never mention key material.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tovan::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
Sha256Digest sha256(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  void update(std::string_view data);
  // Ends the hash; the object must not be updated afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// RFC 5869 HKDF-SHA-256; length at most 255 * 32 ("Invalid HKDF length").
Result<Bytes> hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::size_t length);

// PBKDF2-HMAC-SHA-256 (iterations >= 1, length >= 1).
Result<Bytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                 std::size_t length);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the
// ciphertext. Decryption fails with "Authentication failed" on any mismatch.
Result<Bytes> aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext,
                                 ByteView associated_data = {});
Result<Bytes> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext_and_tag,
                                 ByteView associated_data = {});

// AES-256-CTR (16-byte initial counter block); the same call encrypts and
// decrypts.
Result<Bytes> aes256_ctr(ByteView key, ByteView iv, ByteView data);

// Streaming AES-256-CTR for data that arrives in pieces.
class Aes256Ctr {
 public:
  static Result<Aes256Ctr> create(ByteView key, ByteView iv);
  Aes256Ctr(Aes256Ctr&&) noexcept;
  Aes256Ctr& operator=(Aes256Ctr&&) noexcept;
  ~Aes256Ctr();
  // Transforms `data` in place.
  Status update(std::span<std::uint8_t> data);

 private:
  struct State;
  explicit Aes256Ctr(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Bytes from the system's secure generator.
Result<Bytes> random_bytes(std::size_t count);
Status fill_random(std::span<std::uint8_t> out);

// Equal length and contents, in time independent of the contents.
bool constant_time_equal(ByteView a, ByteView b);

// Overwrites memory in a way the compiler cannot drop.
void secure_zero(void* data, std::size_t size);
inline void secure_zero(std::span<std::uint8_t> data) { secure_zero(data.data(), data.size()); }
void secure_zero(std::string& text);  // zeroes the whole capacity, then clears

// Lower-case hexadecimal.
std::string hex_encode(ByteView bytes);
// Either case, even length; "Invalid hexadecimal text" otherwise.
Result<Bytes> hex_decode(std::string_view text);

}  // namespace tovan::base
