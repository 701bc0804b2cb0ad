/*
 * Checks Ed25519 signatures over JSON objects, first against fixed vectors and then with a second,
 * generated key. sign_json gets the object, a signer name, a key ID and a callback that signs the
 * bytes it is handed; the signature ends up under signatures, then name, then key ID, where
 * verify_json_signature looks for it. Objects are signed first and changed afterwards, so that a
 * check shows which changes the signature covers.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/crypto/signing.h"

namespace tovan::matrix::crypto {
namespace {
namespace json = boost::json;

// The published signing test key (seed) for the server name "domain", key "ed25519:1".
SigningKey published_test_key() {
  auto seed = base::decode_base64_any("YJDBA9Xnr2sVqXD9Vj7XVUnmFZcZrlw8Md7kMW+3XA1");
  // The ASSERT macros of gtest return without a value, so a helper that returns a key has to use
  // EXPECT.
  EXPECT_TRUE(seed.ok());
  auto key = SigningKey::from_seed(base::to_string(*seed));
  EXPECT_TRUE(key.ok());
  return std::move(key).value();
}

TEST(SignedJson, MatchesPublishedVectors) {
  struct Case { std::string_view object, signature; };
  // The second object lists "two" before "one" and has spaces. Its signature matches only if the
  // signed bytes are the canonical form, with sorted members and no white space.
  for (auto [object, signature] : std::initializer_list<Case>{
           {"{}", "K8280/U9SSy9IVtjBuVeLr+HpOB4BQFWbg+UZaADMtTdGYI7Geitb76LTrr5QV/7Xg4ahLwYGYZzuHGZKM5ZAQ"},
           {R"({"two": "Two", "one": 1})",
            "KqmLSbO39/Bzb0QIYE82zqLwsA+PDzYIpIRA2sRQ4sL53+sN6/fpNSoqE7BP7vBZhG6kYdD13EIMJpvhJI+6Bw"}}) {
    auto key = published_test_key();
    auto value = json::parse(object).as_object();
    ASSERT_TRUE(sign_json(value, "domain", "ed25519:1", [&](std::string_view m) { return key.sign(m); }).ok());
    EXPECT_EQ(value.at("signatures").at("domain").at("ed25519:1").as_string(), signature) << object;
    EXPECT_TRUE(verify_json_signature(value, "domain", "ed25519:1", key.public_key())) << object;
  }
}

TEST(SignedJson, SignatureCoversEverythingButSignaturesAndUnsigned) {
  auto key = published_test_key();
  auto other = SigningKey::generate();
  json::object signed_object{{"user_id", "@a:example.org"}, {"keys", json::object{{"ed25519:D", "x"}}}};
  ASSERT_TRUE(sign_json(signed_object, "@a:example.org", "ed25519:D",
                        [&](std::string_view m) { return key.sign(m); }).ok());
  // A second signer and unsigned data leave the first signature valid.
  ASSERT_TRUE(sign_json(signed_object, "@b:example.org", "ed25519:E",
                        [&](std::string_view m) { return other.sign(m); }).ok());
  signed_object["unsigned"] = json::object{{"age", 5}};
  EXPECT_TRUE(verify_json_signature(signed_object, "@a:example.org", "ed25519:D", key.public_key()));
  EXPECT_TRUE(verify_json_signature(signed_object, "@b:example.org", "ed25519:E", other.public_key()));

  struct Case { std::string_view what; std::function<void(json::object&)> change; std::string_view key_id; bool ok; };
  // Each change runs on its own copy of the signed object. A missing signature or key ID must give
  // false, not an exception, and "AAAA" decodes to three bytes where an Ed25519 signature has 64.
  std::vector<Case> cases{
      {"unchanged", [](json::object&) {}, "ed25519:D", true},
      {"member changed", [](json::object& o) { o["user_id"] = "@evil:example.org"; }, "ed25519:D", false},
      {"member added", [](json::object& o) { o["extra"] = true; }, "ed25519:D", false},
      {"other key id", [](json::object&) {}, "ed25519:X", false},
      {"signature removed", [](json::object& o) { o.erase("signatures"); }, "ed25519:D", false},
      {"signature garbled",
       [](json::object& o) { o["signatures"].as_object()["@a:example.org"].as_object()["ed25519:D"] = "AAAA"; },
       "ed25519:D", false},
  };
  for (const auto& c : cases) {
    auto copy = signed_object;
    c.change(copy);
    EXPECT_EQ(verify_json_signature(copy, "@a:example.org", c.key_id, key.public_key()), c.ok) << c.what;
  }
  // The right signature checked against the wrong public key.
  EXPECT_FALSE(verify_json_signature(signed_object, "@a:example.org", "ed25519:D", other.public_key()));
}

// Canonical JSON in Matrix knows integers only. A float could be written in several ways, and
// signer and verifier would then hash different bytes, so signing has to fail.
TEST(SignedJson, FloatsCannotBeSigned) {
  auto key = published_test_key();
  json::object value{{"n", 1.5}};
  EXPECT_FALSE(sign_json(value, "domain", "ed25519:1", [&](std::string_view m) { return key.sign(m); }).ok());
}

}  // namespace
}  // namespace tovan::matrix::crypto
