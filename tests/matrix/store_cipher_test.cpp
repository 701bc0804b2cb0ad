/*
 * Checks that a cipher derived from a passphrase and a salt seals values, proves its passphrase
 * and makes keyed hashes. Every test gets its ciphers from one helper, so two built from equal
 * inputs act like one store opened twice. Sealed bytes begin with the nonce, and several checks
 * cut or change them at that boundary.
 */
#include "matrix/detail/store_cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "matrix/detail/sqlite.h"

namespace tovan::matrix {
namespace {

// Few iterations: the derivation itself is base's, tested there.
constexpr std::uint32_t kIterations = 1000;

// A failed derivation is recorded and gives null; ASSERT_TRUE cannot be used here, because it
// needs a function returning void.
std::unique_ptr<StoreCipher> cipher_for(std::string_view passphrase, std::string_view salt) {
  auto secret = base::Secret::from_text(std::string(passphrase));
  auto cipher = StoreCipher::derive(secret, base::as_bytes(salt), kIterations);
  EXPECT_TRUE(cipher.ok());
  return cipher.ok() ? std::move(*cipher) : nullptr;
}

base::ByteView place(std::string_view text) { return base::as_bytes(text); }

TEST(StoreCipher, OpensOnlyWhatWasSealedForTheSameKindAndPlace) {
  auto cipher = cipher_for("passphrase", "salt-0123456789a");
  auto sealed = cipher->seal("state", place("room-1"), "the value");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->find("the value"), std::string::npos);
  EXPECT_EQ(cipher->open("state", place("room-1"), base::as_bytes(*sealed)).value_or(""), "the value");

  std::string flipped = *sealed;
  // The first byte after the nonce, so the damage falls in what was sealed; XOR with 1 is sure to
  // change it.
  flipped[StoreCipher::kNonceBytes] ^= 1;
  const std::string damaged(sql::kDamagedStore);
  struct Case { std::string_view kind, where, sealed, why; };
  // Each row spoils one thing and leaves the rest as sealed; all must give the same damaged-store
  // text, whatever the cause.
  for (auto [kind, where, text, why] : std::initializer_list<Case>{
           {"receipt", "room-1", *sealed, "other kind"},
           {"state", "room-2", *sealed, "other place"},
           {"state", "room-1", flipped, "changed byte"},
           {"state", "room-1", std::string_view(*sealed).substr(0, 20), "cut short"},
       }) {
    auto opened = cipher->open(kind, place(where), base::as_bytes(text));
    ASSERT_FALSE(opened.ok()) << why;
    EXPECT_EQ(opened.error(), damaged) << why;
  }
  // The salt stays the same, so the passphrase alone makes the opening fail.
  auto other = cipher_for("other passphrase", "salt-0123456789a");
  EXPECT_FALSE(other->open("state", place("room-1"), base::as_bytes(*sealed)).ok());
}

TEST(StoreCipher, NoTwoSealsShareANonce) {
  auto cipher = cipher_for("passphrase", "salt-0123456789a");
  auto first = cipher->seal("state", place("x"), "same");
  auto second = cipher->seal("state", place("x"), "same");
  ASSERT_TRUE(first.ok() && second.ok());
  // Kind, place and text are equal, so a cipher that reused its nonce would show here.
  EXPECT_NE(first->substr(0, StoreCipher::kNonceBytes), second->substr(0, StoreCipher::kNonceBytes));
  EXPECT_NE(*first, *second);
}

TEST(StoreCipher, CheckValueProvesThePassphrase) {
  auto cipher = cipher_for("passphrase", "salt-0123456789a");
  auto check = cipher->check_value();
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(cipher_for("passphrase", "salt-0123456789a")->opens_check(*check));
  EXPECT_FALSE(cipher_for("passphrase!", "salt-0123456789a")->opens_check(*check));
  EXPECT_FALSE(cipher_for("passphrase", "salt-0123456789b")->opens_check(*check));
  // A check value cut down to its nonce must be refused, even by the cipher that made it.
  EXPECT_FALSE(cipher->opens_check(base::ByteView(*check).first(StoreCipher::kNonceBytes)));
}

TEST(StoreCipher, HiddenKeysDependOnTheKeyAndEveryPart) {
  auto cipher = cipher_for("passphrase", "salt-0123456789a");
  const auto hidden = cipher->hmac({"key", "a"});
  // Unlike sealing, hashing draws nothing fresh: equal inputs give equal bytes from a separately
  // derived cipher.
  EXPECT_EQ(cipher_for("passphrase", "salt-0123456789a")->hmac({"key", "a"}), hidden);
  EXPECT_EQ(cipher->hmac({"ke", "ya"}), hidden);  // the parts are one text; callers separate them
  EXPECT_NE(cipher->hmac({"key", "b"}), hidden);
  EXPECT_NE(cipher_for("other", "salt-0123456789a")->hmac({"key", "a"}), hidden);
}

}  // namespace
}  // namespace tovan::matrix
