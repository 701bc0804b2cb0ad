/*
 * Checks how Matrix events become history records, how the newest valid edit is merged into a
 * message, and when an HTML body is added to outgoing content. The tests work on JSON values in
 * memory, without server or client. Most are tables whose rows give an input and the exact result,
 * with the input printed on failure. The edit tests build on one base message and a helper for
 * edits whose defaults fit it, so that each case has to spell out only what differs. Merging
 * changes the event in place but must leave the candidates as they were.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "bridge/timeline/formatted_body.h"
#include "bridge/timeline/history_record.h"
#include "bridge/timeline/latest_edit.h"
#include "json_test_support.h"

namespace json = boost::json;
using namespace tovan::bridge;
using tovan::bridge::testing::js;

TEST(HistoryRecord, KindsBodiesAndTargets) {
  // The target and message type are held as JSON text, so that null and a string stay apart:
  // "null" stands for no value, while a string needs its inner quotes.
  struct Case {
    std::string_view event;
    bool undecryptable;
    std::string_view kind, body, target, message_type;
  };
  // A redaction's own redacts field wins over the one in its content. An event with a
  // redacted_because object becomes a redaction aimed at itself, but with null there it keeps its
  // kind and still names itself as target. An edit takes its text from m.new_content alone:
  // without one the body is empty, not "* new". A reply names no target.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"type":"m.room.encrypted","event_id":"$e","content":{"ciphertext":"x"}})", true, "encrypted", "",
            "null", "null"},
           {R"({"type":"m.room.encrypted","event_id":"$e","content":{}})", false, "encrypted", "", "null", "null"},
           {R"({"type":"m.room.redaction","redacts":"$top","content":{"redacts":"$inner"}})", true, "redaction", "",
            R"("$top")", "null"},
           {R"({"type":"m.room.redaction","content":{"redacts":"$inner"}})", false, "redaction", "", R"("$inner")",
            "null"},
           {R"({"type":"m.room.message","event_id":"$r","content":{},"unsigned":{"redacted_because":{}}})", false,
            "redaction", "", R"("$r")", "null"},
           {R"({"type":"m.room.encrypted","event_id":"$r","content":{},"unsigned":{"redacted_because":null}})", false,
            "encrypted", "", R"("$r")", "null"},
           {R"({"type":"m.room.message","content":{"body":"* new","msgtype":"m.text","m.mentions":{"user_ids":["@a:x",5],"room":true},"m.new_content":{"body":"new","msgtype":"m.notice","filename":"f","formatted_body":"<b>n</b>"},"m.relates_to":{"rel_type":"m.replace","event_id":"$orig"}}})",
            false, "edit", "new", R"("$orig")", R"("m.notice")"},
           {R"({"type":"m.room.message","content":{"body":"* new","m.relates_to":{"rel_type":"m.replace","event_id":"$o"}}})",
            false, "edit", "", R"("$o")", "null"},
           {R"({"type":"m.poll.start","content":{"m.new_content":{"body":"edited q"},"m.relates_to":{"rel_type":"m.replace","event_id":"$p"}}})",
            false, "edit", "edited q", R"("$p")", "null"},
           {R"({"type":"org.matrix.msc3381.poll.start","content":{"org.matrix.msc3381.poll.start":{"question":{"body":"Lunch?"}}}})",
            false, "message", "Lunch?", "null", "null"},
           {R"({"type":"m.poll.start","event_id":"$p","content":{},"unsigned":{"redacted_because":{}}})", false,
            "redaction", "Poll", R"("$p")", "null"},
           {R"({"type":"m.sticker","content":{"body":"cat"}})", false, "message", "cat", "null", "null"},
           {R"({"type":"m.reaction","content":{"m.relates_to":{"rel_type":"m.annotation","event_id":"$t","key":"x"}}})",
            false, "other", "", R"("$t")", "null"},
           {R"({"type":"m.room.topic","state_key":"","content":{"topic":"t"}})", false, "other", "", "null", "null"},
           {R"({"type":"m.room.message","content":{"body":"re","msgtype":"m.text","m.relates_to":{"m.in_reply_to":{"event_id":"$q"}}}})",
            false, "message", "re", "null", R"("m.text")"},
           {R"({"type":"m.room.message","content":{"body":5}})", false, "message", "", "null", "null"},
           {"null", false, "other", "", "null", "null"},
           {"null", true, "encrypted", "", "null", "null"},
       }) {
    json::object record = history_record_from_event("!room:x", js(c.event), c.undecryptable);
    // The record has all its keys whatever the event is, even for null, so readers can use at()
    // without asking first.
    EXPECT_EQ(record.size(), 14u);
    EXPECT_EQ(record.at("roomId"), "!room:x");
    EXPECT_EQ(record.at("kind"), c.kind) << c.event;
    EXPECT_EQ(record.at("body"), c.body) << c.event;
    EXPECT_EQ(record.at("targetId"), js(c.target)) << c.event;
    EXPECT_EQ(record.at("messageType"), js(c.message_type)) << c.event;
    // This field repeats the flag passed in and does not look at the type. The second row is of
    // type m.room.encrypted and has that kind, yet reads false here.
    EXPECT_EQ(record.at("encrypted"), c.undecryptable) << c.event;
  }
}

TEST(HistoryRecord, CopiedFieldsAndMentions) {
  // The edit carries mentions in two places that contradict each other: true outside and false
  // inside m.new_content. File name and formatted body exist only inside.
  auto edit = history_record_from_event(
      "!r",
      js(R"({"type":"m.room.message","event_id":"$e","sender":"@s:x","origin_server_ts":42,"content":{"m.mentions":{"user_ids":["@a:x",5],"room":true},"m.new_content":{"body":"n","filename":"f.png","formatted_body":"<b>n</b>","m.mentions":{"room":false}},"m.relates_to":{"rel_type":"m.replace","event_id":"$o"}}})"),
      false);
  EXPECT_EQ(edit.at("eventId"), "$e");
  EXPECT_EQ(edit.at("senderId"), "@s:x");
  EXPECT_EQ(edit.at("timestampUnixMs"), 42);
  EXPECT_EQ(edit.at("fileName"), "f.png");
  EXPECT_EQ(edit.at("formattedBody"), "<b>n</b>");
  // The list is copied as it came, with the number 5 still in it, so whoever reads it cannot count
  // on strings alone. The room mention below follows the outer value.
  EXPECT_EQ(edit.at("mentionedUserIds"), js(R"(["@a:x",5])"));
  EXPECT_EQ(edit.at("roomMention"), true);

  // Only a whole number that is not negative is taken as a time. 1e3 equals 1000 but is parsed as
  // a floating-point number, so it gives 0 like the others.
  for (std::string_view ts : {"-5", "1.5", "1e3", "\"7\""}) {
    auto record = history_record_from_event("!r", js(std::string(R"({"origin_server_ts":)") + std::string(ts) + "}"), false);
    EXPECT_EQ(record.at("timestampUnixMs"), 0) << ts;
  }
  // With the wrong types the fields fall back to an empty list and false. The string "true" is not
  // read as a boolean.
  auto odd_mentions = history_record_from_event(
      "!r", js(R"({"type":"m.room.message","content":{"m.mentions":{"user_ids":"@a:x","room":"true"}}})"), false);
  EXPECT_EQ(odd_mentions.at("mentionedUserIds"), json::array());
  EXPECT_EQ(odd_mentions.at("roomMention"), false);
}

TEST(HistoryRecord, SenderJoinedOnlyForTheSendersOwnEntryIntoTheRoom) {
  struct Case {
    std::string_view event;
    bool joined;
  };
  // Four things must hold together: a membership event, a sender that is also the state key,
  // membership join, and no earlier join in prev_content. A missing prev_content or an earlier
  // invite still counts as an entry. With both sender and state key absent the answer is false,
  // although the two would compare as equal.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"type":"m.room.member","sender":"@a:x","state_key":"@a:x","content":{"membership":"join"}})", true},
           {R"({"type":"m.room.member","sender":"@a:x","state_key":"@a:x","content":{"membership":"join"},"unsigned":{"prev_content":{"membership":"invite"}}})",
            true},
           // A new name or picture of someone already in the room.
           {R"({"type":"m.room.member","sender":"@a:x","state_key":"@a:x","content":{"membership":"join","displayname":"A"},"unsigned":{"prev_content":{"membership":"join"}}})",
            false},
           {R"({"type":"m.room.member","sender":"@a:x","state_key":"@b:x","content":{"membership":"join"}})", false},
           {R"({"type":"m.room.member","sender":"@a:x","state_key":"@a:x","content":{"membership":"leave"}})", false},
           {R"({"type":"m.room.member","content":{"membership":"join"}})", false},
           {R"({"type":"m.room.message","sender":"@a:x","state_key":"@a:x","content":{"membership":"join"}})", false},
       }) {
    EXPECT_EQ(history_record_from_event("!r:x", js(c.event), false).at("senderJoined"), c.joined) << c.event;
  }
}

namespace {

// Builds an edit that fits message() unless told otherwise. The outer body has the "* " prefix and
// the inner one does not, so a test can tell which of them was used. The time is a JSON value, so
// that strings and fractions can be passed too.
json::value edit(std::string_view id, std::string_view sender, json::value ts, std::string_view body,
                 std::string_view target = "$m", std::string_view msgtype = "m.text",
                 std::string_view new_msgtype = "m.text") {
  return json::object{{"type", "m.room.message"},
                      {"event_id", id},
                      {"sender", sender},
                      {"origin_server_ts", ts},
                      {"content",
                       {{"msgtype", msgtype},
                        {"body", "* " + std::string(body)},
                        {"m.new_content", {{"msgtype", new_msgtype}, {"body", body}}},
                        {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}}}};
}

// The target of the edits: sent by @a:x, with ID $m and type m.text. It is itself a reply, so a
// test can see whether the old content's relation survives an edit.
json::value message() {
  return js(R"({"type":"m.room.message","event_id":"$m","sender":"@a:x","origin_server_ts":1,
               "content":{"msgtype":"m.text","body":"original","m.relates_to":{"m.in_reply_to":{"event_id":"$q"}}}})");
}

// Works on its own copy of the event, so one event can be tried with several candidate lists. The
// edit is applied in place and the body read back afterwards.
std::string body_after(json::value event, const std::vector<json::value>& candidates) {
  apply_latest_edit(event, candidates);
  auto* body = event.as_object().at("content").as_object().if_contains("body");
  return body ? std::string(body->as_string()) : "<none>";
}

}  // namespace

// Every refused row departs from a valid edit in one respect, mostly by a change to a fresh copy.
// This matters because an edit accepted from another sender would let that person rewrite somebody
// else's message.
TEST(ReplacementLookup, AcceptsOnlyEditsBySameSenderOfSameType) {
  struct Case {
    const char* what;
    json::value candidate;
    bool accepted;
  };
  json::value other_relation = edit("$x", "@a:x", 5, "n");
  other_relation.as_object()["content"].as_object()["m.relates_to"].as_object()["rel_type"] = "m.annotation";
  json::value no_new_content = edit("$x", "@a:x", 5, "n");
  no_new_content.as_object()["content"].as_object().erase("m.new_content");
  json::value numeric_body = edit("$x", "@a:x", 5, "n");
  numeric_body.as_object()["content"].as_object()["m.new_content"].as_object()["body"] = 5;
  json::value other_room = edit("$x", "@a:x", 5, "n");
  other_room.as_object()["room_id"] = "!elsewhere:x";
  json::value same_room = edit("$x", "@a:x", 5, "n");
  same_room.as_object()["room_id"] = "!here:x";
  json::value encrypted = edit("$x", "@a:x", 5, "n");
  encrypted.as_object()["type"] = "m.room.encrypted";
  for (const auto& c : std::initializer_list<Case>{
           {"same sender", edit("$x", "@a:x", 5, "n"), true},
           {"other sender", edit("$x", "@mallory:x", 5, "n"), false},
           {"other target", edit("$x", "@a:x", 5, "n", "$other"), false},
           {"edit of an edit", edit("$x", "@a:x", 5, "n", "$x0"), false},
           {"own msgtype differs", edit("$x", "@a:x", 5, "n", "$m", "m.notice", "m.text"), false},
           {"new msgtype differs", edit("$x", "@a:x", 5, "n", "$m", "m.text", "m.notice"), false},
           {"other relation", other_relation, false},
           {"no new content", no_new_content, false},
           {"body not text", numeric_body, false},
           {"still encrypted", encrypted, false},
           {"from another room", other_room, false},
           {"from the same room", same_room, true},
           {"not an object", json::value("x"), false},
       }) {
    json::value target = message();
    // The target names its room here, while most candidates have no room_id. The first row shows
    // that a missing room is accepted; only a different one is refused.
    target.as_object()["room_id"] = "!here:x";
    EXPECT_EQ(is_replacement_of(c.candidate, target), c.accepted) << c.what;
  }
  // The two valid edits come back in the order given, although their times are 9 and 2: collecting
  // filters but does not sort. The results are pointers into this vector, so it must stay alive
  // and unchanged while they are used.
  std::vector<json::value> candidates{edit("$2", "@a:x", 9, "b"), edit("$1", "@z:x", 1, "x"), edit("$3", "@a:x", 2, "c")};
  auto accepted = collect_replacements(candidates, message());
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0], &candidates[0]);
  EXPECT_EQ(accepted[1], &candidates[2]);
}

TEST(LatestEdit, PicksLatestByTimeThenIdAndMarksTheEvent) {
  // The same two edits are given in both orders, so neither the first nor the last place in the
  // list can be what decides.
  EXPECT_EQ(body_after(message(), {edit("$b", "@a:x", 2000, "late"), edit("$a", "@a:x", 1000, "early")}), "late");
  EXPECT_EQ(body_after(message(), {edit("$a", "@a:x", 1000, "early"), edit("$b", "@a:x", 2000, "late")}), "late");
  // At equal times the greater event ID wins, $b over $a, which makes the choice the same on every
  // run.
  EXPECT_EQ(body_after(message(), {edit("$b", "@a:x", 5, "greater id"), edit("$a", "@a:x", 5, "smaller id")}),
            "greater id");
  // A time given as a string ranks below a real integer, even though 9 is more than 1 and $z is
  // the greater ID.
  EXPECT_EQ(body_after(message(), {edit("$z", "@a:x", "9", "string ts"), edit("$a", "@a:x", 1, "integer ts")}),
            "integer ts");
  EXPECT_EQ(body_after(message(), {edit("$z", "@mallory:x", 99, "forged")}), "original");

  json::value only_odd = message();
  // An odd time does not rule out an edit that has no rival. The fraction is copied into the mark
  // unchanged, not rounded or set to 0.
  apply_latest_edit(only_odd, {edit("$z", "@a:x", 1.5, "fraction")});
  EXPECT_EQ(only_odd.at("io.tovanchat.edit_timestamp"), 1.5);
  EXPECT_EQ(only_odd.at("io.tovanchat.edited"), true);

  json::value event = message();
  std::vector<json::value> candidates{edit("$e", "@a:x", 7, "new text")};
  // The candidates are written out before and after, since moving the new content out of them
  // would leave the event right but spoil the caller's list.
  const std::string before = tovan::base::write_compact(json::value_from(candidates));
  apply_latest_edit(event, candidates);
  EXPECT_EQ(tovan::base::write_compact(json::value_from(candidates)), before);
  EXPECT_EQ(event.at("io.tovanchat.edit_timestamp"), 7);
  // The content is replaced as a whole, not merged key by key, so the reply relation of the
  // original goes with it.
  EXPECT_FALSE(event.at("content").as_object().contains("m.relates_to"));  // the former content is gone

  json::value untouched = message();
  // Without an edit the event must stay equal to the original, which also means that no edited
  // mark is added.
  apply_latest_edit(untouched, {});
  EXPECT_EQ(untouched, message());
}

TEST(LatestEdit, AttachedReplacementTakesPartAndWinsTies) {
  json::value event = message();
  // A server can attach the newest edit to the message itself, under unsigned. It competes with
  // the candidates by the same rules of time.
  event.as_object()["unsigned"] = {{"m.relations", {{"m.replace", edit("$s", "@a:x", 5, "attached")}}}};
  // Both edits have the same ID and time, so neither rule can part them and the attached one is
  // taken. In the next line a candidate with time 6 beats its 5.
  EXPECT_EQ(body_after(event, {edit("$s", "@a:x", 5, "candidate")}), "attached");
  EXPECT_EQ(body_after(event, {edit("$t", "@a:x", 6, "newer candidate")}), "newer candidate");

  json::value contentless = message();
  json::value attached = edit("$s", "@a:x", 5, "attached");
  // An attached edit whose content is no object is passed over without an error, and the message
  // keeps its text.
  attached.as_object()["content"] = "not an object";
  contentless.as_object()["unsigned"] = {{"m.relations", {{"m.replace", attached}}}};
  EXPECT_EQ(body_after(contentless, {}), "original");

  // The edit stays an m.room.message while the target changes its type. The whole event is
  // compared, so a stray mark would fail the test as well as a changed body.
  for (std::string_view type : {"m.sticker", "m.poll.start", "m.room.encrypted"}) {
    json::value other = message();
    other.as_object()["type"] = type;
    json::value copy = other;
    apply_latest_edit(other, {edit("$e", "@a:x", 7, "x")});
    EXPECT_EQ(other, copy) << type;
  }
}

TEST(FormattedBody, AddsHtmlOnlyWhenNotBlank) {
  struct Case {
    std::optional<std::string_view> html;
    std::string_view expected;
  };
  // No HTML and blank HTML have the same effect: the old format and body stay as they are. The
  // ideographic space U+3000 counts as blank too, which an ASCII check would miss. Text with
  // something in it is stored with its outer blanks.
  for (const auto& c : std::initializer_list<Case>{
           {std::nullopt, R"({"body":"b","format":"old","formatted_body":"old"})"},
           {" \n\t ", R"({"body":"b","format":"old","formatted_body":"old"})"},
           {"\u3000", R"({"body":"b","format":"old","formatted_body":"old"})"},
           {" <b>x</b> ", R"({"body":"b","format":"org.matrix.custom.html","formatted_body":" <b>x</b> "})"},
       }) {
    // Starts with old values in both fields, so the rows can tell a field left alone from one that
    // was removed or overwritten.
    json::object content{{"body", "b"}, {"format", "old"}, {"formatted_body", "old"}};
    add_formatted_body(content, c.html);
    EXPECT_EQ(json::value(content), js(c.expected));
  }
}
