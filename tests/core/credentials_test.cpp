/*
 * Runs the shared credential contract suite against the in-memory store, then checks the store's
 * failure texts and the conversion of secrets to JSON and back. MemoryKeyring adapts the store to
 * the interface the suite expects, with plant and peek passing raw blobs straight to it.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.h"
#include "core/credentials.h"
#include "tests/support/credential_contract.h"
#include "tests/support/memory_credential_store.h"

namespace tovan::testing {
namespace {

class MemoryKeyring final : public KeyringUnderTest {
 public:
  core::CredentialStore& store() override { return store_; }
  void plant(const std::string& target, std::string_view blob) override { store_.plant(target, blob); }
  std::optional<std::string> peek(const std::string& target) override { return store_.peek(target); }

 private:
  MemoryCredentialStore store_;
};

std::unique_ptr<KeyringUnderTest> make_memory_keyring() { return std::make_unique<MemoryKeyring>(); }

// The parameter carries a factory function, so a keyring is built on demand and not while tests
// are being registered.
INSTANTIATE_TEST_SUITE_P(Memory, CredentialContract, ::testing::Values(KeyringKind{"Memory", &make_memory_keyring}),
                         keyring_name);

TEST(MemoryCredentialStore, UnavailableKeyringGivesTheFailureTexts) {
  MemoryCredentialStore store;
  // The same store takes two failures in turn; the second replaces the first, and its free text
  // must be reported as given.
  store.set_failure(std::string(core::kKeyringLocked));
  expect_unavailable_keyring_texts(store, core::kKeyringLocked);
  store.set_failure("Couldn't find a collection");
  expect_unavailable_keyring_texts(store, "Couldn't find a collection");
}

TEST(Secrets, JsonValueKeepsTheFiveMembers) {
  auto secrets = make_secrets("tok", "ref", "pass");
  // Set to true because make_secrets leaves it false, so a member lost on the way would be
  // noticed.
  secrets.is_legacy = true;
  const auto object = core::secrets_to_json(secrets);
  EXPECT_TRUE(base::json_equal(
      object, boost::json::parse(
                  R"({"version":2,"accessToken":"tok","refreshToken":"ref","storePassphrase":"pass","isLegacy":true})")));
  auto back = core::secrets_from_json(object);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->refresh_token->reveal_text(), "ref");
  EXPECT_TRUE(back->is_legacy);
}

TEST(Secrets, JsonTextEscapesAndReadsBack) {
  // Covers a quote, a backslash, a newline, a control byte and a two-byte UTF-8 character.
  const std::string tricky = "a\"b\\c\n\x01\xC3\xA9";
  auto text = core::secrets_to_json_text(make_secrets(tricky, std::nullopt, "p"));
  // The raw literal is interrupted for the UTF-8 bytes, since \xC3 inside it would be plain
  // characters. An absent refresh token is written as null, not left out.
  EXPECT_EQ(text.reveal_text(),
            R"({"version":2,"accessToken":"a\"b\\c\n\u0001)" "\xC3\xA9" R"(","refreshToken":null,"storePassphrase":"p","isLegacy":false})");
  auto back = core::secrets_from_json_text(text.reveal_text());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->access_token.reveal_text(), tricky);
}

}  // namespace
}  // namespace tovan::testing
