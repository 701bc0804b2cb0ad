/*
 * Checks attachment encryption from the JSON description to the plaintext and back.
 * read_encrypted_file turns a description into a key, which the decrypt functions apply to the
 * ciphertext after comparing its SHA-256; encrypt_attachment produces a new key with the
 * ciphertext, and encrypted_file_object writes that key out as a description. The fixed vector
 * ties the result to an outside implementation, while the round trip shows only that the two
 * directions agree.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "matrix/crypto/attachments.h"

namespace tovan::matrix::crypto {
namespace {
namespace json = boost::json;

// Computed independently with `openssl enc -aes-256-ctr` and `openssl dgst -sha256`.
constexpr std::string_view kPlaintext = "Tovan attachment test vector: the quick brown fox jumps over the lazy dog.";
// Counter mode adds no padding, so this is as long as the plaintext: 74 bytes, which is four full
// blocks and a partial one of 10.
constexpr std::string_view kCiphertextHex =
    "9c5e546fb7c8493022609b9e41b39e6bf599a1a2e3a72c1fcc9a2b876516fa7b09b93e1fafabb37d9f755fa5b4ae97ab46c23cc546"
    "74813d737d751cbf58b3f30a6a721713dc5ca849dd";

// Parsed anew on each call, so a test may alter its copy. The binary fields are base64 without
// padding: 43 characters for the 32-byte key and hash, 22 for the 16-byte counter block.
json::value known_file() {
  return json::parse(R"({
    "url": "mxc://example.org/abc",
    "v": "v2",
    "key": {"alg": "A256CTR", "ext": true, "k": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
            "key_ops": ["encrypt", "decrypt"], "kty": "oct"},
    "iv": "8OHSw7SllocAAAAAAAAAAA",
    "hashes": {"sha256": "pwiNIkziG4WIQn7NODEAkq/ukQLVnFETlvLLhoobFpE"}
  })");
}

TEST(EncryptedAttachment, DecryptsKnownVector) {
  auto key = read_encrypted_file(known_file());
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->url, "mxc://example.org/abc");
  auto ciphertext = base::hex_decode(kCiphertextHex);
  ASSERT_TRUE(ciphertext.ok());
  auto plaintext = decrypt_attachment(*key, *ciphertext);
  ASSERT_TRUE(plaintext.ok()) << plaintext.error();
  EXPECT_EQ(base::to_string(*plaintext), kPlaintext);
  // Decrypting in place overwrites its buffer, so it gets a copy.
  auto in_place = *ciphertext;
  ASSERT_TRUE(decrypt_attachment_in_place(*key, in_place).ok());
  EXPECT_EQ(base::to_string(in_place), kPlaintext);
}

TEST(EncryptedAttachment, TamperedCiphertextIsRefusedWhole) {
  auto key = read_encrypted_file(known_file());
  ASSERT_TRUE(key.ok());
  auto ciphertext = *base::hex_decode(kCiphertextHex);
  for (std::size_t at : {std::size_t{0}, ciphertext.size() / 2, ciphertext.size() - 1}) {
    auto tampered = ciphertext;
    // One flipped bit at the first, middle or last byte. Counter mode alone would decrypt it
    // without an error, to plaintext with the same bit flipped, so only the hash can reveal the
    // change.
    tampered[at] ^= 0x01;
    auto result = decrypt_attachment(*key, tampered);
    ASSERT_FALSE(result.ok()) << at;
    EXPECT_EQ(result.error(), "The encrypted attachment does not match its hash.");
    auto in_place = tampered;
    EXPECT_FALSE(decrypt_attachment_in_place(*key, in_place).ok()) << at;
    // This holds only if the whole hash is checked before the first byte is written.
    EXPECT_EQ(in_place, tampered) << at;  // not one byte decrypted
  }
  auto truncated = ciphertext;
  truncated.pop_back();
  EXPECT_FALSE(decrypt_attachment(*key, truncated).ok());
}

TEST(EncryptedAttachment, RefusesDescriptionsItCannotTrust) {
  struct Case { std::string_view what; std::function<void(json::object&)> change; };
  std::vector<Case> cases{
      {"version 1", [](json::object& f) { f["v"] = "v1"; }},
      {"no version", [](json::object& f) { f.erase("v"); }},
      {"other algorithm", [](json::object& f) { f["key"].as_object()["alg"] = "A128CTR"; }},
      {"other key type", [](json::object& f) { f["key"].as_object()["kty"] = "RSA"; }},
      {"no decrypt operation", [](json::object& f) { f["key"].as_object()["key_ops"] = json::array{"encrypt"}; }},
      {"short key", [](json::object& f) { f["key"].as_object()["k"] = "AAECAwQFBgcICQoLDA0ODw"; }},
      {"short counter block", [](json::object& f) { f["iv"] = "8OHSw7SllocAAAAA"; }},
      {"no SHA-256", [](json::object& f) { f["hashes"] = json::object{{"sha512", "x"}}; }},
      {"hash not base64", [](json::object& f) { f["hashes"].as_object()["sha256"] = "!!"; }},
      {"no url", [](json::object& f) { f.erase("url"); }},
  };
  // Each case changes a fresh description in one respect, so a refusal can come only from that
  // change. The short key decodes to 16 bytes instead of 32, the short counter block to 12 instead
  // of 16.
  for (const auto& c : cases) {
    auto file = known_file();
    c.change(file.as_object());
    EXPECT_FALSE(read_encrypted_file(file).ok()) << c.what;
  }
  EXPECT_FALSE(read_encrypted_file(json::value("text")).ok());
}

TEST(EncryptedAttachment, RoundTripsThroughItsDescription) {
  std::string data(100000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating. The 100,000
  // bytes make 6,250 blocks, so the block counter has to carry beyond its lowest byte.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto encrypted = encrypt_attachment(base::as_bytes(data));
  ASSERT_TRUE(encrypted.ok());
  EXPECT_NE(base::to_string(encrypted->ciphertext), data);
  // The counter half of the block starts at zero.
  ASSERT_EQ(encrypted->key.iv.size(), 16u);
  EXPECT_EQ(base::Bytes(encrypted->key.iv.begin() + 8, encrypted->key.iv.end()), base::Bytes(8, 0));
  // The address is set by the caller after encryption; without one, read_encrypted_file would
  // refuse the description.
  encrypted->key.url = "mxc://example.org/def";
  auto file = encrypted_file_object(encrypted->key);
  auto key = read_encrypted_file(json::value(file));
  ASSERT_TRUE(key.ok()) << key.error();
  auto plaintext = decrypt_attachment(*key, encrypted->ciphertext);
  ASSERT_TRUE(plaintext.ok());
  EXPECT_EQ(base::to_string(*plaintext), data);
  // Two encryptions of the same bytes share neither key nor counter block.
  auto again = encrypt_attachment(base::as_bytes(data));
  ASSERT_TRUE(again.ok());
  // Reusing a key with the same counter block would repeat the keystream, and the XOR of two
  // ciphertexts would then equal the XOR of their plaintexts.
  EXPECT_NE(again->key.key, encrypted->key.key);
  EXPECT_NE(again->key.iv, encrypted->key.iv);
}

}  // namespace
}  // namespace tovan::matrix::crypto
