/*
 * Seals and opens secrets with AES-256-CTR and HMAC-SHA-256, using a pair of keys derived from the
 * storage key and the secret's name. Sealing encrypts first and takes the MAC over the ciphertext;
 * opening checks that MAC before it decrypts. A storage key is tested the same way, by sealing a
 * fixed block and comparing the MAC with the one in its description. The functions share no state,
 * and the JSON they exchange carries its binary fields as base64.
 */
#include "matrix/crypto/secret_storage.h"

#include <boost/json.hpp>

#include <stdexcept>
#include <string>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"

namespace json = boost::json;

namespace tovan::matrix::crypto {

namespace {

constexpr std::size_t kIvLength = 16;

// The AES key and the MAC key for one secret name; wiped when dropped.
struct DerivedKeys {
  base::Bytes bytes;
  // Declaring the destructor suppresses the implicit move, so passing a DerivedKeys on copies the
  // bytes, and each copy wipes its own. Of the 64 bytes, 0 to 31 are the AES key and 32 to 63 the
  // MAC key.
  ~DerivedKeys() { base::secure_zero(bytes.data(), bytes.size()); }
  base::ByteView aes() const { return base::ByteView(bytes).first(32); }
  base::ByteView mac() const { return base::ByteView(bytes).subspan(32, 32); }
};

// The name takes part in the derivation, so a secret sealed under one name fails its MAC when
// opened under another.
base::Result<DerivedKeys> derive(base::SecretView key, std::string_view name) {
  const std::array<std::uint8_t, 32> salt{};
  auto bytes = base::hkdf_sha256(key.reveal_bytes(), salt, base::as_bytes(name), 64);
  if (!bytes) return bytes.failure();
  return DerivedKeys{std::move(*bytes)};
}

using base::text_member;

// Throws where the other helpers return a failure, so describe_secret_storage_key and
// encrypt_secret can throw as well.
base::Bytes new_iv() {
  auto iv = base::random_bytes(kIvLength);
  if (!iv) throw std::runtime_error("no random bytes");
  // Bit 63 cleared: the counter never carries out of the low half, whatever the AES-CTR flavour.
  (*iv)[8] &= 0x7f;
  return std::move(*iv);
}

struct Sealed {
  base::Bytes ciphertext;
  base::Sha256Digest mac;
};

base::Result<Sealed> seal(base::SecretView key, std::string_view name, base::ByteView iv, base::ByteView plaintext) {
  auto keys = derive(key, name);
  if (!keys) return keys.failure();
  auto ciphertext = base::aes256_ctr(keys->aes(), iv, plaintext);
  if (!ciphertext) return ciphertext.failure();
  auto mac = base::hmac_sha256(keys->mac(), *ciphertext);
  return Sealed{std::move(*ciphertext), mac};
}

}  // namespace

base::Status check_secret_storage_key(const json::object& description, base::SecretView key) {
  if (text_member(description, "algorithm") != kSecretStorageAlgorithm) {
    return base::fail("The account's secret storage uses an unsupported algorithm");
  }
  if (key.size() != 32) return base::fail(std::string(kWrongSecretStorageKey));
  const bool has_iv = description.contains("iv");
  const bool has_mac = description.contains("mac");
  // Skipped only when both fields are absent; a description with just one of them goes on to the
  // decoding below.
  if (!has_iv && !has_mac) return base::ok();
  auto iv = base::decode_base64_any(text_member(description, "iv"));
  auto mac = base::decode_base64_any(text_member(description, "mac"));
  if (!iv || !mac || iv->size() != kIvLength) return base::fail("The account's secret storage key description is invalid");
  const std::array<std::uint8_t, 32> zeros{};
  // The IV comes from the description, so the right key reproduces the stored MAC exactly. The
  // ciphertext of this check is not used.
  auto check = seal(key, "", *iv, zeros);
  if (!check) return check.failure();
  if (!base::constant_time_equal(check->mac, *mac)) return base::fail(std::string(kWrongSecretStorageKey));
  return base::ok();
}

// Makes the same seal that check_secret_storage_key repeats, so the key described here passes that
// check later.
json::object describe_secret_storage_key(base::SecretView key) {
  auto iv = new_iv();
  const std::array<std::uint8_t, 32> zeros{};
  auto check = seal(key, "", iv, zeros);
  if (!check) throw std::runtime_error("the key check could not be made");
  json::object description;
  description["algorithm"] = kSecretStorageAlgorithm;
  description["iv"] = base::encode_base64_unpadded(iv);
  description["mac"] = base::encode_base64_unpadded(check->mac);
  return description;
}

json::object encrypt_secret(base::SecretView key, std::string_view name, base::SecretView value) {
  // A fresh IV for each call: the derived keys are the same for one key and name, and CTR mode
  // must not reuse a counter block under the same key.
  auto iv = new_iv();
  auto sealed = seal(key, name, iv, value.reveal_bytes());
  if (!sealed) throw std::runtime_error("the secret could not be encrypted");
  json::object encrypted;
  encrypted["iv"] = base::encode_base64_unpadded(iv);
  encrypted["ciphertext"] = base::encode_base64_unpadded(sealed->ciphertext);
  encrypted["mac"] = base::encode_base64_unpadded(sealed->mac);
  return encrypted;
}

base::Result<base::Secret> decrypt_secret(base::SecretView key, std::string_view name,
                                          const json::object& encrypted) {
  auto iv = base::decode_base64_any(text_member(encrypted, "iv"));
  auto ciphertext = base::decode_base64_any(text_member(encrypted, "ciphertext"));
  auto mac = base::decode_base64_any(text_member(encrypted, "mac"));
  if (!iv || !ciphertext || !mac || iv->size() != kIvLength) {
    return base::fail("The secret " + std::string(name) + " in secret storage is invalid");
  }
  auto keys = derive(key, name);
  if (!keys) return keys.failure();
  // The MAC first: nothing is decrypted that the key did not seal.
  auto expected = base::hmac_sha256(keys->mac(), *ciphertext);
  // A wrong key, another secret's name and an altered ciphertext cannot be told apart here and
  // give the same error.
  if (!base::constant_time_equal(expected, *mac)) return base::fail(std::string(kWrongSecretStorageKey));
  auto plaintext = base::aes256_ctr(keys->aes(), *iv, *ciphertext);
  if (!plaintext) return plaintext.failure();
  return base::Secret::take(*plaintext);
}

}  // namespace tovan::matrix::crypto
