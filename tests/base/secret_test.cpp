#include "base/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace tovan::base {
namespace {

static_assert(!std::is_copy_constructible_v<Secret>);
static_assert(!std::is_convertible_v<Secret, std::string>);
static_assert(!std::is_convertible_v<std::string_view, SecretView>);

TEST(Secret, HoldsAndMovesItsBytes) {
  Secret passphrase = Secret::from_text("correct horse");
  EXPECT_EQ(passphrase.reveal_text(), "correct horse");
  EXPECT_EQ(passphrase.size(), 13u);
  Secret moved = std::move(passphrase);
  EXPECT_EQ(moved.reveal_text(), "correct horse");
  EXPECT_TRUE(passphrase.empty());  // NOLINT: checking the moved-from state on purpose
  Secret copy = moved.clone();
  EXPECT_TRUE(copy.equals(moved));
  EXPECT_FALSE(copy.equals(SecretView(std::string_view("correct horsE"))));
  SecretView view = copy;
  EXPECT_EQ(view.reveal_text(), "correct horse");
}

TEST(Secret, TakingZeroesTheSource) {
  std::string token = "syt_access_token_that_is_long_enough";
  const char* buffer = token.data();
  std::size_t length = token.size();
  Secret secret = Secret::take(token);
  EXPECT_EQ(secret.reveal_text(), "syt_access_token_that_is_long_enough");
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(std::string(buffer, length), std::string(length, '\0'));

  Bytes key(32, 0x5A);
  Secret from_bytes = Secret::take(key);
  EXPECT_TRUE(key.empty());
  EXPECT_EQ(from_bytes.reveal_bytes().size(), 32u);
  EXPECT_EQ(from_bytes.reveal_bytes()[31], 0x5A);
}

}  // namespace
}  // namespace tovan::base
