// Rebuilding the CustomEmojiMap of a message from its formatted and plain bodies.

#include <cmark-gfm.h>
#include <re2/re2.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <list>

#include "core/html_char_refs.h"
#include "core/message_patterns.h"
#include "core/presentation.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// Counts every image tag looked at, including those that are not custom emoji.
constexpr std::size_t kMaxImageTags = 128;

const re2::RE2& emoji_img_tag_pattern() {
  static const re2::RE2 pattern("(?is)<img\\b[^>]*>");
  return pattern;
}

const re2::RE2& img_attribute_pattern() {
  static const std::string ws = std::string("[") + kUnicodeWhiteSpaceClass + "]*";
  static const re2::RE2 pattern("(?i)\\b(src|alt|title)" + ws + "=" + ws + "[\"']([^\"']*)[\"']");
  return pattern;
}

// The emoji codes of the body's text, outside code and links, in order.
std::list<std::string> body_emoji_codes(std::string_view body) {
  std::list<std::string> codes;
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_VALIDATE_UTF8);
  cmark_parser_feed(parser, body.data(), body.size());
  cmark_node* root = cmark_parser_finish(parser);
  // cmark splits text at characters such as "_", which could spread one code over several nodes;
  // joining them lets the pattern see it whole.
  cmark_consolidate_text_nodes(root);
  int depth = 0;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_LINK) {
      // Text nested in a link, even inside emphasis, lies between its enter and exit events, so a
      // depth above zero marks it. Code needs no such count, as it has node types of its own.
      depth = event == CMARK_EVENT_ENTER ? depth + 1 : std::max(0, depth - 1);
    } else if (type == CMARK_NODE_TEXT && depth == 0) {
      const char* literal = cmark_node_get_literal(node);
      const std::string_view text = literal ? literal : "";
      for_each_match(emoji_code_pattern(), text, [&](std::size_t begin, std::size_t end) {
        codes.emplace_back(text.substr(begin, end - begin));
        return true;
      });
    }
  }
  // The iterator refers to the tree, so it is released before the nodes.
  cmark_iter_free(iter);
  cmark_node_free(root);
  cmark_parser_free(parser);
  return codes;
}

std::string_view strip_colons(std::string_view text) {
  while (!text.empty() && text.front() == ':') text.remove_prefix(1);
  while (!text.empty() && text.back() == ':') text.remove_suffix(1);
  return text;
}

// One image tag: a custom emoji image with a valid mxc source and a usable
// name takes the first matching emoji code of the body, or its own code.
void add_emoji_image(std::string_view tag, std::list<std::string>& codes, json::object& result) {
  if (tag.find("data-mx-emoticon") == std::string_view::npos) return;
  const auto attributes = read_img_attributes(tag);
  const auto src = attributes.find("src");
  if (src == attributes.end() || !is_valid_mxc_uri(src->second)) return;

  std::optional<std::string> name;
  // The title is preferred; alt is tried when the title is absent or gives no valid code.
  for (const char* key : {"title", "alt"}) {
    const auto value = attributes.find(key);
    if (value == attributes.end()) continue;
    std::string stripped(strip_colons(value->second));
    if (re2::RE2::FullMatch(":" + stripped + ":", emoji_code_pattern())) {
      name = std::move(stripped);
      break;
    }
  }
  if (!name) return;
  const std::string candidate = ":" + *name + ":";
  const std::string prefix = ":" + *name + "/";
  const bool plain_name = name->find('/') == std::string::npos;
  std::string code = candidate;
  for (auto it = codes.begin(); it != codes.end(); ++it) {
    // The name "party" also accepts a body code such as ":party/pack:", while a name that already
    // has a slash must match exactly.
    if (*it == candidate || (plain_name && it->compare(0, prefix.size(), prefix) == 0)) {
      code = std::move(*it);
      // Each code is used once. With ":a/x: :a/y:" in the body, two images named "a" get the keys
      // ":a/x:" and ":a/y:"; a third falls back to ":a:".
      codes.erase(it);
      break;
    }
  }
  const auto alt = attributes.find("alt");
  json::object entry;
  entry["mxcUri"] = src->second;
  // The alt text keeps its colons here, unlike the shortcode, and a missing alt gives null.
  entry["description"] = alt == attributes.end() ? json::value() : json::value(alt->second);
  entry["shortcode"] = *name;
  // A later image with the same code replaces the earlier entry.
  result[code] = std::move(entry);
}

}  // namespace

std::map<std::string, std::string> read_img_attributes(std::string_view tag) {
  std::map<std::string, std::string> attributes;
  re2::StringPiece input(tag.data(), tag.size());
  std::string name;
  re2::StringPiece value;
  // Each match moves the input past itself, which ends the loop.
  while (re2::RE2::FindAndConsume(&input, img_attribute_pattern(), &name, &value)) {
    // Lowercased so that SRC and src share one key; when an attribute is repeated, the last value
    // wins.
    for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    attributes[name] = decode_html_char_refs(std::string_view(value.data(), value.size()));
  }
  return attributes;
}

json::object extract_custom_emoji(std::string_view formatted_html, std::string_view body) {
  json::object result;
  // Oversized input gives an empty map, not an error.
  if (formatted_html.size() > kMessageHtmlLimit || body.size() > kMarkdownTextLimit) return result;
  // add_emoji_image removes codes from this list as it matches them, so the tags must be visited
  // in document order.
  std::list<std::string> codes = body_emoji_codes(body);
  std::size_t examined = 0;
  for_each_match(emoji_img_tag_pattern(), formatted_html, [&](std::size_t begin, std::size_t end) {
    add_emoji_image(formatted_html.substr(begin, end - begin), codes, result);
    // The 128th tag is still handled; returning false then ends the search.
    return ++examined < kMaxImageTags;
  });
  return result;
}

}  // namespace tovan::core
