/*
 * Pins the crypto helpers to fixed answers: published vectors for hashing, key derivation and AES,
 * plus a direct comparison with OpenSSL for PBKDF2. Most tests walk a table of inputs and expected
 * hex, so a mismatch prints as readable text. Calls that can fail are mostly checked with ASSERT
 * before their value is read, since a failed result has none. Other cases fix the limits: refused
 * sizes, exact error texts, tampered data and empty input. The streaming forms of SHA-256 and
 * AES-CTR must give the same bytes as the one-call forms.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovan::base {
namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. Bad hex therefore
// marks the test as failed and goes on with empty bytes.
Bytes hex(std::string_view text) {
  auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes.ok()) << text;
  return bytes.ok() ? *bytes : Bytes();
}

Bytes repeated(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// Both ends are included: range(0x00, 0x0c) gives 13 bytes, and a last value below the first gives
// none. The counter is an int so that a range ending at 0xff stops; an 8-bit counter would wrap to
// 0 and loop forever.
Bytes range(int first, int last) {
  Bytes out;
  for (int i = first; i <= last; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// The 56-byte message matters for its length: the padding needs at least 9 more bytes, 65 in all,
// so it spills into a second 64-byte block.
TEST(Crypto, Sha256KnownAnswers) {
  struct Case { std::string in; std::string_view digest; };
  for (const auto& [in, digest] : std::initializer_list<Case>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           {std::string(1000000, 'a'),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
       }) {
    EXPECT_EQ(hex_encode(sha256(in)), digest) << in.size();
    // The same hash fed in uneven pieces.
    Sha256 pieces;
    // Since 7 doesn't divide 64, pieces straddle block borders: the tenth covers bytes 63 to 69.
    // The hash must carry a part-filled block from one update to the next. For the empty input the
    // loop never runs, so finish is also tested without an update.
    for (std::size_t at = 0; at < in.size(); at += 7) pieces.update(std::string_view(in).substr(at, 7));
    EXPECT_EQ(hex_encode(pieces.finish()), digest) << in.size();
  }
}

// Keys on both sides of the 64-byte block are needed: shorter ones are padded with zeros, while
// the 131-byte ones are hashed down to 32 bytes first.
TEST(Crypto, HmacSha256MatchesRfc4231) {
  struct Case { Bytes key, data; std::string_view mac; };
  for (const auto& [key, data, mac] : std::initializer_list<Case>{
           {repeated(0x0b, 20), to_bytes("Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
           {to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
           {repeated(0xaa, 20), repeated(0xdd, 50),
            "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
           {range(1, 25), repeated(0xcd, 50),
            "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
           {repeated(0xaa, 131), to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
           {repeated(0xaa, 131),
            to_bytes("This is a test using a larger than block-size key and a larger than "
                     "block-size data. The key needs to be hashed before being used by the HMAC "
                     "algorithm."),
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
       }) {
    EXPECT_EQ(hex_encode(hmac_sha256(key, data)), mac);
  }
  // Empty key and data are valid inputs, not a crash.
  EXPECT_EQ(hex_encode(hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Output is made in 32-byte blocks and cut to length: 42 bytes take two blocks and 82 take three,
// so chaining and the cut are both covered. The last row leaves out salt and info.
TEST(Crypto, HkdfSha256MatchesRfc5869) {
  struct Case { Bytes ikm, salt, info; std::size_t length; std::string_view okm; };
  for (const auto& [ikm, salt, info, length, okm] : std::initializer_list<Case>{
           {repeated(0x0b, 22), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
           {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
            "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
           {repeated(0x0b, 22), {}, {}, 42,
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
       }) {
    auto derived = hkdf_sha256(ikm, salt, info, length);
    ASSERT_TRUE(derived.ok()) << derived.error();
    EXPECT_EQ(hex_encode(*derived), okm);
  }
  // HKDF numbers its blocks with one byte starting at 1, so it can give at most 255 * 32 = 8160
  // bytes. Zero and 8161 are refused, and 8160 itself must work.
  EXPECT_EQ(hkdf_sha256(repeated(1, 32), {}, {}, 0).error(), "Invalid HKDF length");
  EXPECT_EQ(hkdf_sha256(repeated(1, 32), {}, {}, 255 * 32 + 1).error(), "Invalid HKDF length");
  EXPECT_EQ(hkdf_sha256(repeated(1, 32), {}, {}, 255 * 32)->size(), 255u * 32);
}

// The 64-byte row needs two output blocks, each derived with its own block number; the 4096-round
// row tests the chain of rounds.
TEST(Crypto, Pbkdf2HmacSha256KnownAnswers) {
  struct Case { std::string_view password, salt; std::uint32_t iterations; std::size_t length; std::string_view key; };
  for (const auto& [password, salt, iterations, length, key] : std::initializer_list<Case>{
           {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
           {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
           {"passwd", "salt", 1, 64,
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef31"
            "7c71b845b1e30bd509112041d3a19783"},
       }) {
    auto derived = pbkdf2_hmac_sha256(as_bytes(password), as_bytes(salt), iterations, length);
    ASSERT_TRUE(derived.ok()) << derived.error();
    EXPECT_EQ(hex_encode(*derived), key) << password << " " << iterations;
  }
  // Zero rounds and zero length are errors, not an empty key.
  EXPECT_FALSE(pbkdf2_hmac_sha256(as_bytes("p"), as_bytes("s"), 0, 32).ok());
  EXPECT_FALSE(pbkdf2_hmac_sha256(as_bytes("p"), as_bytes("s"), 1, 0).ok());
}

// The key derivation of every store written so far: the result must stay OpenSSL's, at the edges
// of the key's hashing (passwords of a block and longer), of the output's blocks and of the rounds.
TEST(Crypto, Pbkdf2HmacSha256GivesOpenSslsKeyAtEveryEdge) {
  // A password of 64 bytes still fits the HMAC block, while 65 is hashed first. Together the four
  // loops make 6 * 3 * 4 * 7 = 504 comparisons.
  for (std::size_t password_size : {0, 1, 63, 64, 65, 200}) {
    for (std::size_t salt_size : {0, 16, 100}) {
      for (std::uint32_t iterations : {1u, 2u, 3u, 1000u}) {
        // The lengths sit just below, at and just above one and two 32-byte blocks, where a cut or
        // a block count could be off by one.
        for (std::size_t length : {1, 31, 32, 33, 64, 65, 100}) {
          // Size 0 becomes range(1, 0), which is empty. Sizes must stay at 255 or below for the
          // bytes not to repeat.
          const Bytes password = range(1, static_cast<int>(password_size));
          const Bytes salt = repeated(0xa5, salt_size);
          // An empty vector's data() may be null. This gives OpenSSL a real address to go with a
          // length of 0.
          static const std::uint8_t kEmpty = 0;
          Bytes expected(length);
          ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &kEmpty : password.data()),
                                      static_cast<int>(password.size()), salt.empty() ? &kEmpty : salt.data(),
                                      static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                      static_cast<int>(length), expected.data()),
                    1);
          auto derived = pbkdf2_hmac_sha256(password, salt, iterations, length);
          ASSERT_TRUE(derived.ok()) << derived.error();
          EXPECT_EQ(hex_encode(*derived), hex_encode(expected))
              << "password " << password_size << ", salt " << salt_size << ", " << iterations << " rounds, "
              << length << " bytes";
        }
      }
    }
  }
}

// The sealed form is the ciphertext followed by the 16-byte tag, so an empty plaintext seals to
// the tag alone, 32 hex digits. The last row keeps 120 hex digits, 60 bytes, to end in a partial
// block; its ciphertext is a prefix of the longer one because GCM encrypts in counter mode, while
// the tag changes with the length and the extra data.
TEST(Crypto, AesGcmMatchesNistVectors) {
  const Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = hex("cafebabefacedbaddecaf888");
  const std::string plain =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
      "b16aedf5aa0de657ba637b391aafd255";
  const std::string cipher =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
      "c5f61e6393ba7a0abcc9f662898015ad";
  struct Case { Bytes key, nonce, plaintext, aad; std::string sealed; };
  for (const auto& [k, n, plaintext, aad, sealed] : std::initializer_list<Case>{
           {Bytes(32), Bytes(12), {}, {}, "530f8afbc74536b9a963b4f1c4cb738b"},
           {Bytes(32), Bytes(12), Bytes(16), {},
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
           {key, nonce, hex(plain), {}, cipher + "b094dac5d93471bdec1a502270e3cc6c"},
           {key, nonce, hex(plain.substr(0, 120)), hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
            cipher.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
       }) {
    auto encrypted = aes256_gcm_encrypt(k, n, plaintext, aad);
    ASSERT_TRUE(encrypted.ok()) << encrypted.error();
    EXPECT_EQ(hex_encode(*encrypted), sealed);
    auto decrypted = aes256_gcm_decrypt(k, n, *encrypted, aad);
    ASSERT_TRUE(decrypted.ok()) << decrypted.error();
    EXPECT_EQ(*decrypted, plaintext);
  }
}

// Every row but the two with wrong sizes must give the same error, whether the data, tag, key or
// extra data differs or the input is too short to hold a tag. Those two also pass the wrong extra
// data, so their error texts show that key and nonce lengths are checked before authentication.
TEST(Crypto, AesGcmRefusesTamperingAndBadSizes) {
  const Bytes key(32, 7);
  const Bytes nonce(12, 9);
  const Bytes sealed = *aes256_gcm_encrypt(key, nonce, as_bytes("vault contents"), as_bytes("ctx"));
  Bytes flipped = sealed;
  // Byte 3 lies in the ciphertext, as the 14-byte text comes first; the change to `bad_tag` below
  // hits the tag at the end instead.
  flipped[3] ^= 1;
  Bytes bad_tag = sealed;
  bad_tag.back() ^= 0x80;
  Bytes other_key = key;
  other_key[0] ^= 1;
  struct Case { Bytes key, nonce, data, aad; std::string_view error; };
  for (const auto& [k, n, data, aad, error] : std::initializer_list<Case>{
           {key, nonce, flipped, to_bytes("ctx"), "Authentication failed"},
           {key, nonce, bad_tag, to_bytes("ctx"), "Authentication failed"},
           {key, nonce, sealed, to_bytes("other"), "Authentication failed"},
           {key, nonce, sealed, {}, "Authentication failed"},
           {other_key, nonce, sealed, to_bytes("ctx"), "Authentication failed"},
           {key, nonce, Bytes(sealed.begin(), sealed.begin() + 15), to_bytes("ctx"), "Authentication failed"},
           {key, nonce, {}, {}, "Authentication failed"},
           {Bytes(31), nonce, sealed, {}, "Invalid AES-256 key length"},
           {key, Bytes(16), sealed, {}, "Invalid AES-GCM nonce length"},
       }) {
    auto opened = aes256_gcm_decrypt(k, n, data, aad);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), error);
  }
  // The unchanged input must still open, which shows that the refusals above come from the changes
  // made and not from the setup.
  EXPECT_EQ(to_string(*aes256_gcm_decrypt(key, nonce, sealed, as_bytes("ctx"))), "vault contents");
}

TEST(Crypto, AesCtrMatchesNistVector) {
  const Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  // The IV is the first counter block. Its last two bytes, fe ff, become ff 00 for the second
  // block, so the vector also tests the carry between counter bytes.
  const Bytes iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plain = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
      "f69f2445df4f9b17ad2b417be66c3710");
  const std::string_view cipher =
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988d"
      "dfc9c58db67aada613c2dd08457941a6";
  auto encrypted = aes256_ctr(key, iv, plain);
  ASSERT_TRUE(encrypted.ok());
  EXPECT_EQ(hex_encode(*encrypted), cipher);
  // CTR XORs a key stream onto the data, so the same call decrypts.
  EXPECT_EQ(*aes256_ctr(key, iv, *encrypted), plain);
  // Streaming in uneven pieces gives the same bytes.
  auto stream = Aes256Ctr::create(key, iv);
  ASSERT_TRUE(stream.ok());
  // update changes the bytes in place, so it gets a copy and `plain` stays whole for the checks
  // below.
  Bytes data = plain;
  for (std::size_t at = 0; at < data.size(); at += 5) {
    // The 64 bytes make twelve pieces of 5 and a last one of 4. The fourth piece covers bytes 15
    // to 19 and so crosses a 16-byte block, which means the stream must remember its place inside
    // a block.
    std::size_t size = std::min<std::size_t>(5, data.size() - at);
    ASSERT_TRUE(stream->update(std::span<std::uint8_t>(data.data() + at, size)).ok());
  }
  EXPECT_EQ(hex_encode(data), cipher);
  EXPECT_EQ(aes256_ctr(Bytes(16), iv, plain).error(), "Invalid AES-256 key length");
  EXPECT_EQ(aes256_ctr(key, Bytes(12), plain).error(), "Invalid AES-CTR IV length");
}

TEST(Crypto, RandomAndComparisonHelpers) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two honest 32-byte draws match with a chance of 1 in 2^256, so equality means the generator is
  // broken.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(random_bytes(0)->empty());

  struct Case { std::string_view a, b; bool equal; };
  for (auto [x, y, equal] : std::initializer_list<Case>{
           {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false},
           {"abc", "ab", false}, {"", "a", false}}) {
    EXPECT_EQ(constant_time_equal(as_bytes(x), as_bytes(y)), equal) << x << " " << y;
  }

  // At 28 characters this is too long for the inline buffer of the common standard libraries, so
  // the text lives on the heap.
  std::string secret = "hunter2hunter2hunter2hunter2";
  // Address and capacity are noted before the wipe. The last check reads through this pointer over
  // the full capacity, which holds only while the string keeps its buffer; a secure_zero that
  // released it would break that read.
  const char* data = secret.data();
  std::size_t capacity = secret.capacity();
  secure_zero(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), data);  // the same buffer, now zeroed
  EXPECT_EQ(std::string(data, capacity), std::string(capacity, '\0'));
}

// Decoding takes either letter case and encoding writes lower case, so "Ab" comes back as "ab".
// Odd lengths and a "0x" prefix are refused, and "=" marks success so that empty output differs
// from an error.
TEST(Crypto, HexEncoding) {
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {"00ff10Ab", "=00ff10ab"}, {"", "="}, {"0", "Invalid hexadecimal text"},
           {"0g", "Invalid hexadecimal text"}, {"0x00", "Invalid hexadecimal text"}}) {
    auto decoded = hex_decode(in);
    EXPECT_EQ(decoded.ok() ? "=" + hex_encode(*decoded) : decoded.error(), out) << in;
  }
}

}  // namespace
}  // namespace tovan::base
