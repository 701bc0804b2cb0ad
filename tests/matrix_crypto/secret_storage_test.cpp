// Recovery key text and secret storage encryption, checked against vectors
// computed independently (base58 and HKDF/AES-CTR/HMAC written out separately).

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "base/base64.h"
#include "matrix/crypto/recovery_key.h"
#include "matrix/crypto/secret_storage.h"

namespace tovan::matrix::crypto {
namespace {
namespace json = boost::json;

// The key behind kKeyText and the secret storage vectors below: the 32 bytes 0x01 to 0x20. Change
// one byte and those constants stop matching.
std::string key_bytes_1_to_32() {
  std::string key;
  for (int i = 1; i <= 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

// Twelve groups of four, 48 base58 characters for 35 bytes: the prefix 0x8B 0x01, the 32 key bytes
// and a parity byte that brings the XOR of all bytes to zero. The bytes 1 to 32 XOR to 0x20 and
// the prefix to 0x8A, so the parity byte is 0xAA.
constexpr std::string_view kKeyText = "EsT1 H3Wm yHnZ VYce KwM9 c6Gk nX71 3FkR Yz9x vary hjQh 5m7X";

TEST(RecoveryKey, EncodesInGroupsOfFourAndReadsBack) {
  const auto key = key_bytes_1_to_32();
  auto text = encode_recovery_key(base::SecretView(key));
  EXPECT_EQ(text.reveal_text(), kKeyText);
  auto back = decode_recovery_key(text.reveal_text());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->reveal_text(), key);

  // A key of zero bytes keeps its length through base58.
  const std::string zeros(32, '\0');
  // The zero bytes sit behind the nonzero prefix, so they are not leading zeros of the base58
  // number. The parity byte is then the XOR of the prefix alone, 0x8B ^ 0x01 = 0x8A.
  auto zero_text = encode_recovery_key(base::SecretView(zeros));
  EXPECT_EQ(zero_text.reveal_text(), "EsSz ygLv VP1b xF1C v7kE eBQx MxDP buG5 w25T L3b6 hfyG Kkrd");
  auto zero_back = decode_recovery_key(zero_text.reveal_text());
  ASSERT_TRUE(zero_back);
  EXPECT_EQ(zero_back->reveal_text(), zeros);
}

TEST(RecoveryKey, ReadsTextWithWhiteSpaceAnywhereAndRefusesEachFaultWithItsText) {
  struct Case {
    std::string text;
    std::string_view error;  // empty: read as the 1..32 key
  };
  // A valid text holds 2 + 32 + 1 = 35 bytes; the rows with 31 and 33 key bytes hold 34 and 36.
  // Empty text and two lone groups must report the length too, not the parity or the prefix, and
  // so must the 5000 characters, which are all valid base58. Dashes are not white space, so a text
  // grouped with them fails on its characters.
  const std::vector<Case> cases{
      {std::string(kKeyText), ""},
      {"EsT1H3WmyHnZVYceKwM9c6GknX713FkRYz9xvaryhjQh5m7X", ""},
      {"  EsT1 H3\nWm yHnZ\tVYce KwM9 c6Gk\r\nnX71 3FkR Yz9x vary hjQh 5m7X \n", ""},
      {"E s T 1 H 3 W m y H n Z V Y c e K w M 9 c 6 G k n X 7 1 3 F k R Y z 9 x v a r y h j Q h 5 m 7 X", ""},
      // One character changed: the parity byte no longer matches.
      {"EsT1 H3Wm yHnZ VYce KwM9 c6Gk nX71 3FkR Yz9x vary hjQh 5m7Y", kRecoveryKeyBadParity},
      {"EsT1 H3Wm yHnZ VYce KwM8 c6Gk nX71 3FkR Yz9x vary hjQh 5m7X", kRecoveryKeyBadParity},
      // The prefix 0x8B 0x02.
      {"EsUK Kpbf 3EE8 jdPN M3p5 m1ie K2SX 1gVA GGEA jd4E 3YjB Hc88", kRecoveryKeyBadPrefix},
      // 31 and 33 key bytes behind a correct prefix and parity.
      {"49Fx Lwwn 5bch SVuw DuBu haNE ztgR UhVs RTzm PZbS 5hRQ 8TK", kRecoveryKeyBadLength},
      {"24Df nDp6 RVT6 6QzY Kkas vytG YFus VAx6 fNBG ZqWT bGnB Zv1X P8", kRecoveryKeyBadLength},
      {"", kRecoveryKeyBadLength},
      {"EsT1 H3Wm", kRecoveryKeyBadLength},
      // Characters left out of base58 because they look alike.
      {"EsT1 H3Wm yHnZ VYce KwM9 c6Gk nX71 3FkR Yz9x vary hjQh 5m70", kRecoveryKeyBadCharacter},
      {"EsT1 H3Wm yHnZ VYce KwM9 c6Gk nX71 3FkR Yz9x vary hjQh 5m7O", kRecoveryKeyBadCharacter},
      {"EsT1 H3Wm yHnZ VYce KwM9 c6Gk nX71 3FkR Yz9x vary hjQh 5m7I", kRecoveryKeyBadCharacter},
      {"EsT1 H3Wm yHnZ VYce KwM9 c6Gk nX71 3FkR Yz9x vary hjQh 5m7l", kRecoveryKeyBadCharacter},
      {"EsT1-H3Wm-yHnZ-VYce-KwM9-c6Gk-nX71-3FkR-Yz9x-vary-hjQh-5m7X", kRecoveryKeyBadCharacter},
      {std::string(5000, 'z'), kRecoveryKeyBadLength},
  };
  const auto key = key_bytes_1_to_32();
  for (const auto& c : cases) {
    auto decoded = decode_recovery_key(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
      EXPECT_EQ(decoded->reveal_text(), key) << c.text;
    } else {
      // The error has to be the exact constant of the row, so a text refused for the wrong reason
      // fails here as well.
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
  }
}

TEST(RecoveryKey, RandomKeysRoundTrip) {
  for (int round = 0; round < 200; ++round) {
    std::string key(32, '\0');
    for (auto& c : key) c = static_cast<char>(std::rand() & 0xff);
    // Round 1 forces a first key byte of zero, which random bytes give only about once in 256
    // keys.
    if (round == 1) key[0] = '\0';
    // The encoded text is a temporary that lives to the end of this statement, so the decoder has
    // to read it within the same expression.
    auto back = decode_recovery_key(encode_recovery_key(base::SecretView(key)).reveal_text());
    ASSERT_TRUE(back) << round << ": " << back.error();
    EXPECT_EQ(back->reveal_text(), key) << round;
  }
}

// Independently computed: key 1..32, iv 100..115, the check of 32 zero bytes
// with the empty name, and the secret "m.cross_signing.master" holding the
// unpadded base64 of the bytes 50..81.
constexpr std::string_view kCheckIv = "ZGVmZ2hpamtsbW5vcHFycw==";
constexpr std::string_view kCheckMac = "bNuC0W7nxBUYPY7gVA8z78NhyRlE8kGDgATL1/Oe96k=";
// 43 characters, the base64 of 32 bytes without its one '='. This text, not the raw bytes, is what
// gets encrypted.
constexpr std::string_view kSecretValue = "MjX9YWF5FJu1Rpb1Vz2MHKRADUPCW2hPDnwOGQ5CJJU";
// CTR mode keeps the length: 43 bytes of text give 43 bytes of ciphertext, which is 60 base64
// characters with two '=' at the end.
constexpr std::string_view kSecretCiphertext = "ISox6o4qCkssdNssUViA7I0/PDe+X0NiSZwnkWZsaK4LfW69HM/HbPJXph==";
constexpr std::string_view kSecretMac = "nkjswem68i2+C7vJLSxnIGJEoaaGD7E9oH5I9QRtSz7=";

std::string unpad(std::string_view text) {
  std::string out(text);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

TEST(SecretStorage, KeyCheckByIvAndMac) {
  const auto key = key_bytes_1_to_32();
  std::string other = key;
  // Turns the last byte from 32 into 33. A single wrong bit is enough to make the MAC differ.
  other[31] ^= 1;
  struct Case {
    json::object description;
    // A view into key or other, which both have to outlive the table.
    std::string_view with_key;
    bool valid;
  };
  const std::string algorithm(kSecretStorageAlgorithm);
  // The check recomputes the MAC over 32 zero bytes with the given key and the stored iv. Padded
  // and unpadded base64 both have to be read. The iv "AAAA" decodes to three bytes instead of 16
  // and counts as damage, not as a missing check.
  const std::vector<Case> cases{
      {{{"algorithm", algorithm}, {"iv", kCheckIv}, {"mac", kCheckMac}}, key, true},
      {{{"algorithm", algorithm}, {"iv", unpad(kCheckIv)}, {"mac", unpad(kCheckMac)}}, key, true},
      {{{"algorithm", algorithm}, {"iv", kCheckIv}, {"mac", kCheckMac}}, other, false},
      // Nothing to check against: valid, as the protocol says.
      {{{"algorithm", algorithm}}, key, true},
      {{{"algorithm", algorithm}}, other, true},
      // Half a check, or a damaged one, is not taken as no check.
      {{{"algorithm", algorithm}, {"mac", kCheckMac}}, key, false},
      {{{"algorithm", algorithm}, {"iv", "AAAA"}, {"mac", kCheckMac}}, key, false},
      {{{"algorithm", "m.secret_storage.v2.other"}, {"iv", kCheckIv}, {"mac", kCheckMac}}, key, false},
  };
  for (const auto& c : cases) {
    auto checked = check_secret_storage_key(c.description, base::SecretView(c.with_key));
    EXPECT_EQ(checked.ok(), c.valid) << json::serialize(c.description);
  }
  // A description written here checks with its key and not with another.
  auto written = describe_secret_storage_key(base::SecretView(key));
  EXPECT_TRUE(check_secret_storage_key(written, base::SecretView(key)));
  auto refused = check_secret_storage_key(written, base::SecretView(other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kWrongSecretStorageKey);
  EXPECT_EQ(written.at("iv").as_string().find('='), json::string::npos);
}

TEST(SecretStorage, ReadsSecretsAsOtherClientsWriteThem) {
  const auto key = key_bytes_1_to_32();
  for (bool padded : {true, false}) {
    json::object encrypted{{"iv", padded ? std::string(kCheckIv) : unpad(kCheckIv)},
                           {"ciphertext", padded ? std::string(kSecretCiphertext) : unpad(kSecretCiphertext)},
                           {"mac", padded ? std::string(kSecretMac) : unpad(kSecretMac)}};
    // The secret's name goes into the derivation of the AES and MAC keys, so the renamed call
    // below derives other keys and stops at the MAC. It gives the same error as a wrong key would.
    auto value = decrypt_secret(base::SecretView(key), kMasterKeySecret, encrypted);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->reveal_text(), kSecretValue);
    // The name is bound in: the same data under another name does not open.
    auto renamed = decrypt_secret(base::SecretView(key), kSelfSigningKeySecret, encrypted);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), kWrongSecretStorageKey);
  }
  json::object tampered{{"iv", kCheckIv}, {"ciphertext", kSecretCiphertext}, {"mac", kSecretMac}};
  tampered["ciphertext"] = "JSos2d2nJhuymWawEWvG8X2/LAv+K4RfRAhqtSDieJ3BiU57PI/ElRBZkg==";
  EXPECT_FALSE(decrypt_secret(base::SecretView(key), kMasterKeySecret, tampered));
  // Missing members must come back as an error, not as an exception from the JSON lookup.
  EXPECT_FALSE(decrypt_secret(base::SecretView(key), kMasterKeySecret, json::object{{"iv", kCheckIv}}));
}

TEST(SecretStorage, WritesUnpaddedAndReadsBack) {
  const auto key = key_bytes_1_to_32();
  auto encrypted = encrypt_secret(base::SecretView(key), kBackupKeySecret, base::SecretView(kSecretValue));
  for (auto* member : {"iv", "ciphertext", "mac"}) {
    ASSERT_TRUE(encrypted.at(member).is_string()) << member;
    EXPECT_EQ(encrypted.at(member).as_string().find('='), json::string::npos) << member;
  }
  auto iv = base::decode_base64_any(encrypted.at("iv").as_string());
  ASSERT_TRUE(iv);
  ASSERT_EQ(iv->size(), 16u);
  // Byte 8 holds bits 63 to 56 of the 16-byte counter block, and its top bit, bit 63, has to be
  // clear because AES-CTR implementations differ in how they carry the counter. A random byte
  // passes half the time, so code that stopped clearing the bit would fail here only now and then.
  EXPECT_EQ((*iv)[8] & 0x80, 0);
  auto back = decrypt_secret(base::SecretView(key), kBackupKeySecret, encrypted);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->reveal_text(), kSecretValue);
  // A fresh IV each time.
  auto again = encrypt_secret(base::SecretView(key), kBackupKeySecret, base::SecretView(kSecretValue));
  // The same key and name give the same AES key, and a repeated IV would repeat the CTR keystream,
  // which reveals the XOR of the two plaintexts.
  EXPECT_NE(again.at("iv"), encrypted.at("iv"));
}

}  // namespace
}  // namespace tovan::matrix::crypto
