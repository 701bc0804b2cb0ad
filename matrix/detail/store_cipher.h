#pragma once
// The account store's cipher: two keys derived from the store passphrase
// (PBKDF2-HMAC-SHA-256), one sealing values with AES-256-GCM bound to their
// kind and place, one hiding lookup keys with HMAC-SHA-256.
//
// Not thread-safe: it belongs to one EncryptedDatabase.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"

namespace tovan::matrix {

class StoreCipher {
 public:
  static constexpr std::size_t kNonceBytes = 12;

  static base::Result<std::unique_ptr<StoreCipher>> derive(base::SecretView passphrase, base::ByteView salt,
                                                           std::uint32_t iterations);
  ~StoreCipher();
  StoreCipher(const StoreCipher&) = delete;
  StoreCipher& operator=(const StoreCipher&) = delete;

  // The value kept beside the salt that proves a passphrase: a random nonce and
  // a fixed text sealed under it.
  base::Result<base::Bytes> check_value() const;
  bool opens_check(base::ByteView check) const;

  // HMAC-SHA-256 of the parts, one after the other.
  std::array<std::uint8_t, 32> hmac(std::initializer_list<std::string_view> parts) const;

  // Nonce, ciphertext and tag; `kind` and `where` are bound to it, not stored.
  base::Result<std::string> seal(std::string_view kind, base::ByteView where, std::string_view value);
  // Fails with sql::kDamagedStore when the value was not sealed for this kind and place.
  base::Result<std::string> open(std::string_view kind, base::ByteView where, base::ByteView sealed) const;

 private:
  StoreCipher() = default;
  base::Status prepare();
  std::array<std::uint8_t, kNonceBytes> next_nonce();

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovan::matrix
