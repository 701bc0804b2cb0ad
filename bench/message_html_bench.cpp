// Sanitiser and renderer throughput on a generated corpus of message bodies
// shaped like what Matrix clients send: short paragraphs, formatting, links,
// replies, code, lists, tables and custom emoji.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "core/html_sanitizer.h"
#include "core/presentation.h"

namespace {

using namespace tovan::core;

const char* const kWords[] = {"the",  "meeting", "moved", "to",     "Thursday", "please", "review", "build",
                              "logs", "party",   "café",  "naïve",  "deploy",   "ok",     "thanks", "über",
                              "room", "server",  "links", "update", "👍",        "done",   "maybe",  "tomorrow"};

std::string words(std::mt19937& rng, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

// One formatted body (HTML) of a realistic shape.
std::string formatted_body(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return words(rng, 3 + rng() % 12);
    case 1: return "<p>" + words(rng, 8) + " <strong>" + words(rng, 2) + "</strong> " + words(rng, 6) + "</p>";
    case 2:
      return "<mx-reply><blockquote><a href=\"https://matrix.to/#/!room:example.org/$event\">In reply to</a> "
             "<a href=\"https://matrix.to/#/@alice:example.org\">@alice:example.org</a><br>" +
             words(rng, 10) + "</blockquote></mx-reply>" + words(rng, 8);
    case 3:
      return "<p>see <a href=\"https://example.org/docs/page?id=" + std::to_string(rng() % 1000) + "\">" +
             words(rng, 3) + "</a> and <code>make test</code></p>";
    case 4:
      return "<pre><code class=\"language-cpp\">int main() {\n  return " + std::to_string(rng() % 10) +
             ";\n}\n</code></pre><p>" + words(rng, 6) + "</p>";
    case 5:
      return "<ul>\n<li>" + words(rng, 4) + "</li>\n<li>" + words(rng, 5) + "</li>\n<li><em>" + words(rng, 3) +
             "</em></li>\n</ul>";
    case 6:
      return words(rng, 4) + " <img data-mx-emoticon src=\"mxc://example.org/emoji" + std::to_string(rng() % 50) +
             "\" alt=\":party:\" title=\":party:\" height=\"32\"> " + words(rng, 3);
    default:
      return "<table><thead><tr><th>name</th><th>state</th></tr></thead><tbody><tr><td>" + words(rng, 1) +
             "</td><td style=\"color:red\">" + words(rng, 2) + "</td></tr></tbody></table>";
  }
}

// One message text (Markdown) of a realistic shape.
std::string markdown_text(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0: return words(rng, 3 + rng() % 15);
    case 1: return words(rng, 5) + " **" + words(rng, 2) + "** _" + words(rng, 2) + "_";
    case 2: return "see https://example.org/issues/" + std::to_string(rng() % 9999) + ", " + words(rng, 6);
    case 3: return "```\n" + words(rng, 6) + "\n```\n" + words(rng, 4);
    case 4: return "- " + words(rng, 3) + "\n- " + words(rng, 4) + "\n- [x] " + words(rng, 2);
    default: return words(rng, 3) + " :party: " + words(rng, 3) + " `code`";
  }
}

template <typename Make>
std::vector<std::string> corpus(Make make, std::size_t bytes) {
  std::mt19937 rng(42);
  std::vector<std::string> out;
  std::size_t total = 0;
  while (total < bytes) {
    out.push_back(make(rng));
    total += out.back().size();
  }
  return out;
}

void BM_SanitizeMessageHtml(benchmark::State& state) {
  const auto bodies = corpus(formatted_body, 1 << 20);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& body : bodies) {
      auto html = sanitize_message_html(body);
      benchmark::DoNotOptimize(html);
      bytes += body.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SanitizeMessageHtml)->Unit(benchmark::kMillisecond);

void BM_RenderMessageHtml(benchmark::State& state) {
  const auto texts = corpus(markdown_text, 1 << 20);
  const boost::json::value emoji = boost::json::parse(R"({":party:":{"mxcUri":"mxc://example.org/party"}})");
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto html = render_message_html(text, emoji);
      benchmark::DoNotOptimize(html);
      bytes += text.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RenderMessageHtml)->Unit(benchmark::kMillisecond);

// A shown plain body whose Markdown output passes the HTML limit: a table of 100 empty centred
// columns, with 150 full rows (about 30 KB), or with one-cell rows (which the parser fills to 100
// cells) up to the Markdown limit. The cost of showing it is one parse and render, then the escaped
// body.
std::string wide_empty_table(bool short_rows) {
  std::string cells = "|", centred = "|";
  for (int i = 0; i < 100; ++i) {
    cells += " |";
    centred += ":-:|";
  }
  std::string text = cells + "\n" + centred + "\n";
  if (!short_rows) {
    for (int i = 0; i < 150; ++i) text += cells + "\n";
    return text;
  }
  while (text.size() + 2 <= kMarkdownTextLimit) text += "a\n";
  return text;
}

void BM_ShowBodyOverTheHtmlLimit(benchmark::State& state) {
  const boost::json::object content{{"kind", "text"}, {"body", wide_empty_table(state.range(0) == 1)}};
  for (auto _ : state) {
    auto html = timeline_safe_html(content);
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(content.at("body").as_string().size()));
}
BENCHMARK(BM_ShowBodyOverTheHtmlLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The costliest messages we know how to build, one per way of making the parser
// work harder than the size of its input, each filled to the size limit. Their
// cost per byte is read beside BM_SanitizeMessageHtml's (the ordinary corpus).
std::string fill(std::string head, std::string_view unit, std::string_view tail = {}) {
  while (head.size() + unit.size() + tail.size() <= kMessageHtmlLimit) head += unit;
  return head + std::string(tail);
}

std::string distinct_formatting(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "<b title=\"" + std::to_string(i) + "\">";
  return out;
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// `head`, then as many `unit`s as the cost reader still admits, then ordinary
// inline formatting up to the size limit: the costliest input of a bounded class
// that is still shown formatted.
std::string at_the_bound(const std::string& head, std::string_view unit) {
  const std::string_view filler = "<i>y</i>";
  auto build = [&](std::size_t units) {
    std::string html = head + repeated(unit, units);
    return fill(std::move(html), filler);
  };
  std::size_t low = 0;
  std::size_t high = kMessageHtmlLimit / unit.size();
  while (low < high) {
    const std::size_t middle = (low + high + 1) / 2;
    const std::string html = build(middle);
    if (measure_html_parse_cost(html).within_bounds(html.size())) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return build(low);
}

std::string worst_input(int which) {
  switch (which) {
    // Elements nested to the depth limit, then paragraphs, each of which the
    // parser checks against the whole stack of open elements.
    case 0: return fill(repeated("<div>", kMessageHtmlDepthLimit - 1), "<p>x</p>");
    // Nesting hidden behind end tags that close nothing.
    case 1: return fill("", "<div></i>");
    // Nesting hidden behind comments the parser ends at once.
    case 2: return fill("", "<!--><div><!--->");
    // Formatting elements left open, re-created at every new block.
    case 3: return fill("<p>" + distinct_formatting(kMessageHtmlFormattingLimit), "</p><p>x");
    // One formatting element with a long attribute, re-created at every block.
    case 4: return fill("<p><b title=\"" + std::string(4096, 'x') + "\">", "</p><p>x");
    // Attributes the parser compares with each other.
    case 5: return fill("<b", " a", ">x");
    // Formatting end tags misnested around blocks.
    case 6: return fill("", "<b><div></b>");
    // Links: each gains an end tag and a rel attribute.
    case 7: return fill("", "<a>");
    // Flat lists: unclosed items and paragraphs.
    case 8: return fill("<ul>", "<li>item");
    // Table cells, with the rows and sections the parser adds.
    case 9: return fill("<table>", "<td>x");
    // "<" inside attribute values.
    case 10: return fill("", "<span title=\"<div><div>\">x</span>");
    // Formatting re-created at every block, as far as the bound allows.
    case 11: return at_the_bound("<p>" + distinct_formatting(kMessageHtmlFormattingLimit - 1), "</p><p>x");
    // Links, as many as the bound allows.
    case 12: return at_the_bound("", "<a>");
    // Empty elements back to back, the most elements per byte.
    case 13: return fill("", "<hr>");
    // Tags with as many attributes as allowed.
    default: {
      std::string tag = "<span";
      for (std::size_t i = 0; i < kMessageHtmlAttributeLimit; ++i) tag += " a" + std::to_string(i);
      return fill("", tag + ">x</span>");
    }
  }
}

void BM_SanitizeWorstInput(benchmark::State& state) {
  const std::string html = worst_input(static_cast<int>(state.range(0)));
  std::size_t out_bytes = 0;
  bool formatted = false;
  for (auto _ : state) {
    auto out = sanitize_message_html(html);
    formatted = out.has_value();
    out_bytes = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  state.counters["formatted"] = formatted ? 1 : 0;
  state.counters["out_ratio"] = static_cast<double>(out_bytes) / static_cast<double>(html.size());
}
BENCHMARK(BM_SanitizeWorstInput)->DenseRange(0, 14)->Unit(benchmark::kMillisecond);

}  // namespace
