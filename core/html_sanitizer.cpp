#include "core/html_sanitizer.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "base/unicode.h"
#include "core/link_url.h"
#include "core/presentation.h"

namespace tovan::core {
namespace {

constexpr std::string_view kAllowedElements[] = {
    "a",      "abbr",   "acronym", "area",  "article", "aside",  "b",      "bdi",        "bdo",    "blockquote",
    "br",     "caption", "center", "cite",  "code",    "col",    "colgroup", "data",     "dd",     "del",
    "details", "dfn",   "div",     "dl",    "dt",      "em",     "figcaption", "figure", "footer", "h1",
    "h2",     "h3",     "h4",      "h5",    "h6",      "header", "hgroup", "hr",         "i",      "img",
    "ins",    "kbd",    "li",      "map",   "mark",    "nav",    "ol",     "p",          "pre",    "q",
    "rp",     "rt",     "rtc",     "ruby",  "s",       "samp",   "small",  "span",       "strike", "strong",
    "sub",    "summary", "sup",    "table", "tbody",   "td",     "th",     "thead",      "time",   "tr",
    "tt",     "u",      "ul",      "var",   "wbr"};

struct ElementAttributes {
  std::string_view element;
  std::initializer_list<std::string_view> attributes;
};

const ElementAttributes kElementAttributes[] = {
    {"a", {"href", "hreflang"}},
    {"bdo", {"dir"}},
    {"blockquote", {"cite"}},
    {"col", {"align", "char", "charoff", "span"}},
    {"colgroup", {"align", "char", "charoff", "span"}},
    {"del", {"cite", "datetime"}},
    {"hr", {"align", "size", "width"}},
    {"img", {"align", "alt", "height", "src", "width", "data-mx-emoticon"}},
    {"ins", {"cite", "datetime"}},
    {"ol", {"start"}},
    {"q", {"cite"}},
    {"table", {"align", "char", "charoff", "summary"}},
    {"tbody", {"align", "char", "charoff"}},
    {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
    {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
    {"thead", {"align", "char", "charoff"}},
    {"tr", {"align", "char", "charoff"}},
};

constexpr std::string_view kAllowedSchemes[] = {"http", "https", "matrix", "mxc"};
constexpr std::string_view kLinkRel = "noopener noreferrer";

bool is_void_element(std::string_view name) {
  return name == "area" || name == "br" || name == "col" || name == "hr" || name == "img" || name == "wbr";
}

// Every allocation of one parse comes from here and is released at once at the end:
// faster than malloc/free per node, and no recursive tree teardown.
class ParseArena {
 public:
  void* allocate(std::size_t size) {
    size = (size + 15) & ~std::size_t{15};
    if (size > left_) {
      const std::size_t block = std::max(size, next_block_);
      next_block_ = std::min<std::size_t>(next_block_ * 2, 4 << 20);
      // Not value-initialised: the parser writes before it reads.
      blocks_.emplace_back(new std::max_align_t[block / sizeof(std::max_align_t) + 1]);
      cursor_ = reinterpret_cast<char*>(blocks_.back().get());
      left_ = block;
    }
    void* result = cursor_;
    cursor_ += size;
    left_ -= size;
    return result;
  }

  static void* allocate_for(void* arena, std::size_t size) { return static_cast<ParseArena*>(arena)->allocate(size); }
  static void release(void*, void*) {}

 private:
  std::vector<std::unique_ptr<std::max_align_t[]>> blocks_;
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = 16 * 1024;
};

void append_lower(std::string& out, std::string_view text) {
  for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string element_name(const GumboElement& element) {
  std::string name;
  if (element.tag != GUMBO_TAG_UNKNOWN) {
    append_lower(name, gumbo_normalized_tagname(element.tag));
  } else {
    GumboStringPiece piece = element.original_tag;
    if (piece.data && piece.length > 0) gumbo_tag_from_original_text(&piece);
    if (piece.data) append_lower(name, std::string_view(piece.data, piece.length));
  }
  return name;
}

// Text content: "&", "<" and ">" as references; a NUL (never valid in HTML) as U+FFFD.
void append_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
}

void append_attribute_value(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
}

void append_start_tag(std::string& out, std::string_view name, const GumboElement& element) {
  out += '<';
  out += name;
  std::vector<std::string> written;
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    std::string attribute_name;
    append_lower(attribute_name, attribute->name);
    if (!is_allowed_html_attribute(name, attribute_name)) continue;
    if (std::find(written.begin(), written.end(), attribute_name) != written.end()) continue;
    const std::string_view value = attribute->value;
    if (is_url_attribute(attribute_name) && !is_allowed_url_value(value)) continue;
    auto kept = filter_emoji_img_src(name, attribute_name, value);
    if (!kept) continue;
    written.push_back(attribute_name);
    out += ' ';
    out += attribute_name;
    out += "=\"";
    append_attribute_value(out, *kept);
    out += '"';
  }
  if (name == "a") {
    out += " rel=\"";
    out += kLinkRel;
    out += '"';
  }
  out += '>';
}

// Writes the cleaned children of `root`. An explicit stack keeps deep nesting
// off the call stack.
void serialize_clean(const GumboNode* root, std::string& out) {
  struct Frame {
    const GumboNode* node;
    unsigned next_child;
    std::string close_tag;  // empty when the element is not written
  };
  std::vector<Frame> stack;
  stack.push_back({root, 0, {}});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const GumboVector* children = nullptr;
    if (frame.node->type == GUMBO_NODE_DOCUMENT) {
      children = &frame.node->v.document.children;
    } else if (frame.node->type == GUMBO_NODE_ELEMENT || frame.node->type == GUMBO_NODE_TEMPLATE) {
      children = &frame.node->v.element.children;
    }
    if (!children || frame.next_child >= children->length) {
      out += frame.close_tag;
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[frame.next_child++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        append_text(out, child->v.text.text);
        break;
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const std::string name = element_name(child->v.element);
        if (name == "script" || name == "style") break;
        std::string close_tag;
        if (is_allowed_html_element(name)) {
          append_start_tag(out, name, child->v.element);
          if (!is_void_element(name)) close_tag = "</" + name + ">";
          // The parser drops a line feed right after <pre>; keep a leading one.
          const GumboVector& grand = child->v.element.children;
          if (name == "pre" && grand.length > 0) {
            const auto* first = static_cast<const GumboNode*>(grand.data[0]);
            if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                first->v.text.text[0] == '\n') {
              out += '\n';
            }
          }
        }
        stack.push_back({child, 0, std::move(close_tag)});
        break;
      }
    }
  }
}

// Whether the tags of `html` may nest deeper than `limit` elements. Counting
// start tags (void elements aside) against end tags can only overestimate the
// depth the parser builds. The parser's scope checks cost the depth of the open
// elements for each tag, so unbounded nesting would make one message cost minutes.
bool may_nest_deeper_than(std::string_view html, std::size_t limit) {
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t depth = 0;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    ++i;
    if (html.compare(i, 3, "!--") == 0) {
      const std::size_t end = html.find("-->", i + 3);
      if (end == std::string_view::npos) break;
      i = end + 3;
    } else if (i < html.size() && html[i] == '/') {
      if (i + 1 < html.size() && is_letter(html[i + 1]) && depth > 0) --depth;
    } else if (i < html.size() && is_letter(html[i])) {
      std::size_t end = i;
      while (end < html.size() && (is_letter(html[end]) || (html[end] >= '0' && html[end] <= '9'))) ++end;
      std::string name;
      append_lower(name, html.substr(i, end - i));
      static constexpr std::string_view kVoid[] = {"area", "base", "br", "col", "embed", "hr", "image", "img",
                                                   "input", "keygen", "link", "meta", "param", "source", "track",
                                                   "wbr"};
      if (std::find(std::begin(kVoid), std::end(kVoid), name) == std::end(kVoid) && ++depth > limit) return true;
      i = end;
    }
  }
  return false;
}

// Text the HTML parser keeps as it is: no markup or character reference, no
// carriage return (line ends are normalised), valid UTF-8 without the controls
// and noncharacters that become U+FFFD.
bool parses_to_itself(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '<' || byte == '&' || byte == 0x7F || (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\f')) {
        return false;
      }
      ++i;
      continue;
    }
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (i + length > text.size() || !base::is_valid_utf8(text.substr(i, length))) return false;
    char32_t c = byte & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (c <= 0x9F || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
    i += length;
  }
  return true;
}

}  // namespace

bool is_allowed_html_element(std::string_view element) {
  return std::find(std::begin(kAllowedElements), std::end(kAllowedElements), element) != std::end(kAllowedElements);
}

bool is_allowed_html_attribute(std::string_view element, std::string_view attribute) {
  if (!is_allowed_html_element(element)) return false;
  if (attribute == "lang" || attribute == "title") return true;
  for (const auto& entry : kElementAttributes) {
    if (entry.element == element) {
      return std::find(entry.attributes.begin(), entry.attributes.end(), attribute) != entry.attributes.end();
    }
  }
  return false;
}

bool is_url_attribute(std::string_view attribute) { return attribute == "href" || attribute == "src"; }

bool is_allowed_url_value(std::string_view value) {
  if (!starts_with_url_scheme(value)) return true;  // a relative reference stays as written
  auto url = parse_link_url(value);
  return url && std::find(std::begin(kAllowedSchemes), std::end(kAllowedSchemes), url->scheme) !=
                    std::end(kAllowedSchemes);
}

std::optional<std::string> filter_emoji_img_src(std::string_view element, std::string_view attribute,
                                                std::string_view value) {
  if (element == "img" && attribute == "src" && !is_valid_mxc_uri(value)) return std::nullopt;
  return std::string(value);
}

bool is_valid_mxc_uri(std::string_view text) {
  if (text.size() > kMxcUriLimit) return false;
  auto url = parse_link_url(text);
  if (!url || url->scheme != "mxc") return false;
  if (!url->host || url->host->empty()) return false;
  const std::string& path = url->path;
  if (path.size() < 2 || path[0] != '/' || path.find('/', 1) != std::string::npos) return false;
  return !url->has_query && !url->has_fragment && !url->has_credentials;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> sanitize_message_html(std::string_view html) {
  if (html.size() > kMessageHtmlLimit || may_nest_deeper_than(html, kMessageHtmlDepthLimit)) return std::nullopt;
  // Plain text parses to one text node of itself: skip the parser, which costs
  // about 0.1 µs a character.
  if (parses_to_itself(html)) {
    std::string out;
    out.reserve(html.size());
    append_text(out, html);
    return out;
  }
  ParseArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParseArena::allocate_for;
  options.deallocator = &ParseArena::release;
  options.userdata = &arena;
  options.max_errors = 0;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string out;
  out.reserve(html.size());
  serialize_clean(output->root, out);
  // The arena releases the tree; nothing else to destroy.
  return out;
}

}  // namespace tovan::core
