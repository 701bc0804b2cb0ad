/*
 * Merges small batches of records into a JSON document and reads the messages back, comparing
 * keys, order and bodies with lists written out by hand. merge_history_update files edits and
 * redactions under `relations` and other records under `history`, keyed by room and event, and
 * drops what a redaction names. history_with_relations then gives the messages with their winning
 * edit applied. The helpers build records in the shape the merge expects and pull keys or bodies
 * out of the result, so most tests are a merge followed by one list comparison.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.h"
#include "core/history.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

json::object message(std::string_view room, std::string_view event, std::string_view body,
                     std::int64_t timestamp = 1, std::string_view sender = "@a:x") {
  return {{"roomId", room}, {"eventId", event}, {"senderId", sender}, {"kind", "message"},
          {"messageType", "m.text"}, {"body", body}, {"timestampUnixMs", timestamp}};
}

// The timestamp is a json::value so that a test can pass a whole number, a fraction or null.
json::object edit(std::string_view room, std::string_view event, std::string_view target, std::string_view body,
                  json::value timestamp, std::string_view sender = "@a:x", std::string_view type = "m.text") {
  return {{"roomId", room}, {"eventId", event}, {"targetId", target}, {"senderId", sender}, {"kind", "edit"},
          {"messageType", type}, {"body", body}, {"timestampUnixMs", timestamp}};
}

// Carries neither sender nor time, and the tests below still expect it to take effect.
json::object redaction(std::string_view room, std::string_view event, std::string_view target) {
  return {{"roomId", room}, {"eventId", event}, {"targetId", target}, {"kind", "redaction"}};
}

// The NUL is appended as a char; as the string literal "\0" it would append nothing.
std::string key(std::string_view room, std::string_view event) {
  std::string out(room);
  out += '\0';
  out += event;
  return out;
}

// Boost.JSON walks an object in its stored order, so comparing this list checks the order of the
// keys as well as their presence.
std::vector<std::string> keys(const json::object& document, std::string_view map) {
  std::vector<std::string> out;
  for (const auto& entry : document.at(map).as_object()) out.emplace_back(entry.key());
  return out;
}

std::vector<std::string> bodies(const json::array& records) {
  std::vector<std::string> out;
  for (const auto& record : records) {
    const json::value* body = record.as_object().if_contains("body");
    out.push_back(body && body->is_string() ? std::string(body->get_string()) : "null");
  }
  return out;
}

TEST(RecordKey, JoinsRoomAndEventWithNul) {
  EXPECT_EQ(record_key(json::parse(R"({"roomId":"!r","eventId":"$e"})")), key("!r", "$e"));
  // An id that is not a text, or a record that is not an object, reads as empty, which leaves a
  // key of a single NUL.
  EXPECT_EQ(record_key(json::parse(R"({"roomId":5})")), key("", ""));
  EXPECT_EQ(record_key(json::parse("[1]")), key("", ""));
  EXPECT_EQ(relation_key(json::parse(R"({"roomId":"!r","eventId":"$e","targetId":"$t"})")),
            key("!r", "$t"));
}

TEST(MergeHistoryUpdate, FilesRecordsByKindInKeyOrder) {
  // The text under `history` is replaced by a fresh object, while cursors and version must come
  // through untouched.
  json::object document{{"version", 1}, {"history", "broken"}, {"cursors", json::object{{"!r", "c"}}}};
  merge_history_update(document, json::array{
      message("!room2", "$b", "first"), message("!room", "$z", "z"), message("!room2", "$b", "second"),
      json::object{{"roomId", "!room"}, {"eventId", "$e"}, {"kind", "Edit"}},
      json::object{{"roomId", "!room"}, {"eventId", "$enc"}, {"kind", "encrypted"}},
      edit("!room", "$edit", "$z", "z2", 5), json::object{{"body", "no ids"}}, json::object{{"kind", 3}}});
  // NUL sorts below every other byte, so all of !room comes before !room2, and the key without ids
  // comes first. The two records without ids share that key, and the later one, with kind 3,
  // replaces the earlier. The kind Edit, with its capital, stays in history.
  EXPECT_EQ(keys(document, "history"),
            (std::vector<std::string>{key("", ""), key("!room", "$e"),
                                      key("!room", "$enc"), key("!room", "$z"),
                                      key("!room2", "$b")}));
  EXPECT_EQ(document.at("history").at(key("!room2", "$b")).at("body"), "second");
  EXPECT_EQ(document.at("history").at(key("", "")).at("kind"), 3);
  EXPECT_EQ(keys(document, "relations"), (std::vector<std::string>{key("!room", "$edit")}));
  EXPECT_EQ(document.at("cursors"), json::parse(R"({"!r":"c"})"));
  EXPECT_EQ(document.at("version"), 1);
}

TEST(MergeHistoryUpdate, AppliesEveryStoredRedactionAndIsIdempotent) {
  json::object document{{"version", 1}};
  merge_history_update(document, json::array{});
  EXPECT_EQ(document.at("history"), json::object{});
  EXPECT_EQ(document.at("relations"), json::object{});

  // The redaction arrives before its target; the target never stays.
  const json::array first{redaction("!r", "$red", "$m"), redaction("!r", "$red2", "$e1"),
                          redaction("!r", "$red3", "$red"), redaction("!r", "$self", "$self")};
  merge_history_update(document, first);
  // $m and $e1 fall to redactions merged earlier. $e3 goes as well, although nothing names it,
  // because its target $m is redacted. The message $self shares its id with a redaction that names
  // itself, so the message goes.
  const json::array second{message("!r", "$m", "gone"), message("!r", "$keep", "kept"),
                           edit("!r", "$e1", "$keep", "edit redacted", 2),
                           edit("!r", "$e2", "$keep", "edit kept", 3),
                           edit("!r", "$e3", "$m", "edit of redacted", 4, "@other:x"),
                           message("!r", "$self", "self")};
  merge_history_update(document, second);
  EXPECT_EQ(keys(document, "history"), (std::vector<std::string>{key("!r", "$keep")}));
  // Redactions stay in relations even when another one names them, as $red3 does $red, so they can
  // still act on a target that arrives later.
  EXPECT_EQ(keys(document, "relations"),
            (std::vector<std::string>{key("!r", "$e2"), key("!r", "$red"),
                                      key("!r", "$red2"), key("!r", "$red3"),
                                      key("!r", "$self")}));
  const json::object once = document;
  merge_history_update(document, second);
  merge_history_update(document, first);
  EXPECT_TRUE(base::json_equal(document, once));
}

TEST(MergeHistoryUpdate, KeysSortByteByByte) {
  json::object document;
  merge_history_update(document, json::array{message("!ab", "$1", "x"), message("!a", "$2", "x"),
                                             message("!\xC3\xA9", "$3", "x"), message("!b", "$4", "x")});
  // Bytes compare as unsigned: 0xC3 comes after the b, where a signed char would put it first. !a
  // precedes !ab because the NUL ending the room is below b.
  EXPECT_EQ(keys(document, "history"),
            (std::vector<std::string>{key("!a", "$2"), key("!ab", "$1"),
                                      key("!b", "$4"), key("!\xC3\xA9", "$3")}));
}

TEST(MergeHistoryUpdate, KeepsKeyOrderAcrossMerges) {
  json::object document;
  merge_history_update(document, json::array{message("!r", "$2", "x"), message("!r", "$4", "x"),
                                             message("!r", "$6", "x")});
  // New keys fall before and between those already stored, and $4 is replaced in its place.
  merge_history_update(document, json::array{message("!r", "$5", "x"), message("!r", "$1", "x"),
                                             message("!r", "$4", "replaced"), message("!r", "$3", "x")});
  EXPECT_EQ(keys(document, "history"), (std::vector<std::string>{key("!r", "$1"), key("!r", "$2"), key("!r", "$3"),
                                                                 key("!r", "$4"), key("!r", "$5"), key("!r", "$6")}));
  EXPECT_EQ(document.at("history").at(key("!r", "$4")).at("body"), "replaced");
}

TEST(HistoryWithRelations, GivesUnredactedMessagesWithTheirLatestOwnEdit) {
  json::object document{{"version", 1}};
  // $2 takes the edit at 20 over the one at 10. For $3 both edits are at 5, and $y wins, the later
  // in key order though it was merged first. $4 ignores the edits at 99 and 98, which have another
  // sender and another type. For $5 the whole number 1 beats 1.5 and null, so those do not count
  // as times. $6 falls back to its first edit because the second is redacted.
  merge_history_update(document, json::array{
      message("!r", "$1", "plain"),
      message("!r", "$2", "edited twice"),
      edit("!r", "$a", "$2", "older edit", 10),
      edit("!r", "$b", "$2", "newer edit", 20),
      message("!r", "$3", "tie"),
      edit("!r", "$y", "$3", "tie y", 5),
      edit("!r", "$x", "$3", "tie x", 5),
      message("!r", "$4", "others"),
      edit("!r", "$c", "$4", "own", 1),
      edit("!r", "$d", "$4", "someone else", 99, "@other:x"),
      edit("!r", "$e", "$4", "other type", 98, "@a:x", "m.notice"),
      message("!r", "$5", "no timestamp wins nothing"),
      edit("!r", "$f", "$5", "integer", 1),
      edit("!r", "$g", "$5", "fractional", 1.5),
      edit("!r", "$h", "$5", "missing", json::value()),
      message("!r", "$6", "redacted latest edit"),
      edit("!r", "$i", "$6", "first", 1),
      edit("!r", "$j", "$6", "second", 2),
      redaction("!r", "$k", "$j"),
      edit("!r", "$l", "$missing", "no target", 1),
      json::object{{"roomId", "!r"}, {"eventId", "$7"}, {"kind", "encrypted"}},
      json::object{{"roomId", "!r"}, {"eventId", "$8"}, {"kind", "other"}},
  });
  // Stray records of other kinds that stand in `history` never show.
  document["history"].as_object()[key("!r", "$9")] = edit("!r", "$9", "$1", "stray", 1);
  const json::object before = document;
  const json::array messages = history_with_relations(document);
  EXPECT_EQ(bodies(messages), (std::vector<std::string>{"plain", "newer edit", "tie y", "own", "integer", "first"}));
  EXPECT_EQ(messages[1].at("eventId"), "$2");
  // The edit at 20 changes the content alone; the message keeps its own id and time. The edit
  // brought no formattedBody, so that becomes null and the old formatting cannot contradict the
  // new body.
  EXPECT_EQ(messages[1].at("timestampUnixMs"), 1);
  EXPECT_TRUE(messages[1].at("formattedBody").is_null());
  EXPECT_TRUE(base::json_equal(document, before));
}

TEST(HistoryWithRelations, EditsNeedTheSameKnownSender) {
  json::object document;
  json::object anonymous = message("!r", "$1", "original");
  anonymous.erase("senderId");
  json::object anonymous_edit = edit("!r", "$2", "$1", "replaced", 1);
  // With senderId absent on both sides the two must not count as the same sender.
  anonymous_edit.erase("senderId");
  merge_history_update(document, json::array{anonymous, anonymous_edit});
  EXPECT_EQ(bodies(history_with_relations(document)), std::vector<std::string>{"original"});
}

TEST(HistoryWithRelations, KeepsFileNameUnlessTheEditNamesOne) {
  json::object file = message("!r", "$1", "caption");
  file["messageType"] = "m.file";
  file["fileName"] = "a.pdf";
  file["formattedBody"] = "<b>caption</b>";
  json::object plain_edit = edit("!r", "$2", "$1", "new caption", 1, "@a:x", "m.file");
  json::object named_edit = edit("!r", "$3", "$1", "newest caption", 2, "@a:x", "m.file");
  named_edit["fileName"] = "b.pdf";
  json::object document;
  merge_history_update(document, json::array{file, plain_edit});
  // Copied into a value of its own, because the array it comes from is a temporary.
  json::value first = history_with_relations(document).at(0);
  EXPECT_EQ(first.at("fileName"), "a.pdf");
  EXPECT_TRUE(first.at("formattedBody").is_null());
  merge_history_update(document, json::array{named_edit});
  EXPECT_EQ(history_with_relations(document).at(0).at("fileName"), "b.pdf");
}

TEST(HistoryWithRelations, MalformedDocumentsGiveNothing) {
  EXPECT_TRUE(history_with_relations(json::parse("[]")).empty());
  EXPECT_TRUE(history_with_relations(json::parse(R"({"history":[]})")).empty());
  // A record without ids still counts as a message, and relations that are not an object mean no
  // edits.
  EXPECT_EQ(history_with_relations(json::parse(R"({"history":{"k":{"kind":"message"}},"relations":7})")).size(), 1u);
}

TEST(RecordMatchesMessage, TestsKindAndRedaction) {
  const std::unordered_set<std::string> redacted{key("!r", "$gone")};
  EXPECT_TRUE(record_matches_message({}, message("!r", "$gone", "x")));
  EXPECT_FALSE(record_matches_message(redacted, message("!r", "$gone", "x")));
  EXPECT_TRUE(record_matches_message(redacted, message("!r", "$here", "x")));
  EXPECT_FALSE(record_matches_message({}, json::parse(R"({"kind":"Message"})")));
  EXPECT_FALSE(record_matches_message({}, json::parse(R"("message")")));
}

}  // namespace
}  // namespace tovan::core
