#include "base/homeserver_url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tovan::base {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kInvalid = "Homeserver URL is invalid.";
constexpr std::string_view kHttpsRequired = "Homeserver connections require HTTPS.";
constexpr std::string_view kAccepted = "(accepted)";
constexpr const char* kVariable = "TOVANCHAT_ALLOW_INSECURE_LOCAL_HOMESERVER";

std::string text_or_error(const Result<std::string>& result) { return result ? *result : result.error(); }
std::string outcome(const Status& status) { return status ? std::string(kAccepted) : status.error(); }

// Sets the variable for one scope and restores what was there before.
class ScopedVariable {
 public:
  explicit ScopedVariable(std::optional<std::string> value) {
    if (const char* old = std::getenv(kVariable)) saved_ = old;
    if (value) {
      setenv(kVariable, value->c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
  }
  ~ScopedVariable() {
    if (saved_) {
      setenv(kVariable, saved_->c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The serialisations were checked once against Node's built-in WHATWG URL.
TEST(HomeserverUrl, NormalisesToCanonicalText) {
  struct Case {
    std::string_view in, out;
  };
  for (auto [in, out] : std::initializer_list<Case>{
           {"HTTPS://Matrix.EXAMPLE.org:443", "https://matrix.example.org/"},
           {"https://matrix.example.org", "https://matrix.example.org/"},
           {"http://Example.org:80", "http://example.org/"},
           {"https://example.org:8448", "https://example.org:8448/"},
           {"https://example.org/base", "https://example.org/base"},
           {"https://example.org/base/", "https://example.org/base/"},
           {"https://example.org/_matrix/../base/./x", "https://example.org/base/x"},
           {"https://example.org/base?x=1#y", "https://example.org/base?x=1#y"},
           {"https://Bücher.example", "https://xn--bcher-kva.example/"},
           {"http://127.1:8008", "http://127.0.0.1:8008/"},
           {"http://0x7f.1", "http://127.0.0.1/"},
           {"http://[0:0:0:0:0:0:0:1]:8008", "http://[::1]:8008/"},
           {"https://[2001:DB8::0:1]", "https://[2001:db8::1]/"},
           {"  https://example.org \t", "https://example.org/"},
           {"\001https://example.org/\037", "https://example.org/"},
           {"https://exa\nmple.org", "https://example.org/"},
           {"https://@example.org", "https://example.org/"},
           {"ftp://example.org", kInvalid},
           {"ws://example.org", kInvalid},
           {"file:///srv", kInvalid},
           {"matrix:r/room:example.org", kInvalid},
           {"example.org", kInvalid},
           {"matrix.example.org:8448", kInvalid},
           {"//example.org", kInvalid},
           {"https://", kInvalid},
           {"https://exa mple.org", kInvalid},
           {"", kInvalid},
           // Credentials would be stored in the clear; they are refused outright.
           {"https://user@example.org", kInvalid},
           {"https://user:secret@example.org", kInvalid},
           {"https://:secret@example.org", kInvalid},
           {"HTTPS://User@Example.org", kInvalid},
       }) {
    EXPECT_EQ(text_or_error(normalize_homeserver_url(in)), out) << in;
  }
}

TEST(HomeserverUrl, SameInputGivesSameTextEveryTime) {
  auto first = normalize_homeserver_url("HTTPS://Bücher.EXAMPLE:443/Base/../x");
  auto second = normalize_homeserver_url("HTTPS://Bücher.EXAMPLE:443/Base/../x");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  // The canonical text is a fixed point.
  EXPECT_EQ(text_or_error(normalize_homeserver_url(*first)), *first);
}

TEST(HomeserverUrl, HttpsIsAcceptedWhateverTheVariableHolds) {
  for (auto value : std::initializer_list<std::optional<std::string>>{std::nullopt, "", "0", "1", "true"}) {
    ScopedVariable variable(value);
    for (auto in : {"https://example.org", "https://10.0.0.1/", "https://localhost", "  HTTPS://example.org:8448 "}) {
      EXPECT_EQ(outcome(require_https_homeserver(in)), kAccepted) << in << " with " << value.value_or("(unset)");
    }
  }
}

TEST(HomeserverUrl, PlainHttpOnlyToThisMachineWhenSwitchedOn) {
  struct Case {
    std::string_view in;
    bool local;
  };
  const std::initializer_list<Case> cases = {
      {"http://localhost:8008", true},
      {"http://LOCALHOST:8008/", true},
      {"http://LocalHost", true},
      {"http://127.0.0.1:8008", true},
      {"http://127.255.3.4/", true},
      {"http://127.1/", true},
      {"http://0x7f.1/", true},
      {"http://2130706433/", true},
      {"http://[::1]:8008/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"  http://localhost:8008  ", true},
      {"http://localhost.:8008", false},
      {"http://a.localhost:8008", false},
      {"http://localhost.example.org", false},
      {"http://10.0.0.1:8008", false},
      {"http://192.168.1.10/", false},
      {"http://128.0.0.1/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::2]/", false},
      {"http://example.org", false},
  };
  struct Setting {
    std::optional<std::string> value;
    bool allows;
  };
  for (const auto& setting : std::initializer_list<Setting>{
           {std::nullopt, false}, {"", false}, {"true", false}, {"1 ", false},
           {" 1", false}, {"01", false}, {"yes", false}, {"1", true}}) {
    ScopedVariable variable(setting.value);
    for (const auto& c : cases) {
      auto expected = setting.allows && c.local ? kAccepted : kHttpsRequired;
      EXPECT_EQ(outcome(require_https_homeserver(c.in)), expected)
          << c.in << " with " << setting.value.value_or("(unset)");
    }
  }
}

TEST(HomeserverUrl, HttpsRuleRefusesInvalidAndForeignUrls) {
  ScopedVariable variable(std::string("1"));
  struct Case {
    std::string_view in, out;
  };
  for (auto [in, out] : std::initializer_list<Case>{
           {"localhost:8008", kHttpsRequired},  // parses as the scheme "localhost"
           {"example.org", kInvalid},
           {"", kInvalid},
           {"http://", kInvalid},
           {"ftp://localhost/", kHttpsRequired},
           {"ws://127.0.0.1/", kHttpsRequired},
           {"file:///srv", kHttpsRequired},
           {"matrix:r/room:example.org", kHttpsRequired},
           {"https://user:secret@example.org", kInvalid},
           {"http://user@localhost:8008", kInvalid},
       }) {
    EXPECT_EQ(outcome(require_https_homeserver(in)), out) << in;
  }
}

}  // namespace
}  // namespace tovan::base
