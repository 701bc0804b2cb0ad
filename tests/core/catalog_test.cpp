/*
 * Feeds small JSON histories and bookmark lists to the search, library and comparison functions
 * and checks which items come back and in what order. The fixture histories are built with
 * merge_history_update, so a search works on the layout that function writes. Results are mostly
 * reduced to IDs or titles, and a table row gives one request with its complete ordered answer.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>

#include "core/catalog.h"
#include "core/history.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// Takes the timestamp as a JSON value so that a test can pass null or a fraction as well as a
// whole number.
json::object record(std::string_view room, std::string_view event, json::value timestamp, std::string_view body,
                    std::string_view type = "m.text", std::string_view sender = "@a:x") {
  return {{"roomId", room}, {"eventId", event}, {"senderId", sender}, {"kind", "message"},
          {"messageType", type}, {"body", body}, {"timestampUnixMs", timestamp}};
}

json::object document_of(json::array records) {
  json::object document{{"version", 1}};
  merge_history_update(document, records);
  return document;
}

std::vector<std::string> ids(const json::array& list, std::string_view key = "eventId") {
  std::vector<std::string> out;
  for (const auto& item : list) out.emplace_back(item.at(key).as_string());
  return out;
}

// A fixture history: two rooms, edits, a redaction, a file message.
json::object fixture() {
  json::object file = record("!r1", "$file", 40, "the caption", "m.file");
  file["fileName"] = "Report.PDF";
  // Targets $e1 with a later time, 99. The edit replaces the text only: $e1 keeps its own time,
  // 30, and is still listed after $file at 40.
  json::object edit{{"roomId", "!r1"}, {"eventId", "$edit"}, {"targetId", "$e1"}, {"senderId", "@a:x"},
                    {"kind", "edit"}, {"messageType", "m.text"}, {"body", "Edited ΣΊΣΥΦΟΣ text"},
                    {"timestampUnixMs", 99}};
  json::object formatted = record("!r2", "$fmt", 20, "plain words");
  formatted["formattedBody"] = "<b>hidden</b>";
  return document_of(json::array{
      record("!r1", "$e1", 30, "original text"), edit, file, formatted,
      record("!r2", "$b", 50, "Grüße aus KÖLN", "m.text", "@b:x"), record("!r2", "$a", 50, "same time a"),
      record("!r1", "$none", json::value(), "no time"), record("!r1", "$frac", 1.5, "fractional time"),
      record("!r2", "$gone", 60, "redacted words"),
      json::object{{"roomId", "!r2"}, {"eventId", "$red"}, {"targetId", "$gone"}, {"kind", "redaction"}},
      json::object{{"roomId", "!r2"}, {"eventId", "$enc"}, {"kind", "encrypted"}, {"body", "text"}}});
}

TEST(SearchHistory, FiltersAndOrdersTheFixture) {
  const json::object document = fixture();
  // A query is lowered but neither trimmed nor expanded: " words" finds a message that "words "
  // does not, and "grüsse" does not find "Grüße" because lowering leaves ß alone. IDs are compared
  // exactly, so !R2 finds nothing.
  struct Case { std::string_view request; std::vector<std::string> ids; };
  // Newest comes first, and equal times go by ID: $a precedes $b although it is merged later. A
  // fractional time counts as none, so $frac joins $none at the end and even from 1 leaves it out.
  // The window includes from and excludes until, so 40 to 50 finds only $file. Bounds and offsets
  // that are not whole numbers, and negative offsets, are ignored, as are empty or null filters.
  for (const auto& [request, expected] : std::initializer_list<Case>{
           {"{}", {"$a", "$b", "$file", "$e1", "$fmt", "$frac", "$none"}},
           {R"({"query":"TEXT"})", {"$e1"}},
           {R"({"query":"σίσυφος"})", {"$e1"}},
           {R"({"query":"ς text"})", {"$e1"}},
           {R"({"query":"grüsse"})", {}},
           {R"({"query":"GRÜSSE"})", {}},
           {R"({"query":"köln"})", {"$b"}},
           {R"({"query":"report.pdf"})", {"$file"}},
           {R"({"query":"caption"})", {"$file"}},
           {R"({"query":"hidden"})", {}},
           {R"({"query":"original"})", {}},
           {R"({"query":" words"})", {"$fmt"}},
           {R"({"query":"words "})", {}},
           {R"({"roomId":"!r2"})", {"$a", "$b", "$fmt"}},
           {R"({"roomId":"!R2"})", {}},
           {R"({"roomId":"","senderId":null})", {"$a", "$b", "$file", "$e1", "$fmt", "$frac", "$none"}},
           {R"({"senderId":"@b:x"})", {"$b"}},
           {R"({"from":40,"until":50})", {"$file"}},
           {R"({"from":50,"until":50})", {}},
           {R"({"from":1})", {"$a", "$b", "$file", "$e1", "$fmt"}},
           {R"({"from":40.0,"until":"50"})", {"$a", "$b", "$file", "$e1", "$fmt", "$frac", "$none"}},
           {R"({"offset":5})", {"$frac", "$none"}},
           {R"({"offset":7})", {}},
           {R"({"offset":-1})", {"$a", "$b", "$file", "$e1", "$fmt", "$frac", "$none"}},
           {R"({"offset":2.5})", {"$a", "$b", "$file", "$e1", "$fmt", "$frac", "$none"}},
           {R"({"offset":"2"})", {"$a", "$b", "$file", "$e1", "$fmt", "$frac", "$none"}},
       }) {
    EXPECT_EQ(ids(search_history(document, json::parse(request))), expected) << request;
  }
  // The edited message carries its edit's text.
  EXPECT_EQ(search_history(document, json::parse(R"({"query":"edited"})")).at(0).at("body"),
            "Edited ΣΊΣΥΦΟΣ text");
}

TEST(SearchHistory, FoldsCharactersWhoseLowerCaseIsAscii) {
  // U+212A KELVIN SIGN lowers to "k", U+0130 to "i" and a combining dot above.
  const json::object document = document_of(json::array{
      record("!r", "$kelvin", 3, "300 \xE2\x84\xAA \xC3\xA9"), record("!r", "$dotted", 2, "\xC4\xB0stanbul \xC3\xA9"),
      record("!r", "$plain", 1, "Kilo istanbul")});
  // A query in plain ASCII must still find the Kelvin sign, so folding only ASCII letters in the
  // text is not enough. "istanbul" does not find the dotted form, since the combining dot stands
  // between its i and s.
  struct Case { std::string_view query; std::vector<std::string> ids; };
  for (const auto& [query, expected] : std::initializer_list<Case>{
           {"300 k", {"$kelvin"}},
           {"k", {"$kelvin", "$plain"}},
           {"istanbul", {"$plain"}},
           {"i\xCC\x87stanbul", {"$dotted"}},
           {"\xC4\xB0STANBUL", {"$dotted"}},
           {"300 \xE2\x84\xAA", {"$kelvin"}},
           {"\xC4\xB0stanbul", {"$dotted"}},
       }) {
    EXPECT_EQ(ids(search_history(document, json::object{{"query", query}})), expected) << query;
  }
}

TEST(SearchHistory, PagesOf200NewestFirst) {
  json::array records;
  // The times 0 to 449 decide the order. The first page runs from $1449 down to $1250, and offset
  // 400 leaves the 50 oldest.
  for (int i = 0; i < 450; ++i) records.push_back(record("!r", "$" + std::to_string(1000 + i), i, "m"));
  const json::object document = document_of(records);
  const json::array first = search_history(document, json::object{});
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(first.at(0).at("eventId"), "$1449");
  const json::array third = search_history(document, json::object{{"offset", 400}});
  ASSERT_EQ(third.size(), 50u);
  EXPECT_EQ(third.at(49).at("eventId"), "$1000");
}

TEST(CatalogItemMatches, AppliesTheFiltersInOrder) {
  const json::value message = record("!r", "$1", 10, "Hello World");
  EXPECT_TRUE(catalog_item_matches(message, json::parse(R"({"roomId":"!r","from":10,"until":11})"), "world"));
  EXPECT_FALSE(catalog_item_matches(message, json::parse(R"({"until":10})"), ""));
  // The caller has to lower the last argument: the message text is lowered, the query is not, so
  // "World" cannot match.
  EXPECT_FALSE(catalog_item_matches(message, json::object{}, "World"));
}

// An entry that is not an object is passed over, and of two records with the same IDs the earlier
// one wins.
TEST(FindRecord, GivesTheFirstWithBothIds) {
  json::array list{json::parse(R"({"roomId":"!r","eventId":"$1","n":1})"), json::parse("null"),
                   json::parse(R"({"roomId":"!r","eventId":"$1","n":2})")};
  EXPECT_EQ(find_record(list, "!r", "$1")->at("n"), 1);
  EXPECT_FALSE(find_record(list, "!r", "$2").has_value());
  EXPECT_FALSE(find_record(list, "!R", "$1").has_value());
}

json::object library_fixture() {
  json::array records;
  auto add = [&](std::string_view event, std::int64_t time, std::string_view type, std::string_view body,
                 std::optional<std::string_view> file_name = std::nullopt,
                 std::optional<std::string_view> formatted = std::nullopt) {
    json::object r = record("!r", event, time, body, type);
    if (file_name) r["fileName"] = *file_name;
    if (formatted) r["formattedBody"] = *formatted;
    records.push_back(std::move(r));
  };
  add("$audio", 90, "m.audio", "voice note", "voice.ogg");
  add("$doc", 80, "m.file", "quarterly caption", "Budget.xlsx");
  add("$video", 70, "m.video", "clip");
  add("$image", 60, "m.image", "photo");
  // Each address tries one rule. Trailing punctuation is cut first and then an unmatched closing
  // bracket: "b)." becomes "b", but "q.)" keeps its dot. The matched bracket in Foo_(bar) stays.
  // Addresses with user information, mailto and relative links are dropped, as is the upper-case
  // scheme in plain text. An href is read with either quote and in either case, and its entities
  // are decoded. The C is written \x43 because it would otherwise join the \x9C escape.
  add("$links", 50, "m.text",
      "see https://example.org/a. and (https://example.org/b). https://w.org/Foo_(bar) https://x.org/q.) "
      "https://example.org/a HTTPS://CAPS.ORG matrix:r/room:example.org https://user:pw@cred.org/ "
      "https://B\xC3\x9C\x43HER.example:8443/x https://[::1]:80/v6",
      std::nullopt,
      "<a href=\"https://example.org/a\">a</a><a HREF='https://caps.org/?a=1&amp;b=2'>c</a>"
      "<a href=\"mailto:x@y.org\">m</a><a href=\"/relative\">r</a><a href=\"https://user@cred.org\">u</a>");
  // Repeats an address from $links: duplicates are dropped within a message, not across messages.
  add("$notice", 50, "m.notice", "https://example.org/a again");
  add("$sticker", 40, "m.sticker", "https://sticker.org");
  return document_of(records);
}

std::vector<std::string> titles(const json::object& page) {
  std::vector<std::string> out;
  for (const auto& item : page.at("items").as_array()) {
    out.push_back(std::string(item.at("kind").as_string()) + " " + std::string(item.at("title").as_string()) +
                  (item.as_object().contains("url") ? " " + std::string(item.at("url").as_string()) : "") + " " +
                  std::string(item.at("message").at("eventId").as_string()));
  }
  return out;
}

TEST(LibrarySearch, ListsMediaAndLinksPerKind) {
  const json::object document = library_fixture();
  // Links from the plain body come before those from the formatted one. The title is the host
  // without its port and in ASCII form: BÜCHER.example becomes xn--bcher-kva.example, while the
  // URL keeps its spelling. A matrix: link has no host and gets a fixed title.
  const std::vector<std::string> links{
      "links example.org https://example.org/a $links", "links example.org https://example.org/b $links",
      "links w.org https://w.org/Foo_(bar) $links", "links x.org https://x.org/q. $links",
      "links Matrix link matrix:r/room:example.org $links",
      "links xn--bcher-kva.example https://B\xC3\x9C\x43HER.example:8443/x $links", "links [::1] https://[::1]:80/v6 $links",
      "links caps.org https://caps.org/?a=1&b=2 $links",
      "links example.org https://example.org/a $notice"};
  struct Case { std::string_view request; std::vector<std::string> titles; };
  std::vector<std::string> all{"files voice.ogg $audio", "files Budget.xlsx $doc", "videos clip $video",
                               "images photo $image"};
  all.insert(all.end(), links.begin(), links.end());
  // Audio counts as files, and an unknown kind gives an empty page, not an error. A query is tried
  // on the title, the message body and the URL: "A=1&B" finds only the link whose address has it,
  // not its neighbours in the same message. The window 60 to 80 leaves out the file at 80.
  for (const auto& [request, expected] : std::initializer_list<Case>{
           {"{}", all},
           {R"({"kind":"all"})", all},
           {R"({"kind":"files"})", {"files voice.ogg $audio", "files Budget.xlsx $doc"}},
           {R"({"kind":"videos"})", {"videos clip $video"}},
           {R"({"kind":"images"})", {"images photo $image"}},
           {R"({"kind":"links"})", links},
           {R"({"kind":"Files"})", {}},
           {R"({"kind":"audio"})", {}},
           {R"({"query":"budget"})", {"files Budget.xlsx $doc"}},
           {R"({"query":"QUARTERLY"})", {"files Budget.xlsx $doc"}},
           {R"({"query":"again","kind":"links"})", {"links example.org https://example.org/a $notice"}},
           {R"({"query":"A=1&B"})", {"links caps.org https://caps.org/?a=1&b=2 $links"}},
           {R"({"from":60,"until":80})", {"videos clip $video", "images photo $image"}},
           {R"({"from":90})", {"files voice.ogg $audio"}},
       }) {
    auto page = library_search(document, json::parse(request));
    ASSERT_TRUE(page.ok()) << request;
    EXPECT_EQ(titles(*page), expected) << request;
  }
}

TEST(LibrarySearch, RefusesAnEmptyWindow) {
  const json::object document = library_fixture();
  // Because until is exclusive, a window with equal ends can hold nothing. It is an error here,
  // while search_history answers it with an empty list.
  for (std::string_view request : {R"({"from":5,"until":5})", R"({"from":6,"until":5})"}) {
    auto page = library_search(document, json::parse(request));
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), "The end date must be on or after the start date");
  }
  EXPECT_TRUE(library_search(document, json::parse(R"({"until":5})")).ok());
}

TEST(LibrarySearch, PagesOf30) {
  json::array records;
  for (int i = 0; i < 35; ++i) records.push_back(record("!r", "$" + std::to_string(100 + i), 7, "p", "m.image"));
  records.push_back(record("!r", "$untimed", json::value(), "p", "m.image"));
  const json::object document = document_of(records);
  struct Case { std::int64_t offset; std::size_t items; bool more; };
  for (auto [offset, count, more] : std::initializer_list<Case>{{0, 30, true}, {30, 6, false}, {40, 0, false}}) {
    auto page = library_search(document, json::object{{"offset", offset}});
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->at("items").as_array().size(), count);
    EXPECT_EQ(page->at("total"), 36);
    EXPECT_EQ(page->at("offset"), offset);
    EXPECT_EQ(page->at("hasMore"), more);
  }
  auto first = library_search(document, json::object{});
  EXPECT_EQ(first->at("items").at(0).at("message").at("eventId"), "$100");
  auto last = library_search(document, json::object{{"offset", 35}});
  EXPECT_EQ(last->at("items").at(0).at("message").at("eventId"), "$untimed");
  // This is the largest unsigned 64-bit value. Adding the page size of 30 to it would wrap to 29,
  // which is below the total of 36 and would report another page.
  auto huge = library_search(document, json::parse(R"({"offset":18446744073709551615})"));
  EXPECT_EQ(huge->at("hasMore"), false);
}

// $lost has no saved time and no history record, only a stale copy of its text; $none has neither
// room name nor sender. The bare string must be skipped.
json::object vault_fixture() {
  return json::parse(R"({"saved":[
    {"roomId":"!r1","eventId":"$e1","description":"tax forms","roomName":"Family","senderName":"Ann",
     "senderId":"@a:x","savedAt":300,"messageTimestamp":30},
    {"roomId":"!r2","eventId":"$b","description":"","roomName":"Travel","senderName":"Bob","senderId":"@b:x",
     "savedAt":100,"messageTimestamp":50},
    {"roomId":"!r2","eventId":"$lost","description":"lost receipt","roomName":"Travel","senderName":"Bob",
     "senderId":"@b:x","messageTimestamp":70,"body":"stale"},
    "not an object",
    {"roomId":"!r1","eventId":"$none","description":"same time","savedAt":300}
  ]})").as_object();
}

TEST(BookmarkSearch, JoinsSavedItemsWithTheirCurrentText) {
  const json::object document = fixture();
  const json::object vault = vault_fixture();
  // By default the latest saved comes first, and a missing saved time counts as the oldest.
  // "oldest" reverses the times but not the ties, so $e1 still precedes $none. "message" sorts by
  // message time, newest first, and an unknown word such as "Oldest" falls back to the default.
  struct Case { std::string_view request; std::vector<std::string> ids; };
  // The words of a query may match in any field and as parts of words, but all must match: "fam
  // for" finds Family and forms. Message text comes from the history, so "edited" finds $e1 and
  // "stale" finds nothing. Sender, time and kind filters are ignored: the row that sends them
  // still gets both items of its room.
  for (const auto& [request, expected] : std::initializer_list<Case>{
           {"{}", {"$e1", "$none", "$b", "$lost"}},
           {R"({"query":"   "})", {"$e1", "$none", "$b", "$lost"}},
           {R"({"query":"ann TAX"})", {"$e1"}},
           {R"({"query":"fam for"})", {"$e1"}},
           {R"({"query":"edited"})", {"$e1"}},
           {R"({"query":"original"})", {}},
           {R"({"query":"köln"})", {"$b"}},
           {R"({"query":"stale"})", {}},
           {R"({"query":"receipt @b:x"})", {"$lost"}},
           {R"({"roomId":"!r2"})", {"$b", "$lost"}},
           {R"({"roomId":"!r2","senderId":"@a:x","from":1000,"kind":"links"})", {"$b", "$lost"}},
           {R"({"sort":"oldest"})", {"$lost", "$b", "$e1", "$none"}},
           {R"({"sort":"message"})", {"$lost", "$b", "$e1", "$none"}},
           {R"({"sort":"Oldest"})", {"$e1", "$none", "$b", "$lost"}},
           {R"({"offset":3})", {"$lost"}},
       }) {
    EXPECT_EQ(ids(bookmark_search(vault, document, json::parse(request))), expected) << request;
  }
  const json::array all = bookmark_search(vault, document, json::object{});
  EXPECT_EQ(all.at(0).at("body"), "Edited ΣΊΣΥΦΟΣ text");
  // $lost is not in the history, so its body is null and not the copy stored with the bookmark.
  EXPECT_TRUE(all.at(3).at("body").is_null());
  EXPECT_EQ(vault_fixture(), vault);
  EXPECT_TRUE(bookmark_search(json::object{{"saved", "x"}}, document, json::object{}).empty());
}

TEST(BookmarkSearch, PagesOf200) {
  json::array saved;
  for (int i = 0; i < 250; ++i) saved.push_back(json::object{{"roomId", "!r"}, {"eventId", "$" + std::to_string(i)}});
  const json::object vault{{"saved", saved}};
  EXPECT_EQ(bookmark_search(vault, json::object{}, json::object{}).size(), 200u);
  EXPECT_EQ(bookmark_search(vault, json::object{}, json::object{{"offset", 200}}).size(), 50u);
}

TEST(CompareCaseInsensitive, OrdersSoundNamesByLoweredBytes) {
  std::vector<std::string> names{"b.wav", "Alarm.wav", "_beep.wav", "10.wav", "9.wav", "Zebra.wav", "äpfel.wav"};
  // Bytes are compared after lowering, with no regard for numbers or locale. "10" precedes "9"
  // because 1 is below 9; the underscore, 5F, falls before a, 61, though it is above A, 41; and ä
  // starts with C3, after every ASCII letter.
  std::stable_sort(names.begin(), names.end(), compare_case_insensitive);
  EXPECT_EQ(names, (std::vector<std::string>{"10.wav", "9.wav", "_beep.wav", "Alarm.wav", "b.wav", "Zebra.wav",
                                             "äpfel.wav"}));
  EXPECT_TRUE(compare_case_insensitive("chime.wav", "chime2.wav"));
  EXPECT_TRUE(compare_case_insensitive("äa.wav", "Äb.wav"));
  EXPECT_TRUE(compare_case_insensitive("i.wav", "İ.wav"));
  EXPECT_FALSE(compare_case_insensitive("İ.wav", "i.wav"));
  // Names that differ only in case are equal in both directions, as a sort requires; stable_sort
  // then keeps their given order.
  EXPECT_FALSE(compare_case_insensitive("A.wav", "a.wav"));
  EXPECT_FALSE(compare_case_insensitive("a.wav", "A.wav"));
  EXPECT_EQ(lowered("ΣΊΣΥΦΟΣ"), "σίσυφος");
  EXPECT_EQ(lowered("İ"), "i\xCC\x87");
}

TEST(CompareMetadataEntries, OrdersByTimestampThenId) {
  // The member n tells the entries apart where IDs repeat. Only an integer counts as a timestamp:
  // 5.0, "5" and a missing one sort before even -1. Within equal times IDs go by byte, so $B
  // precedes $a, and an ID that is not text comes before both. The two $a entries are equal and
  // keep their order, 2 then 11.
  std::vector<json::value> entries{json::parse(R"({"id":"$b","timestamp":5,"n":1})"),
                                   json::parse(R"({"id":"$a","timestamp":5,"n":2})"),
                                   json::parse(R"({"id":"$c","timestamp":3,"n":3})"),
                                   json::parse(R"({"id":"$z","timestamp":-1,"n":4})"),
                                   json::parse(R"({"id":"$y","timestamp":0,"n":5})"),
                                   json::parse(R"({"id":"$x","n":6})"),
                                   json::parse(R"({"id":"$w","timestamp":5.0,"n":7})"),
                                   json::parse(R"({"id":"$v","timestamp":"5","n":8})"),
                                   json::parse(R"({"id":"$B","timestamp":5,"n":9})"),
                                   json::parse(R"({"id":7,"timestamp":5,"n":10})"),
                                   json::parse(R"({"id":"$a","timestamp":5,"n":11})"),
                                   json::parse(R"([1])")};
  std::stable_sort(entries.begin(), entries.end(), compare_metadata_entries);
  std::vector<std::int64_t> order;
  for (const auto& entry : entries) order.push_back(entry.is_object() ? entry.at("n").as_int64() : 0);
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 8, 7, 6, 4, 5, 3, 10, 9, 2, 11, 1}));
}

}  // namespace
}  // namespace tovan::core
