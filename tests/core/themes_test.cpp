/*
 * Passes small JSON themes through `validate_theme` and compares the normalised result or the
 * refusal text. `check` and `variables` fold both outcomes into one string, so a table needs a
 * single column for the expected answer. `repeat` and `colours_object` build the inputs that sit
 * exactly on a length or count limit. The tests share no state and can run in any order.
 */
#include "core/themes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <initializer_list>
#include <string>

#include "base/json.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// The normalised theme as compact JSON, or "error: " and the check's text.
std::string check(const std::string& text) {
  auto parsed = base::parse_json(text);
  EXPECT_TRUE(parsed) << text;
  auto result = validate_theme(*parsed);
  return result ? base::write_compact(*result) : "error: " + result.error();
}

// Returns the colours alone, which keeps the sizes that validation adds out of the expected
// strings.
std::string variables(const std::string& text) {
  auto parsed = base::parse_json(text);
  auto result = validate_theme(*parsed);
  if (!result) return "error: " + result.error();
  return base::write_compact(result->at("variables"));
}

// Appends whole pieces, so a character of several bytes is never split: 80 times "é" is 80
// characters but 160 bytes in UTF-8.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Builds `count` distinct colour names made of letters only, because a digit in a name is refused.
// `extra` goes in before the closing brace and has to bring its own comma.
std::string colours_object(int count, const std::string& extra = {}) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) {
    std::string name;
    // Counts like spreadsheet columns, last letter first: 0 gives "xa", 25 "xz", 26 "xaa" and 99
    // "xcv". The `- 1` is what makes 26 continue with "aa"; without it the next name would be
    // "ba".
    for (int n = i; ; n = n / 26 - 1) {
      name.insert(name.begin(), static_cast<char>('a' + n % 26));
      if (n < 26) break;
    }
    out += (i ? "," : "") + std::string("\"x") + name + "\":\"#000000\"";
  }
  return out + extra + "}";
}

TEST(ValidateTheme, VersionsNamesAndFonts) {
  struct Case {
    std::string theme;
    std::string answer;  // "ok" when the theme passes
  };
  const std::string name80 = repeat("é", 80);
  // A whole number of zero or more has to be 1, while a version of another kind (text, negative,
  // with a decimal point) or a missing one passes. Names are limited by characters, since 80 times
  // "é" fits, and a leading space counts towards the 80, yet a name of spaces alone is refused as
  // empty. Fonts are limited by bytes: 50 times "é" is 100 bytes and passes, one more "f" makes
  // 101.
  for (const auto& [theme, answer] : std::initializer_list<Case>{
           {R"([1])", "error: Unsupported theme version"},
           {R"("theme")", "error: Unsupported theme version"},
           {R"({"version":2})", "error: Unsupported theme version"},
           {R"({"version":0})", "error: Unsupported theme version"},
           {R"({"version":"2"})", "ok"},
           {R"({"version":-1})", "ok"},
           {R"({"version":1.5})", "ok"},
           {R"({"version":2.0})", "ok"},
           {R"({"version":1})", "ok"},
           {R"({"name":")" + name80 + R"("})", "ok"},
           {R"({"name":" )" + name80 + R"("})", "error: Theme names must have 1–80 characters"},
           {R"({"name":"   "})", "error: Theme names must have 1–80 characters"},
           {R"({"name":7})", "ok"},
           {R"({"fontFamily":"Segoe UI"})", "ok"},
           {R"({"fontFamily":"a;b"})", "error: Use a valid font family"},
           {R"({"fontFamily":"x;}body{"})", "error: Use a valid font family"},
           {R"({"fontFamily":"Noto\"Sans"})", "error: Use a valid font family"},
           {R"({"fontFamily":"Noto'Sans"})", "error: Use a valid font family"},
           {R"({"fontFamily":"a:b"})", "error: Use a valid font family"},
           {R"({"fontFamily":"a\nb"})", "error: Use a valid font family"},
           {R"({"fontFamily":"a\u0085b"})", "error: Use a valid font family"},
           {R"({"fontFamily":""})", "error: Use a valid font family"},
           {R"({"fontFamily":")" + std::string(100, 'f') + R"("})", "ok"},
           {R"({"fontFamily":")" + std::string(101, 'f') + R"("})", "error: Use a valid font family"},
           {R"({"fontFamily":")" + repeat("é", 50) + R"("})", "ok"},
           {R"({"fontFamily":")" + repeat("é", 50) + R"(f"})", "error: Use a valid font family"},
       }) {
    // `rfind` from position 0 can match only at the start, so this is a prefix test. A theme that
    // passes is reduced to "ok", whatever its normalised form.
    const std::string got = check(theme);
    EXPECT_EQ(got.rfind("error: ", 0) == 0 ? got : "ok", answer) << theme;
  }
}

TEST(ValidateTheme, OnlyAVersionComesBackWithSizesAndEmptyColours) {
  // Sizes are written back as floating-point numbers (1 becomes 1.0); name and font stay missing.
  auto result = validate_theme(*base::parse_json(R"({"version":1,"mine":{"kept":true}})"));
  ASSERT_TRUE(result);
  const auto& theme = result->as_object();
  EXPECT_TRUE(theme.at("interfaceScale").is_double());
  EXPECT_EQ(theme.at("interfaceScale").as_double(), 1.0);
  EXPECT_TRUE(theme.at("cornerScale").is_double());
  EXPECT_TRUE(theme.at("variables").as_object().empty());
  EXPECT_FALSE(theme.contains("name"));
  EXPECT_FALSE(theme.contains("fontFamily"));
  // A member the check does not know is kept with its nested content.
  EXPECT_EQ(base::write_compact(theme.at("mine")), R"({"kept":true})");
  EXPECT_TRUE(validate_theme(*base::parse_json(R"({"interfaceScale":1})")).value().at("interfaceScale").is_double());
}

TEST(ValidateTheme, Scales) {
  struct Case {
    const char* theme;
    const char* answer;
  };
  const char* refused = "error: Interface size must be 80–140%, corners 0–200%";
  // Both ends of each range are allowed. A size given as text is neither converted nor refused:
  // "1.2" comes back as the default 1.
  for (auto [theme, answer] : std::initializer_list<Case>{
           {R"({"interfaceScale":0.8})", "0.8"},
           {R"({"interfaceScale":1.4})", "1.4"},
           {R"({"interfaceScale":1.41})", refused},
           {R"({"interfaceScale":0.79})", refused},
           {R"({"interfaceScale":-1})", refused},
           {R"({"interfaceScale":"1.2"})", "1"},
           {R"({"cornerScale":0})", "0"},
           {R"({"cornerScale":2})", "2"},
           {R"({"cornerScale":2.01})", refused},
       }) {
    auto result = validate_theme(*base::parse_json(theme));
    if (!result) {
      EXPECT_EQ("error: " + result.error(), answer) << theme;
      continue;
    }
    // The field to read is found by searching the input text, so a row may set only one of the two
    // sizes.
    const bool corner = std::string_view(theme).find("corner") != std::string_view::npos;
    const double value = result->at(corner ? "cornerScale" : "interfaceScale").as_double();
    EXPECT_EQ(value, std::stod(answer)) << theme;
  }
}

TEST(ValidateTheme, ColourNamesAndForms) {
  struct Case {
    const char* vars;
    const char* answer;
  };
  // Names take lower-case letters and hyphens; values take `#` with six or eight ASCII hex digits
  // and keep their letter case. The full-width letters look like hex digits but are other
  // characters. The row with `url(...)` needs the raw-string delimiter `j`, because its text
  // contains the `)"` that would end a plain raw string.
  for (auto [vars, answer] : std::initializer_list<Case>{
           {R"({"accent-hover":"#ABCDEF"})", R"({"accent-hover":"#ABCDEF"})"},
           {R"({"text":"#aabbccdd"})", R"({"text":"#aabbccdd"})"},
           {R"({"accent2":"#000000"})", "error: Invalid theme colour name"},
           {R"({"Accent":"#000000"})", "error: Invalid theme colour name"},
           {R"({"":"#000000"})", "error: Invalid theme colour name"},
           {R"({"base":123})", "error: Invalid theme colour"},
           {R"({"base":"#abc"})", "error: Use hex theme colours"},
           {R"({"base":"#abcdefg"})", "error: Use hex theme colours"},
           {R"j({"base":"url(https://example.org/x.png)"})j", "error: Use hex theme colours"},
           {R"({"base":"#ａｂｃｄｅｆ"})", "error: Use hex theme colours"},
           {R"({"base":"#00000000;x"})", "error: Use hex theme colours"},
       }) {
    EXPECT_EQ(variables(std::string(R"({"variables":)") + vars + "}"), answer) << vars;
  }
  // Colours are checked in byte order of their names: the first bad one gives the text.
  EXPECT_EQ(variables(R"({"variables":{"zed":1,"a2":"#000000"}})"), "error: Invalid theme colour name");
}

TEST(ValidateTheme, LegacyColours) {
  struct Case {
    const char* theme;
    const char* answer;
  };
  // A legacy entry maps an old colour to one or more names: `#383A40` fills both "input" and
  // "surface". Eight-digit values have their first two digits moved to the end, so `#CC102030`
  // becomes `#102030CC`; six-digit values stay as they are. An unknown old colour is skipped, a
  // name already set in `variables` wins, and keys match in either letter case. A list in place of
  // the object is ignored, but a value that is no text is an error.
  for (auto [theme, answer] : std::initializer_list<Case>{
           {R"({"colours":{"#383A40":"#CC102030"}})", R"({"input":"#102030CC","surface":"#102030CC"})"},
           {R"({"colours":{"#123456":"#000000"}})", R"({})"},
           {R"({"variables":{"base":"#111111"},"colours":{"#1e1f22":"#222222"}})", R"({"base":"#111111"})"},
           {R"({"colours":{"#1e1f22":"#112233"}})", R"({"base":"#112233"})"},
           {R"({"colours":{"#1e1f22":"#FF112233"}})", R"({"base":"#112233FF"})"},
           {R"({"colours":{"#1e1f22":5}})", "error: Invalid legacy theme colour"},
           {R"({"colours":{"#1e1f22":"#AAAAAA","#1E1F22":"#BBBBBB"}})", R"({"base":"#BBBBBB"})"},
           {R"({"colours":{"#1e1f22":"#zz112233"}})", "error: Use hex theme colours"},
           {R"({"colours":[1]})", R"({})"},
       }) {
    EXPECT_EQ(variables(theme), answer) << theme;
  }
}

TEST(ValidateTheme, AtMostAHundredColours) {
  // Here `npos` means that the answer does not start with "error", so exactly 100 colours are
  // accepted.
  EXPECT_EQ(variables(std::string(R"({"variables":)") + colours_object(100) + "}").rfind("error", 0), std::string::npos);
  EXPECT_EQ(variables(std::string(R"({"variables":)") + colours_object(101) + "}"), "error: Theme contains too many colours");
  // The 101st may come from a legacy entry.
  EXPECT_EQ(variables(std::string(R"({"variables":)") + colours_object(100) + R"(,"colours":{"#1e1f22":"#000000"}})"),
            "error: Theme contains too many colours");
}

}  // namespace
}  // namespace tovan::core
