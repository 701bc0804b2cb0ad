/*
 * Builds the JSON record that describes a link. web_preview_on validates the address and picks a
 * route: a post on X is looked up through two services in turn, a YouTube video is described from
 * its id alone, and anything else is fetched as a page and read for its meta tags. The page is
 * searched with hand-written scanners that follow the regular expressions quoted beside them, so
 * it is never parsed as a whole. Addresses found in answers or pages pass validate_public_url
 * before they enter a record. The network pointer is only handed through to fetch_public_on.
 */
#include "core/link_previews.h"

#include <boost/json.hpp>
#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "base/url.h"
#include "core/html_char_refs.h"
#include "core/public_fetch.h"

namespace tovan::core {

namespace json = boost::json;

namespace {

constexpr std::size_t kTitleCharacters = 160;
constexpr std::size_t kDescriptionCharacters = 500;
// The two reaches count characters, while the oEmbed limit below counts bytes.
constexpr std::size_t kMetaTagReach = 8192;
constexpr std::size_t kTitleReach = 1024;
constexpr std::size_t kOembedMarkupLimit = 131'072;

// Counts Unicode scalar values rather than bytes, so a character of several bytes is not split at
// the cut.
std::string cut(std::string_view text, std::size_t characters) {
  return std::string(base::first_scalar_values(text, characters));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Folds ASCII letters only and ignores the locale; all other bytes must be equal.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Requires at <= text.size(), since the unsigned subtraction would wrap otherwise. At the very end
// of the text it simply returns false.
bool istarts_with(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.size() - at >= prefix.size() && iequals(text.substr(at, prefix.size()), prefix);
}

// A word character as the patterns' Unicode-aware \b sees it; bytes of non-ASCII characters count
// as letters.
bool word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

// Moves `at` past `count` characters at most, stopping at `stop`; the position of `stop`, or npos
// when it is not within reach.
std::size_t find_within(std::string_view text, std::size_t at, char stop, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (text[i] == stop) return i;
    // UTF-8 continuation bytes are not counted, so the limit is in characters. The stop is tested
    // before the count, so it may directly follow the last allowed character: with a count of 2,
    // "ab>" is found at 2 and "abc>" is not.
    if ((c & 0xC0) != 0x80) {
      if (characters == count) return std::string_view::npos;
      ++characters;
    }
  }
  return std::string_view::npos;
}

// The meta tags "<meta\b[^>]{0,8192}>" from left to right, without overlap.
std::vector<std::string_view> meta_tags(std::string_view page) {
  std::vector<std::string_view> tags;
  std::size_t at = 0;
  while (at < page.size()) {
    const std::size_t open = page.find('<', at);
    if (open == std::string_view::npos) break;
    // The byte after the name decides: "<metadata" is passed over because "d" continues the word,
    // while a space, a slash or the end of the page is accepted.
    if (istarts_with(page, open, "<meta") &&
        (open + 5 == page.size() || !word_byte(static_cast<unsigned char>(page[open + 5])))) {
      // The first character after "<meta" must not be ">" for \b to hold, except at a non-word one.
      const std::size_t close = find_within(page, open + 5, '>', kMetaTagReach);
      if (close != std::string_view::npos) {
        tags.push_back(page.substr(open, close - open + 1));
        at = close + 1;
        continue;
      }
    }
    // Without a match the search resumes just after this "<", so a later tag inside the skipped
    // stretch can still be found.
    at = open + 1;
  }
  return tags;
}

// "(?is)<title[^>]*>(.{0,1024}?)</title>": the first match's group 1.
std::optional<std::string_view> title_text(std::string_view page) {
  std::size_t at = 0;
  while (true) {
    const std::size_t open = page.find('<', at);
    if (open == std::string_view::npos) return std::nullopt;
    at = open + 1;
    // at has already moved past this "<", so each unsuccessful try makes progress and the loop
    // ends.
    if (!istarts_with(page, open, "<title")) continue;
    // There is no word boundary in the pattern, so any name beginning with "title" matches too. If
    // no ">" follows, no later opening tag could be complete either, and the search ends.
    const std::size_t gt = page.find('>', open + 6);
    if (gt == std::string_view::npos) return std::nullopt;
    // Group 1 is the shortest text up to "</title>", at most 1024 characters.
    std::size_t characters = 0;
    // The closing tag is looked for before the character is counted, so a title of exactly 1024
    // characters still matches. Leaving this loop does not give up: the outer loop goes on to the
    // next "<title".
    for (std::size_t i = gt + 1; i <= page.size(); ++i) {
      if (istarts_with(page, i, "</title>")) return page.substr(gt + 1, i - gt - 1);
      if (i == page.size()) break;
      if ((static_cast<unsigned char>(page[i]) & 0xC0) != 0x80) {
        if (characters == kTitleReach) break;
        ++characters;
      }
    }
  }
}

// Absent text becomes an explicit null, so the key is present in the record either way.
json::value nullable(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// --- X posts ---------------------------------------------------------------------------------

bool is_post_host(std::string_view host) {
  static const std::array<std::string, 10> hosts{
      kXHost,       std::string("www.") + kXHost,       std::string("mobile.") + kXHost,
      kXLegacyHost, std::string("www.") + kXLegacyHost, std::string("mobile.") + kXLegacyHost,
      kXMirrorHost, std::string("www.") + kXMirrorHost, kXMirrorCurrentNameHost,
      kXMirrorFormerNameHost};
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

// Slashes at both ends are dropped but empty segments inside are kept: "/a/b/" gives "a" and "b",
// while "a//b" gives "a", "" and "b". An empty path gives no segments.
std::vector<std::string> path_segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::string strip_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// A missing key and a value of another type both give an empty string, so callers need no type
// checks of their own.
std::string text_member(const json::object& object, std::string_view key, std::size_t characters) {
  const auto* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return cut(std::string_view(v->get_string()), characters);
}

base::Result<json::value> fetch_x_json(const PreviewNetwork* network, std::string_view url) {
  auto fetched = fetch_public_on(network, url, kXJsonLimit);
  if (!fetched) return fetched.failure();
  if (fetched->media_type != "application/json") return base::fail("Invalid X preview response");
  boost::system::error_code error;
  // The overload with an error code reports malformed JSON there instead of throwing.
  json::value value = json::parse(fetched->body, error);
  if (error) return base::fail("Invalid X preview response");
  return value;
}

// Both X sources go through here, so their records have the same keys. Pictures travel in media,
// which is why image and embed stay null. Author "Ada" with handle "ada" gives the title "Ada
// (@ada)".
json::object x_record(std::string_view canonical, std::string_view provider, const std::string& author,
                      const std::string& handle, json::value avatar, std::string description, json::array media) {
  json::object record;
  record["kind"] = "x";
  record["url"] = canonical;
  record["site"] = "X";
  record["provider"] = provider;
  record["title"] = author + " (@" + handle + ")";
  record["author"] = author;
  record["handle"] = handle;
  record["avatar"] = std::move(avatar);
  record["description"] = std::move(description);
  record["media"] = std::move(media);
  record["image"] = nullptr;
  record["embed"] = nullptr;
  return record;
}

// Every failure, from the fetch to an unusable answer, comes back as nullopt, which makes
// x_post_preview_on try the oEmbed service next.
std::optional<json::object> from_status_service(const PreviewNetwork* network, std::string_view id,
                                                std::string_view canonical) {
  auto answer = fetch_x_json(network, std::string("https://") + kXStatusHost + "/2/status/" + std::string(id));
  if (!answer || !answer->is_object()) return std::nullopt;
  const json::object& root = answer->get_object();
  const json::value* post_value = root.if_contains("status");
  // The post is accepted under either key, and "status" wins when both are present.
  if (post_value == nullptr) post_value = root.if_contains("tweet");
  if (post_value == nullptr) return std::nullopt;
  const json::value* code = root.if_contains("code");
  // A number is held as int64 or uint64, and both are accepted. A 200 sent as a string or as a
  // floating-point number is refused.
  if (code == nullptr || !((code->is_int64() && code->get_int64() == 200) || (code->is_uint64() && code->get_uint64() == 200))) {
    return std::nullopt;
  }
  if (!post_value->is_object()) return std::nullopt;
  const json::object& post = post_value->get_object();
  // A tombstone is turned down even when the code is 200, so the second service still gets its
  // turn.
  if (const auto* type = post.if_contains("type"); type != nullptr && type->is_string() && type->get_string() == "tombstone") {
    return std::nullopt;
  }
  const auto* post_id = post.if_contains("id");
  // The answer must name the post that was asked for, as a string. A numeric id or the id of
  // another post is refused, so a record cannot show the wrong post.
  if (post_id == nullptr || !post_id->is_string() || post_id->get_string() != id) return std::nullopt;

  // Stands in for a missing author so that the lookups below need no null checks; name and handle
  // are then empty. It must live as long as the author pointer.
  json::object no_author;
  const json::object* author = &no_author;
  if (const auto* a = post.if_contains("author"); a != nullptr && a->is_object()) author = &a->get_object();
  const std::string name = text_member(*author, "name", 100);
  const std::string handle = text_member(*author, "screen_name", 30);
  std::string text;
  if (const auto* t = post.if_contains("text"); t != nullptr && t->is_string()) text = cut(std::string_view(t->get_string()), 4000);

  std::vector<json::value> candidates;
  // The combined list under media.all is preferred because it keeps one order for all kinds.
  // Without it, parse_x_media joins the separate lists.
  const json::value* all = nullptr;
  if (const auto* m = post.if_contains("media"); m != nullptr && m->is_object()) all = m->get_object().if_contains("all");
  if (all != nullptr && all->is_array()) {
    candidates.assign(all->get_array().begin(), all->get_array().end());
  } else {
    candidates = parse_x_media(*post_value);
  }
  json::array media;
  // Two limits apply: only the first 8 candidates are looked at and at most 4 are kept. If the
  // first 8 are all refused, a valid ninth is not reached.
  for (std::size_t i = 0; i < candidates.size() && i < 8 && media.size() < 4; ++i) {
    if (!candidates[i].is_object()) continue;
    const json::object& entry = candidates[i].get_object();
    const auto* type = entry.if_contains("type");
    // A gif counts as a video. Any other type, or none, is treated as a picture, and the host
    // check in is_x_media_url then has to agree with that choice.
    const bool video = type != nullptr && type->is_string() && (type->get_string() == "gif" || type->get_string() == "video");
    const auto* url_value = entry.if_contains("url");
    auto url = url_value == nullptr ? std::nullopt : is_x_media_url(*url_value, video);
    if (!url) continue;
    // The still picture is the image itself or, for a video, its thumbnail. A thumbnail that fails
    // the check leaves null and does not drop the video.
    json::value still = nullptr;
    if (!video) {
      still = json::value(*url);
    } else if (const auto* thumb = entry.if_contains("thumbnail_url"); thumb != nullptr) {
      if (auto t = is_x_media_url(*thumb, false)) still = json::value(*t);
    }
    media.push_back(json::object{{"kind", video ? "video" : "image"}, {"url", *url}, {"image", std::move(still)}});
  }
  // With neither text nor media there is nothing to show, so the other service is tried.
  if (text.empty() && media.empty()) return std::nullopt;
  json::value avatar = nullptr;
  if (const auto* a = author->if_contains("avatar_url"); a != nullptr) {
    if (auto checked = is_x_media_url(*a, false)) avatar = json::value(*checked);
  }
  return x_record(canonical, "FxEmbed", name, handle, std::move(avatar), std::move(text), std::move(media));
}

// The character data of a fragment as the HTML parser decodes it, without comments, scripts and
// styles.
void collect_text(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      // Whitespace nodes are kept as well; otherwise words in neighbouring elements would run
      // together.
      out += node->v.text.text;
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboTag tag = node->v.element.tag;
      if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE) return;
      const GumboVector& children = node->v.element.children;
      for (unsigned i = 0; i < children.length; ++i) collect_text(static_cast<const GumboNode*>(children.data[i]), out);
      return;
    }
    case GUMBO_NODE_DOCUMENT: {
      const GumboVector& children = node->v.document.children;
      for (unsigned i = 0; i < children.length; ++i) collect_text(static_cast<const GumboNode*>(children.data[i]), out);
      return;
    }
    default:
      return;
  }
}

// Parses the markup as if it stood inside a body element, so no surrounding document is needed.
// The text is copied into a string before the tree is destroyed, and the same options are passed
// to both calls because they carry the allocator.
std::string fragment_text(const std::string& markup) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = gumbo_parse_with_options(&options, markup.data(), markup.size());
  std::string text;
  collect_text(output->root, text);
  gumbo_destroy_output(&options, output);
  return text;
}

// The second source for a post, which yields text and author but no avatar or media. As in
// from_status_service, every failure is nullopt.
std::optional<json::object> from_oembed(const PreviewNetwork* network, std::string_view canonical) {
  // Dereferenced without a check because the address is put together from constants only; the
  // canonical URL goes in afterwards as a query value.
  base::Url request = *base::parse_url(std::string("https://") + kXOembedHost + "/oembed");
  request.set_query_pairs({{"url", std::string(canonical)}, {"omit_script", "1"}, {"dnt", "true"}, {"hide_thread", "true"}});
  auto answer = fetch_x_json(network, request.serialize());
  if (!answer || !answer->is_object()) return std::nullopt;
  const json::object& root = answer->get_object();
  const auto* html = root.if_contains("html");
  // The size is checked before the patterns and the HTML parser see the markup, which bounds their
  // work.
  if (html == nullptr || !html->is_string() || html->get_string().size() > kOembedMarkupLimit) return std::nullopt;

  // The s flag lets the dot match line breaks, and the lazy group stops at the first closing tag.
  // Only the first paragraph is used; without one, the whole markup is.
  static const RE2 paragraph("(?is)<p\\b[^>]*>(.*?)</p>");
  static const RE2 line_break("(?i)<br\\s*/?>");
  std::string markup(html->get_string());
  std::string inner;
  if (RE2::PartialMatch(markup, paragraph, &inner)) markup = inner;
  // Must happen before parsing: collect_text gathers text nodes only, so "one<br>two" would
  // otherwise come out as "onetwo".
  RE2::GlobalReplace(&markup, line_break, "\n");
  std::string description = cut(fragment_text(markup), 4000);
  // Trimming serves this test only; the description itself keeps its white space.
  if (base::trim_white_space(description).empty()) return std::nullopt;

  const std::string author = text_member(root, "author_name", 100);
  std::string handle;
  if (const auto* author_url = root.if_contains("author_url"); author_url != nullptr && author_url->is_string()) {
    auto parsed = validate_public_url(std::string_view(author_url->get_string()));
    // The handle is read from the profile address only when that address is on one of the two X
    // hosts, so the path "/ada" gives "ada". In any other case it stays empty.
    if (parsed && parsed->host && (parsed->host->text == kXHost || parsed->host->text == kXLegacyHost)) {
      handle = cut(strip_slashes(parsed->pathname()), 30);
    }
  }
  return x_record(canonical, "X oEmbed", author, handle, nullptr, std::move(description), json::array());
}

// Accepted ids are placed in thumbnail and embed addresses without escaping, which works because
// this alphabet contains no character with a meaning in a URL.
bool youtube_id_shape(std::string_view id) {
  if (id.size() < 6 || id.size() > 20) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

std::map<std::string, std::string> parse_tag_attributes(std::string_view tag) {
  static const RE2 attribute("(?i)([a-z_:]+)\\s*=\\s*[\"']([^\"']*)[\"']");
  std::map<std::string, std::string> attributes;
  re2::StringPiece input(tag.data(), tag.size());
  std::string name, value;
  // Each match moves the input past itself, so attributes are taken from left to right and the
  // loop ends at the first search without a match. Values without quotes do not match.
  while (RE2::FindAndConsume(&input, attribute, &name, &value)) {
    std::string lowered;
    for (char c : name) lowered += ascii_lower(c);
    // Character references are decoded after the value has been cut out, so an encoded quote
    // inside it does not end it early. Names are stored in lower case, and a repeated name keeps
    // its last value.
    attributes[lowered] = decode_html_char_refs(value);
  }
  return attributes;
}

// The first tag with the wanted label decides. If it has no content the answer is nullopt, even
// when a later tag with the same label has some. When a tag has both property and name, only
// property is compared.
std::optional<std::string> meta_content(std::string_view page, std::string_view key) {
  for (std::string_view tag : meta_tags(page)) {
    const auto attributes = parse_tag_attributes(tag);
    if (attributes.empty()) continue;
    auto label = attributes.find("property");
    if (label == attributes.end()) label = attributes.find("name");
    if (label == attributes.end()) continue;
    if (!iequals(label->second, key)) continue;
    if (auto content = attributes.find("content"); content != attributes.end()) return content->second;
    return std::nullopt;
  }
  return std::nullopt;
}

// Builds a record from the page text without fetching anything. The only failure is an invalid
// page address, since each missing tag has a fallback: the title falls back to the title element
// and then the host, the description to an empty string, image and embed to null.
base::Result<json::object> parse_meta_tags(std::string_view page_url, std::string_view page) {
  auto address = validate_public_url(page_url);
  if (!address) return address.failure();
  const std::string host(address->host_text());

  std::string title;
  if (auto og = meta_content(page, "og:title")) {
    title = *og;
  } else if (auto element = title_text(page)) {
    // Decoded here because title_text returns raw page text, whereas meta values were already
    // decoded by parse_tag_attributes.
    title = std::string(base::trim_white_space(decode_html_char_refs(*element)));
  } else {
    title = host;
  }

  std::optional<std::string> image;
  if (auto og = meta_content(page, "og:image")) {
    // Image addresses may be relative: "img/a.png" on a page at "/news/x" becomes
    // "/news/img/a.png". The result is validated after resolving, since a tag can also name a
    // different host or scheme; a refusal leaves the image null.
    if (auto resolved = base::parse_url(*og, &*address)) {
      if (auto checked = validate_public_url(resolved->serialize())) image = checked->serialize();
    }
  }

  std::optional<std::string> embed;
  // The secure address is preferred. Unlike the image, a video address is not resolved against the
  // page, so a relative one has to pass validation on its own.
  auto video = meta_content(page, "og:video:secure_url");
  if (!video) video = meta_content(page, "og:video:url");
  if (video && validate_public_url(*video)) embed = *video;

  const std::string description = meta_content(page, "og:description").value_or("");
  json::object record;
  record["url"] = address->serialize();
  record["site"] = host;
  record["title"] = cut(title, kTitleCharacters);
  record["description"] = cut(description, kDescriptionCharacters);
  record["image"] = nullable(image);
  record["embed"] = nullable(embed);
  return record;
}

// Knows three forms: the short host with the id as its path, "/watch" with a v parameter, and
// "/shorts/" followed by the id. In the path forms an inner slash stays in the candidate, and the
// shape check then refuses it.
std::optional<std::string> youtube_video_id(std::string_view url) {
  auto parsed = validate_public_url(url);
  if (!parsed) return std::nullopt;
  const std::string_view host = parsed->host_text();
  const std::string path = parsed->pathname();
  std::string candidate;
  if (host == kYoutubeShortHost) {
    candidate = strip_slashes(path);
  } else if (host == kYoutubeHost || host == std::string("www.") + kYoutubeHost || host == std::string("m.") + kYoutubeHost) {
    if (path == "/watch") {
      bool found = false;
      for (const auto& [name, value] : parsed->query_pairs()) {
        // The first v parameter counts; later ones are not looked at.
        if (name == "v") {
          candidate = value;
          found = true;
          break;
        }
      }
      if (!found) return std::nullopt;
    } else if (path.starts_with("/shorts/")) {
      // 8 is the length of "/shorts/".
      candidate = path.substr(8);
      while (!candidate.empty() && candidate.back() == '/') candidate.pop_back();
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (candidate.empty() || !youtube_id_shape(candidate)) return std::nullopt;
  return candidate;
}

// Reads the handle and id from the path and ignores further segments, so "/ada/status/20/photo/1"
// refers to post 20. The form "/i/web/status/20" has no author and uses "i" as its handle.
std::optional<XPostRef> x_post_id(std::string_view url) {
  auto parsed = validate_public_url(url);
  if (!parsed || !parsed->host || !is_post_host(parsed->host->text)) return std::nullopt;
  const auto segments = path_segments(parsed->pathname());
  std::string handle, id;
  if (segments.size() >= 4 && segments[0] == "i" && segments[1] == "web" && segments[2] == "status") {
    handle = "i";
    id = segments[3];
  } else if (segments.size() >= 3 && segments[1] == "status") {
    handle = segments[0];
    id = segments[2];
  } else {
    return std::nullopt;
  }
  // Handle and id are inserted into addresses unescaped, so letters, digits and underscore are all
  // that may pass, and digits alone for the id. The id stays a string, so 20 digits cannot
  // overflow.
  const bool handle_ok = !handle.empty() && handle.size() <= 15 && std::all_of(handle.begin(), handle.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  const bool id_ok = id.size() >= 2 && id.size() <= 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!handle_ok || !id_ok) return std::nullopt;
  // The canonical form always uses kXHost and drops the query and extra segments, so different
  // links to one post lead to the same address.
  return XPostRef{id, std::string("https://") + kXHost + "/" + handle + "/status/" + id};
}

std::vector<json::value> parse_x_media(const json::value& post) {
  std::vector<json::value> entries;
  const auto* object = post.if_object();
  if (object == nullptr) return entries;
  const auto* media = object->if_contains("media");
  if (media == nullptr || !media->is_object()) return entries;
  // Photos come before videos whatever their order in the post. As from_status_service keeps four
  // entries, a video after four accepted photos is left out.
  for (const char* key : {"photos", "videos"}) {
    if (const auto* list = media->get_object().if_contains(key); list != nullptr && list->is_array()) {
      entries.insert(entries.end(), list->get_array().begin(), list->get_array().end());
    }
  }
  return entries;
}

// Returns the address to use, not a yes or no, and it may differ from the input. The host must
// equal the one for the requested kind exactly, so a video address is refused where a picture is
// expected.
std::optional<std::string> is_x_media_url(const json::value& value, bool video) {
  if (!value.is_string()) return std::nullopt;
  auto parsed = validate_public_url(std::string_view(value.get_string()));
  if (!parsed || !parsed->host) return std::nullopt;
  if (parsed->host->text != (video ? kXVideoHost : kXImageHost)) return std::nullopt;
  const std::string path = parsed->pathname();
  if (!video && path.size() >= 7 && path.starts_with("/media/")) {
    base::QueryPairs pairs;
    // Any existing name parameter is replaced, which asks for the small size:
    // "format=jpg&name=large" becomes "format=jpg&name=small". Pictures outside "/media/" keep
    // their query.
    for (auto& pair : parsed->query_pairs()) {
      if (pair.first != "name") pairs.push_back(std::move(pair));
    }
    pairs.emplace_back("name", "small");
    parsed->set_query_pairs(pairs);
  }
  return parsed->serialize();
}

// The status service goes first because it can supply media and an avatar. The reasons for both
// failures are dropped, and the caller gets one common text.
base::Result<json::object> x_post_preview_on(const PreviewNetwork* network, std::string_view id,
                                             std::string_view canonical_url) {
  if (auto record = from_status_service(network, id, canonical_url)) return std::move(*record);
  if (auto record = from_oembed(network, canonical_url)) return std::move(*record);
  return base::fail(kXPostUnavailable);
}

base::Result<json::object> x_post_preview(std::string_view id, std::string_view canonical_url) {
  return x_post_preview_on(nullptr, id, canonical_url);
}

base::Result<json::object> web_preview_on(const PreviewNetwork* network, std::string_view url) {
  auto address = validate_public_url(url);
  if (!address) return address.failure();
  // This answer is final: when both services fail, the error is returned and the page itself is
  // not fetched.
  if (auto post = x_post_id(url)) return x_post_preview_on(network, post->id, post->canonical_url);
  // No request is made for a video. The title is a fixed text, and the image and embed addresses
  // follow from the id.
  if (auto id = youtube_video_id(url)) {
    json::object record;
    record["url"] = address->serialize();
    record["site"] = "YouTube";
    record["title"] = "YouTube video";
    record["description"] = "";
    record["image"] = std::string("https://") + kYoutubeThumbnailHost + "/vi/" + *id + "/hqdefault.jpg";
    record["embed"] = std::string("https://") + kYoutubeEmbedHost + "/embed/" + *id;
    return record;
  }
  auto page = fetch_public_on(network, url, kPageLimit);
  if (!page) return page.failure();
  // Both HTML types are accepted; anything else, such as a picture or a PDF, ends here instead of
  // being scanned for tags.
  if (page->media_type != "text/html" && page->media_type != "application/xhtml+xml") {
    return base::fail("No webpage preview available");
  }
  // Invalid bytes are replaced before scanning, because the scanners and cut count characters by
  // their UTF-8 lead bytes. The address as given serves as the base for a relative image.
  return parse_meta_tags(url, base::decode_utf8_lossy(page->body));
}

base::Result<json::object> web_preview(std::string_view url) { return web_preview_on(nullptr, url); }

}  // namespace tovan::core
