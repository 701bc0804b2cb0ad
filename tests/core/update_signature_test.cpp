/*
 * Checks that an update package is accepted only with a matching minisign signature whose trusted
 * comment names the offered version and target. The suite makes one folder and two key pairs up
 * front; the helpers then sign bytes on demand and wrap the results in base64, the form
 * `verify_update_signature` takes for both signature and key. One group of tests uses well-formed
 * signatures that do not fit, another breaks the encoding or format. The last test calls the
 * decoding step alone and needs no keys.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/base64.h"
#include "core/update_signature.h"
#include "tests/support/test_folder.h"

namespace tovan::core {
namespace {

using testing::TestFolder;

constexpr std::string_view kMismatch = "Update signature does not match; installation blocked";

// Keys and signatures come from the real minisign program, made fresh per run.
class UpdateSignature : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the keys are shared by its tests. The folder has to come
  // first, because `make_key` reaches it through `dir()`, which dereferences `folder_`.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TestFolder>();
    make_key("a");
    make_key("b");
    testing::write_bytes(dir() / "package.tar.gz", package());
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static std::filesystem::path dir() { return folder_->path(); }
  static std::string package() {
    static constexpr char kHead[] = "\x1f\x8b\x08\x00 package body\n";
    // The head contains a zero byte, so its length comes from the array size less the terminator;
    // building the string from the pointer alone would stop after three bytes. The package is 18 +
    // 4096 = 4114 bytes long.
    return std::string(kHead, sizeof kHead - 1) + std::string(4096, 'x');
  }

  static void run(const std::string& command) {
    // A non-zero exit status fails the test. The program's own output is discarded, so the message
    // shows the command to repeat by hand.
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  static void make_key(const std::string& name) {
    const auto base = dir() / name;
    // `-W` makes a key without a password; otherwise the program would ask for one and the run
    // would wait for input.
    run(std::string(TOVAN_MINISIGN) + " -G -W -p '" + base.string() + ".pub' -s '" + base.string() + ".key'");
  }
  static std::string public_key(const std::string& name) {
    // Encodes the whole key file, including its comment line, not just the line with the key.
    return base::encode_base64(testing::read_bytes(dir() / (name + ".pub")));
  }
  // The decoded signature file signing `bytes` with key `name`.
  static std::string sign_text(const std::string& name, std::string_view bytes, const std::string& comment,
                               bool legacy = false) {
    const auto file = dir() / "signed";
    testing::write_bytes(file, bytes);
    // Every call signs the same file name, so the previous signature is removed first. If signing
    // then fails, the old one cannot be read back as if it were new.
    std::filesystem::remove(dir() / "signed.minisig");
    run(std::string(TOVAN_MINISIGN) + " -S -W" + (legacy ? " -l" : "") + " -s '" + (dir() / name).string() +
        ".key' -t '" + comment + "' -m '" + file.string() + "'");
    return testing::read_bytes(dir() / "signed.minisig");
  }
  static std::string sign(const std::string& name, std::string_view bytes, const std::string& comment,
                          bool legacy = false) {
    return base::encode_base64(sign_text(name, bytes, comment, legacy));
  }

  static inline std::unique_ptr<TestFolder> folder_;
};

const std::string kOffered = "tovan-chat 0.1.1 linux-x86_64";

TEST_F(UpdateSignature, AcceptsPrehashedAndLegacySignaturesOfTheOfferedVersion) {
  const std::string prehashed = sign_text("a", package(), kOffered);
  const std::string legacy = sign_text("a", package(), kOffered, true);
  // The decoded signature line starts with the algorithm: "ED" (prehashed) or "Ed" (legacy).
  const auto algorithm = [](const std::string& text) {
    // The signature is on the second line, after the untrusted comment. Four base64 characters
    // form a complete group and decode to three bytes, of which the first two name the algorithm.
    const auto line = text.substr(text.find('\n') + 1, 4);
    return base::to_string(base::decode_base64(line).value()).substr(0, 2);
  };
  // Confirms that the two signatures really differ in kind; without this, the loop below could
  // test the same format twice.
  ASSERT_EQ(algorithm(prehashed), "ED");
  ASSERT_EQ(algorithm(legacy), "Ed");
  for (const auto& text : {prehashed, legacy}) {
    auto result = verify_update_signature(base::as_bytes(package()), base::encode_base64(text), public_key("a"), "0.1.1");
    EXPECT_TRUE(result.ok()) << result.error();
  }
}

TEST_F(UpdateSignature, RefusesEveryForgeryWithTheMismatchText) {
  std::string changed_package = package();
  // Flips the lowest bit of one byte, turning an "x" into a "y". Position 100 lies beyond the
  // 18-byte head, and the length stays the same.
  changed_package[100] ^= 1;
  std::string changed_comment = sign_text("a", package(), kOffered);
  // The row with this signature also offers 0.1.2, so the edited comment agrees with the version.
  // Only the signature over the comment itself can then give the change away.
  changed_comment.replace(changed_comment.find("0.1.1"), 5, "0.1.2");
  struct Case {
    std::string name;
    std::string bytes;
    std::string signature;
    std::string version;
  };
  // The last three rows have genuine signatures by the right key over the right bytes. They are
  // refused for the trusted comment alone, which has to name both the offered version and this
  // target.
  for (const auto& c : std::initializer_list<Case>{
           {"another key", package(), sign("b", package(), kOffered), "0.1.1"},
           {"changed package byte", changed_package, sign("a", package(), kOffered), "0.1.1"},
           {"changed package byte, legacy", changed_package, sign("a", package(), kOffered, true), "0.1.1"},
           {"edited trusted comment", package(), base::encode_base64(changed_comment), "0.1.2"},
           {"older version replayed", package(), sign("a", package(), "tovan-chat 0.1.0 linux-x86_64"), "0.1.1"},
           {"other target", package(), sign("a", package(), "tovan-chat 0.1.1 linux-aarch64"), "0.1.1"},
           {"no trusted comment text", package(), sign("a", package(), ""), "0.1.1"},
       }) {
    auto result = verify_update_signature(base::as_bytes(c.bytes), c.signature, public_key("a"), c.version);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), kMismatch) << c.name;
  }
}

TEST_F(UpdateSignature, FormatFaultsGiveTheirTexts) {
  const std::string good = sign("a", package(), kOffered);
  std::string inner_break = good;
  // Position 40 is inside the base64 text, where white space is refused, unlike at the ends.
  inner_break.insert(40, "\n");
  struct Case {
    std::string name;
    std::string signature;
    std::string key;
    std::string expected;  // empty: accepted
  };
  // Signature and key pass through the same stages: base64, then UTF-8, then the minisign format.
  // The first two stages give the same texts for both, so a badly encoded key is also reported as
  // "signature encoding"; only the last stage tells them apart. An empty key decodes without error
  // to an empty text and fails at that last stage.
  for (const auto& c : std::initializer_list<Case>{
           {"surrounding spaces and line break", "  \t" + good + "\r\n", " " + public_key("a") + "\n", ""},
           {"inner line break", inner_break, public_key("a"), "Invalid update signature encoding"},
           {"truncated", good.substr(0, good.size() - 1), public_key("a"), "Invalid update signature encoding"},
           {"not base64", "not*base64", public_key("a"), "Invalid update signature encoding"},
           {"not UTF-8", base::encode_base64(std::string_view("\xff\xfe\x80")), public_key("a"),
            "Invalid update signature text"},
           {"not a minisign signature", base::encode_base64(std::string_view("hello, world\n")), public_key("a"),
            "Invalid update signature"},
           {"public key as signature", public_key("a"), public_key("a"), "Invalid update signature"},
           {"key not base64", good, "@@@@", "Invalid update signature encoding"},
           {"key not UTF-8", good, base::encode_base64(std::string_view("\xc3")), "Invalid update signature text"},
           {"signature as key", good, good, "Invalid update public key"},
           {"empty key", good, "", "Invalid update public key"},
       }) {
    auto result = verify_update_signature(base::as_bytes(package()), c.signature, c.key, "0.1.1");
    if (c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
}

TEST(DecodeUpdateSignature, TrimsWhiteSpaceAndRequiresStrictBase64OfUtf8) {
  struct Case {
    std::string text;
    std::string decoded;  // when ok
    std::string error;    // when not
  };
  // "aGl=" differs from "aGk=" only in bits that padding leaves over: "k" is 100100 and "l" is
  // 100101, and the last two bits have to be zero. Missing padding is refused too. "//4=" is
  // correct base64 but decodes to the bytes FF FE, which are not UTF-8. The trimmed white space
  // includes Unicode spaces such as U+00A0 and U+2003.
  for (const auto& c : std::initializer_list<Case>{
           {"aGk=", "hi", ""},
           {" \u00a0aGk=\u2003\n", "hi", ""},
           {"aGk", "", "Invalid update signature encoding"},
           {"aGl=", "", "Invalid update signature encoding"},
           {"aG\nk=", "", "Invalid update signature encoding"},
           {"aGk=\xff", "", "Invalid update signature encoding"},
           {"//4=", "", "Invalid update signature text"},
           {"", "", ""},
       }) {
    auto result = decode_update_signature(c.text);
    // The empty error marks success, not a filled `decoded`, because the last row succeeds with an
    // empty result.
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.text << ": " << result.error();
      EXPECT_EQ(result.value(), c.decoded) << c.text;
    } else {
      ASSERT_FALSE(result.ok()) << c.text;
      EXPECT_EQ(result.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace tovan::core
