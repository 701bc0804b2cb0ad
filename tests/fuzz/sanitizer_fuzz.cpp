// The message HTML sanitiser under libFuzzer. Properties:
// - parsing its output again (as the interface's web view will) finds no element,
//   attribute or URL scheme outside the allow-lists, no comment, and
//   rel="noopener noreferrer" on every link;
// - cost stays in proportion to the input: the output is at most kOutputFactor
//   times the input (escaping alone turns a quote into six bytes; everything the
//   parser adds beyond that is held to about one more input's worth), and no call
//   takes longer than kCallBudget. Each input is also tried repeated up to
//   kRepeatedSize bytes, where growth that multiplies (open formatting elements
//   times blocks, say) shows;
// - the cost read ahead of the parser is not exceeded by the parser: whenever it
//   lets an input without svg or MathML through, the parsed tree is no deeper
//   than the depth it read. The slowest call and the largest growth seen are
//   printed at exit; libFuzzer's -malloc_limit_mb and -rss_limit_mb hold memory.

#include <gumbo.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/html_sanitizer.h"
#include "core/presentation.h"

namespace {

using namespace tovan::core;

constexpr std::size_t kOutputFactor = 8;
constexpr std::size_t kOutputAllowance = 16 * 1024;
constexpr std::size_t kRepeatedSize = 48 * 1024;
constexpr std::chrono::milliseconds kCallBudget{2000};  // under ASan and UBSan

struct Worst {
  double seconds = 0;             // slowest call
  double seconds_per_kib = 0;     // slowest per KiB among inputs of at least 16 KiB
  double growth = 0;
  std::string slowest_start;  // the slowest input's first bytes, printable
  ~Worst() {
    std::fprintf(stderr,
                 "sanitiser cost: slowest call %.1f ms, slowest %.3f ms per KiB of input, "
                 "largest output %.2f times the input\n",
                 seconds * 1000, seconds_per_kib * 1000, growth);
    std::fprintf(stderr, "sanitiser cost: slowest input begins %s\n", slowest_start.c_str());
  }
} worst;

[[noreturn]] void violation(const char* what, std::string_view detail, const std::string& output) {
  std::fprintf(stderr, "sanitiser property broken: %s [%.*s]\noutput: %s\n", what, static_cast<int>(detail.size()),
               detail.data(), output.c_str());
  std::abort();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return lower(gumbo_normalized_tagname(element.tag));
  GumboStringPiece piece = element.original_tag;
  if (piece.data && piece.length > 0) gumbo_tag_from_original_text(&piece);
  return piece.data ? lower(std::string_view(piece.data, piece.length)) : std::string();
}

void check(const std::string& output) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* parsed = gumbo_parse_with_options(&options, output.data(), output.size());
  std::vector<const GumboNode*> pending{parsed->root};
  bool root = true;
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type == GUMBO_NODE_COMMENT) violation("comment", node->v.text.text, output);
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& element = node->v.element;
    const std::string name = element_name(element);
    if (!root) {
      if (!is_allowed_html_element(name)) violation("element", name, output);
      if (element.tag_namespace != GUMBO_NAMESPACE_HTML) violation("foreign element", name, output);
      bool has_rel = false;
      for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        const std::string attribute_name = lower(attribute->name);
        if (name == "a" && attribute_name == "rel") {
          if (std::string_view(attribute->value) != "noopener noreferrer") violation("rel", attribute->value, output);
          has_rel = true;
          continue;
        }
        if (!is_allowed_html_attribute(name, attribute_name)) violation("attribute", attribute_name, output);
        if (is_url_attribute(attribute_name) && !is_allowed_url_value(attribute->value)) {
          violation("url", attribute->value, output);
        }
        if (name == "img" && attribute_name == "src" && !is_valid_mxc_uri(attribute->value)) {
          violation("image source", attribute->value, output);
        }
      }
      if (name == "a" && !has_rel) violation("missing rel", name, output);
    }
    root = false;
    for (unsigned i = 0; i < element.children.length; ++i) {
      pending.push_back(static_cast<const GumboNode*>(element.children.data[i]));
    }
  }
  gumbo_destroy_output(&options, parsed);
}

std::size_t tree_depth(const GumboNode* root) {
  std::vector<std::pair<const GumboNode*, std::size_t>> pending{{root, 0}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    for (unsigned i = 0; i < node->v.element.children.length; ++i) {
      pending.push_back({static_cast<const GumboNode*>(node->v.element.children.data[i]), depth + 1});
    }
  }
  return deepest;
}

bool has_foreign_content(std::string_view input) {
  const std::string lowered = lower(input);
  return lowered.find("<svg") != std::string::npos || lowered.find("<math") != std::string::npos;
}

void check_depth_read_ahead(std::string_view input) {
  // Inside svg and MathML this parser keeps its own rules, which the reader
  // follows only roughly; there the time and size properties stand alone.
  if (has_foreign_content(input)) return;
  const HtmlParseCost cost = measure_html_parse_cost(input);
  if (!cost.within_bounds(input.size())) return;
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* parsed = gumbo_parse_with_options(&options, input.data(), input.size());
  // The root html element of a fragment is not counted by the reader.
  const std::size_t deepest = tree_depth(parsed->root);
  const std::size_t depth = deepest > 0 ? deepest - 1 : 0;
  gumbo_destroy_output(&options, parsed);
  if (depth > cost.depth) {
    violation("depth read ahead", input.substr(0, 200), std::to_string(depth) + " > " + std::to_string(cost.depth));
  }
}

void sanitize_and_check(std::string_view input, bool check_tree) {
  const auto start = std::chrono::steady_clock::now();
  auto output = sanitize_message_html(input);
  const auto spent = std::chrono::steady_clock::now() - start;
  if (spent > kCallBudget) violation("time budget", input.substr(0, 200), output.value_or(""));
  const double seconds = std::chrono::duration<double>(spent).count();
  if (seconds > worst.seconds) {
    worst.seconds = seconds;
    worst.slowest_start.clear();
    for (char ch : input.substr(0, 160)) {
      worst.slowest_start += (ch >= 0x20 && ch < 0x7F) ? ch : '.';
    }
  }
  if (input.size() >= 16 * 1024) {
    worst.seconds_per_kib = std::max(worst.seconds_per_kib, seconds * 1024.0 / static_cast<double>(input.size()));
  }
  if (!output) return;
  if (output->size() > kOutputFactor * input.size() + kOutputAllowance) {
    violation("output size", input.substr(0, 200), output->substr(0, 200));
  }
  if (!input.empty()) {
    worst.growth = std::max(worst.growth, static_cast<double>(output->size()) / static_cast<double>(input.size()));
  }
  if (check_tree) check(*output);
  check_depth_read_ahead(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  sanitize_and_check(input, true);
  if (size >= 4) {
    std::string repeated;
    while (repeated.size() + size <= kRepeatedSize) repeated += input;
    sanitize_and_check(repeated, false);
  }
  return 0;
}
