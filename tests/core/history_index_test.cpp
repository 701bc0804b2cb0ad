// The indexed message search against the walk over the whole document (the
// walk is the oracle): the same records in the same order for every request,
// whether the index was built from the document or kept current merge by merge.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/catalog.h"
#include "core/history.h"
#include "core/history_index.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// Makes message, edit and redaction records, merges them into a JSON document and puts one table
// of requests to two searches that must agree. The three builders supply the records, and
// expect_same_answers runs the table for one pair of document and index. The tests differ in how
// that pair comes about: a fixed set of unusual records, short sequences of batches, and a seeded
// random history. An index passed to merge_history_update is kept in step with the document, so
// the two start together and go through the same merges.
json::object message(std::string_view room, std::string_view event, json::value time, std::string_view body,
                     std::string_view sender = "@a:x", std::string_view type = "m.text") {
  return {{"roomId", room}, {"eventId", event}, {"senderId", sender}, {"kind", "message"},
          {"messageType", type}, {"body", body}, {"timestampUnixMs", time}};
}

json::object edit(std::string_view room, std::string_view event, std::string_view target, json::value time,
                  std::string_view body, std::string_view sender = "@a:x", std::string_view type = "m.text") {
  json::object record = message(room, event, std::move(time), body, sender, type);
  // Assigning to an existing key replaces its value, so the record keeps the sender, type and time
  // of a message and differs only in its kind and the added target.
  record["kind"] = "edit";
  record["targetId"] = target;
  return record;
}

// A redaction carries no sender, time or body, so what it affects is found through the target id
// alone, with the room beside it.
json::object redaction(std::string_view room, std::string_view event, std::string_view target) {
  return {{"roomId", room}, {"eventId", event}, {"targetId", target}, {"kind", "redaction"}};
}

// Every request of the table on both searches; `where` names the state.
void expect_same_answers(const json::object& document, const HistoryIndex& index, const std::string& where) {
  // The requests are chosen to meet the records of the tests. "ς t" spans the end of ΣΊΣΥΦΟΣ and
  // the start of the next word, " w" needs a word that is not the first, and "wo" is a prefix of
  // "word". The offsets include the largest unsigned 64-bit number, where adding a page length
  // would wrap round. The bounds cover an empty range, a negative start, a fraction and a string
  // in place of a number.
  static const std::vector<std::string> requests = {
      "{}",
      R"({"query":"text"})",
      R"({"query":"TEXT"})",
      R"({"query":"σίσυφος"})",
      R"({"query":"ΣΊΣΥΦΟΣ"})",
      R"({"query":"ς t"})",
      R"({"query":"köln"})",
      R"({"query":"grüsse"})",
      R"({"query":"300 k"})",
      R"({"query":"k"})",
      R"({"query":"istanbul"})",
      "{\"query\":\"i\xCC\x87stanbul\"}",
      R"({"query":"report.pdf"})",
      R"({"query":"caption"})",
      R"({"query":"hidden"})",
      R"({"query":"original"})",
      R"({"query":"edited"})",
      R"({"query":"word"})",
      R"({"query":" w"})",
      R"({"query":"wo"})",
      R"({"query":"nothing like it"})",
      R"({"query":"common"})",
      R"({"query":"common","offset":150})",
      R"({"query":"common","offset":200})",
      R"({"offset":199})",
      R"({"offset":400})",
      R"({"offset":18446744073709551615})",
      R"({"roomId":"!r2"})",
      R"({"roomId":"!r2","query":"common"})",
      R"({"roomId":"!nowhere"})",
      R"({"roomId":"","senderId":null})",
      R"({"senderId":"@b:x"})",
      R"({"senderId":"@b:x","query":"word","roomId":"!r1"})",
      R"({"from":40,"until":50})",
      R"({"from":50,"until":50})",
      R"({"from":1})",
      R"({"until":1})",
      R"({"from":-5,"until":3,"query":"common"})",
      R"({"from":40.0,"until":"50"})",
      R"({"query":"common","from":20,"until":120,"roomId":"!r1"})",
  };
  for (const std::string& text : requests) {
    const json::value request = json::parse(text);
    const json::array expected = search_history(document, request);
    // Array equality depends on order, so the same hits in another order fail here. An ASSERT
    // leaves only this function: the first difference ends the table for this state, and the
    // calling test goes on to its next state.
    const json::array got = search_history(index, document, request);
    ASSERT_EQ(got, expected) << where << ": " << text;
    // The text the page receives, written from the records, is the walk's answer written out.
    ASSERT_EQ(search_history_text(index, request), base::write_compact(json::value(expected)))
        << where << ": " << text;
  }
}

TEST(HistoryIndex, GivesTheWalksAnswersForTheFixture) {
  json::object file = message("!r1", "$file", 40, "the caption", "@a:x", "m.file");
  // The request "report.pdf" differs from this name only in case, and the body does not contain
  // it, so a hit can come only from the file name.
  file["fileName"] = "Report.PDF";
  json::object formatted = message("!r2", "$fmt", 20, "plain words");
  // "hidden" occurs in no body of the fixture, only in this formatted one, so the request for it
  // shows whether both searches treat formatted bodies alike.
  formatted["formattedBody"] = "<b>hidden</b>";
  // Members of every kind and texts that need escaping, for the written answer; edits that
  // bring a file name, lack a formatted body or have a body that is no text.
  json::object unusual = message("!r3", "$odd\"id\\", 70, "a \"quoted\" word\twith\ttabs \x01 and \xF0\x9F\x98\x80",
                                 "@c\n:x", "m.\u00e9");
  // The members are added out of alphabetical order, here "y" before "b" and below "zeta" before
  // "Alpha", so a writer that sorts and one that keeps insertion order give different text.
  unusual["zeta"] = json::array{1.5, -2, json::object{{"y", nullptr}, {"b", true}}, "\x7F"};
  // The number is the largest a uint64 holds and does not fit a signed 64-bit integer; -0.0 has a
  // sign that a writer can lose.
  unusual["Alpha"] = json::object{{"k\"ey", std::uint64_t(18446744073709551615ULL)}, {"a", -0.0}};
  unusual["encrypted"] = false;
  unusual["mentionedUserIds"] = json::array{"@a:x"};
  // These bytes are not valid UTF-8: 0xFF occurs in no sequence, and 0xC3 opens a two-byte one but
  // is followed by a space.
  unusual["bad"] = "\xFF\xC3 half";
  unusual["formattedBody"] = "<i>x</i>";
  // The target id holds a quote and a backslash, so the edit reaches its message only if ids are
  // matched as raw text and not in their escaped form.
  json::object renamed = edit("!r3", "$edit2", "$odd\"id\\", 71, "edited word \\ back", "@c\n:x", "m.\u00e9");
  renamed["fileName"] = "n\u00e9w.txt";
  renamed["formattedBody"] = nullptr;
  json::object numbered = message("!r3", "$num", 72, "numbered word");
  numbered["formattedBody"] = "<p>numbered</p>";
  json::object number_edit = edit("!r3", "$edit3", "$num", 73, "");
  number_edit["body"] = 12;
  number_edit["fileName"] = nullptr;
  // $e1 has three edits: one by its own sender at 99, then later ones by another sender and of
  // another type. $file is at 40 while $b and $a share 50, so the request from 40 until 50 probes
  // both bounds, and the tie shows how equal times are ordered. Lower-casing changes lengths: the
  // Kelvin sign in $kelvin goes from three bytes to the one-byte k, and the dotted capital in
  // $dotted from two bytes to three, an i with a combining dot. Offsets into lowered text
  // therefore need not fit the original.
  const json::array records{
      message("!r1", "$e1", 30, "original text"),
      edit("!r1", "$edit", "$e1", 99, "Edited ΣΊΣΥΦΟΣ text"),
      edit("!r1", "$other", "$e1", 120, "edited by someone else", "@b:x"),
      edit("!r1", "$retype", "$e1", 130, "edited into a notice", "@a:x", "m.notice"),
      file,
      edit("!r1", "$rename", "$file", 41, "new caption"),
      formatted,
      message("!r2", "$b", 50, "Grüße aus KÖLN", "@b:x"),
      message("!r2", "$a", 50, "same time a"),
      message("!r1", "$none", json::value(), "no time"),
      message("!r1", "$frac", 1.5, "fractional time"),
      message("!r1", "$kelvin", 3, "300 \xE2\x84\xAA \xC3\xA9"),
      message("!r1", "$dotted", 2, "\xC4\xB0stanbul \xC3\xA9"),
      message("!r1", "$plain", 1, "Kilo istanbul"),
      message("!r2", "$gone", 60, "redacted words"),
      redaction("!r2", "$red", "$gone"),
      json::object{{"roomId", "!r2"}, {"eventId", "$enc"}, {"kind", "encrypted"}, {"body", "text"}},
      json::object{{"roomId", 5}, {"eventId", "$odd"}, {"kind", "message"}, {"body", "odd word"}},
      json::object{{"eventId", "$noroom"}, {"kind", "message"}, {"body", 7}, {"senderId", 3}},
      unusual,
      renamed,
      numbered,
      number_edit,
  };
  // Built from the finished document, and merged one record at a time.
  json::object document{{"version", 1}};
  merge_history_update(document, records);
  expect_same_answers(document, HistoryIndex(document), "built");

  json::object stepwise{{"version", 1}};
  // The index is made from a document that has no records yet, so everything it knows later comes
  // from the merges below.
  HistoryIndex index(stepwise);
  for (const json::value& record : records) {
    merge_history_update(stepwise, json::array{record}, index);
    expect_same_answers(stepwise, index, "after " + json::serialize(record));
  }
}

TEST(HistoryIndex, FollowsEditsAndRedactionsInAnyOrder) {
  // Each case merges its batches in turn; the answers are compared after each.
  struct Case {
    std::string_view name;
    std::vector<json::array> batches;
  };
  // The bodies use words from the request table, so each change moves hits between requests: when
  // "edited text" replaces "first word", the message leaves the answers for "word" and enters
  // those for "edited" and "text". A name only describes the situation; the walk decides what the
  // right answer is.
  const std::vector<Case> cases = {
      {"edit before its message",
       {{edit("!r1", "$e", "$m", 5, "edited word")}, {message("!r1", "$m", 4, "first word")}}},
      {"redaction before its message",
       {{redaction("!r1", "$x", "$m")}, {message("!r1", "$m", 4, "common word")}}},
      {"redacted edit gives the earlier text back",
       {{message("!r1", "$m", 4, "first word"), edit("!r1", "$e", "$m", 5, "edited text")},
        {redaction("!r1", "$x", "$e")}}},
      {"redacted message drops its edits",
       {{message("!r1", "$m", 4, "first word"), edit("!r1", "$e", "$m", 5, "edited text")},
        {redaction("!r1", "$x", "$m")},
        {message("!r1", "$m", 4, "first word again")}}},
      {"later edit wins, an older one arriving late does not",
       {{message("!r1", "$m", 4, "first"), edit("!r1", "$e2", "$m", 9, "second text")},
        {edit("!r1", "$e1", "$m", 6, "older edit text")}}},
      {"a message stored again with new text and time",
       {{message("!r1", "$m", 4, "common first")}, {message("!r2", "$m", 4, "in another room")},
        {message("!r1", "$m", 70, "changed word")}}},
      {"an edit moved to another message",
       {{message("!r1", "$m", 4, "one"), message("!r1", "$n", 5, "two"), edit("!r1", "$e", "$m", 6, "edited text")},
        {edit("!r1", "$e", "$n", 7, "edited text")}}},
      {"a message that becomes another kind",
       {{message("!r1", "$m", 4, "common text")},
        {json::object{{"roomId", "!r1"}, {"eventId", "$m"}, {"kind", "encrypted"}}}}},
      {"redaction with a room that is not a text",
       {{message("", "$m", 4, "common text")},
        {json::object{{"roomId", 9}, {"eventId", "$x"}, {"targetId", "$m"}, {"kind", "redaction"}}}}},
  };
  for (const Case& test : cases) {
    // A new document and index for each case, since the cases reuse the same event ids and would
    // otherwise see each other's records.
    json::object document{{"version", 1}};
    HistoryIndex index(document);
    int step = 0;
    for (const json::array& batch : test.batches) {
      merge_history_update(document, batch, index);
      const std::string where = std::string(test.name) + " #" + std::to_string(++step);
      // The kept index and a newly built one are checked against the same document. If only the
      // kept one fails, the fault lies in following the merge and not in the search.
      expect_same_answers(document, index, where + " (kept)");
      expect_same_answers(document, HistoryIndex(document), where + " (built)");
    }
  }
}

TEST(HistoryIndex, GivesTheWalksAnswersOverAGeneratedHistory) {
  // Many messages with equal times, more than a page of hits, edits by the
  // sender and by others, redactions of messages and of edits, records stored
  // again, batches out of time order.
  const std::vector<std::string> words = {"common", "word", "text", "Σίσυφος", "ΣΊΣΥΦΟΣ", "Grüße", "KÖLN",
                                          "\xE2\x84\xAA", "\xC4\xB0stanbul", "report.PDF", "wo", "x"};
  // The standard fixes the numbers mt19937 gives for a seed, and they are reduced with % instead
  // of a library distribution, so each run makes the same history and a failing batch can be
  // repeated.
  std::mt19937 rng(11);
  json::object document{{"version", 1}};
  HistoryIndex index(document);
  // Ids of messages and edits, the possible targets. Ids of redactions are left out.
  std::vector<std::string> events;
  for (int batch = 0; batch < 40; ++batch) {
    json::array records;
    for (int i = 0; i < 40; ++i) {
      std::string body;
      // n is drawn once in the initialiser, giving one to four words; drawing it in the condition
      // would roll again on every pass.
      for (int w = 0, n = 1 + static_cast<int>(rng() % 4); w < n; ++w) {
        body += (w ? " " : "") + words[rng() % words.size()];
      }
      const std::string room = "!r" + std::to_string(rng() % 3);
      const std::string sender = rng() % 4 ? "@a:x" : "@b:x";
      // The cast comes before the subtraction because rng() is unsigned: a draw of 2 gives -3
      // instead of wrapping to a huge number. Times run from -5 to 144, and about one in 13 is
      // null.
      const json::value time = rng() % 13 == 0 ? json::value() : json::value(std::int64_t(rng() % 150) - 5);
      const unsigned roll = rng() % 10;
      const std::string id = "$" + std::to_string(batch) + "_" + std::to_string(i);
      // Rolls 0 to 5 add a message, 6 and 7 an edit, 8 a redaction, and 9 stores a known id again.
      // With no ids yet a message is forced, as there is nothing to target and % 0 would be
      // undefined.
      if (roll < 6 || events.empty()) {
        json::object record = message(room, id, time, body, sender, rng() % 5 ? "m.text" : "m.file");
        if (record["messageType"] == "m.file") record["fileName"] = "file " + body;
        records.push_back(record);
        events.push_back(id);
      } else {
        // A reference into events, so it must be used before the push_back of the edit branch,
        // which may move the elements. The room was drawn separately, so the target may belong to
        // another room.
        const std::string& target = events[rng() % events.size()];
        if (roll < 8) {
          records.push_back(edit(room, id, target, time, "edited " + body, sender));
          events.push_back(id);
        } else if (roll < 9) {
          records.push_back(redaction(room, id, target));
        } else {
          records.push_back(message(room, target, time, "again " + body, sender));
        }
      }
    }
    merge_history_update(document, records, index);
    // The walk is slow under the sanitizers: every fourth state is compared (a
    // difference, once made, stays in the index).
    if (batch % 4 == 3) expect_same_answers(document, index, "batch " + std::to_string(batch));
  }
  // The parsed copy is a temporary that lives until the whole call has returned, so it outlasts
  // the index built from it. The answers are still compared with the original document.
  expect_same_answers(document, HistoryIndex(json::parse(json::serialize(document)).as_object()), "read back");
}

}  // namespace
}  // namespace tovan::core
