// The message HTML sanitiser under libFuzzer. Property: parsing its output again
// (as the interface's web view will) finds no element, attribute or URL scheme
// outside the allow-lists, no comment, and rel="noopener noreferrer" on every link.

#include <gumbo.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/html_sanitizer.h"
#include "core/presentation.h"

namespace {

using namespace tovan::core;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto output = sanitize_message_html(input)) check(*output);
  return 0;
}
