// The in-memory history against the JSON document it stands for: the same
// document read back and written out, the same document after every merge, and
// the same answers from the library and saved-item searches over it as from the
// walks over the document.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/catalog.h"
#include "core/history.h"
#include "core/history_index.h"
#include "core/history_store.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// Boost.JSON calls two objects equal even when their members stand in another order, so the text
// comparison checks what write_text() puts out separately. EXPECT lets one case report both
// mismatches, and `where` names the case.
void expect_same_document(const HistoryStore& store, const json::value& document, const std::string& where) {
  EXPECT_EQ(store.to_json(), document) << where;
  EXPECT_EQ(store.write_text(), base::write_compact(document)) << where;
}

TEST(HistoryStore, HoldsTheDocumentAsItWasRead) {
  // The literals are raw, so the NUL escape reaches the parser and becomes the separator between
  // room and event in a key. The second document holds 18446744073709551615, which needs an
  // unsigned 64-bit value, and a record whose roomId is the number 5: that counts as an empty
  // room, so its key starts with the NUL.
  const std::vector<std::string> documents = {
      R"({"version":1,"history":{},"relations":{},"cursors":{},"completeRooms":[]})",
      R"({"version":1,"cursors":{"!a:h":"t1","!b:h":null},"completeRooms":["!a:h"],"extra":[1,{"x":2}],)"
      R"("history":{"!a:h\u0000$1":{"roomId":"!a:h","eventId":"$1","kind":"message","body":"Grüße \u00e9",)"
      R"("timestampUnixMs":1700000000000,"encrypted":false,"mentionedUserIds":["@a:h","@b:h"],"roomMention":true,)"
      R"("nested":{"deep":[null,true,false,-5,18446744073709551615,1.5,-0.25,1e300,"s"]}},)"
      R"("!a:h\u0000$2":{"roomId":"!a:h","eventId":"$2","kind":"encrypted","encrypted":true},)"
      R"("\u0000":{"kind":"message","body":7},"\u0000$n":{"roomId":5,"eventId":"$n","kind":"message"}},)"
      R"("relations":{"!a:h\u0000$e":{"roomId":"!a:h","eventId":"$e","targetId":"$1","kind":"edit","body":"x"},)"
      R"("!a:h\u0000$r":{"roomId":"!a:h","eventId":"$r","targetId":"$2","kind":"redaction"}}})",
      // Keys that are not the records' own, and records that are not objects.
      R"({"version":1,"history":{"a":{"roomId":"!b:h","encrypted":true},"b":{"roomId":"!a:h","encrypted":true},)"
      R"("c":{"roomId":"!b:h","encrypted":true},"x\u0000y\u0000z":"text","":[1,2],"n":null,"k":{"eventId":"$1"}},)"
      R"("cursors":{"!a:h":null},"completeRooms":["!a:h"]})",
      R"({"version":1,"history":[],"relations":7})",
      R"({"version":1})",
      R"({"history":{"!r\u0000$1":{"roomId":"!r","eventId":"$1","kind":"message","senderId":"@s","messageType":"m.text",)"
      R"("eventIdCopy":"$1","roomIdCopy":"!r"}}})",
  };
  for (const std::string& text : documents) {
    const json::value document = json::parse(text);
    HistoryStore store(document);
    expect_same_document(store, document, text);
    // A copy, and the whole document handed out, edited and taken back.
    HistoryStore copy = store;
    expect_same_document(copy, document, "copy of " + text);
    json::value edited = document;
    edited.as_object()["cursors"] = json::object{{"!z:h", "t9"}};
    // Writing through as_object() must change the store itself. The store was already written out
    // and copied by now, so an answer kept from before the edit would show up here.
    store.as_object()["cursors"] = json::object{{"!z:h", "t9"}};
    EXPECT_EQ(store.at("cursors"), edited.at("cursors")) << text;
    expect_same_document(store, edited, "edited " + text);
    // Even an empty batch can change a document, because the merge adds a history or relations map
    // that is not there yet. Documents whose history is absent or not an object skip this step,
    // such as the one with an array for history and 7 for relations.
    if (edited.as_object().contains("history") && edited.at("history").is_object()) {
      merge_history_update(edited.as_object(), json::array{});
      store.merge(json::array{});
      expect_same_document(store, edited, "merged " + text);
    }
  }
  // A document that is not an object is held as it is; a merge starts an object.
  HistoryStore store(json::value(json::array{1}));
  EXPECT_FALSE(store.is_object());
  EXPECT_EQ(store.to_json(), json::value(json::array{1}));
  // A default store stands for an empty but complete document: version 1 and all four containers
  // present.
  EXPECT_EQ(HistoryStore().to_json(), json::parse(R"({"version":1,"history":{},"relations":{},"cursors":{},"completeRooms":[]})"));
}

// Records for the merges below: messages, edits and redactions of each other in
// any order, with rooms and targets that are not texts, records stored again
// under another kind, and records that are not objects.
json::array random_batch(std::mt19937& rng, int batch, std::vector<std::string>& events) {
  // The explicit length 5 keeps the NUL and the x of the third room, which a plain literal would
  // cut to !r1. Keys in that room hold two NULs, so splitting a key at the first one would put the
  // record in room !r1.
  const std::vector<json::value> rooms = {json::value("!r0"), json::value("!r1"), json::value(json::string_view("!r1\0x", 5)),
                                          json::value(nullptr), json::value(9)};
  json::array records;
  for (int i = 0; i < 30; ++i) {
    // About two records in three land in !r0 or !r1, so edits and redactions often share a room
    // with their target.
    const json::value room = rooms[rng() % 3 == 0 ? rng() % rooms.size() : rng() % 2];
    const std::string id = "$" + std::to_string(batch) + "_" + std::to_string(i);
    const unsigned roll = rng() % 12;
    json::object record{{"eventId", id}, {"senderId", rng() % 3 ? "@a:x" : "@b:x"},
                        {"timestampUnixMs", static_cast<std::int64_t>(rng() % 50)},
                        {"messageType", rng() % 4 ? "m.text" : "m.file"}, {"body", "body " + id}};
    if (!room.is_null() || rng() % 2) record["roomId"] = room;
    // `events` grows across batches, so a target may come from this batch or an earlier one. The
    // empty check avoids a modulo by zero; $none ends up in no record, because with no events the
    // next branch makes a message and ignores the target.
    const std::string target = events.empty() ? "$none" : events[rng() % events.size()];
    // Out of 12 rolls, 5 give a message, 2 an edit, 2 a redaction, 1 a record stored again, 1 a
    // kind in the wrong case and 1 a value that is no object.
    if (roll < 5 || events.empty()) {
      record["kind"] = "message";
      events.push_back(id);
    } else if (roll < 7) {
      record["kind"] = "edit";
      record["targetId"] = target;
      if (rng() % 3 == 0) record["fileName"] = "f" + id;
      events.push_back(id);
    } else if (roll < 9) {
      record["kind"] = "redaction";
      record["targetId"] = rng() % 8 ? json::value(target) : json::value(7);
    } else if (roll < 10) {
      record["eventId"] = target;  // stored again, as another kind at times
      record["kind"] = rng() % 2 ? "encrypted" : "message";
    } else if (roll < 11) {
      // Kinds are compared with case, so this record is filed in history and not in relations.
      record["kind"] = "Edit";
    } else {
      records.push_back(rng() % 2 ? json::value("not a record") : json::value(nullptr));
      continue;
    }
    records.push_back(record);
  }
  return records;
}

TEST(HistoryStore, MergesAsTheDocumentDoes) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    json::object document{{"version", 1}, {"cursors", json::object()}};
    HistoryStore store{json::value(document)};
    // Built once before the first merge and then handed to each merge of this document, so that
    // the index follows every change made to it.
    HistoryIndex index(document);
    std::vector<std::string> events;
    for (int batch = 0; batch < 30; ++batch) {
      const json::array records = random_batch(rng, batch, events);
      merge_history_update(document, records, index);
      store.merge(records);
      const std::string where = "seed " + std::to_string(seed) + " batch " + std::to_string(batch);
      // ASSERT stops at the first batch that differs, since later batches would build on the
      // difference and bury its cause.
      ASSERT_EQ(store.to_json(), json::value(document)) << where;
      // The same list again changes nothing.
      store.merge(records);
      ASSERT_EQ(store.to_json(), json::value(document)) << where << " again";
      // Batches 9, 19 and 29 also compare the searches. The search over the plain document gives
      // the expected records, and the store's index must give the same ones in the same order,
      // both as an array and as finished text.
      if (batch % 10 == 9) {
        EXPECT_EQ(store.write_text(), base::write_compact(document)) << where;
        for (const char* request : {"{}", R"({"query":"body"})", R"({"roomId":"!r1","offset":3})"}) {
          const json::array expected = search_history(document, json::parse(request));
          EXPECT_EQ(search_history(store.search_index(), json::parse(request)), expected) << where << ": " << request;
          EXPECT_EQ(search_history_text(store.search_index(), json::parse(request)),
                    base::write_compact(json::value(expected)))
              << where << ": " << request;
        }
      }
    }
  }
}

TEST(HistoryStore, LibraryAndSavedItemSearchGiveTheWalksAnswers) {
  auto message = [](std::string_view room, std::string_view id, json::value time, std::string_view type,
                    std::string_view body) {
    return json::object{{"roomId", room}, {"eventId", id}, {"senderId", "@a:x"}, {"kind", "message"},
                        {"messageType", type}, {"body", body}, {"timestampUnixMs", std::move(time)}};
  };
  json::object file = message("!r1", "$f", 30, "m.file", "the caption");
  file["fileName"] = "Report.pdf";
  json::object linked = message("!r1", "$l", 20, "m.text", "see https://example.org/a. and matrix:r/x");
  linked["formattedBody"] = R"(<a href="https://example.org/a">a</a> <a href='https://b.example/?x=1&amp;y=2'>b</a>)";
  // Sender and type match those of $t, so this edit replaces its body: a search should meet
  // edited.example where first.example was.
  json::object edit = message("!r1", "$e", 50, "m.text", "now https://edited.example/");
  edit["kind"] = "edit";
  edit["targetId"] = "$t";
  json::object odd = message("!r2", "$o", 5, "m.image", "picture");
  odd.erase("eventId");
  // The file, $v and $a share timestamp 30, so the order of ties is compared too. $n and $x have
  // no whole-number time, and $g is redacted within the same batch.
  const json::array records{
      file, linked, message("!r1", "$t", 40, "m.text", "https://first.example/"), edit,
      message("!r1", "$v", 30, "m.video", "clip"), message("!r1", "$a", 30, "m.audio", "song"),
      message("!r1", "$n", json::value(), "m.image", "no time"), message("!r1", "$x", 1.5, "m.image", "fraction"),
      message("!r2", "$i", 10, "m.image", "elsewhere"), odd, message("!r1", "$g", 60, "m.text", "gone"),
      json::object{{"roomId", "!r1"}, {"eventId", "$red"}, {"targetId", "$g"}, {"kind", "redaction"}},
      json::object{{"roomId", 3}, {"eventId", "$num"}, {"kind", "message"}, {"body", "numbered room"}},
  };
  json::object document{{"version", 1}};
  merge_history_update(document, records);
  HistoryStore store{json::value(document)};
  const HistoryIndex& index = store.search_index();

  for (const char* text : {"{}", R"({"roomId":"!r1"})", R"({"roomId":"!r1","kind":"links"})",
                           R"({"roomId":"!r1","kind":"files","query":"REPORT"})", R"({"kind":"images"})",
                           R"({"roomId":"!r1","query":"caption"})", R"({"roomId":"!r1","from":30,"until":41})",
                           R"({"roomId":"!r1","from":30,"until":30})", R"({"roomId":"!none"})",
                           R"({"senderId":"@a:x","offset":2})", R"({"kind":"Links"})", R"({"until":1})"}) {
    const json::value request = json::parse(text);
    const auto expected = library_search(document, request);
    const auto got = library_search(index, request);
    // Both must succeed or both fail before either is opened, because *got is valid on success
    // alone.
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(expected)) << text;
    if (expected) {
      EXPECT_EQ(*got, *expected) << text;
    } else {
      EXPECT_EQ(got.error(), expected.error()) << text;
    }
  }

  const json::object vault{{"saved", json::parse(R"([
      {"roomId":"!r1","eventId":"$t","description":"first link","savedAt":3,"messageTimestamp":40},
      {"roomId":"!r1","eventId":"$g","description":"redacted one","savedAt":1},
      {"roomId":"!r1","eventId":"$unknown","description":"not held","savedAt":2,"roomName":"Room One"},
      {"eventId":"$o","description":"no room","savedAt":5,"senderId":"@a:x"},
      {"roomId":3,"eventId":"$num","description":"room as a number","savedAt":4},
      {"roomId":"!r2","eventId":"$i","senderName":"Alice","savedAt":6,"messageTimestamp":10},
      "not an item"
  ])")}};
  // The words edited, numbered and picture stand in record bodies and in no saved item, so a match
  // on them has to come through the history.
  for (const char* text : {"{}", R"({"query":"edited"})", R"({"query":"ROOM one"})", R"({"roomId":"!r1"})",
                           R"({"sort":"oldest"})", R"({"sort":"message","offset":1})", R"({"query":"numbered"})",
                           R"({"query":"picture"})"}) {
    const json::value request = json::parse(text);
    EXPECT_EQ(bookmark_search(vault, store.records(), request), bookmark_search(vault, document, request)) << text;
  }
}

}  // namespace
}  // namespace tovan::core
