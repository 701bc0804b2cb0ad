/*
 * Answers searches over message history, the media and link library, and saved items. A JSON
 * request is read into one query, whose room, sender and time tests run before the costlier text
 * tests; the results are then ordered and cut to a page. History and library searches can walk the
 * history document or use the history index, and both ways are meant to give the same order. Text
 * is compared in lowered form through a buffer kept per thread, so a lowered view lasts only until
 * the next lowering on that thread.
 */
#include "core/catalog.h"

#include <re2/re2.h>

#include <boost/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>

#include "base/json.h"
#include "base/unicode.h"
#include "core/history.h"
#include "core/history_index.h"
#include "core/history_store.h"
#include "core/html_char_refs.h"
#include "core/link_url.h"
#include "core/message_patterns.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

constexpr std::string_view kEndBeforeStart = "The end date must be on or after the start date";

// The request members, each absent when missing or of another type.
struct CatalogQuery {
  // Lowered once while the request is read, so the text tests lower only the message side. The
  // string views below point into the request, which must outlive the query.
  std::string lowered_query;
  std::optional<std::string_view> room_id;    // non-empty
  std::optional<std::string_view> sender_id;  // non-empty
  // The window is half-open: from is included and until is not. With 1000 and 2000, a message at
  // 1000 passes and one at 2000 does not.
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> until;
  std::optional<std::string_view> kind;
  std::optional<std::string_view> sort;
  std::uint64_t offset = 0;
};

using base::int_member;
using base::member;
using base::optional_text_member;

// An empty text counts as no filter, rather than as a filter that matches only empty ids.
std::optional<std::string_view> non_empty(std::optional<std::string_view> text) {
  return text && !text->empty() ? text : std::nullopt;
}

CatalogQuery read_query(const json::value& request) {
  CatalogQuery query;
  query.lowered_query = lowered(optional_text_member(request, "query").value_or(""));
  query.room_id = non_empty(optional_text_member(request, "roomId"));
  query.sender_id = non_empty(optional_text_member(request, "senderId"));
  query.from = int_member(request, "from");
  query.until = int_member(request, "until");
  query.kind = optional_text_member(request, "kind");
  query.sort = optional_text_member(request, "sort");
  // A JSON integer may be held as signed or unsigned, so both forms are accepted. A negative
  // number or another type leaves the offset at 0.
  if (const json::value* offset = member(request, "offset")) {
    if (offset->is_uint64()) query.offset = offset->get_uint64();
    if (offset->is_int64() && offset->get_int64() >= 0) query.offset = static_cast<std::uint64_t>(offset->get_int64());
  }
  return query;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lowers texts into a buffer kept by the thread: the searches lower every
// message body of the history.
class TextLowerer {
 public:
  // ASCII letters lowered one for one, every other byte kept.
  std::string_view lower_ascii(std::string_view text) {
    // The buffer keeps its capacity between calls, so after a few long messages further lowering
    // rarely allocates.
    buffer_.resize(text.size());
    char* out = buffer_.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The unsigned subtraction wraps for bytes below 'A', so one comparison tests the whole
      // range. 'M' gives 12 and gains bit 0x20, becoming 'm'; '@' wraps to 255 and '[' gives 26,
      // so both are kept.
      const auto c = static_cast<unsigned char>(text[i]);
      out[i] = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
    }
    return buffer_;
  }

  // Full Unicode lowering into the same buffer. It overwrites the result of an earlier call, and
  // the length may differ from that of the input.
  std::string_view lower(std::string_view text) {
    base::to_lower_into(text, buffer_);
    return buffer_;
  }

 private:
  std::string buffer_;
};

TextLowerer& thread_lowerer() {
  thread_local TextLowerer lowerer;
  return lowerer;
}

std::string_view longest_ascii_run(std::string_view text) {
  std::string_view longest;
  std::size_t begin = 0;
  // The loop runs one step past the end so that a run reaching the end is closed too. On equal
  // lengths the first run wins: in "naïve" the runs are "na" and "ve", and "na" is returned.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || static_cast<unsigned char>(text[i]) >= 0x80) {
      if (i - begin > longest.size()) longest = text.substr(begin, i - begin);
      begin = i + 1;
    }
  }
  return longest;
}

// Whether the lowered form of `text` contains `lowered_query`. Without the two
// characters above, the ASCII bytes of the lowered text are exactly the ASCII
// characters of the text lowered, so an ASCII query needs no Unicode lowering.
bool lowered_contains(std::string_view text, std::string_view lowered_query) {
  if (lowered_query.empty()) return true;
  // ASCII text keeps its length when lowered, so a longer query cannot fit. Other text can grow,
  // as U+0130 does from two bytes to three, so its length proves nothing.
  if (text.size() < lowered_query.size() && is_ascii(text)) return false;
  TextLowerer& lowerer = thread_lowerer();
  if (is_ascii(lowered_query)) {
    if (lowerer.lower_ascii(text).find(lowered_query) != std::string_view::npos) return true;
    // Only U+0130 (to "i" and a combining dot) and U+212A KELVIN SIGN (to "k")
    // lower to something holding ASCII.
    if (text.find("\xC4\xB0") == std::string_view::npos && text.find("\xE2\x84\xAA") == std::string_view::npos) {
      return false;
    }
  } else if (is_ascii(text)) {
    // Lowering ASCII text gives only ASCII, so a query with any other character cannot be in it.
    return false;
  } else if (const std::string_view segment = longest_ascii_run(lowered_query); !segment.empty()) {
    // The ASCII part of the query must stand in the ASCII-lowered text for the
    // same reason: only the two characters above bring ASCII into lowered text.
    if (lowerer.lower_ascii(text).find(segment) == std::string_view::npos &&
        text.find("\xC4\xB0") == std::string_view::npos && text.find("\xE2\x84\xAA") == std::string_view::npos) {
      return false;
    }
  }
  // Reached only when the cheap tests could not decide. This lowers the whole text, replacing what
  // the buffer held.
  return lowerer.lower(text).find(lowered_query) != std::string_view::npos;
}

// A missing timestamp, or one not held as a signed integer, counts as 0, so it falls before any
// positive start date and sorts among the oldest.
std::int64_t timestamp_or_zero(const json::value* value) {
  return value && value->is_int64() ? value->get_int64() : 0;
}

// Tests 1 to 4: room, sender, start, end.
template <typename Member>
bool passes_filters(Member member_of, const CatalogQuery& query) {
  // `member_of` maps a key to a value pointer or null, which lets the same tests run on raw
  // records and on message views. A room that is missing or not a string fails the filter.
  if (query.room_id) {
    const json::value* room = member_of("roomId");
    if (!room || !room->is_string() || room->get_string() != *query.room_id) return false;
  }
  if (query.sender_id) {
    const json::value* sender = member_of("senderId");
    if (!sender || !sender->is_string() || sender->get_string() != *query.sender_id) return false;
  }
  if (query.from || query.until) {
    const std::int64_t timestamp = timestamp_or_zero(member_of("timestampUnixMs"));
    if (query.from && timestamp < *query.from) return false;
    if (query.until && timestamp >= *query.until) return false;
  }
  return true;
}

std::string_view text_of(const json::value* value) {
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

template <typename Member>
bool matches(Member member_of, const CatalogQuery& query) {
  // The filters run first because they compare only ids and numbers, while the text test may lower
  // a whole body. The query must stand in the body or in the file name; it cannot span the two.
  if (!passes_filters(member_of, query)) return false;
  if (query.lowered_query.empty()) return true;
  return lowered_contains(text_of(member_of("body")), query.lowered_query) ||
         lowered_contains(text_of(member_of("fileName")), query.lowered_query);
}

// The members of a message view, read from the fields it picked out.
auto view_members(const MessageView& view) {
  // The closure holds a reference to the view, so it must not outlive it. Other keys fall through
  // to the general lookup.
  return [&view](std::string_view key) -> const json::value* {
    if (key == "body") return view.body;
    if (key == "fileName") return view.file_name;
    if (key == "roomId") return view.room_id;
    if (key == "senderId") return view.sender_id;
    if (key == "timestampUnixMs") return view.timestamp;
    return view.member(key);
  };
}

// The page [offset, offset + size) of a list of `total` items.
std::pair<std::size_t, std::size_t> page_bounds(std::uint64_t offset, std::size_t total, std::size_t size) {
  // An offset at or past the end gives an empty page at the end. The comparison comes before the
  // narrowing cast, so a huge offset is not cut down to a small one. With offset 40, total 50 and
  // size 20 the page is 40 to 50.
  const std::size_t begin = offset >= total ? total : static_cast<std::size_t>(offset);
  return {begin, std::min(total, begin + size)};
}

const re2::RE2& library_link_pattern() {
  // Compiled once, on first use. A match runs up to white space, an angle bracket, a double quote
  // or a control character, so trailing punctuation is still in it and trim_link has to remove it.
  static const re2::RE2 pattern(std::string("(?:https?://|matrix:)[^") + kUnicodeWhiteSpaceClass +
                                "<>\"\\x00-\\x1f]+");
  return pattern;
}

const re2::RE2& library_href_pattern() {
  static const std::string ws = std::string("[") + kUnicodeWhiteSpaceClass + "]*";
  // Attribute name in any case, with white space allowed around the equals sign. The value must be
  // quoted and not empty, and it ends at the next quote of either kind.
  static const re2::RE2 pattern("(?i)href" + ws + "=" + ws + "[\"']([^\"']+)[\"']");
  return pattern;
}

std::string_view trim_link(std::string_view text) {
  while (!text.empty() && std::string_view(".,;:!?").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  // A closing bracket goes only while the text has more closing than opening ones, which keeps
  // balanced brackets that belong to the link. "x_(y))." first loses the full stop, then one
  // bracket, and stays at "x_(y)".
  while (!text.empty() && text.back() == ')' &&
         std::count(text.begin(), text.end(), ')') > std::count(text.begin(), text.end(), '(')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string_view> media_kind(std::string_view message_type) {
  // Audio has no kind of its own and is listed with the files. A type outside these four gives
  // nothing, which callers use to tell media from other messages.
  if (message_type == "m.file" || message_type == "m.audio") return "files";
  if (message_type == "m.video") return "videos";
  if (message_type == "m.image") return "images";
  return std::nullopt;
}

bool is_text_message(std::string_view message_type) {
  return message_type == "m.text" || message_type == "m.notice" || message_type == "m.emote";
}

// The link items of one text message, in order, each link text once.
void add_link_items(const MessageView& message, const CatalogQuery& query, json::array& items) {
  // Candidates come from the plain body first and then from the href values of the formatted body,
  // so a link present in both takes its place from the body.
  std::vector<std::string> candidates;
  const std::string_view body = message.text("body");
  const std::string_view formatted = message.text("formattedBody");
  for_each_match(library_link_pattern(), body, [&](std::size_t begin, std::size_t end) {
    candidates.emplace_back(body.substr(begin, end - begin));
    return true;
  });
  re2::StringPiece input(formatted.data(), formatted.size());
  re2::StringPiece href;
  // Each call moves `input` past the match it found, and this is what ends the loop.
  while (re2::RE2::FindAndConsume(&input, library_href_pattern(), &href)) {
    // Attribute values can hold character references, such as &amp; for an ampersand, and must be
    // decoded before they can equal the same link in the body.
    candidates.push_back(decode_html_char_refs(std::string_view(href.data(), href.size())));
  }
  // These views point into the strings of `candidates`, so that vector must not grow from here on.
  std::vector<std::string_view> seen;
  json::value record;  // copied once, for the first item
  for (const std::string& candidate : candidates) {
    const std::string_view link = trim_link(candidate);
    auto url = parse_link_url(link);
    // Links that do not parse or that carry a user name or password are left out, and so are
    // schemes other than the three below.
    if (!url || url->has_credentials) continue;
    if (url->scheme != "https" && url->scheme != "http" && url->scheme != "matrix") continue;
    // Compared after trimming, so "x" and "x." in one message count as the same link.
    if (std::find(seen.begin(), seen.end(), link) != seen.end()) continue;
    seen.push_back(link);
    // A hit in the body keeps all the message's links, even those that do not hold the query
    // themselves. An empty query keeps them too.
    if (!lowered_contains(link, query.lowered_query) && !lowered_contains(body, query.lowered_query)) continue;
    // Delayed until a link is kept, so a message with no matching link is not copied.
    if (record.is_null()) record = message.copy();
    json::object item;
    item["kind"] = "links";
    // A link without a host, as a matrix: link can be, gets a fixed title.
    item["title"] = url->host && !url->host->empty() ? json::string(*url->host) : json::string("Matrix link");
    item["url"] = link;
    item["message"] = record;
    items.emplace_back(std::move(item));
  }
}

void add_items(const MessageView& message, const CatalogQuery& query, std::string_view kind, json::array& items) {
  const std::string_view message_type = message.text("messageType");
  if (auto item_kind = media_kind(message_type)) {
    // A media message gives at most one item, and only when its own kind or "all" is asked for.
    if (kind != "all" && kind != *item_kind) return;
    const json::value* file_name = message.member("fileName");
    // A file name that is missing or not a string leaves the body as the title. The body is
    // searched in both cases, so the query can match text that the title does not show.
    const std::string_view title =
        file_name && file_name->is_string() ? std::string_view(file_name->get_string()) : message.text("body");
    if (!lowered_contains(title, query.lowered_query) &&
        !lowered_contains(message.text("body"), query.lowered_query)) {
      return;
    }
    json::object item;
    item["kind"] = *item_kind;
    item["title"] = title;
    item["message"] = message.copy();
    items.emplace_back(std::move(item));
  } else if (is_text_message(message_type) && (kind == "all" || kind == "links")) {
    add_link_items(message, query, items);
  }
}

// The page of `items` that the query asks for, as a LibraryPage.
json::object library_page(const CatalogQuery& query, json::array items) {
  // Counted before the page's items are moved out; it is the number of matches over all pages.
  const std::size_t total = items.size();
  const auto [begin, end] = page_bounds(query.offset, total, kLibraryPageSize);
  json::array page;
  page.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) page.emplace_back(std::move(items[i]));
  const std::uint64_t shown = page.size();
  // Saturates instead of wrapping, since a wrapped sum would be small and report more items. With
  // 30 items shown from offset 100 of 130, the reach is 130 and hasMore is false. At offset 500
  // nothing is shown, the reach is 500 and hasMore is again false.
  const std::uint64_t reach =
      query.offset > std::numeric_limits<std::uint64_t>::max() - shown ? std::numeric_limits<std::uint64_t>::max()
                                                                       : query.offset + shown;
  json::object result;
  result["items"] = std::move(page);
  result["total"] = total;
  result["offset"] = query.offset;
  result["hasMore"] = reach < total;
  return result;
}

bool library_before(const MessageView& a, const MessageView& b) {
  const json::value* ta = a.member("timestampUnixMs");
  const json::value* tb = b.member("timestampUnixMs");
  const bool ha = ta && ta->is_int64();
  const bool hb = tb && tb->is_int64();
  // Messages with a timestamp come first, newest at the top, and those without one follow.
  if (ha != hb) return ha;
  if (ha && ta->get_int64() != tb->get_int64()) return ta->get_int64() > tb->get_int64();
  const json::value* ea = a.member("eventId");
  const json::value* eb = b.member("eventId");
  const bool sa = ea && ea->is_string();
  const bool sb = eb && eb->is_string();
  // At equal times the order turns round: a message without an event id comes before one that has
  // it. Ids then go in ascending order, and two messages without ids count as equal.
  if (sa != sb) return !sa;
  return sa && std::string_view(ea->get_string()) < std::string_view(eb->get_string());
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::u32string current;
  // Splits at Unicode white space and adds a term only when it holds something, so "Foo  BAR"
  // gives "foo" and "bar" with no empty term for the double space.
  for (char32_t c : base::utf8_to_scalars(query)) {
    if (base::is_white_space(c)) {
      if (!current.empty()) terms.push_back(lowered(base::scalars_to_utf8(current)));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) terms.push_back(lowered(base::scalars_to_utf8(current)));
  return terms;
}

std::string pair_key(std::string_view room_id, std::string_view event_id) {
  std::string key(room_id);
  // The zero byte marks where the room ends; without it "a" with "bc" and "ab" with "c" would
  // share a key. The record lookup in bookmark_search relies on this same form, so it cannot be
  // changed here alone.
  key += '\0';
  key += event_id;
  return key;
}

}  // namespace

std::string lowered(std::string_view text) {
  // For ASCII text this gives the same bytes as the Unicode lowering without decoding characters.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  return base::to_lower(text);
}

bool catalog_item_matches(const json::value& record, const json::value& request, std::string_view lowered_query) {
  CatalogQuery query = read_query(request);
  // The text handed in replaces the request's own query and must already be lowered, because
  // matches() lowers only the record's side.
  query.lowered_query = std::string(lowered_query);
  return matches([&record](std::string_view key) { return member(record, key); }, query);
}

json::array search_history(const json::value& document, const json::value& request) {
  static const json::object kEmpty;
  // A document that is not an object is searched as an empty history.
  const json::object* fields = document.if_object();
  return search_history(fields ? *fields : kEmpty, request);
}

json::array search_history(const json::object& document, const json::value& request) {
  const CatalogQuery query = read_query(request);
  // Newest first; equal times keep the record-key order of the history map.
  // Only the first offset + page hits are ever needed, so they are kept in a
  // bounded heap (its top the last of them) while the messages are walked in
  // their stored order, and no full list is built or sorted.
  struct Hit {
    // The key is a view, not a copy, so the document must stay unchanged until the page has been
    // copied out.
    std::int64_t timestamp;
    std::string_view key;
    MessageView message;
  };
  // Used as the heap's "less", this puts the hit that comes last in page order at the front, where
  // it can be compared and replaced.
  const auto before = [](const Hit& a, const Hit& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.key < b.key;
  };
  // A huge offset can wrap the sum. A result below the offset reveals that, and the limit then
  // becomes the largest size.
  const std::uint64_t wanted = query.offset + kSearchPageSize;
  const std::size_t limit = wanted < query.offset || wanted > std::numeric_limits<std::size_t>::max()
                                ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(wanted);
  std::vector<Hit> heap;
  visit_current_messages_unordered(document, [&](std::string_view key, const MessageView& message) {
    // With the heap full, a message that does not come before the worst kept hit cannot be on the
    // page. Testing this first saves lowering its text.
    if (heap.size() == limit && !(message.time > heap.front().timestamp ||
                                  (message.time == heap.front().timestamp && key < heap.front().key))) {
      return;
    }
    if (!matches(view_members(message), query)) return;
    if (heap.size() == limit) {
      // pop_heap moves the worst hit to the back, where the new one overwrites it. The push_heap
      // below then restores the heap.
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = Hit{message.time, key, message};
    } else {
      heap.push_back(Hit{message.time, key, message});
    }
    std::push_heap(heap.begin(), heap.end(), before);
  });
  // Sorting by `before` leaves the newest hit first. The heap also holds the hits of earlier
  // pages: with offset 10, the first ten are kept only to be skipped.
  std::sort_heap(heap.begin(), heap.end(), before);
  const auto [begin, end] = page_bounds(query.offset, heap.size(), kSearchPageSize);
  json::array out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) out.emplace_back(heap[i].message.copy());
  return out;
}

// The document is not used; the index alone answers.
json::array search_history(const HistoryIndex& index, const json::object&, const json::value& request) {
  return search_history(index, request);
}

namespace {

// The index's slots of the page the request asks for, in the page's order.
std::vector<std::uint32_t> search_page(const HistoryIndex& index, const json::value& request) {
  const CatalogQuery query = read_query(request);
  const std::uint64_t wanted = query.offset + kSearchPageSize;
  const std::size_t limit = wanted < query.offset || wanted > std::numeric_limits<std::size_t>::max()
                                ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(wanted);
  std::uint32_t room = HistoryIndex::kNoId;
  std::uint32_t sender = HistoryIndex::kNoId;
  // Ids are turned into the index's numbers once, so messages are compared by integer. A room or
  // sender unknown to the index cannot match a message, and the page is empty.
  if (query.room_id && (room = index.id_of(*query.room_id)) == HistoryIndex::kNoId) return {};
  if (query.sender_id && (sender = index.id_of(*query.sender_id)) == HistoryIndex::kNoId) return {};
  // The same order as the walk: newest first, equal times in key order.
  const auto first = [&index](std::uint32_t a, std::uint32_t b) {
    const HistoryIndex::Message& x = index.message(a);
    const HistoryIndex::Message& y = index.message(b);
    if (x.time != y.time) return x.time > y.time;
    return index.key_before(x, y);
  };
  // The same bounded heap as in the document search, but holding slot numbers instead of message
  // views.
  std::vector<std::uint32_t> heap;  // its top the last hit kept
  const auto consider = [&](std::uint32_t slot) {
    const HistoryIndex::Message& message = index.message(slot);
    // The index can hold slots whose message no longer counts; they are skipped here.
    if (!message.live) return;
    if (query.room_id && message.room != room) return;
    if (query.sender_id && message.sender != sender) return;
    if (query.from && message.time < *query.from) return;
    if (query.until && message.time >= *query.until) return;
    // Placed before the text test because it is much cheaper. It is also needed for callers that
    // do not stop early, such as the pass over the out-of-order slots.
    if (heap.size() == limit && !first(slot, heap.front())) return;
    if (!query.lowered_query.empty() && !lowered_contains(index.body(message), query.lowered_query) &&
        !lowered_contains(index.file_name(message), query.lowered_query)) {
      return;
    }
    if (heap.size() == limit) {
      std::pop_heap(heap.begin(), heap.end(), first);
      heap.back() = slot;
    } else {
      heap.push_back(slot);
    }
    std::push_heap(heap.begin(), heap.end(), first);
  };

  if (limit > 0) {
    // Candidates only narrow the search: consider() still tests the real text. A null result means
    // that the index cannot narrow this query, and the messages are walked by time instead.
    if (const HistoryIndex::Postings* candidates = index.candidates(query.lowered_query)) {
      // The messages out of search order first (their texts are read whether
      // or not they hold the query's trigrams); then the others newest first,
      // from the window's end, until one cannot be on the page or is before the window.
      for (std::uint32_t slot : index.out_of_order_slots()) consider(slot);
      // Without an end date the largest slot number sets no upper bound.
      const std::uint32_t below =
          query.until ? index.first_in_order_slot_from(*query.until) : std::numeric_limits<std::uint32_t>::max();
      candidates->newest_first(below, [&](std::uint32_t slot) {
        const HistoryIndex::Message& message = index.message(slot);
        // Already considered in the first pass; taking it again would put the same message in the
        // heap twice. Returning true goes on to the next slot.
        if (message.out_of_order) return true;
        // The remaining slots are older still, so the first one before the window ends the walk.
        if (query.from && message.time < *query.from) return false;
        if (heap.size() == limit && !first(slot, heap.front())) return false;
        consider(slot);
        return true;
      });
    } else {
      // Newest first: stop at the first message that cannot be on the page.
      const std::vector<std::uint32_t>& order = index.oldest_first();
      auto end = order.end();
      if (query.until) {
        // A binary search, which needs the order sorted by time. It finds the first message at or
        // after the end date, and the reverse walk starts with the one just before it.
        end = std::partition_point(order.begin(), order.end(),
                                   [&](std::uint32_t slot) { return index.message(slot).time < *query.until; });
      }
      for (auto slot = std::make_reverse_iterator(end); slot != order.rend(); ++slot) {
        if (query.from && index.message(*slot).time < *query.from) break;
        // Stopping here is right only while the walk follows the order of `first`, equal times
        // included. Otherwise a better hit could still come.
        if (heap.size() == limit && !first(*slot, heap.front())) break;
        consider(*slot);
      }
    }
  }
  std::sort_heap(heap.begin(), heap.end(), first);
  const auto [begin, end] = page_bounds(query.offset, heap.size(), kSearchPageSize);
  return {heap.begin() + static_cast<std::ptrdiff_t>(begin), heap.begin() + static_cast<std::ptrdiff_t>(end)};
}

}  // namespace

json::array search_history(const HistoryIndex& index, const json::value& request) {
  const std::vector<std::uint32_t> page = search_page(index, request);
  // The page's records share one block of storage: one allocation and one free
  // for the page instead of one for every member of every record.
  json::array out(json::make_shared_resource<json::monotonic_resource>());
  out.reserve(page.size());
  // Each value is built in the array's own storage, so adding it is a move. A value in other
  // storage would be copied in full.
  for (std::uint32_t slot : page) out.emplace_back(index.value(index.message(slot), out.storage()));
  return out;
}

std::string search_history_text(const HistoryIndex& index, const json::value& request) {
  // Same page as the array form, but the records are written straight to JSON text with no values
  // built between.
  const std::vector<std::uint32_t> page = search_page(index, request);
  std::string out = "[";
  out.reserve(page.size() * 512);  // about what a message takes, so that the text seldom moves
  for (std::uint32_t slot : page) {
    // Anything beyond the opening bracket means that a record is already written, so a comma goes
    // before the next one.
    if (out.size() > 1) out += ',';
    index.write_value(out, index.message(slot));
  }
  out += ']';
  return out;
}

std::optional<json::value> find_record(const json::array& records, std::string_view room_id,
                                       std::string_view event_id) {
  for (const json::value& record : records) {
    const auto room = optional_text_member(record, "roomId");
    const auto event = optional_text_member(record, "eventId");
    // Returns a copy of the first match. A record whose ids are missing or not strings is passed
    // over.
    if (room && event && *room == room_id && *event == event_id) return record;
  }
  return std::nullopt;
}

base::Result<json::object> library_search(const json::value& document, const json::value& request) {
  static const json::object kEmpty;
  const json::object* fields = document.if_object();
  return library_search(fields ? *fields : kEmpty, request);
}

base::Result<json::object> library_search(const json::object& document, const json::value& request) {
  const CatalogQuery query = read_query(request);
  // The end is exclusive, so from equal to until leaves no timestamp in the window and is refused
  // like a reversed one. One date alone is accepted.
  if (query.from && query.until && *query.from >= *query.until) return base::fail(std::string(kEndBeforeStart));
  const std::string_view kind = query.kind.value_or("all");
  json::array items;
  // An unknown kind is not an error; it gives an empty page with total 0.
  if (kind == "all" || kind == "files" || kind == "videos" || kind == "images" || kind == "links") {
    std::vector<MessageView> messages = current_messages(document);
    // Stable, so messages that library_before finds equal keep the order in which current_messages
    // gave them.
    std::stable_sort(messages.begin(), messages.end(), library_before);
    for (const MessageView& message : messages) {
      // Only the filters are tested here. The text test is left to add_items, because a link can
      // match by its own text.
      if (passes_filters(view_members(message), query)) add_items(message, query, kind, items);
    }
  }
  return library_page(query, std::move(items));
}

base::Result<json::object> library_search(const HistoryIndex& index, const json::value& request) {
  const CatalogQuery query = read_query(request);
  if (query.from && query.until && *query.from >= *query.until) return base::fail(std::string(kEndBeforeStart));
  const std::string_view kind = query.kind.value_or("all");
  json::array items;
  const std::uint32_t room = query.room_id ? index.id_of(*query.room_id) : HistoryIndex::kNoId;
  const std::uint32_t sender = query.sender_id ? index.id_of(*query.sender_id) : HistoryIndex::kNoId;
  // kNoId stands both for no filter and for an id the index does not know. This tells them apart:
  // an unknown id must give nothing, not everything.
  const bool none = (query.room_id && room == HistoryIndex::kNoId) || (query.sender_id && sender == HistoryIndex::kNoId);
  if (!none && (kind == "all" || kind == "files" || kind == "videos" || kind == "images" || kind == "links")) {
    const HistoryRecords& records = index.records();
    // The messages that pass tests 1 to 4 and can give an item, read from the index alone.
    std::vector<std::uint32_t> slots;
    for (std::uint32_t slot : index.oldest_first()) {
      const HistoryIndex::Message& message = index.message(slot);
      if (query.room_id && message.room != room) continue;
      if (query.sender_id && message.sender != sender) continue;
      if (query.from && message.time < *query.from) continue;
      if (query.until && message.time >= *query.until) continue;
      const std::string_view type = records.text(message.record, HistoryRecords::kMessageType).value_or("");
      // Types that can give no item are dropped before the sort, without building their JSON
      // values.
      if (!media_kind(type) && !is_text_message(type)) continue;
      slots.push_back(slot);
    }
    // library_before, then the key order that history_with_relations gives.
    std::sort(slots.begin(), slots.end(), [&](std::uint32_t a, std::uint32_t b) {
      const HistoryIndex::Message& x = index.message(a);
      const HistoryIndex::Message& y = index.message(b);
      // Messages without a time are told apart by a flag, because their stored time alone would
      // not show that it is missing.
      if (x.has_time != y.has_time) return x.has_time;
      if (x.has_time && x.time != y.time) return x.time > y.time;
      const auto ex = records.text(x.record, HistoryRecords::kEventId);
      const auto ey = records.text(y.record, HistoryRecords::kEventId);
      if (ex.has_value() != ey.has_value()) return !ex.has_value();
      if (ex && *ex != *ey) return *ex < *ey;
      // The key settles what is left equal, so a plain sort gives the same order as the stable
      // sort of the document search.
      return index.key_before(x, y);
    });
    for (std::uint32_t slot : slots) {
      // The view below reads from this value, so it has to live until add_items has copied what it
      // needs.
      const json::value stored = index.value(index.message(slot), {});
      if (const std::optional<MessageView> view = resolve_message(stored, {})) add_items(*view, query, kind, items);
    }
  }
  return library_page(query, std::move(items));
}

json::array bookmark_search(const json::value& vault, const json::value& document, const json::value& request) {
  static const json::object kEmpty;
  // Either argument may be something other than an object; it is then treated as empty.
  const json::object* vault_fields = vault.if_object();
  const json::object* document_fields = document.if_object();
  return bookmark_search(vault_fields ? *vault_fields : kEmpty, document_fields ? *document_fields : kEmpty, request);
}

namespace {

// The saved-item search; `body_of` gives the body member of the item's message
// as it reads now (none when the history does not hold the message or it has no body).
json::array bookmark_page(const json::object& vault, const json::value& request,
                          const std::function<std::optional<json::value>(const json::object& item)>& body_of) {
  const CatalogQuery query = read_query(request);
  const json::value* saved = vault.if_contains("saved");
  json::array out;
  if (!saved || !saved->is_array()) return out;
  // Split from the request's own text, because the words are matched separately here: an item must
  // hold each of them, in any order. The history searches look for the query as one piece.
  const std::vector<std::string> terms = query_terms(optional_text_member(request, "query").value_or(""));

  struct Kept {
    json::object item;
    std::int64_t saved_at;
    std::int64_t message_time;
  };
  std::vector<Kept> kept;
  for (const json::value& entry : saved->get_array()) {
    const json::object* item = entry.if_object();
    if (!item) continue;  // the vault keeps only objects; anything else is passed over
    // An item whose room is missing or not a string compares as empty and fails. Of the request,
    // only the room, text, sort and offset apply to saved items.
    if (query.room_id && optional_text_member(entry, "roomId") != query.room_id) continue;
    const std::optional<json::value> body = body_of(*item);
    json::object copy(*item);
    // The body as it reads now replaces one stored in the item, and null marks a message without
    // one. The vault itself is not changed, as this is a copy.
    copy["body"] = body ? *body : json::value();
    std::string search_text;
    for (std::string_view part : {optional_text_member(entry, "description").value_or(""),
                                  text_of(body ? &*body : nullptr),
                                  optional_text_member(entry, "roomName").value_or(""),
                                  optional_text_member(entry, "senderName").value_or(""),
                                  optional_text_member(entry, "senderId").value_or("")}) {
      // The space keeps a term from matching across two parts, since terms hold no white space.
      search_text += part;
      search_text += ' ';
    }
    search_text.pop_back();
    const std::string lowered_text = lowered(search_text);
    // With no terms this is true, so an empty query keeps the item.
    if (!std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& term) { return lowered_text.find(term) != std::string::npos; })) {
      continue;
    }
    kept.push_back({std::move(copy), timestamp_or_zero(item->if_contains("savedAt")),
                    timestamp_or_zero(item->if_contains("messageTimestamp"))});
  }
  const std::string_view sort = query.sort.value_or("");
  // A sort that is missing or unknown means last saved first. The sort is stable, so items with
  // equal times keep their order in the vault.
  std::stable_sort(kept.begin(), kept.end(), [sort](const Kept& a, const Kept& b) {
    if (sort == "oldest") return a.saved_at < b.saved_at;
    if (sort == "message") return a.message_time > b.message_time;
    return a.saved_at > b.saved_at;
  });
  const auto [begin, end] = page_bounds(query.offset, kept.size(), kSearchPageSize);
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) out.emplace_back(std::move(kept[i].item));
  return out;
}

std::optional<json::value> member_copy(const json::object& record, std::string_view key) {
  const json::value* value = record.if_contains(key);
  // A missing member gives no value, while a member that is null gives a null value. The copy lets
  // the caller drop the record.
  return value ? std::optional<json::value>(*value) : std::nullopt;
}

}  // namespace

json::array bookmark_search(const json::object& vault, const json::object& document, const json::value& request) {
  std::optional<std::vector<MessageView>> messages;
  std::unordered_map<std::string, const MessageView*> by_ids;
  return bookmark_page(vault, request, [&](const json::object& item) -> std::optional<json::value> {
    // Built at the first item that needs a body, then reused, so a request that reaches no item
    // does not walk the history.
    if (!messages) {
      messages = current_messages(document);
      for (const MessageView& message : *messages) {
        const json::value* room_id = message.member("roomId");
        const json::value* event_id = message.member("eventId");
        if (room_id && event_id && room_id->is_string() && event_id->is_string()) {
          // The map points into the `messages` vector, which therefore must not change after this.
          // For a repeated pair of ids, emplace keeps the first message.
          by_ids.emplace(pair_key(room_id->get_string(), event_id->get_string()), &message);
        }
      }
    }
    const MessageView* found = nullptr;
    const auto room_id = optional_text_member(item, "roomId");
    const auto event_id = optional_text_member(item, "eventId");
    if (room_id && event_id) {
      if (auto it = by_ids.find(pair_key(*room_id, *event_id)); it != by_ids.end()) found = it->second;
    } else {
      // Ids that are not texts: JSON equality, a missing member counting as null.
      for (const MessageView& message : *messages) {
        // The keyed map holds string ids only, so other ids need this scan, which takes the first
        // match.
        if (base::json_equal_missing_as_null(item.if_contains("roomId"), message.member("roomId")) &&
            base::json_equal_missing_as_null(item.if_contains("eventId"), message.member("eventId"))) {
          found = &message;
          break;
        }
      }
    }
    const json::value* body = found ? found->member("body") : nullptr;
    return body ? std::optional<json::value>(*body) : std::nullopt;
  });
}

json::array bookmark_search(const json::object& vault, const HistoryRecords& records, const json::value& request) {
  return bookmark_page(vault, request, [&](const json::object& item) -> std::optional<json::value> {
    const auto room_id = optional_text_member(item, "roomId");
    const auto event_id = optional_text_member(item, "eventId");
    if (room_id && event_id) {
      // The history map files each message under its room and event ID.
      const std::uint32_t slot = records.find(HistoryRecords::Map::history, pair_key(*room_id, *event_id));
      if (slot == HistoryRecords::kNone) return std::nullopt;
      const auto current = records.current(slot);
      // The key only says where the record is filed. Its own ids must agree too, or the item would
      // get the body of another message.
      if (!current || records.text(slot, HistoryRecords::kRoomId) != room_id ||
          records.text(slot, HistoryRecords::kEventId) != event_id) {
        return std::nullopt;
      }
      return member_copy(records.current_value(*current), "body");
    }
    // Ids that are not texts: JSON equality, a missing member counting as null, in key order.
    for (std::uint32_t slot : records.slots(HistoryRecords::Map::history, true)) {
      const auto current = records.current(slot);
      if (!current) continue;
      // This path builds a whole record for each slot until one matches, so it costs far more than
      // the keyed lookup above.
      const json::object message = records.current_value(*current);
      if (base::json_equal_missing_as_null(item.if_contains("roomId"), message.if_contains("roomId")) &&
          base::json_equal_missing_as_null(item.if_contains("eventId"), message.if_contains("eventId"))) {
        return member_copy(message, "body");
      }
    }
    return std::nullopt;
  });
}

// Compares the lowered bytes. Texts that differ only in case are equal, so neither comes before
// the other.
bool compare_case_insensitive(std::string_view a, std::string_view b) { return lowered(a) < lowered(b); }

bool compare_metadata_entries(const json::value& a, const json::value& b) {
  const auto ta = int_member(a, "timestamp");
  const auto tb = int_member(b, "timestamp");
  // Entries without a timestamp come first, then the oldest; this ascending order is the reverse
  // of the searches above.
  if (!ta && tb) return true;
  if (ta && !tb) return false;
  if (ta && tb && *ta != *tb) return *ta < *tb;
  const auto ia = optional_text_member(a, "id");
  const auto ib = optional_text_member(b, "id");
  // Testing the second id first also covers the case where both are missing. Neither entry then
  // comes before the other, as a sort requires.
  if (!ib) return false;
  if (!ia) return true;
  return *ia < *ib;
}

}  // namespace tovan::core
