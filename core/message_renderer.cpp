// Markdown message text to sanitised HTML, and the safeHtml of timeline items.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <re2/re2.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/link_url.h"
#include "core/message_patterns.h"
#include "core/presentation.h"

namespace tovan::core {

const re2::RE2& emoji_code_pattern() {
  static const re2::RE2 pattern(":[A-Za-z0-9_-]{1,100}(?:/[a-f0-9]{8})?:");
  return pattern;
}

namespace {

namespace json = boost::json;

const re2::RE2& bare_link_pattern() {
  static const re2::RE2 pattern(std::string("(?i)https?://[^") + kUnicodeWhiteSpaceClass + "<>\"]+");
  return pattern;
}

struct CmarkDocument {
  cmark_parser* parser = nullptr;
  cmark_node* root = nullptr;
  CmarkDocument() = default;
  CmarkDocument(const CmarkDocument&) = delete;
  CmarkDocument& operator=(const CmarkDocument&) = delete;
  ~CmarkDocument() {
    if (root) cmark_node_free(root);
    if (parser) cmark_parser_free(parser);
  }
};

constexpr int kParseOptions = CMARK_OPT_VALIDATE_UTF8;
// Every raw HTML node of the message has become text before writing, so the
// only raw HTML left is what the two passes inserted. Column alignment goes
// into a style attribute, which the sanitiser drops.
constexpr int kRenderOptions = CMARK_OPT_UNSAFE | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES;

void parse_markdown(CmarkDocument& doc, std::string_view text, bool with_extensions) {
  doc.parser = cmark_parser_new(kParseOptions);
  if (with_extensions) {
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
      if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
        cmark_parser_attach_syntax_extension(doc.parser, extension);
      }
    }
  }
  cmark_parser_feed(doc.parser, text.data(), text.size());
  doc.root = cmark_parser_finish(doc.parser);
  // Text split by the parser (at delimiters, escapes, references) is read as one.
  cmark_consolidate_text_nodes(doc.root);
}

std::string_view literal_of(cmark_node* node) {
  const char* literal = cmark_node_get_literal(node);
  return literal ? std::string_view(literal) : std::string_view();
}

cmark_node* new_node(cmark_node_type type, std::string_view literal) {
  cmark_node* node = cmark_node_new(type);
  cmark_node_set_literal(node, std::string(literal).c_str());
  return node;
}

// Puts `nodes` where `old` stands and frees `old`.
void replace_with(cmark_node* old, const std::vector<cmark_node*>& nodes) {
  for (cmark_node* node : nodes) cmark_node_insert_before(old, node);
  cmark_node_free(old);
}

// The emoji image for `code`, or none when the map has no usable entry.
std::optional<std::string> emoji_image(const json::object& map, std::string_view code) {
  const json::value* entry = map.if_contains(code);
  if (!entry || !entry->is_object()) return std::nullopt;
  const json::object& fields = entry->get_object();
  const json::value* mxc = fields.if_contains("mxcUri");
  if (!mxc || !mxc->is_string() || !is_valid_mxc_uri(mxc->get_string())) return std::nullopt;
  auto text_or_code = [&](std::string_view key) -> std::string_view {
    const json::value* value = fields.if_contains(key);
    return value && value->is_string() ? std::string_view(value->get_string()) : code;
  };
  return "<img data-mx-emoticon src=\"" + escape_html(mxc->get_string()) + "\" alt=\"" +
         escape_html(text_or_code("description")) + "\" title=\"" + escape_html(text_or_code("shortcode")) + "\">";
}

// First pass on one text node: emoji codes with a usable map entry become images.
void replace_emoji_codes(cmark_node* text_node, const json::object& map) {
  const std::string text(literal_of(text_node));
  std::vector<cmark_node*> pieces;
  std::size_t done = 0;
  for_each_match(emoji_code_pattern(), text, [&](std::size_t begin, std::size_t end) {
    auto image = emoji_image(map, std::string_view(text).substr(begin, end - begin));
    if (!image) return true;
    if (begin > done) pieces.push_back(new_node(CMARK_NODE_TEXT, std::string_view(text).substr(done, begin - done)));
    pieces.push_back(new_node(CMARK_NODE_HTML_INLINE, *image));
    done = end;
    return true;
  });
  if (pieces.empty()) return;
  if (done < text.size()) pieces.push_back(new_node(CMARK_NODE_TEXT, std::string_view(text).substr(done)));
  replace_with(text_node, pieces);
}

// The link candidate inside a match: trailing punctuation and unpaired closing parentheses dropped.
std::string_view trim_link_candidate(std::string_view candidate) {
  while (!candidate.empty() && std::string_view(".,:;!?").find(candidate.back()) != std::string_view::npos) {
    candidate.remove_suffix(1);
  }
  while (!candidate.empty() && candidate.back() == ')') {
    const auto open = std::count(candidate.begin(), candidate.end(), '(');
    const auto close = std::count(candidate.begin(), candidate.end(), ')');
    if (close <= open) break;
    candidate.remove_suffix(1);
  }
  return candidate;
}

// Second pass on one run of text: bare web links become anchors. Gives the
// pieces as (is_html, text) pairs; a single text piece when nothing was linked.
std::vector<std::pair<bool, std::string>> link_pieces(std::string_view text) {
  std::vector<std::pair<bool, std::string>> pieces;
  std::size_t done = 0;
  for_each_match(bare_link_pattern(), text, [&](std::size_t begin, std::size_t end) {
    const std::string_view candidate = trim_link_candidate(text.substr(begin, end - begin));
    if (candidate.empty() || !parse_link_url(candidate)) return true;
    if (begin > done) pieces.emplace_back(false, std::string(text.substr(done, begin - done)));
    const std::string href = escape_html(candidate);
    pieces.emplace_back(true, "<a href=\"" + href + "\">" + href + "</a>");
    done = begin + candidate.size();
    return true;
  });
  if (done < text.size() || pieces.empty()) pieces.emplace_back(false, std::string(text.substr(done)));
  return pieces;
}

bool is_link_like(cmark_node_type type) { return type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE; }

// Calls `visit(node, type, in_link)` for each node but links and images as the
// walk enters it; `in_link` tells whether a link or image holds the node.
template <typename Visit>
void for_each_entered(cmark_node* root, Visit&& visit) {
  int link_depth = 0;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (is_link_like(type))
      link_depth += event == CMARK_EVENT_ENTER ? 1 : -1;
    else if (event == CMARK_EVENT_ENTER)
      visit(node, type, link_depth > 0);
  }
  cmark_iter_free(iter);
}

// Raw HTML of the message is shown as written, never interpreted.
void first_pass(cmark_node* root, const json::object* emoji_map) {
  std::vector<cmark_node*> texts;
  std::vector<cmark_node*> raw_inline;
  std::vector<cmark_node*> raw_blocks;
  for_each_entered(root, [&](cmark_node* node, cmark_node_type type, bool in_link) {
    if (type == CMARK_NODE_TEXT && !in_link && emoji_map) texts.push_back(node);
    if (type == CMARK_NODE_HTML_INLINE) raw_inline.push_back(node);
    if (type == CMARK_NODE_HTML_BLOCK) raw_blocks.push_back(node);
  });
  for (cmark_node* node : texts) replace_emoji_codes(node, *emoji_map);
  for (cmark_node* node : raw_inline) replace_with(node, {new_node(CMARK_NODE_TEXT, literal_of(node))});
  // A raw HTML block is a run of its own: escaped, with its links.
  for (cmark_node* node : raw_blocks) {
    std::string html;
    for (auto& [is_html, piece] : link_pieces(literal_of(node))) html += is_html ? piece : escape_html(piece);
    cmark_node_set_literal(node, html.c_str());
  }
}

void second_pass(cmark_node* root) {
  std::vector<cmark_node*> run_starts;
  for_each_entered(root, [&](cmark_node* node, cmark_node_type type, bool in_link) {
    if (type != CMARK_NODE_TEXT || in_link) return;
    cmark_node* previous = cmark_node_previous(node);
    if (!previous || cmark_node_get_type(previous) != CMARK_NODE_TEXT) run_starts.push_back(node);
  });
  for (cmark_node* start : run_starts) {
    std::vector<cmark_node*> run;
    std::string text;
    for (cmark_node* node = start; node && cmark_node_get_type(node) == CMARK_NODE_TEXT;
         node = cmark_node_next(node)) {
      run.push_back(node);
      text += literal_of(node);
    }
    auto pieces = link_pieces(text);
    if (pieces.size() == 1 && !pieces[0].first) continue;
    std::vector<cmark_node*> nodes;
    for (auto& [is_html, piece] : pieces) {
      nodes.push_back(new_node(is_html ? CMARK_NODE_HTML_INLINE : CMARK_NODE_TEXT, piece));
    }
    for (cmark_node* node : nodes) cmark_node_insert_before(start, node);
    for (cmark_node* node : run) cmark_node_free(node);
  }
}

// The cells of a table's delimiter row (one per run of dashes), or 0 for a line that is none: only
// pipes, colons, dashes and blanks, with at least one pipe.
std::size_t delimiter_row_cells(std::string_view line) {
  std::size_t cells = 0;
  bool pipe = false, in_dashes = false;
  for (char c : line) {
    if (c == '-') {
      if (!in_dashes) ++cells;
      in_dashes = true;
      continue;
    }
    in_dashes = false;
    if (c == '|') {
      pipe = true;
    } else if (c != ':' && c != ' ' && c != '\t' && c != '\r') {
      return 0;
    }
  }
  return pipe ? cells : 0;
}

// At least as many cells as the parser makes for the text's tables: from a delimiter row on, every
// line up to the next blank one may be a row, and each row is filled to the header's width. Quote
// markers and indentation are passed over, so tables inside quotes and lists count too.
std::size_t table_cells_bound(std::string_view text) {
  std::size_t total = 0, columns = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    line.remove_prefix(std::min(line.find_first_not_of(" \t>"), line.size()));
    if (columns != 0) {
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
        columns = 0;
      } else {
        total += columns;
      }
      continue;
    }
    columns = delimiter_row_cells(line);
    total += columns;  // the header row above it
  }
  return total;
}

std::string write_html(const CmarkDocument& doc) {
  char* html = cmark_render_html(doc.root, kRenderOptions, cmark_parser_get_syntax_extensions(doc.parser));
  std::string out(html ? html : "");
  std::free(html);
  return out;
}

const json::object* usable_emoji_map(const json::value& emoji_map) {
  if (!emoji_map.is_object() || emoji_map.get_object().empty()) return nullptr;
  return &emoji_map.get_object();
}

std::optional<std::string> formatted_or_rendered(const json::object& content, std::string_view formatted_key,
                                                 std::string_view text_key) {
  const json::value* text_value = content.if_contains(text_key);
  const std::string_view text =
      text_value && text_value->is_string() ? std::string_view(text_value->get_string()) : std::string_view();
  const json::value* formatted = content.if_contains(formatted_key);
  std::optional<std::string> html = formatted && formatted->is_string()
                                        ? sanitize_message_html(formatted->get_string())
                                        : render_message_html(text, json::value());
  // Formatting over the HTML limit, or refused by the sanitiser, shows the body as written rather
  // than the limit's text: the limit bounds the sanitiser's work, not what a message may say, and
  // an ordinary body reaches it (a table of 100 empty columns passes 524,288 bytes of HTML at about
  // 30 KB of text). Sending makes the same choice: such a message goes out without a format.
  if (html) return html;
  return plain_text_html(text);
}

}  // namespace

std::string plain_text_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    out += escape_html(text.substr(done, i - done));
    out += "<br>";
    done = i + 1;
  }
  out += escape_html(text.substr(done));
  return out;
}

std::optional<std::string> render_message_html(std::string_view text, const json::value& emoji_map) {
  if (text.size() > kMarkdownTextLimit) return plain_text_html(text);
  // The parser fills every table row to its header's width, so a few bytes a row can ask for a
  // hundred cells each: 128 KiB of short rows under a wide header is seconds of parsing and
  // hundreds of megabytes of HTML, far past the limit. Each cell writes at least "<td></td>", so a
  // text with more cells than that allows is over the limit before it is parsed.
  constexpr std::size_t kSmallestCellHtml = std::string_view("<td></td>").size();
  if (table_cells_bound(text) > kMessageHtmlLimit / kSmallestCellHtml) return std::nullopt;
  CmarkDocument doc;
  parse_markdown(doc, text, /*with_extensions=*/true);
  first_pass(doc.root, usable_emoji_map(emoji_map));
  second_pass(doc.root);
  const std::string html = write_html(doc);
  if (html.size() > kMessageHtmlLimit) return std::nullopt;
  return sanitize_message_html(html);
}

std::optional<std::string> timeline_safe_html(const json::object& content) {
  const json::value* kind = content.if_contains("kind");
  if (kind && kind->is_string() && kind->get_string() == "text") {
    return formatted_or_rendered(content, "formattedBody", "body");
  }
  const json::value* caption = content.if_contains("caption");
  if (caption && caption->is_string()) return formatted_or_rendered(content, "formattedCaption", "caption");
  return std::nullopt;
}

}  // namespace tovan::core
