/*
 * Pins down, with tables of inputs and exact answers, four free functions behind message display
 * and alerts. The emoji cases hand extract_custom_emoji a message's HTML and plain body and
 * compare the rebuilt map with JSON. The rules for repeated, prefixed and encoded attributes show
 * up there too, and are then checked directly on read_img_attributes and decode_html_char_refs.
 * The alert table stands apart and works on a mode, settings JSON and a minute of the day. No
 * state passes from one case to the next.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/html_char_refs.h"
#include "core/presentation.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// The attribute text is pasted in unchanged, so each case picks its own order, quoting and
// repeats. The data-mx-emoticon in front is the marker without which an image is skipped.
std::string img(std::string_view attributes) { return "<img data-mx-emoticon " + std::string(attributes) + ">"; }

TEST(ExtractCustomEmoji, RebuildsTheMapFromImagesAndBodyCodes) {
  struct Case { std::string html, body; std::string_view map; };
  // The fourth row shows how codes are used up: the first image takes :party/0a1b2c3d:, the first
  // body code that fits its title, and leaves :party: to the second. The map key comes from the
  // body, while the shortcode stays the name given by the image.
  for (const auto& [html, body, map] : std::initializer_list<Case>{
           {img(R"(src="mxc://e.org/p" alt=":party:" title=":party:")"), ":party: hello",
            R"({":party:":{"mxcUri":"mxc://e.org/p","description":":party:","shortcode":"party"}})"},
           // A code with an image suffix is found by its prefix; a suffixed title matches only itself.
           {img(R"(src="mxc://e.org/p" title=":party:")"), ":party/0a1b2c3d:",
            R"({":party/0a1b2c3d:":{"mxcUri":"mxc://e.org/p","description":null,"shortcode":"party"}})"},
           {img(R"(src="mxc://e.org/p" title=":party/0a1b2c3d:")"), ":party/0a1b2c3e: :party/0a1b2c3d:",
            R"({":party/0a1b2c3d:":{"mxcUri":"mxc://e.org/p","description":null,"shortcode":"party/0a1b2c3d"}})"},
           // Each body code serves one image.
           {img(R"(src="mxc://e.org/a" title=":party:")") + img(R"(src="mxc://e.org/b" title=":party:")"),
            ":party/0a1b2c3d: :party:",
            R"({":party/0a1b2c3d:":{"mxcUri":"mxc://e.org/a","description":null,"shortcode":"party"},
                ":party:":{"mxcUri":"mxc://e.org/b","description":null,"shortcode":"party"}})"},
           // The name comes from alt when the title is no emoji name.
           {img(R"(src="mxc://e.org/p" title="Party time" alt=":party:")"), "",
            R"({":party:":{"mxcUri":"mxc://e.org/p","description":":party:","shortcode":"party"}})"},
           // Web sources, images without the marker and names that are no codes are left out.
           {img(R"(src="https://e.org/p" title=":party:")") + R"(<img src="mxc://e.org/p" title=":party:">)" +
                img(R"(src="mxc://e.org/p" title="two words")"),
            ":party:", "{}"},
           // Codes inside code or links of the body do not count, but the image still gives its own code.
           {img(R"(src="mxc://e.org/p" title=":party:")"), "`:party/0a1b2c3d:` [:party/0a1b2c3e:](https://x)",
            R"({":party:":{"mxcUri":"mxc://e.org/p","description":null,"shortcode":"party"}})"},
           // Repeated attributes: the last wins; data-src is read as src; references are decoded.
           {img(R"(src="mxc://e.org/old" data-src='mxc://e.org/new' title=":a&#58;" alt="x&amp;y")"), "",
            R"({":a:":{"mxcUri":"mxc://e.org/new","description":"x&y","shortcode":"a"}})"},
       }) {
    // Boost.JSON objects compare equal whatever the order of their members, so a row need not list
    // them in the order the map holds them.
    EXPECT_EQ(json::value(extract_custom_emoji(html, body)), json::parse(map)) << html << " | " << body;
  }
}

TEST(ExtractCustomEmoji, GivesNothingForOversizedInput) {
  const std::string image = img(R"(src="mxc://e.org/p" title=":party:")");
  // Padded to exactly one byte over the limit. The spaces add no tag, so only the length can empty
  // the result.
  std::string html = image + std::string(kMessageHtmlLimit + 1 - image.size(), ' ');
  EXPECT_TRUE(extract_custom_emoji(html, ":party:").empty());
  EXPECT_TRUE(extract_custom_emoji(image, ":party:" + std::string(kMarkdownTextLimit, ' ')).empty());
  // The code is 7 bytes long, so this body is exactly kMarkdownTextLimit and still accepted; the
  // one before is 7 bytes over.
  EXPECT_FALSE(extract_custom_emoji(image, ":party:" + std::string(kMarkdownTextLimit - 7, ' ')).empty());
}

TEST(ExtractCustomEmoji, ExaminesOnlyTheFirst128ImageTags) {
  std::string html;
  for (int i = 0; i < 128; ++i) html += "<img src=\"https://e.org/x\">";
  // The web images can yield no emoji but still use up the allowance, which makes the marked image
  // tag 129.
  EXPECT_TRUE(extract_custom_emoji(html + img(R"(src="mxc://e.org/p" title=":late:")"), "").empty());
  // Drops the first tag up to its closing bracket: 127 fillers remain and the marked image becomes
  // tag 128, the last one examined.
  html.erase(0, html.find('>') + 1);
  EXPECT_EQ(extract_custom_emoji(html + img(R"(src="mxc://e.org/p" title=":late:")"), "").size(), 1u);
}

// Names match in either case and with spaces around the equals sign. ALT replaces alt, and
// data-title replaces the empty title because the hyphen is a word boundary.
TEST(ReadImgAttributes, MatchesNamesAtWordBoundaries) {
  auto attributes = read_img_attributes(R"(<img SRC = 'a&lt;b' alt="x" ALT="y" title="" data-title="t">)");
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"src", "a<b"}, {"alt", "y"}, {"title", "t"}}));
}

TEST(DecodeHtmlCharRefs, DecodesAsInAttributeValues) {
  // Without its semicolon a name is decoded at the end of the text or before a space, but not
  // before a letter or an equals sign. Zero, a surrogate and a number past 0x10FFFF become U+FFFD,
  // and 0x80 becomes the euro sign.
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {"a&amp;b", "a&b"},
           {"&lt;&gt;&quot;&apos;", "<>\"'"},
           {"&#58;&#x3A;&#X3a", ":::"},
           {"&#0;&#xD800;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"&#x80;", "\xE2\x82\xAC"},
           {"&amp", "&"},
           {"&ampx &amp=", "&ampx &amp="},
           {"&notit;", "&notit;"},
           {"&not it", "\xC2\xAC it"},
           {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},
           {"&CounterClockwiseContourIntegral;x", "\xE2\x88\xB3x"},  // the longest name
           {"&unknown; & &#; &#x;", "&unknown; & &#; &#x;"},
       }) {
    EXPECT_EQ(decode_html_char_refs(in), out) << in;
  }
}

TEST(MayAlertNow, AppliesModeMentionsAndQuietHours) {
  // The minute counts from midnight. With no times set, quiet hours run from 1320 (22:00) up to
  // but not including 420 (07:00), across midnight; equal start and end keep the whole day quiet.
  struct Case { std::string_view mode; bool mentioned; std::string_view settings; std::int64_t minute; bool alerts; };
  const std::string_view on = R"({"quietEnabled":true})";
  const std::string_view day = R"({"quietEnabled":true,"quietStartMinutes":480,"quietEndMinutes":1020})";
  // A start of 12.5 or 600.0 is not a JSON integer, so 1320 is used instead and minute 1330 is
  // quiet; the integer 600 with end 700 lets it alert. Modes are case-sensitive, and an unknown
  // one such as MUTE acts like all.
  for (const auto& c : std::initializer_list<Case>{
           {"all", false, on, 1319, true}, {"all", false, on, 1320, false}, {"all", false, on, 419, false},
           {"all", false, on, 420, true},  {"all", false, day, 479, true},  {"all", false, day, 480, false},
           {"all", false, day, 1019, false}, {"all", false, day, 1020, true},
           {"all", false, R"({"quietEnabled":true,"quietStartMinutes":0,"quietEndMinutes":0})", 700, false},
           {"all", false, R"({"quietEnabled":false})", 1400, true},
           {"all", false, R"({"quietEnabled":"true"})", 1400, true},
           {"all", false, "{}", 1400, true},
           {"all", false, "null", 1400, true},
           {"all", false, R"({"quietEnabled":true,"quietStartMinutes":-5,"quietEndMinutes":600})", 700, true},
           {"all", false, R"({"quietEnabled":true,"quietStartMinutes":12.5,"quietEndMinutes":600})", 1330, false},
           {"all", false, R"({"quietEnabled":true,"quietStartMinutes":600.0,"quietEndMinutes":700})", 1330, false},
           {"all", false, R"({"quietEnabled":true,"quietStartMinutes":600,"quietEndMinutes":700})", 1330, true},
           {"all", false, R"({"quietEnabled":true,"quietStartMinutes":600,"quietEndMinutes":700})", 650, false},
           {"mentions", true, "{}", 0, true},      {"mentions", false, "{}", 0, false},
           {"mentions", true, on, 1320, false},    {"mute", true, "{}", 0, false},
           {"MUTE", false, "{}", 0, true},         {"other", false, "{}", 0, true},
       }) {
    EXPECT_EQ(may_alert_now(c.mode, c.mentioned, json::parse(c.settings), c.minute), c.alerts)
        << c.mode << " " << c.settings << " " << c.minute;
  }
}

}  // namespace
}  // namespace tovan::core
