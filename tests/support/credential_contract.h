/*
 * Defines a parameterised test suite that puts a credential store through writing, reading,
 * replacing and deleting, and compares the outcome with the raw keyring entries. Each test gets
 * its own KeyringUnderTest from the factory in its parameter: store() goes through the code under
 * test, while plant and peek go round it to set up or inspect an entry. Account records are JSON
 * under a current or a legacy target, and service keys are bare text under a third. Refused input
 * and unusable entries must leave what is stored untouched. The closing helper is a plain
 * function, to be called with a store whose keyring cannot be reached.
 */
#pragma once
// The behaviour every credential store must show, whatever keyring is behind
// it. Include in one .cpp of a test program and instantiate it with a
// factory for the keyring under test:
//   INSTANTIATE_TEST_SUITE_P(Memory, CredentialContract,
//                            ::testing::Values(KeyringKind{"Memory", &make_memory_keyring}), keyring_name);

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "base/uuid.h"
#include "core/credentials.h"

namespace tovan::testing {

// A store together with raw access to the keyring entries behind it.
class KeyringUnderTest {
 public:
  // Implementations are destroyed through a std::unique_ptr to this base, which needs the virtual
  // destructor.
  virtual ~KeyringUnderTest() = default;
  virtual core::CredentialStore& store() = 0;
  // Takes the full target, prefix included, and any bytes, so tests can create entries that the
  // store would refuse to write.
  virtual void plant(const std::string& target, std::string_view blob) = 0;
  // Gives std::nullopt for a missing entry, which keeps it apart from an entry that exists but is
  // empty.
  virtual std::optional<std::string> peek(const std::string& target) = 0;
};

using KeyringFactory = std::unique_ptr<KeyringUnderTest> (*)();

// The name becomes part of the test names, so it may hold only ASCII letters, digits and
// underscores and must differ between instantiations.
struct KeyringKind {
  const char* name;
  KeyringFactory make;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KeyringKind; otherwise failures would show the struct as raw bytes.
inline void PrintTo(const KeyringKind& kind, std::ostream* out) { *out << kind.name; }

inline std::string keyring_name(const ::testing::TestParamInfo<KeyringKind>& info) { return info.param.name; }

// A name no other test (or test process) uses.
inline std::string fresh_name(std::string_view prefix) {
  // The random part also keeps names apart between runs, which matters for a keyring that outlives
  // the process: an old entry would break the tests that expect nothing stored.
  return std::string(prefix) + base::create_uuid_v4()->to_simple();
}

inline core::Secrets make_secrets(std::string_view access, std::optional<std::string_view> refresh,
                                  std::optional<std::string_view> passphrase) {
  // Version and legacy flag keep their defaults, which the round trip expects to be 2 and false.
  // An absent refresh token or passphrase stays unset, which is not the same as an empty one.
  core::Secrets secrets;
  secrets.access_token = base::Secret::from_text(access);
  if (refresh) secrets.refresh_token = base::Secret::from_text(*refresh);
  if (passphrase) secrets.store_passphrase = base::Secret::from_text(*passphrase);
  return secrets;
}

// Repeats whole multi-byte characters, which the fill constructor of std::string cannot do because
// it takes a single char.
inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

template <typename T>
std::string error_of(const base::Result<T>& result) {
  // Success maps to a text that no test expects, so an unexpected success fails the comparison
  // with a readable value.
  return result ? std::string("<ok>") : result.error();
}

class CredentialContract : public ::testing::TestWithParam<KeyringKind> {
 protected:
  void SetUp() override { keyring_ = GetParam().make(); }
  core::CredentialStore& store() { return keyring_->store(); }

  // Owned by the fixture, so a reference from store() holds until the end of the test.
  std::unique_ptr<KeyringUnderTest> keyring_;
};

TEST_P(CredentialContract, RoundTripStoresTheCompactRecordUnderTheCurrentTarget) {
  const auto account = fresh_name("round-trip-");
  // The quotes in the token check JSON escaping, and the spaces around the passphrase check that
  // nothing is trimmed.
  ASSERT_TRUE(store().write_secrets(account, make_secrets("token \"1\"", std::nullopt, " pass phrase ")));
  // The comparison is on exact text, so it fixes the field order, the lack of whitespace and the
  // explicit null for a missing refresh token.
  EXPECT_EQ(keyring_->peek("TovanChat.Matrix/" + account),
            R"({"version":2,"accessToken":"token \"1\"","refreshToken":null,"storePassphrase":" pass phrase ","isLegacy":false})");

  auto read = store().read_secrets(account);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  // The first star opens the Result and the second the optional inside it; read must outlive this
  // reference.
  const auto& secrets = **read;
  EXPECT_EQ(secrets.version, 2u);
  EXPECT_EQ(secrets.access_token.reveal_text(), "token \"1\"");
  EXPECT_FALSE(secrets.refresh_token.has_value());
  EXPECT_EQ(secrets.store_passphrase->reveal_text(), " pass phrase ");
  EXPECT_FALSE(secrets.is_legacy);

  // A second write replaces the record as a whole.
  ASSERT_TRUE(store().write_secrets(account, make_secrets("t2", "r2", "p2")));
  auto again = store().read_secrets(account);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->access_token.reveal_text(), "t2");
  // The first record had null here, so the new value shows that the optional field is replaced
  // along with the token.
  EXPECT_EQ((*again)->refresh_token->reveal_text(), "r2");
}

TEST_P(CredentialContract, AccountNamesAreCheckedBeforeTheKeyring) {
  struct Case {
    std::string account;
    bool valid;
  };
  // The prefix counts towards the length, so the filler is sized to bring the whole name to
  // exactly 1024, the longest accepted, or 1025.
  const std::string long_prefix = fresh_name("limit-");
  for (const auto& [account, valid] : std::initializer_list<Case>{
           {long_prefix + std::string(1024 - long_prefix.size(), 'a'), true},
           {long_prefix + std::string(1025 - long_prefix.size(), 'a'), false},
           {"", false},
           {std::string("nul\0inside", 10), false}}) {
    auto read = store().read_secrets(account);
    // For a valid name the read comes before any write, so it must succeed although nothing is
    // stored yet.
    auto written = store().write_secrets(account, make_secrets("a", std::nullopt, "p"));
    if (valid) {
      EXPECT_TRUE(read) << error_of(read);
      EXPECT_TRUE(written) << error_of(written);
    } else {
      // Prints the length and not the name, which can be 1025 characters long or contain a zero
      // byte.
      EXPECT_EQ(error_of(read), "Invalid credential account") << account.size();
      EXPECT_EQ(error_of(written), "Invalid credential account") << account.size();
    }
  }
}

TEST_P(CredentialContract, NothingStoredReadsAsNothing) {
  auto read = store().read_secrets(fresh_name("absent-"));
  ASSERT_TRUE(read) << read.error();
  // The outer Result says whether the keyring answered, the optional whether an entry was there;
  // absence is not an error.
  EXPECT_FALSE(read->has_value());
}

TEST_P(CredentialContract, LegacyTargetIsReadButNeverRewritten) {
  const auto account = fresh_name("legacy-");
  const std::string legacy = R"({"version":2,"accessToken":"old","storePassphrase":"pw"})";
  keyring_->plant("Korvane.Matrix/" + account, legacy);

  auto read = store().read_secrets(account);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->access_token.reveal_text(), "old");
  EXPECT_FALSE((*read)->refresh_token.has_value());  // missing counts as null
  EXPECT_FALSE((*read)->is_legacy);                  // missing counts as false
  // Reading must not migrate: no entry appears under the current target, and the legacy text stays
  // byte for byte the same.
  EXPECT_EQ(keyring_->peek("TovanChat.Matrix/" + account), std::nullopt);
  EXPECT_EQ(keyring_->peek("Korvane.Matrix/" + account), legacy);

  // The next write goes to the current target; the legacy entry stays.
  ASSERT_TRUE(store().write_secrets(account, make_secrets("new", std::nullopt, "pw")));
  // Both entries exist now, so getting "new" shows that the current target wins over the legacy
  // one.
  EXPECT_EQ((*store().read_secrets(account))->access_token.reveal_text(), "new");
  EXPECT_EQ(keyring_->peek("Korvane.Matrix/" + account), legacy);
}

TEST_P(CredentialContract, UnusableRecordsAreReportedAndPreserved) {
  const std::string not_a_record =
      "This legacy credential requires an explicit account recovery; it has been preserved";
  const std::string no_passphrase =
      "The original account encryption passphrase is missing; credentials preserved";
  const std::string bad_record = "Invalid legacy credential record; preserved";
  // 1,281 UTF-16 code units of JSON text (the euro sign is one unit, three UTF-8 bytes).
  const std::string oversized = R"({"version":2,"accessToken":")" +
                                repeat("\xE2\x82\xAC", 1281 - 52) + R"(","storePassphrase":"p"})";
  struct Case {
    std::string blob;
    std::string text;
  };
  // A record must first have the right shape: 2.0, "2" and 4294967296, one more than 32 bits can
  // hold, are all rejected as versions. Only then do versions 0 and 1, or a missing, null or empty
  // passphrase, lead to the passphrase text. The oversized record has 52 units of frame and 1,229
  // euro signs, 1,281 in all, one above the limit.
  for (const auto& [blob, text] : std::initializer_list<Case>{
           {"plain text, not JSON", not_a_record},
           {R"({"accessToken":"a","storePassphrase":"p"})", not_a_record},
           {R"({"version":"2","accessToken":"a","storePassphrase":"p"})", not_a_record},
           {R"({"version":2.0,"accessToken":"a","storePassphrase":"p"})", not_a_record},
           {R"({"version":4294967296,"accessToken":"a","storePassphrase":"p"})", not_a_record},
           {R"({"version":2,"accessToken":7,"storePassphrase":"p"})", not_a_record},
           {R"({"version":2,"accessToken":"a","storePassphrase":"p","isLegacy":"no"})", not_a_record},
           {R"([2,"a","p"])", not_a_record},
           {R"({"version":1,"accessToken":"a","storePassphrase":"p"})", no_passphrase},
           {R"({"version":0,"accessToken":"a","storePassphrase":"p"})", no_passphrase},
           {R"({"version":2,"accessToken":"a","storePassphrase":""})", no_passphrase},
           {R"({"version":2,"accessToken":"a","storePassphrase":null})", no_passphrase},
           {R"({"version":2,"accessToken":"a"})", no_passphrase},
           {"\xFF\xFE{}", "Invalid credential encoding"},
           {oversized, bad_record},
           // The size is judged before the encoding.
           {oversized + "\xFF", bad_record}}) {
    const auto account = fresh_name("unusable-");
    keyring_->plant("TovanChat.Matrix/" + account, blob);
    // A legacy record is there too: a present current entry never falls back to it.
    keyring_->plant("Korvane.Matrix/" + account, R"({"version":2,"accessToken":"a","storePassphrase":"p"})");
    EXPECT_EQ(error_of(store().read_secrets(account)), text) << blob;
    // A failed read must not delete or repair the entry, since it may still be recoverable.
    EXPECT_EQ(keyring_->peek("TovanChat.Matrix/" + account), blob);
  }
}

TEST_P(CredentialContract, RecordLimitCountsUtf16CodeUnits) {
  const auto account = fresh_name("size-");
  // {"version":2,"accessToken":"","refreshToken":null,"storePassphrase":"p","isLegacy":false}
  // is 89 units; the token fills the rest with one-unit euro signs and two-unit emoji.
  const std::size_t frame = 89;
  // Needs at least 109 units, or the unsigned subtraction wraps. For 1280 it adds 1280 - 89 - 20 =
  // 1171 euro signs.
  auto with_units = [&](std::size_t units) {
    std::string token = repeat("\xF0\x9F\x98\x80", 10);  // 20 units, 40 bytes
    token += repeat("\xE2\x82\xAC", units - frame - 20);
    return make_secrets(token, std::nullopt, "p");
  };
  // As UTF-8 this record takes 89 + 40 + 3,513 = 3,642 bytes, and it has 1,270 characters, so
  // neither count would put the limit exactly here.
  ASSERT_TRUE(store().write_secrets(account, with_units(1280)));  // 2,560 bytes as UTF-16
  const auto stored = keyring_->peek("TovanChat.Matrix/" + account);
  EXPECT_EQ(error_of(store().write_secrets(account, with_units(1281))),
            "Credential record exceeds the keychain limit");
  // The size must be checked before the old entry is replaced, so that a refused write costs
  // nothing.
  EXPECT_EQ(keyring_->peek("TovanChat.Matrix/" + account), stored);
  auto read = store().read_secrets(account);
  ASSERT_TRUE(read && read->has_value()) << error_of(read);
  EXPECT_EQ((*read)->access_token.reveal_text(), with_units(1280).access_token.reveal_text());
}

TEST_P(CredentialContract, ServiceKeysStoreReadAndDelete) {
  const auto service = fresh_name("service-");
  auto absent = store().read_service_key(service);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(absent->has_value());
  // Clearing what is not there succeeds.
  EXPECT_TRUE(store().write_service_key(service, base::SecretView(std::string_view())));

  // 1,024 UTF-16 units: the largest key.
  const std::string largest = repeat("\xF0\x9F\x94\x91", 12) + repeat("k", 1000);
  // Twelve two-unit emoji and 1,000 letters make 1,024 units but 1,048 UTF-8 bytes, so a limit
  // counted in bytes would refuse this key.
  ASSERT_TRUE(store().write_service_key(service, base::SecretView(std::string_view(largest))));
  // A service key is stored as its bare text, without the JSON frame of the account records.
  EXPECT_EQ(keyring_->peek("TovanChat.Service/" + service), largest);
  auto read = store().read_service_key(service);
  ASSERT_TRUE(read && read->has_value()) << error_of(read);
  EXPECT_EQ((*read)->reveal_text(), largest);

  // One more letter makes 1,025 units. It is a named string because the view passed below does not
  // own its text.
  const std::string too_long = largest + "k";
  EXPECT_EQ(error_of(store().write_service_key(service, base::SecretView(std::string_view(too_long)))),
            "Service key exceeds credential limit");
  EXPECT_EQ(keyring_->peek("TovanChat.Service/" + service), largest);

  // The empty text removes the key.
  ASSERT_TRUE(store().write_service_key(service, base::SecretView(std::string_view())));
  EXPECT_EQ(keyring_->peek("TovanChat.Service/" + service), std::nullopt);
  auto gone = store().read_service_key(service);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(gone->has_value());
}

TEST_P(CredentialContract, DamagedServiceKeysAreReportedAndPreserved) {
  struct Case {
    std::string blob;
    std::string text;
  };
  // In the first blob 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. The last one
  // is both too long and badly encoded and gets the size text, so the length is judged first.
  for (const auto& [blob, text] : std::initializer_list<Case>{
           {"\xC3\x28", "Invalid service credential"},
           {repeat("k", 1025), "Invalid service credential; preserved"},
           {repeat("k", 1025) + "\xFF", "Invalid service credential; preserved"}}) {
    const auto service = fresh_name("damaged-");
    keyring_->plant("TovanChat.Service/" + service, blob);
    EXPECT_EQ(error_of(store().read_service_key(service)), text);
    EXPECT_EQ(keyring_->peek("TovanChat.Service/" + service), blob);
  }
}

TEST_P(CredentialContract, EmptyServiceEntryReadsAsEmptyKey) {
  const auto service = fresh_name("empty-");
  // The entry has to be planted, because writing an empty key through the store removes it.
  keyring_->plant("TovanChat.Service/" + service, "");
  auto read = store().read_service_key(service);
  ASSERT_TRUE(read) << read.error();
  // An empty entry still counts as present, unlike the absent key, which reads as no value.
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE((*read)->empty());
}

// What every operation answers when the keyring cannot be reached.
// The reason is the keyring's: "the keyring is locked", "no Secret Service is running" or the
// service's own message.
inline void expect_unavailable_keyring_texts(core::CredentialStore& store, std::string_view reason) {
  // The account name is valid, so the error comes from the keyring and not from the name check.
  // Account operations pass the reason on; the service key operations below answer with fixed
  // texts that leave it out.
  EXPECT_EQ(error_of(store.read_secrets("someone")),
            "Keyring read failed: " + std::string(reason) + "; saved credentials preserved");
  EXPECT_EQ(error_of(store.write_secrets("someone", make_secrets("a", std::nullopt, "p"))),
            "Keyring write failed: " + std::string(reason));
  EXPECT_EQ(error_of(store.read_service_key("klipy")), "Unlock the keyring to use this service");
  EXPECT_EQ(error_of(store.write_service_key("klipy", base::SecretView(std::string_view("key")))),
            "Could not save service key in the keyring");
  // An empty key means removal, so the failure has its own text, different from that of a failed
  // save.
  EXPECT_EQ(error_of(store.write_service_key("klipy", base::SecretView(std::string_view()))),
            "Could not clear the service key in the keyring");
}

}  // namespace tovan::testing
