#include "core/html_sanitizer.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <memory>
#include <vector>

#include "base/unicode.h"
#include "core/link_url.h"
#include "core/presentation.h"
#include "base/mxc.h"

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

// Output bytes of re-opened formatting elements allowed beyond one per input byte.
constexpr std::size_t kCopiedAllowance = 8192;
// What one parse may allocate. Dense markup (a link or a table cell every few
// bytes) takes about 70 bytes of tree per input byte.
constexpr std::size_t kParseBudgetPerByte = 160;
constexpr std::size_t kParseBudgetBase = 4 << 20;

constexpr std::string_view kAllowedSchemes[] = {"http", "https", "matrix", "mxc"};
constexpr std::string_view kLinkRel = "noopener noreferrer";

bool is_void_element(std::string_view name) {
  return name == "area" || name == "br" || name == "col" || name == "hr" || name == "img" || name == "wbr";
}

// Every allocation of one parse comes from here and is released at once at the end:
// faster than malloc/free per node, and no recursive tree teardown. The arena also
// caps what one parse may take: past its budget the parse is abandoned (the parser
// is C and keeps nothing outside the arena, so leaving it by longjmp is clean).
class ParseArena {
 public:
  explicit ParseArena(std::size_t budget) : budget_(budget) {}

  void* allocate(std::size_t size) {
    size = (size + 15) & ~std::size_t{15};
    if (size > left_) {
      const std::size_t block = std::max(size, next_block_);
      if (reserved_ + block > budget_) std::longjmp(over_budget_, 1);
      reserved_ += block;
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

  // The parse of `html`, or null when it would pass the budget.
  GumboOutput* parse(GumboOptions& options, std::string_view html) {
    options.allocator = &ParseArena::allocate_for;
    options.deallocator = &ParseArena::release;
    options.userdata = this;
    if (setjmp(over_budget_) != 0) return nullptr;
    return gumbo_parse_with_options(&options, html.data(), html.size());
  }

  std::size_t reserved() const { return reserved_; }

 private:
  std::vector<std::unique_ptr<std::max_align_t[]>> blocks_;
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = 16 * 1024;
  std::size_t reserved_ = 0;
  std::size_t budget_;
  std::jmp_buf over_budget_;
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

// --- Reading the cost of a parse ahead of the parser ---------------------------------
//
// The tokenizer is followed exactly where it decides what is markup: comments
// (including "<!-->" and "<!--->", which end at once), bogus comments, quoted
// and unquoted attribute values, and the raw-text elements. The tree builder is
// followed conservatively: an element the parser may still hold open is counted
// as open, and a formatting element it may have closed while keeping it in its
// list is counted as re-opened at the next text or inline tag.

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - std::min(at, text.size()) < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (lower_ascii(text[at + k]) != prefix[k]) return false;
  }
  return true;
}

template <std::size_t N>
bool is_one_of(std::string_view name, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

constexpr std::string_view kVoidTags[] = {"area",  "base",   "basefont", "bgsound", "br",    "col",
                                          "embed", "frame",  "hr",       "image",   "img",   "input",
                                          "keygen", "link",  "meta",     "param",   "source", "track",
                                          "wbr"};
constexpr std::string_view kFormattingTags[] = {"a",     "b",      "big", "code", "em", "font", "i",
                                                "nobr",  "s",      "small", "strike", "strong", "tt", "u"};
// Start tags that close an open p and re-open no formatting element.
constexpr std::string_view kBlockTags[] = {
    "address", "article", "aside",  "blockquote", "center", "details", "dialog", "dir",     "div",
    "dl",      "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main",   "menu",
    "nav",     "ol",      "p",      "section", "summary", "ul",    "h1",     "h2",
    "h3",      "h4",      "h5",     "h6",         "pre",    "listing", "form",   "table",  "hr",
    "li",      "dd",      "dt",     "xmp",        "plaintext"};
// Elements an end tag of another name does not close past.
constexpr std::string_view kSpecialTags[] = {
    "address", "applet",  "area",    "article", "aside",   "base",     "basefont", "bgsound", "blockquote",
    "body",    "br",      "button",  "caption", "center",  "col",      "colgroup", "dd",      "details",
    "dir",     "div",     "dl",      "dt",      "embed",   "fieldset", "figcaption", "figure", "footer",
    "form",    "frame",   "frameset", "h1",     "h2",      "h3",       "h4",       "h5",      "h6",
    "head",    "header",  "hgroup",  "hr",      "html",    "iframe",   "img",      "input",   "keygen",
    "li",      "link",    "listing", "main",    "marquee", "menu",     "meta",     "nav",     "noembed",
    "noframes", "noscript", "object", "ol",     "p",       "param",    "plaintext", "pre",    "script",
    "section", "select",  "source",  "style",   "summary",  "table",    "tbody",   "td",
    "template", "textarea", "tfoot", "th",      "thead",   "title",    "tr",       "track",   "ul",
    "wbr",     "xmp"};
// Elements that end the scope in which the parser looks for an element to close.
constexpr std::string_view kScopeTags[] = {"applet", "caption", "html", "table", "td", "th", "marquee", "object",
                                           "template", "select"};
constexpr std::string_view kTablePartTags[] = {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead",
                                               "tr"};
// Elements whose start tag puts a marker in the list of formatting elements.
constexpr std::string_view kMarkerTags[] = {"applet", "marquee", "object", "template", "td", "th", "caption"};

enum TagFlag : std::uint16_t {
  kVoid = 1,
  kFormattingTag = 2,
  kBlock = 4,
  kSpecial = 8,
  kScope = 16,
  kTablePart = 32,
  kMarker = 64,
  kHeading = 128,
  kMode = 256,
};

struct TagClass {
  std::uint16_t flags = 0;
  std::uint8_t index = 0;  // 1-based among the names below; 0 for any other name
};

// One lookup per tag read.
TagClass classify_tag(std::string_view name) {
  static const auto* const table = [] {
    auto* map = new std::unordered_map<std::string_view, TagClass>;
    auto mark = [&](const auto& names, std::uint16_t flag) {
      for (std::string_view n : names) (*map)[n].flags |= flag;
    };
    mark(kVoidTags, kVoid);
    mark(kFormattingTags, kFormattingTag);
    mark(kBlockTags, kBlock);
    mark(kSpecialTags, kSpecial);
    mark(kScopeTags, kScope);
    mark(kTablePartTags, kTablePart);
    mark(kMarkerTags, kMarker);
    constexpr std::string_view kHeadings[] = {"h1", "h2", "h3", "h4", "h5", "h6"};
    mark(kHeadings, kHeading);
    constexpr std::string_view kModeTags[] = {"table", "caption", "td", "th", "select", "template",
                                              "tbody", "thead", "tfoot", "tr", "colgroup"};
    mark(kModeTags, kMode);
    constexpr std::string_view kOthers[] = {"span", "button", "option", "optgroup", "svg", "math", "ruby"};
    mark(kOthers, 0);
    std::uint8_t index = 0;
    for (auto& [name, tag] : *map) tag.index = ++index;
    return map;
  }();
  auto found = table->find(name);
  return found == table->end() ? TagClass{} : found->second;
}

constexpr std::size_t kKnownTagCount = 256;

class ParseCostReader {
 public:
  explicit ParseCostReader(std::string_view html) : html_(html) {}

  HtmlParseCost run() {
    stack_.push_back({"html", false, 0, classify_tag("html")});
    std::size_t i = 0;
    const std::size_t n = html_.size();
    while (i < n && !stopped()) {
      const std::size_t lt = html_.find('<', i);
      if (lt != i) text();  // any character, white space included, re-opens formatting
      if (lt == std::string_view::npos) break;
      i = markup(lt);
    }
    return cost_;
  }

 private:
  enum Space : std::uint8_t { kHtmlSpace, kSvgSpace, kMathSpace };
  struct Open {
    std::string name;
    bool foreign;
    int formatting;      // id of its entry in formatting_, 0 when none
    TagClass tag = {};   // none for svg and MathML elements
    Space space = kHtmlSpace;
    bool integration = false;  // svg or MathML that holds HTML
    bool unknown = false;      // a name the parser does not know: it tells such elements apart by nothing
  };

  static bool unknown_to_parser(std::string_view name) {
    return gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())) == GUMBO_TAG_UNKNOWN;
  }
  struct Formatting {
    int id;  // 0 for a marker
    std::string name;
    std::string_view attributes;
    std::size_t weight;
    bool open;
  };

  bool stopped() const { return !cost_.within_bounds(html_.size()); }

  // --- Tokenizer ---

  // `lt` is at a "<"; returns where reading goes on.
  std::size_t markup(std::size_t lt) {
    const std::size_t n = html_.size();
    std::size_t i = lt + 1;
    if (i >= n) { text(); return n; }
    const char c = html_[i];
    if (c == '!') {
      if (html_.compare(i + 1, 2, "--") == 0) return after_comment(i + 3);
      if (in_foreign() && html_.compare(i + 1, 7, "[CDATA[") == 0) {
        text();
        const std::size_t end = html_.find("]]>", i + 8);
        return end == std::string_view::npos ? n : end + 3;
      }
      return after_bogus_comment(i);
    }
    if (c == '?') return after_bogus_comment(i);
    if (c == '/') {
      if (i + 1 < n && html_[i + 1] == '>') return i + 2;  // "</>" is dropped
      if (i + 1 >= n) { text(); return n; }
      if (!is_ascii_letter(html_[i + 1])) return after_bogus_comment(i + 1);
      std::string name;
      const std::size_t end = read_tag(i + 1, name, nullptr, nullptr);
      if (end == std::string_view::npos) return n;  // a tag cut off by the end is dropped
      end_tag(name);
      return end;
    }
    if (!is_ascii_letter(c)) { text(); return i; }
    std::string name;
    std::string_view attributes;
    bool self_closing = false;
    const std::size_t end = read_tag(i, name, &attributes, &self_closing);
    if (end == std::string_view::npos) return n;
    return start_tag(name, attributes, self_closing, end);
  }

  std::size_t after_comment(std::size_t i) {
    const std::size_t n = html_.size();
    // "<!-->" and "<!--->" are whole comments.
    if (i < n && html_[i] == '>') return i + 1;
    if (i + 1 < n && html_[i] == '-' && html_[i + 1] == '>') return i + 2;
    for (std::size_t k = i; (k = html_.find("--", k)) != std::string_view::npos; ++k) {
      if (k + 2 < n && html_[k + 2] == '>') return k + 3;
      if (k + 3 < n && html_[k + 2] == '!' && html_[k + 3] == '>') return k + 4;
    }
    return n;
  }

  std::size_t after_bogus_comment(std::size_t i) {
    const std::size_t end = html_.find('>', i);
    return end == std::string_view::npos ? html_.size() : end + 1;
  }

  // Reads a tag's name (lower case) and attributes from `i`; returns the
  // position after its ">", or npos when the input ends inside it.
  std::size_t read_tag(std::size_t i, std::string& name, std::string_view* attributes, bool* self_closing) {
    const std::size_t n = html_.size();
    while (i < n && !is_html_space(html_[i]) && html_[i] != '/' && html_[i] != '>') name += lower_ascii(html_[i++]);
    const std::size_t attributes_start = i;
    std::size_t count = 0;
    while (i < n) {
      const char c = html_[i];
      if (is_html_space(c)) { ++i; continue; }
      if (c == '/') {
        if (i + 1 < n && html_[i + 1] == '>') {
          if (self_closing) *self_closing = true;
          if (attributes) *attributes = html_.substr(attributes_start, i - attributes_start);
          note_attributes(count);
          return i + 2;
        }
        ++i;
        continue;
      }
      if (c == '>') {
        if (attributes) *attributes = html_.substr(attributes_start, i - attributes_start);
        note_attributes(count);
        return i + 1;
      }
      // An attribute name: its first character may be "=".
      ++count;
      ++i;
      while (i < n && !is_html_space(html_[i]) && html_[i] != '/' && html_[i] != '>' && html_[i] != '=') ++i;
      std::size_t k = i;
      while (k < n && is_html_space(html_[k])) ++k;
      if (k >= n || html_[k] != '=') { i = k; continue; }
      ++k;
      while (k < n && is_html_space(html_[k])) ++k;
      if (k >= n) return std::string_view::npos;
      if (html_[k] == '"' || html_[k] == '\'') {
        const std::size_t close = html_.find(html_[k], k + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 1;
      } else {
        i = k;  // unquoted: up to white space or ">"
        while (i < n && !is_html_space(html_[i]) && html_[i] != '>') ++i;
      }
    }
    return std::string_view::npos;
  }

  void note_attributes(std::size_t count) { cost_.attributes = std::max(cost_.attributes, count); }

  // Where the raw text of `name` that starts at `i` ends: at its "</name" end tag.
  std::size_t raw_text_end(std::size_t i, std::string_view name) {
    const std::size_t n = html_.size();
    for (std::size_t k = i; (k = html_.find("</", k)) != std::string_view::npos; ++k) {
      if (ends_raw_text(k, name)) return k;
    }
    return n;
  }

  bool ends_raw_text(std::size_t k, std::string_view name) {
    if (!starts_with_ci(html_, k + 2, name)) return false;
    const std::size_t after = k + 2 + name.size();
    return after < html_.size() && (is_html_space(html_[after]) || html_[after] == '/' || html_[after] == '>');
  }

  bool script_tag_at(std::size_t k) {
    const std::size_t after = k + 7;
    return starts_with_ci(html_, k + 1, "script") && after < html_.size() &&
           (is_html_space(html_[after]) || html_[after] == '/' || html_[after] == '>');
  }

  // Script data, with its escaped ("<!--") and double-escaped ("<!--<script>") states.
  std::size_t script_end(std::size_t i) {
    const std::size_t n = html_.size();
    enum { data, escaped, double_escaped } state = data;
    while (i < n) {
      if (state == data) {
        i = html_.find('<', i);
        if (i == std::string_view::npos) return n;
        if (ends_raw_text(i, "script")) return i;
        if (html_.compare(i, 4, "<!--") == 0) {
          state = escaped;
          i += 2;  // "<!-->" goes straight back
        } else {
          ++i;
        }
        continue;
      }
      const std::size_t k = html_.find_first_of("<-", i);
      if (k == std::string_view::npos) return n;
      if (html_.compare(k, 3, "-->") == 0) {
        state = data;
        i = k + 3;
      } else if (html_[k] == '<' && state == escaped && ends_raw_text(k, "script")) {
        return k;
      } else if (html_[k] == '<' && state == escaped && script_tag_at(k)) {
        state = double_escaped;
        i = k + 7;
      } else if (html_[k] == '<' && state == double_escaped && ends_raw_text(k, "script")) {
        state = escaped;
        i = k + 8;
      } else {
        i = k + 1;
      }
    }
    return n;
  }

  // --- Tree builder ---

  bool in_foreign() const { return stack_.back().foreign; }
  // Where svg and MathML hold HTML again.
  bool at_integration_point() const { return stack_.back().integration; }

  // An svg or MathML element, in the space of its parent unless it opens one.
  void push_foreign(const std::string& name, std::string_view attributes) {
    const Space space = name == "svg" ? kSvgSpace : name == "math" ? kMathSpace : stack_.back().space;
    bool integration = false;
    if (space == kSvgSpace) {
      integration = name == "foreignobject" || name == "desc" || name == "title";
    } else if (space == kMathSpace) {
      integration = name == "mi" || name == "mo" || name == "mn" || name == "ms" || name == "mtext";
      if (name == "annotation-xml") {
        std::string lowered;
        for (char ch : attributes) lowered += lower_ascii(ch);
        integration = lowered.find("text/html") != std::string::npos ||
                      lowered.find("application/xhtml+xml") != std::string::npos;
      }
    }
    push(name, true);
    stack_.back().space = space;
    stack_.back().integration = integration;
    // These are special, and end a scope, like the HTML ones.
    if (integration || (space == kMathSpace && name == "annotation-xml")) stack_.back().tag.flags = kSpecial | kScope;
  }

  std::size_t start_tag(const std::string& name, std::string_view attributes, bool self_closing, std::size_t end) {
    static constexpr std::string_view kUnfollowed[] = {"template", "select",   "form",     "object", "applet",
                                                       "marquee",  "frameset", "keygen",   "button", "textarea",
                                                       "option",   "optgroup", "noscript"};
    if (is_one_of(name, kUnfollowed)) ++cost_.unfollowed;
    const std::uint16_t flags = classify_tag(name).flags;
    if (in_foreign() && !at_integration_point()) {
      // Every tag of svg and MathML content is an element of its own (the
      // parser breaks out for none of them); their text is never raw.
      push_foreign(name, attributes);
      if (self_closing) pop();
      return end;
    }
    if (in_select()) {
      if (name == "option" || name == "optgroup") {
        if (stack_.back().name == "option") pop();
        if (name == "optgroup" && stack_.back().name == "optgroup") pop();
        push(name);
        return end;
      }
      if (name == "select" || name == "input" || name == "keygen" || name == "textarea" ||
          (flags & kTablePart) || name == "table") {
        close_to("select");
        if (name == "select") return end;
      } else if (name != "script" && name != "template" && name != "hr") {
        return end;  // ignored in a select
      }
    }
    if (name == "html" || name == "body" || name == "head" || name == "frameset" || name == "frame") return end;
    if ((flags & kTablePart) && !table_part(name)) return end;
    if (name == "table" && in_table_but_not_cell()) close_to("table");
    if (name == "math" || name == "svg") {
      reconstruct();
      push_foreign(name, attributes);
      if (self_closing) pop();
      return end;
    }
    if (name == "form" && form_open_) return end;  // one form at a time
    if (flags & kBlock) {
      close_p();
      if (name == "li" || name == "dd" || name == "dt") close_list_item(name);
      if (is_heading(name) && is_heading(stack_.back().name)) pop();
      if (name == "xmp") reconstruct();
    } else {
      // What these tags close goes first; the re-opened formatting elements then
      // hold the new element.
      if (name == "button" && in_scope("button")) close_to("button");
      // A second <a> (or <nobr>) first closes the one still open.
      if ((name == "a" || name == "nobr") && find_formatting(name) >= 0) close_formatting(name);
      if ((name == "rb" || name == "rtc" || name == "rp" || name == "rt") && in_scope("ruby")) {
        // Ruby text closes the implied-end elements left open inside the ruby.
        static constexpr std::string_view kImplied[] = {"dd", "dt", "li", "optgroup", "option", "p",
                                                        "rb", "rp", "rt", "rtc"};
        while (stack_.size() > 1 && is_one_of(stack_.back().name, kImplied) &&
               !((name == "rp" || name == "rt") && stack_.back().name == "rtc")) {
          pop();
        }
      }
      if (!(flags & kTablePart)) reconstruct();
    }
    if (flags & kVoid) return end;
    push(name);
    if (name == "form") form_open_ = true;
    if (flags & kFormattingTag) add_formatting(name, attributes);
    if (name == "a") cost_.copied += kLinkRel.size() + 10;  // ' rel=""' and "</a>"
    if (flags & kMarker) formatting_.push_back({0, {}, {}, 0, false});
    if (name == "plaintext") {
      if (end < html_.size()) text();  // the rest is its text
      return html_.size();
    }
    if (name == "script") return raw_end(script_end(end), "script");
    if (name == "style" || name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes" ||
        name == "title" || name == "textarea") {
      return raw_end(raw_text_end(end, name), name);
    }
    return end;
  }

  std::size_t raw_end(std::size_t at, std::string_view name) {
    close_to(name);
    if (at >= html_.size()) return html_.size();
    std::string ignored;
    const std::size_t end = read_tag(at + 2, ignored, nullptr, nullptr);
    return end == std::string_view::npos ? html_.size() : end;
  }

  void end_tag(const std::string& name) {
    const std::uint16_t flags = classify_tag(name).flags;
    if (name == "br") {  // read as <br>
      reconstruct();
      return;
    }
    if (in_foreign()) {
      for (std::size_t k = stack_.size() - 1; k > 0 && stack_[k].foreign; --k) {
        if (stack_[k].name == name) {
          while (stack_.size() > k) pop();
          return;
        }
      }
    }
    if (in_select() && name != "select" && name != "option" && name != "optgroup" && name != "template") return;
    if (closes_in_table_scope(name)) {
      // Only a table or template bounds these: a cell or caption still open ends first, and
      // whatever was opened inside it goes with it. Left open, it would hold what follows
      // the table, and a later table tag would close all of that at once.
      for (std::size_t k = stack_.size() - 1; k > 0; --k) {
        const Open& open = stack_[k];
        if (open.foreign) continue;
        const bool bound = open.name == "table" || open.name == "template";
        if (open.name != name && !bound) continue;
        if (open.name != name) return;  // not in table scope: dropped
        bool cell = false;
        while (stack_.size() > k) {
          const std::string_view top = stack_.back().name;
          cell = cell || top == "td" || top == "th" || top == "caption";
          pop();
        }
        if (cell) clear_to_marker();
        return;
      }
      return;
    }
    if (name == "p") {
      close_p();
      return;
    }
    if (name == "form") {
      // Closes the form element alone; what was opened inside it stays open.
      form_open_ = false;
      for (std::size_t k = stack_.size() - 1; k > 0; --k) {
        if (stack_[k].name == "form" && !stack_[k].foreign) {
          if (!in_scope("form")) return;
          --open_count_[stack_[k].tag.index];
          stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(k));
          while (!modes_.empty() && modes_.back() >= k) modes_.pop_back();
          for (std::size_t m = k; m < stack_.size(); ++m) note_mode(m);
          return;
        }
      }
      return;
    }
    if (flags & kFormattingTag) {
      if (find_formatting(name) >= 0) {
        close_formatting(name);
        return;
      }
    }
    // Any other end tag closes the nearest element of its name, unless a
    // special element comes first; one that closes nothing is dropped.
    const bool heading = (flags & kHeading) != 0;
    const bool unknown = unknown_to_parser(name);
    for (std::size_t k = stack_.size() - 1; k > 0; --k) {
      const bool same = stack_[k].name == name || (unknown && stack_[k].unknown) ||
                        (heading && (stack_[k].tag.flags & kHeading));
      if (same && !stack_[k].foreign) {
        while (stack_.size() > k) pop();
        if (flags & kMarker) clear_to_marker();
        return;
      }
      const std::uint16_t open = stack_[k].tag.flags;
      if ((open & kSpecial) && !(flags & (kBlock | kTablePart)) && name != "button" && name != "select") {
        return;
      }
      if (open & kScope) return;
      if (name == "li" && (stack_[k].name == "ul" || stack_[k].name == "ol")) return;
    }
  }

  static bool closes_in_table_scope(std::string_view name) {
    return name == "table" || name == "tbody" || name == "thead" || name == "tfoot" || name == "tr" || name == "td" ||
           name == "th" || name == "caption";
  }

  static bool is_heading(std::string_view name) {
    return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
  }

  void text() { reconstruct(); }

  void push(std::string_view name, bool foreign = false) {
    const TagClass tag = foreign ? TagClass{} : classify_tag(name);
    stack_.push_back({std::string(name), foreign, 0, tag});
    if (!foreign && tag.index == 0) stack_.back().unknown = unknown_to_parser(name);
    ++open_count_[tag.index];
    cost_.depth = std::max(cost_.depth, stack_.size() - 1);
    note_mode(stack_.size() - 1);
  }

  void note_mode(std::size_t position) {
    if (stack_[position].tag.flags & kMode) modes_.push_back(position);
  }

  void pop() {
    const Open& top = stack_.back();
    if (top.formatting != 0) {
      for (auto& entry : formatting_) {
        if (entry.id == top.formatting) entry.open = false;
      }
    }
    --open_count_[top.tag.index];
    stack_.pop_back();
    while (!modes_.empty() && modes_.back() >= stack_.size()) modes_.pop_back();
  }

  // The element that sets the parser's insertion mode: the nearest table part
  // or select.
  std::string_view mode() const { return modes_.empty() ? std::string_view("body") : stack_[modes_.back()].name; }
  bool in_select() const { return mode() == "select"; }
  bool in_table_but_not_cell() const {
    const std::string_view m = mode();
    return m == "table" || m == "tbody" || m == "thead" || m == "tfoot" || m == "tr" || m == "colgroup";
  }

  // A table part start tag: false when the parser ignores it. Implied table
  // sections and rows are pushed as the parser inserts them.
  bool table_part(const std::string& name) {
    const std::string_view m = mode();
    // A template takes table parts as they come, without implied sections or rows.
    if (m == "template") return name != "col";
    if (m == "body" || m == "applet" || m == "marquee" || m == "object" || m == "select") return false;
    if (m == "td" || m == "th" || m == "caption") {
      close_to(m);  // the cell or caption ends, then the tag goes to the table
    }
    if (name == "caption" || name == "colgroup" || name == "col" || name == "tbody" || name == "thead" ||
        name == "tfoot") {
      clear_to("table");
      if (name == "col") {
        push("colgroup");
        push("col");
        pop();
        pop();
        return false;
      }
      return true;
    }
    if (name == "tr") {
      if (mode() == "tr") close_to("tr");
      if (mode() == "table") push("tbody");
      return true;
    }
    // td, th
    if (mode() == "table") push("tbody");
    if (mode() != "tr") push("tr");
    return true;
  }

  void clear_to(std::string_view name) {
    while (stack_.size() > 1 && stack_.back().name != name) pop();
  }

  bool in_scope(std::string_view name) const {
    const TagClass tag = classify_tag(name);
    if (tag.index != 0 && open_count_[tag.index] == 0) return false;
    for (std::size_t k = stack_.size() - 1; k > 0; --k) {
      if (stack_[k].name == name && !stack_[k].foreign) return true;
      if (stack_[k].tag.flags & kScope) return false;
    }
    return false;
  }

  // Pops up to and including the nearest `name` in scope; false when there is none.
  bool close_to(std::string_view name) {
    if (!in_scope(name)) return false;
    while (stack_.back().name != name || stack_.back().foreign) pop();
    pop();
    if (classify_tag(name).flags & kMarker) clear_to_marker();
    return true;
  }

  bool close_p() {
    if (!in_scope("p")) return false;
    // Button scope also ends at a button.
    for (std::size_t k = stack_.size() - 1; k > 0 && stack_[k].name != "p"; --k) {
      if (stack_[k].name == "button") return false;
    }
    return close_to("p");
  }

  // <li> closes an open li (<dd> and <dt> either of them) unless a special
  // element other than address, div and p comes first.
  void close_list_item(std::string_view name) {
    for (std::size_t k = stack_.size() - 1; k > 0; --k) {
      const std::string& open = stack_[k].name;
      const bool match = name == "li" ? open == "li" : (open == "dd" || open == "dt");
      if (match && !stack_[k].foreign) {
        while (stack_.size() > k) pop();
        return;
      }
      if ((stack_[k].tag.flags & kSpecial) && open != "address" && open != "div" && open != "p") return;
    }
  }

  // --- The list of active formatting elements ---

  int find_formatting(std::string_view name) const {
    for (std::size_t k = formatting_.size(); k-- > 0;) {
      if (formatting_[k].id == 0) return -1;
      if (formatting_[k].name == name) return static_cast<int>(k);
    }
    return -1;
  }

  void add_formatting(const std::string& name, std::string_view attributes) {
    // The parser keeps at most three identical entries after the last marker
    // (comparing attributes as written over-counts, which is the safe side).
    std::size_t same = 0;
    std::size_t earliest = formatting_.size();
    for (std::size_t k = formatting_.size(); k-- > 0 && formatting_[k].id != 0;) {
      if (formatting_[k].name == name && formatting_[k].attributes == attributes) {
        ++same;
        earliest = k;
      }
    }
    if (same >= 3) remove_formatting(earliest);
    // One copy writes the tag, its attributes as escaped (with quotes added, at
    // most three bytes for each), its end tag and, for a link, the added rel.
    std::size_t weight = 2 * name.size() + 5 + (name == "a" ? kLinkRel.size() + 7 : 0);
    for (char ch : attributes) {
      weight += ch == '"' ? 6 : ch == '&' ? 5 : (ch == '<' || ch == '>') ? 4 : is_html_space(ch) ? 4 : 1;
    }
    const int id = ++next_id_;
    formatting_.push_back({id, name, attributes, weight, true});
    stack_.back().formatting = id;
    count_formatting();
  }

  void count_formatting() {
    std::size_t count = 0;
    for (const auto& entry : formatting_) count += entry.id != 0;
    cost_.formatting = std::max(cost_.formatting, count);
  }

  void remove_formatting(std::size_t index) {
    const int id = formatting_[index].id;
    for (auto& open : stack_) {
      if (open.formatting == id) open.formatting = 0;
    }
    formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  void clear_to_marker() {
    while (!formatting_.empty()) {
      const bool marker = formatting_.back().id == 0;
      remove_formatting(formatting_.size() - 1);
      if (marker) break;
    }
  }

  // The end tag of a formatting element. Whether the parser closes it in place
  // or, misnested, copies it around the blocks opened inside it, everything
  // opened after it is closed and the formatting elements among them stay in
  // the list, to be re-opened (and counted) at the next text.
  void close_formatting(std::string_view name) {
    const int index = find_formatting(name);
    const int id = formatting_[static_cast<std::size_t>(index)].id;
    std::size_t k = stack_.size() - 1;
    while (k > 0 && stack_[k].formatting != id) {
      // Out of scope (behind a table cell, say): the parser drops the end tag.
      if (stack_[k].tag.flags & kScope) return;
      --k;
    }
    if (k == 0) {
      remove_formatting(static_cast<std::size_t>(index));
      return;
    }
    std::size_t blocks = 0;
    std::size_t copied = formatting_[static_cast<std::size_t>(index)].weight;
    for (std::size_t b = k + 1; b < stack_.size(); ++b) {
      if (stack_[b].tag.flags & kSpecial) ++blocks;
      if (stack_[b].formatting != 0) copied += weight_of(stack_[b].formatting);
    }
    if (blocks == 0) {
      while (stack_.size() > k) pop();
      remove_formatting(static_cast<std::size_t>(index));
      return;
    }
    // Misnested around blocks: the blocks stay open and the parser copies the
    // element, and the formatting elements opened inside it, into each of them
    // (at most eight times; past that the element stays open). After the last
    // block its copy is closed together with everything opened after that block;
    // the formatting elements among those stay listed, to be re-opened.
    cost_.copied += copied * std::min<std::size_t>(blocks, 8);
    if (blocks > 8) return;
    std::size_t last = stack_.size() - 1;
    while (!(stack_[last].tag.flags & kSpecial)) --last;
    while (stack_.size() > last + 1) pop();
    --open_count_[stack_[k].tag.index];
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(k));
    while (!modes_.empty() && modes_.back() >= k) modes_.pop_back();
    for (std::size_t m = k; m < stack_.size(); ++m) note_mode(m);
    remove_formatting(static_cast<std::size_t>(index));
  }

  std::size_t weight_of(int id) const {
    for (const auto& entry : formatting_) {
      if (entry.id == id) return entry.weight;
    }
    return 0;
  }

  // Re-opens every listed formatting element after the last marker that is no
  // longer open, as the parser does before text and inline tags.
  void reconstruct() {
    if (formatting_.empty() || formatting_.back().id == 0 || formatting_.back().open) return;
    std::size_t k = formatting_.size() - 1;
    while (k > 0 && formatting_[k - 1].id != 0 && !formatting_[k - 1].open) --k;
    for (; k < formatting_.size() && !stopped(); ++k) {
      Formatting& entry = formatting_[k];
      push(entry.name);
      stack_.back().formatting = entry.id;
      entry.open = true;
      cost_.copied += entry.weight;
    }
  }

  std::string_view html_;
  HtmlParseCost cost_;
  std::vector<Open> stack_;
  std::array<std::uint32_t, kKnownTagCount> open_count_{};  // open elements by known name
  std::vector<std::size_t> modes_;  // stack positions of the table parts and selects
  std::vector<Formatting> formatting_;
  int next_id_ = 0;
  bool form_open_ = false;  // the parser's form element pointer is set
};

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
  static_assert(kMxcUriLimit == base::kContentUriLimit);
  return base::parse_mxc_uri(text).ok();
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

bool HtmlParseCost::within_bounds(std::size_t input_size) const {
  return unfollowed <= kMessageHtmlUnfollowedLimit && depth <= kMessageHtmlDepthLimit && formatting <= kMessageHtmlFormattingLimit &&
         attributes <= kMessageHtmlAttributeLimit && copied <= input_size + kCopiedAllowance;
}

HtmlParseCost measure_html_parse_cost(std::string_view html) { return ParseCostReader(html).run(); }

std::optional<std::string> sanitize_message_html(std::string_view html) {
  if (html.size() > kMessageHtmlLimit) return std::nullopt;
  // Plain text parses to one text node of itself: skip the parser, which costs
  // about 0.1 µs a character.
  if (parses_to_itself(html)) {
    std::string out;
    out.reserve(html.size());
    append_text(out, html);
    return out;
  }
  if (!measure_html_parse_cost(html).within_bounds(html.size())) return std::nullopt;
  ParseArena arena(kParseBudgetPerByte * html.size() + kParseBudgetBase);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = arena.parse(options, html);
  if (output == nullptr) return std::nullopt;
  std::string out;
  out.reserve(html.size());
  serialize_clean(output->root, out);
  // The arena releases the tree; nothing else to destroy.
  return out;
}

}  // namespace tovan::core
