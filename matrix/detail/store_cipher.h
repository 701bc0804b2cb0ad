#pragma once
// The account store's cipher: two keys, one sealing values with AES-256-GCM
// bound to their kind and place, one hiding lookup keys with HMAC-SHA-256.
// They are either derived from the store passphrase (PBKDF2-HMAC-SHA-256) or,
// for a passphrase the program drew itself, kept in the store wrapped under a
// key derived from it with HKDF-SHA-256: stretching a random 256-bit secret
// costs an attacker nothing more, only every start.
//
// Not thread-safe: it belongs to one EncryptedDatabase. A Sealer seals on another thread.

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
#include "matrix/store_passphrase.h"

namespace tovan::matrix {


class StoreCipher {
 public:
  static constexpr std::size_t kNonceBytes = 12;

  static base::Result<std::unique_ptr<StoreCipher>> derive(base::SecretView passphrase, base::ByteView salt,
                                                           std::uint32_t iterations);
  // The keys of a new store, drawn at random.
  static base::Result<std::unique_ptr<StoreCipher>> draw();
  // The keys kept wrapped by `wrapped_keys`; fails with the wrong-passphrase text when
  // `passphrase` does not unwrap them.
  static base::Result<std::unique_ptr<StoreCipher>> unwrap(base::SecretView passphrase, base::ByteView salt,
                                                           base::ByteView wrapped);
  // This cipher's keys sealed under the HKDF-SHA-256 key of the passphrase and salt.
  base::Result<base::Bytes> wrapped_keys(base::SecretView passphrase, base::ByteView salt) const;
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
  // Seals as seal() does, on a thread of its own: its own cipher context, nonces from the
  // cipher's one counter. It must not outlive the cipher.
  class Sealer {
   public:
    Sealer(Sealer&& other) noexcept;
    Sealer& operator=(Sealer&&) = delete;
    ~Sealer();
    base::Result<std::string> seal(std::string_view kind, base::ByteView where, std::string_view value);

   private:
    friend class StoreCipher;
    Sealer(const StoreCipher& cipher, void* context);
    const StoreCipher* cipher_;
    void* context_;  // the cipher context (OpenSSL's, kept out of this header)
  };
  // Safe beside this cipher's other const calls and other sealers.
  base::Result<Sealer> sealer() const;
  // Fails with sql::kDamagedStore when the value was not sealed for this kind and place.
  base::Result<std::string> open(std::string_view kind, base::ByteView where, base::ByteView sealed) const;

 private:
  StoreCipher() = default;
  static base::Result<std::unique_ptr<StoreCipher>> from_material(base::Bytes& material);
  base::Status prepare();
  std::array<std::uint8_t, kNonceBytes> next_nonce() const;

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovan::matrix
