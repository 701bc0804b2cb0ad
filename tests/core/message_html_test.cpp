/*
 * Pins the exact HTML that a chat message turns into, comparing whole strings so that a change in
 * attribute order, escaping or a newline shows up. Message text goes through render_message_html,
 * sender HTML through sanitize_message_html, and both give an empty optional when they refuse the
 * input. timeline_safe_html sits above them: it picks the formatted or the plain field of a
 * content object and falls back to escaped text when formatting is refused. The rest covers the
 * helpers for parse cost, mxc addresses and escaping. Most tests loop over a table of inputs and
 * expected outputs, and they share constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "core/html_sanitizer.h"
#include "core/presentation.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// Keys include both colons. The entries cover a code with no extra fields, one with a slash suffix
// plus its own description and shortcode, two unusable sources (an https address and a number),
// and a name with an underscore, a hyphen and a digit.
const json::value kEmojiMap = json::parse(R"({
  ":party:": {"mxcUri": "mxc://example.org/party"},
  ":party/0a1b2c3d:": {"mxcUri": "mxc://example.org/other", "description": "A <b>", "shortcode": "party"},
  ":web:": {"mxcUri": "https://example.org/web.png"},
  ":notmxc:": {"mxcUri": 5},
  ":my_emoji-1:": {"mxcUri": "mxc://example.org/mine"}
})");

std::string rendered(std::string_view text, const json::value& map = kEmojiMap) {
  auto html = render_message_html(text, map);
  return html ? *html : "<none>";
}

// The :party: entry has neither description nor shortcode, so alt and title both fall back to the
// code itself. Compare the :party/0a1b2c3d: row below, where the description becomes alt and the
// shortcode becomes title.
const std::string kParty =
    R"(<img data-mx-emoticon="" src="mxc://example.org/party" alt=":party:" title=":party:">)";

TEST(RenderMessageHtml, FormatsMarkdownWithTheThreeExtensions) {
  struct Case { std::string_view in, out; };
  // The expected strings show the result after cleaning as well as after Markdown. The task list
  // rows keep the space that followed the checkbox but not the checkbox, the fenced block loses
  // its language, and the aligned columns come out as bare th and td.
  for (auto [in, out] : std::initializer_list<Case>{
           {"", ""},
           {"*em* **strong** `code`", "<p><em>em</em> <strong>strong</strong> <code>code</code></p>\n"},
           {"~~gone~~", "<p><del>gone</del></p>\n"},
           {"| a | b |\n|:-|-:|\n| 1 | 2 |",
            "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n"
            "<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
           {"- [ ] todo\n- [x] done", "<ul>\n<li> todo</li>\n<li> done</li>\n</ul>\n"},
           {"```rust\nfn main() {}\n```", "<pre><code>fn main() {}\n</code></pre>\n"},
           {"5. five\n6. six", "<ol start=\"5\">\n<li>five</li>\n<li>six</li>\n</ol>\n"},
           {"# Title\n> quoted", "<h1>Title</h1>\n<blockquote>\n<p>quoted</p>\n</blockquote>\n"},
           {"one\ntwo  \nthree\\\nfour", "<p>one\ntwo<br>\nthree<br>\nfour</p>\n"},
           // Extensions that stay off: footnotes (this is a link reference) and smart punctuation.
           {"a[^1]\n\n[^1]: note", "<p>a<a href=\"note\" rel=\"noopener noreferrer\">^1</a></p>\n"},
           {"www.example.org", "<p>www.example.org</p>\n"},
           {"\"quotes\" -- dash", "<p>\"quotes\" -- dash</p>\n"},
       }) {
    // The input is streamed so that a failure names its row; without it every row would report the
    // same line.
    EXPECT_EQ(rendered(in), out) << in;
  }
}

TEST(RenderMessageHtml, ReplacesEmojiCodesOutsideCodeAndLinks) {
  // The expected text is an owning string because some rows are built with kParty. A string_view
  // would point into a temporary that is gone before the loop body reads it.
  struct Case { std::string_view in; std::string out; };
  // Codes stay text in inline code, fenced code, four-space indented code and link labels. An
  // unknown suffix does not fall back to the name before the slash, so :party/ffffffff: is not
  // shown as :party:. No space is needed around a code, as a:party:b shows.
  for (const auto& [in, out] : std::initializer_list<Case>{
           {":party:", "<p>" + kParty + "</p>\n"},
           {"`:party:`", "<p><code>:party:</code></p>\n"},
           {"```\n:party:\n```", "<pre><code>:party:\n</code></pre>\n"},
           {"    :party:", "<pre><code>:party:\n</code></pre>\n"},
           {"[:party:](https://x.org)",
            "<p><a href=\"https://x.org\" rel=\"noopener noreferrer\">:party:</a></p>\n"},
           {":party/0a1b2c3d:",
            "<p><img data-mx-emoticon=\"\" src=\"mxc://example.org/other\" alt=\"A &lt;b&gt;\" "
            "title=\"party\"></p>\n"},
           {":party/ffffffff:", "<p>:party/ffffffff:</p>\n"},
           {":web: :notmxc: :unknown:", "<p>:web: :notmxc: :unknown:</p>\n"},
           {":my_emoji-1:",
            "<p><img data-mx-emoticon=\"\" src=\"mxc://example.org/mine\" alt=\":my_emoji-1:\" "
            "title=\":my_emoji-1:\"></p>\n"},
           {"a:party:b", "<p>a" + kParty + "b</p>\n"},
       }) {
    EXPECT_EQ(rendered(in), out) << in;
  }
  const std::string long_name = ":" + std::string(101, 'a') + ":";
  EXPECT_EQ(rendered(long_name), "<p>" + long_name + "</p>\n");
  // No map, or a map of the wrong shape: codes stay text.
  for (const auto& map : {json::value(), json::value(json::array{}), json::value(json::object{})}) {
    EXPECT_EQ(rendered(":party:", map), "<p>:party:</p>\n");
  }
  json::object oversized;
  // The prefix is 18 bytes, so this address is 18 + 2040 = 2058 bytes long, past the 2048 that
  // is_valid_mxc_uri accepts. The code must then stay text even though the map has an entry for
  // it.
  oversized[":big:"] = json::object{{"mxcUri", "mxc://example.org/" + std::string(2040, 'x')}};
  EXPECT_EQ(rendered(":big:", oversized), "<p>:big:</p>\n");
}

TEST(RenderMessageHtml, LinksBareUrlsWithoutTrailingPunctuation) {
  // Writes the address unchanged as both the target and the label, so a caller has to pass it
  // already escaped: the query row gives x=1&amp;y=2 for an input of x=1&y=2.
  auto a = [](std::string_view url) {
    return "<a href=\"" + std::string(url) + "\" rel=\"noopener noreferrer\">" + std::string(url) + "</a>";
  };
  struct Case { std::string_view in; std::string out; };
  for (const auto& [in, out] : std::initializer_list<Case>{
           {"see https://example.org/a.", "<p>see " + a("https://example.org/a") + ".</p>\n"},
           {"https://example.org/a, then", "<p>" + a("https://example.org/a") + ", then</p>\n"},
           {"(https://example.org/b)", "<p>(" + a("https://example.org/b") + ")</p>\n"},
           {"https://en.wikipedia.org/wiki/Foo_(bar)",
            "<p>" + a("https://en.wikipedia.org/wiki/Foo_(bar)") + "</p>\n"},
           {"(https://example.org/c).", "<p>(" + a("https://example.org/c") + ").</p>\n"},
           {"HTTP://EXAMPLE.ORG/Up", "<p>" + a("HTTP://EXAMPLE.ORG/Up") + "</p>\n"},
           {"https://a.org?x=1&y=2!", "<p>" + a("https://a.org?x=1&amp;y=2") + "!</p>\n"},
           {"https://", "<p>https://</p>\n"},
           {":party:https://x.org", "<p>" + kParty + a("https://x.org") + "</p>\n"},
           // Already links: not linked a second time.
           {"[text](https://a.org)", "<p><a href=\"https://a.org\" rel=\"noopener noreferrer\">text</a></p>\n"},
           {"<https://b.org>", "<p>" + a("https://b.org") + "</p>\n"},
           // Autolinks with a scheme that is not allowed keep their text only.
           {"<mailto:a@b.org>", "<p><a rel=\"noopener noreferrer\">mailto:a@b.org</a></p>\n"},
           {"[js](javascript:alert(1))", "<p><a rel=\"noopener noreferrer\">js</a></p>\n"},
       }) {
    EXPECT_EQ(rendered(in), out) << in;
  }
}

TEST(RenderMessageHtml, ShowsRawHtmlAsText) {
  struct Case { std::string_view in, out; };
  // Markdown treats <b> as inline HTML, which stays inside a paragraph, but <script> and <div> at
  // the start of a line as an HTML block, which gets no <p>. An address inside the escaped markup
  // is still linked, so the quote after it must not be swallowed into the link.
  for (auto [in, out] : std::initializer_list<Case>{
           {"<b>bold</b>", "<p>&lt;b&gt;bold&lt;/b&gt;</p>\n"},
           {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;\n"},
           {"<a href=\"https://e.org/x\">x</a>",
            "<p>&lt;a href=\"<a href=\"https://e.org/x\" rel=\"noopener noreferrer\">https://e.org/x</a>\"&gt;x&lt;/a&gt;"
            "</p>\n"},
           {"<div>\nhttps://h.org\n</div>",
            "&lt;div&gt;\n<a href=\"https://h.org\" rel=\"noopener noreferrer\">https://h.org</a>\n&lt;/div&gt;\n"},
           {"`<i>`", "<p><code>&lt;i&gt;</code></p>\n"},
       }) {
    EXPECT_EQ(rendered(in), out) << in;
  }
}

TEST(RenderMessageHtml, KeepsOnlyMxcImages) {
  // A refused source removes the src attribute, not the element, so the reader still gets the alt
  // text.
  EXPECT_EQ(rendered("![alt](https://e.org/i.png) ![m](mxc://e.org/m)"),
            "<p><img alt=\"alt\"> <img src=\"mxc://e.org/m\" alt=\"m\"></p>\n");
}

TEST(RenderMessageHtml, TextOverTheMarkdownLimitTakesThePlainPath) {
  std::string at_limit(kMarkdownTextLimit, 'a');
  // Five characters replace five, so the length stays exactly at the limit. The emphasis in the
  // output then proves that Markdown still ran.
  at_limit.replace(0, 5, "*x*\n\n");
  const std::string rendered_at_limit = rendered(at_limit);
  EXPECT_EQ(rendered_at_limit.substr(0, 20), "<p><em>x</em></p>\n<p");

  // The head is 8 characters long, so the whole is 8 + (limit - 7) = limit + 1, the shortest text
  // that is too long. On the plain path the asterisks stay, the tag is escaped and the newline
  // becomes <br>.
  std::string over = "*x* <b>\n" + std::string(kMarkdownTextLimit - 8 + 1, 'a');
  ASSERT_EQ(over.size(), kMarkdownTextLimit + 1);
  EXPECT_EQ(rendered(over), "*x* &lt;b&gt;<br>" + std::string(kMarkdownTextLimit - 7, 'a'));
}

TEST(RenderMessageHtml, GivesNothingWhenTheHtmlWouldExceedItsLimit) {
  // Each code becomes an image of about 90 bytes; 7,000 of them pass 524,288 bytes.
  std::string text;
  for (int i = 0; i < 7000; ++i) text += ":party: ";
  EXPECT_FALSE(render_message_html(text, kEmojiMap).has_value());
  // The same 56,000 bytes of text render when no map turns the codes into images. That ties the
  // refusal above to the size of the output, 7,000 times 86 bytes or 602,000, and not to the
  // length of the input.
  EXPECT_TRUE(render_message_html(text, json::value()).has_value());
}

TEST(PlainTextHtml, EscapesAndBreaksLines) {
  // A newline at the very end gives a <br> too, and no paragraph is put around the text.
  EXPECT_EQ(plain_text_html("a<b>\n'c'\n"), "a&lt;b&gt;<br>&#39;c&#39;<br>");
}

TEST(TimelineSafeHtml, SanitisesFormattedBodiesAndRendersPlainOnes) {
  struct Case { std::string_view content; std::optional<std::string> out; };
  // The tags add 7 bytes to a text that already fills the limit, so sanitize_message_html must
  // refuse it.
  const std::string huge_html = "<b>" + std::string(kMessageHtmlLimit, 'x') + "</b>";
  const std::string huge_content =
      json::serialize(json::object{{"kind", "text"}, {"body", "plain\nbody"}, {"formattedBody", huge_html}});
  // A formatted field wins over the plain one, and null counts as absent. Media uses its caption,
  // not its body, so a bare file name gives no HTML at all, and neither does a poll. The oversized
  // row expects <br> without <p>: after a refused formatted body, the plain body is escaped and
  // not run through Markdown.
  for (const auto& [content, out] : std::initializer_list<Case>{
           {R"({"kind":"text","body":"*b*","formattedBody":"<i onclick=x>i</i><script>s</script>"})",
            "<i>i</i>"},
           {R"({"kind":"text","body":"*b*"})", "<p><em>b</em></p>\n"},
           {R"({"kind":"text","body":"*b*","formattedBody":null})", "<p><em>b</em></p>\n"},
           {R"({"kind":"media","caption":"**c**","formattedCaption":"<u>c</u>"})", "<u>c</u>"},
           {R"({"kind":"media","caption":"**c**"})", "<p><strong>c</strong></p>\n"},
           {R"({"kind":"media","body":"file.png"})", std::nullopt},
           {R"({"kind":"poll","body":"Q"})", std::nullopt},
           // A formatted body over the limit is shown as the plain body, never as a limit text.
           {huge_content, "plain<br>body"},
       }) {
    // Only the first 80 bytes are printed, since one row holds more than the whole HTML limit.
    EXPECT_EQ(timeline_safe_html(json::parse(content).as_object()), out) << content.substr(0, 80);
  }
}

// A pipe table of 100 empty centred columns and `rows` rows: each cell is two bytes of text and
// about 30 bytes of HTML.
std::string wide_empty_table(std::size_t rows) {
  // A finished row is 1 + 100 * 2 = 201 bytes, or 202 with its newline, and the delimiter row is
  // 402 with its newline. With rows at 0 the result is just those two header lines, which the
  // caller can extend with rows of its own.
  std::string cells = "|";
  std::string centred = "|";
  for (int i = 0; i < 100; ++i) {
    cells += " |";
    centred += ":-:|";
  }
  std::string text = cells + "\n" + centred + "\n";
  for (std::size_t i = 0; i < rows; ++i) text += cells + "\n";
  return text;
}

TEST(TimelineSafeHtml, APlainBodyWhoseFormattingPassesTheLimitIsShownAsWritten) {
  // Shown messages do reach the HTML limit from far below the Markdown limit: about 30 KB of table
  // renders past 524,288 bytes. The window then shows the body as written, not the limit's text.
  struct Case {
    std::string name;
    std::string body;
    bool formatted;
  };
  // Adds rows while the next one still fits, so the result ends less than one row below the
  // Markdown limit. Going over it would take the plain path for its length, and the test would no
  // longer reach the HTML limit.
  auto short_rows = [](std::string_view head, std::string_view row) {
    std::string text(head);
    while (text.size() + row.size() <= kMarkdownTextLimit) text += row;
    return text;
  };
  std::string small_tables;
  // The blank line ends each table, so these stay a thousand separate one-column tables of 19
  // bytes each. They show that many tables are not refused merely for their number.
  for (int i = 0; i < 1000; ++i) small_tables += "| a |\n|---|\n| b |\n\n";
  std::string quoted_table;
  for (std::string_view line : {"| a | b |", "|:-:|:-:|", "| 1 | 2 |"}) quoted_table += "> " + std::string(line) + "\n";
  for (const auto& [name, body, formatted] : std::vector<Case>{
           {"ten rows", wide_empty_table(10), true},
           {"150 rows", wide_empty_table(150), false},
           // Each one-cell row is filled up to the header's 100 cells: millions of cells.
           {"short rows up to the Markdown limit", short_rows(wide_empty_table(0), "a\n"), false},
           {"short rows in a quote", short_rows("> " + wide_empty_table(0), "> a\n"), false},
           {"a small table in a quote", quoted_table, true},
           {"a thousand small tables", small_tables, true},
       }) {
    ASSERT_LE(body.size(), kMarkdownTextLimit) << name;
    const auto shown = timeline_safe_html(json::object{{"kind", "text"}, {"body", body}});
    // An assertion that stops the test, because the checks below dereference the result.
    ASSERT_TRUE(shown) << name;
    if (formatted) {
      EXPECT_NE(shown->find("<table>"), std::string::npos) << name;
      EXPECT_LE(shown->size(), kMessageHtmlLimit) << name;
    } else {
      // Rendering directly shows why the plain body appears: formatting was tried and refused.
      // Text over the Markdown limit would have given a value here, which the length check above
      // rules out.
      EXPECT_FALSE(render_message_html(body, json::value()).has_value()) << name << ": the formatting is over the limit";
      EXPECT_EQ(*shown, plain_text_html(body)) << name;
    }
  }
  // Backs the claim that a small message can pass the limit: 202 + 402 + 150 * 202 = 30,904 bytes,
  // under 32,768.
  EXPECT_LT(wide_empty_table(150).size(), 32u * 1024);
}

TEST(SanitizeMessageHtml, KeepsOnlyTheAllowedElements) {
  struct Case { std::string_view in, out; };
  // Most refused elements lose their tags but keep their content, so the bold text in a video
  // survives; script and style lose their content as well. The output is the parsed tree written
  // out again, which adds missing end tags and tbody. In the pre row both newlines must be
  // written, because an HTML parser drops one directly after <pre> and the reader's parser will do
  // so again.
  for (auto [in, out] : std::initializer_list<Case>{
           {"<script>alert(1)</script>hi", "hi"},
           {"<style>p{}</style><!-- note -->text", "text"},
           {"<video><b>bold</b></video>", "<b>bold</b>"},
           {"<iframe>t</iframe><input value=1>in", "tin"},
           {"<audio><source src=x>a</audio>", "a"},
           {"<svg><script>x</script><a href=\"https://ok\">s</a></svg>",
            "<a href=\"https://ok\" rel=\"noopener noreferrer\">s</a>"},
           {"<p>a<p>b", "<p>a</p><p>b</p>"},
           {"<table><tr><td>1</td></tr></table>", "<table><tbody><tr><td>1</td></tr></tbody></table>"},
           {"<details><summary>s</summary>d</details><ruby>r<rt>t</rt></ruby>",
            "<details><summary>s</summary>d</details><ruby>r<rt>t</rt></ruby>"},
           {"<form><button>b</button><select><option>o</option></select></form>", "bo"},
           {"a & b < c &amp; &lt;x&gt;", "a &amp; b &lt; c &amp; &lt;x&gt;"},
           {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
       }) {
    EXPECT_EQ(sanitize_message_html(in).value_or("<none>"), out) << in;
  }
}

TEST(SanitizeMessageHtml, KeepsOnlyTheAllowedAttributesAndSchemes) {
  struct Case { std::string_view in, out; };
  // Every link gets the same rel value, placed last, even when its href is dropped or the sender
  // gave another rel. Leading spaces, tabs and letter case do not hide a scheme. A link may be
  // relative or a fragment, but an image source may not, so pic.png is dropped. An address that
  // does not parse, such as one with an unclosed bracket in its host, is dropped like a refused
  // scheme.
  for (auto [in, out] : std::initializer_list<Case>{
           {"<a href=\"javascript:alert(1)\">j</a>", "<a rel=\"noopener noreferrer\">j</a>"},
           {"<a href=\" JaVa\tScript:x\">j</a>", "<a rel=\"noopener noreferrer\">j</a>"},
           {"<a href=\"mailto:a@b.org\">m</a>", "<a rel=\"noopener noreferrer\">m</a>"},
           {"<a href=\"#top\" rel=\"opener\" target=\"_blank\">t</a>", "<a href=\"#top\" rel=\"noopener noreferrer\">t</a>"},
           {"<a href=\"/relative?a=1&amp;b=2\">r</a>",
            "<a href=\"/relative?a=1&amp;b=2\" rel=\"noopener noreferrer\">r</a>"},
           {"<a href=\"matrix:r/room:example.org\" hreflang=\"en\" lang=\"en\">m</a>",
            "<a href=\"matrix:r/room:example.org\" hreflang=\"en\" lang=\"en\" rel=\"noopener noreferrer\">m</a>"},
           {"<a href=\"HTTPS://E.ORG\">u</a>", "<a href=\"HTTPS://E.ORG\" rel=\"noopener noreferrer\">u</a>"},
           {"<a href=\"http://[::1\">bad</a>", "<a rel=\"noopener noreferrer\">bad</a>"},
           {"<a href=\"https://exa mple.org\">bad</a>", "<a rel=\"noopener noreferrer\">bad</a>"},
           {"<img data-mx-emoticon src=\"mxc://a/b\" alt=\"a\" title=\"t\">",
            "<img data-mx-emoticon=\"\" src=\"mxc://a/b\" alt=\"a\" title=\"t\">"},
           {"<img src=\"https://e.org/x.png\" alt=\"a\" title=\"t\" onerror=\"x\">", "<img alt=\"a\" title=\"t\">"},
           {"<img src=\"pic.png\" width=\"5\">", "<img width=\"5\">"},
           {"<code class=\"language-c\" style=\"color:red\">c</code>", "<code>c</code>"},
           {"<table><tr><td class=\"x\" style=\"text-align: left\" colspan=\"2\">1</td></tr></table>",
            "<table><tbody><tr><td colspan=\"2\">1</td></tr></tbody></table>"},
           {"<div id=\"x\" class=\"y\" title=\"t\" onclick=\"z\">d</div>", "<div title=\"t\">d</div>"},
           {"<ol start=\"3\" type=\"a\"><li>x</li></ol>", "<ol start=\"3\"><li>x</li></ol>"},
           {"<span title='a\"b'>q</span>", "<span title=\"a&quot;b\">q</span>"},
       }) {
    EXPECT_EQ(sanitize_message_html(in).value_or("<none>"), out) << in;
  }
}

TEST(SanitizeMessageHtml, PlainTextComesOutAsTheParserWouldGiveIt) {
  // The same text after an element goes through the HTML parser.
  for (std::string_view text : {"plain words", "a > b", "tab\tform\ffeed\x01\x7f", "caf\xC3\xA9 \xEF\xBF\xBF",
                                "line\nbreak", "  spaces  ", "\"quotes\" 'single'", "\xF0\x9F\x91\x8D",
                                "vt\x0b", "c1 \xC2\x85 \xC2\xA0", "nonchar \xEF\xB7\x90 \xF4\x8F\xBF\xBE"}) {
    const std::string parsed = sanitize_message_html("<span></span>" + std::string(text)).value_or("<none>");
    // Bare text can skip the parser, so both routes must agree on control characters, the no-break
    // space and noncharacters. The empty span is put back in front so that the two results compare
    // as whole strings.
    EXPECT_EQ("<span></span>" + sanitize_message_html(text).value_or("<none>"), parsed) << text;
  }
  // Text that the parser changes takes the parser's path.
  EXPECT_EQ(sanitize_message_html("a\r\nb\rc"), "a\nb\nc");
  // A byte that is not valid UTF-8 comes out as the three bytes of U+FFFD, the replacement
  // character.
  EXPECT_EQ(sanitize_message_html("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
}

TEST(SanitizeMessageHtml, RefusesInputOverTheLimit) {
  std::string at_limit(kMessageHtmlLimit, 'x');
  EXPECT_EQ(sanitize_message_html(at_limit), at_limit);
  // One byte more is refused outright; the text is not cut to fit.
  EXPECT_FALSE(sanitize_message_html(at_limit + "x").has_value());
}

TEST(SanitizeMessageHtml, RefusesNestingDeeperThanTheLimit) {
  // Opens the element depth times and never closes it, so every one is still open when the parser
  // reaches the x.
  auto nested = [](std::size_t depth, std::string_view open) {
    std::string html;
    for (std::size_t i = 0; i < depth; ++i) html += open;
    return html + "x";
  };
  auto at_limit = sanitize_message_html(nested(kMessageHtmlDepthLimit, "<div>"));
  ASSERT_TRUE(at_limit.has_value());
  // The innermost element must still hold the text: at the limit the nesting is kept in full, not
  // flattened.
  EXPECT_NE(at_limit->find("<div>x</div>"), std::string::npos);
  EXPECT_FALSE(sanitize_message_html(nested(kMessageHtmlDepthLimit + 1, "<div>")).has_value());
  EXPECT_FALSE(sanitize_message_html(nested(100000, "<b>")).has_value());
  // Closed and void elements do not add depth.
  EXPECT_TRUE(sanitize_message_html(nested(5000, "<br><img><p>a</p><!--<div>-->")).has_value());
  // Too deep for formatting: the timeline shows the plain body.
  const boost::json::object content{{"kind", "text"}, {"body", "plain"}, {"formattedBody", nested(600, "<i>")}};
  EXPECT_EQ(timeline_safe_html(content), "plain");
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Each way a message can make the parser's work or output outgrow the message
// itself takes the plain path; markup that only looks like it is formatted.
TEST(SanitizeMessageHtml, BoundsTheCostOfHostileMarkup) {
  std::string distinct_bold;
  // The titles differ because an HTML parser keeps at most three identical entries in its list of
  // open formatting elements. Plain <b> tags would stop counting at three. The loop includes the
  // limit itself, so it opens one too many.
  for (std::size_t i = 0; i <= kMessageHtmlFormattingLimit; ++i) distinct_bold += "<b title=" + std::to_string(i) + ">";
  std::string many_attributes = "<b";
  // The names differ because a parser drops a repeated attribute. Counting from 0 up to and
  // including the limit gives one more than is allowed.
  for (std::size_t i = 0; i <= kMessageHtmlAttributeLimit; ++i) many_attributes += " a" + std::to_string(i);
  // The formatted field says whether the sanitizer must return a value; false means that it
  // refuses and the caller shows plain text.
  struct Case {
    std::string_view what;
    std::string html;
    bool formatted;
  };
  // The refused rows would mislead a simple tag counter: </i> closes nothing when no i is open,
  // and <!--> is already a complete comment, so the <div> after it is real. For re-created
  // formatting, an open <b> is repeated in each new paragraph, so a 2,000-byte title over 2,000
  // paragraphs would make about 4 MB from some 10 KB. The 18-byte font tag repeated over 500
  // paragraphs is only about 9 KB and has to pass.
  const Case cases[] = {
      {"nesting behind end tags that close nothing", repeat("<div></i>", 600) + "x", false},
      {"nesting behind <!-->", repeat("<!--><div>", 600) + "x", false},
      {"nesting behind <!--->", repeat("<!---><div>", 600) + "x", false},
      {"nesting behind a bogus comment", repeat("<div><!x>", 600) + "x", false},
      {"too many open formatting elements", "<p>" + distinct_bold + "x", false},
      {"formatting re-created at every block", "<p><b title=\"" + std::string(2000, 't') + "\">" + repeat("<p>x", 2000), false},
      {"too many attributes on one tag", many_attributes + ">x", false},
      {"formatting copied around misnested blocks", repeat("<b><div></b>", 600), false},
      {"many elements whose parsing changes what follows", repeat("<select><b>x</b></select><template>", 20), false},
      {"a form with a few controls", "<form><button>b</button><select><option>o</option></select></form>", true},
      {"2,000 unclosed list items", "<ul>" + repeat("<li>item", 2000) + "</ul>", true},
      {"2,000 unclosed paragraphs", repeat("<p>para", 2000), true},
      {"2,000 closed list items", "<ol>" + repeat("<li>item</li>", 2000) + "</ol>", true},
      {"'<' inside attribute values", repeat("<span title=\"<div><div>\">x</span>", 600), true},
      {"'<' inside unquoted and single-quoted values", repeat("<span title='<div>' lang=<p>x</span>", 600), true},
      {"tags inside a comment", "<!-- " + repeat("<div>", 600) + " -->x", true},
      {"tags inside raw text", "<style>" + repeat("<div>", 600) + "</style><textarea>" + repeat("<div>", 600) + "</textarea>x", true},
      {"tags inside escaped script data", "<script><!--<script>" + repeat("<div>", 600) + "</script>--></script>x", true},
      {"end tags closing what is open", repeat("<div><b>x</b><i>y</i></div>", 2000), true},
      {"table cells", "<table>" + repeat("<tr><td>a<td>b", 2000) + "</table>", true},
      {"formatting left open across a few blocks", "<p><b>" + repeat("<p>x", 200), true},
      {"a colour left open across 500 paragraphs",
       "<font color=\"red\">" + repeat("<p>the meeting moved to Thursday, see you", 500), true},
  };
  for (const auto& c : cases) {
    auto out = sanitize_message_html(c.html);
    EXPECT_EQ(out.has_value(), c.formatted) << c.what;
    if (out) {
      // Leaves room for added end tags and repeated formatting. The row with 200 short paragraphs
      // comes close: 806 bytes in give 14 + 200 * 15 = 3,014 out, against 3,224 allowed.
      EXPECT_LE(out->size(), 4 * c.html.size()) << c.what;
    }
  }
  // What the formatted cases keep.
  auto list = sanitize_message_html("<ul>" + repeat("<li>item", 2000) + "</ul>");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "<ul>" + repeat("<li>item</li>", 2000) + "</ul>");
  EXPECT_EQ(sanitize_message_html("<span title=\"a<b>c\">x</span>"), "<span title=\"a&lt;b&gt;c\">x</span>");
  EXPECT_EQ(sanitize_message_html("<!--><b>x</b>"), "<b>x</b>");
  EXPECT_EQ(sanitize_message_html("<!---><b>x</b>"), "<b>x</b>");
}

TEST(MeasureHtmlParseCost, FollowsTheTokenizerAndTheOpenElements) {
  struct Case {
    std::string_view html;
    // The largest number of elements open at one time, not the number left open at the end.
    std::size_t depth;
    // The largest number of open formatting elements, such as b and i, which also count towards
    // the depth.
    std::size_t formatting;
  };
  // Elements that the parser adds count too: <table><td> opens table, tbody, tr and td, so 4. In
  // the first row with two tables, the first one closes completely, the <div> makes 1 and the
  // second table brings it to 5. A new <p> closes the one before it, so three in a row stay at 1.
  // Markup in a textarea is text, but style inside svg is not raw text, so its <div> counts and
  // gives 3.
  for (const auto& [html, depth, formatting] : std::initializer_list<Case>{
           {"<div><div></div></div>", 2, 0},
           {"<div></span><div>", 2, 0},
           {"<!--><div><!--->", 1, 0},
           {"<!-- <div> --!><div>", 1, 0},
           {"<p>a<p>b<p>c", 1, 0},
           {"<ul><li>a<li>b<li>c</ul>", 2, 0},
           {"<dl><dt>a<dd>b<dt>c</dl>", 2, 0},
           {"<table><td>a<td>b</table>", 4, 0},
           // A table's end tag closes the cell left open in it, so the cell's own end tag after
           // it closes nothing, and what follows the table stays open around the next one.
           {"<table><td></table></td><div><table><td></table></td><div>", 5, 0},
           {"<table><tr><td><div></tr></table><div><div>", 5, 0},
           {"<b><i>x</i></b>", 2, 2},
           {"<p><b><i>x<p>y", 3, 2},
           {"<div title='<div><div>'>", 1, 0},
           {"<textarea><div><div></textarea>", 1, 0},
           {"<svg><style><div></div></style></svg>", 3, 0},
       }) {
    const HtmlParseCost cost = measure_html_parse_cost(html);
    EXPECT_EQ(cost.depth, depth) << html;
    EXPECT_EQ(cost.formatting, formatting) << html;
  }
  // Re-opened formatting is counted in output bytes: <p><b> re-opens b twice.
  EXPECT_GT(measure_html_parse_cost("<p><b>x<p>y<p>z").copied, 0u);
  // The end tag comes before the next paragraph, so there is no formatting left to open again.
  EXPECT_EQ(measure_html_parse_cost("<p><b>x</b><p>y<p>z").copied, 0u);
}

TEST(IsValidMxcUri, AcceptsServerAndOneMediaId) {
  struct Case { std::string text; bool valid; };
  // The scheme must be lower case and the server may have a port, but a user name, a query, a
  // fragment or a second slash is refused, even a bare question mark. The last two rows sit on
  // either side of the length limit: the 18-byte prefix plus 2030 letters makes 2048, which
  // passes, and one more fails.
  for (const auto& [text, valid] : std::initializer_list<Case>{
           {"mxc://example.org/abc123", true},
           {"MXC://example.org/abc", false},
           {"mxc://example.org:8448/abc", true},
           {"mxc://example.org/", false},
           {"mxc://example.org", false},
           {"mxc://example.org/a/b", false},
           {"mxc:///abc", false},
           {"mxc://example.org/abc?x=1", false},
           {"mxc://example.org/abc?", false},
           {"mxc://example.org/abc#f", false},
           {"mxc://user@example.org/abc", false},
           {"https://example.org/abc", false},
           {"mxc:example.org/abc", false},
           {"", false},
           {"mxc://example.org/" + std::string(2048 - 18, 'a'), true},
           {"mxc://example.org/" + std::string(2049 - 18, 'a'), false},
       }) {
    EXPECT_EQ(is_valid_mxc_uri(text), valid) << text.substr(0, 60);
  }
}

// The table shared with the media library's test and the page's.
TEST(IsValidMxcUri, AgreesWithTheSharedCases) {
  // The macro must expand to a path. If the file cannot be opened, the text stays empty and
  // parsing it throws, so the test fails instead of passing without cases.
  std::ifstream file(TOVAN_MXC_URI_CASES);
  std::stringstream text;
  text << file.rdbuf();
  const auto cases = boost::json::parse(text.str()).as_array();
  // Guards against a table that parses but has been cut short, since the loop would pass on an
  // empty one.
  ASSERT_GT(cases.size(), 10u);
  for (const auto& value : cases) {
    const auto& entry = value.as_object();
    const std::string uri(entry.at("uri").as_string());
    EXPECT_EQ(is_valid_mxc_uri(uri), entry.at("valid").as_bool()) << entry.at("what").as_string() << ": " << uri;
    // An image keeps exactly the sources the check accepts.
    const std::string html = "<img src=\"" + escape_html(uri) + "\">";
    // Looks for the attribute and not the element, because an image with a refused source keeps
    // its tag. The address was escaped above so that a quote or an ampersand in it reaches the
    // check unchanged.
    const bool kept = sanitize_message_html(html).value_or("").find("src=") != std::string::npos;
    EXPECT_EQ(kept, entry.at("valid").as_bool()) << uri;
  }
}

TEST(FilterEmojiImgSrc, LimitsImageSourcesToMxc) {
  // Only the pair of img and src is restricted. The same https address passes unchanged as an
  // image's alt or as src on another element.
  EXPECT_EQ(filter_emoji_img_src("img", "src", "mxc://a/b"), "mxc://a/b");
  EXPECT_EQ(filter_emoji_img_src("img", "src", "https://a/b"), std::nullopt);
  EXPECT_EQ(filter_emoji_img_src("img", "alt", "https://a/b"), "https://a/b");
  EXPECT_EQ(filter_emoji_img_src("a", "src", "https://a/b"), "https://a/b");
}

TEST(EscapeHtml, EscapesTheFiveCharactersOnce) {
  // The ampersands that the escaping itself adds must not be escaped again, or < would come out as
  // &amp;lt;. Input that is already escaped gets no special treatment, so &amp; becomes &amp;amp;
  // and shows as it was typed.
  EXPECT_EQ(escape_html("a&b<c>'"), "a&amp;b&lt;c&gt;&#39;");
  EXPECT_EQ(escape_html("\"q\""), "&quot;q&quot;");
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_html("Message formatting exceeds the size limit"), "Message formatting exceeds the size limit");
}

}  // namespace
}  // namespace tovan::core
