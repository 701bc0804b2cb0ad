// Message edits without a homeserver: which fetched events may be edited, the replacement
// content built from the message as last edited, and the checks that come before any request.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge/dispatcher.h"
#include "bridge/timeline/latest_edit.h"
#include "bridge/timeline/message_edits.h"
#include "matrix/client.h"
#include "tests/bridge/state_without_client.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// The signed-in user in these tests and the default sender of message(), so an event counts as own
// unless a row names another sender.
constexpr char kMe[] = "@me:h";

// Throws if the text is not a JSON object, so a mistyped row stops the test instead of comparing
// wrongly.
json::object object(std::string_view text) { return json::parse(text).as_object(); }

// The event ID is fixed at "$m"; an edit attached to such a message has to point at that ID.
json::value message(std::string_view content, std::string_view sender = kMe, std::string_view type = "m.room.message") {
  return json::object{{"type", type},        {"event_id", "$m"},         {"sender", sender},
                      {"origin_server_ts", 5}, {"content", json::parse(content)}};
}

}  // namespace

// Editing needs an m.room.message from the user with msgtype text, file, image, video or audio,
// and no sign of deletion. A row fails as soon as one of these is not met.
TEST(MessageEdits, OnlyOwnTextsAndAttachmentsThatAreNotDeleted) {
  struct Case {
    std::string what;
    json::value event;
    bool editable;
  };
  json::value redacted = message(R"({"msgtype":"m.text","body":"x"})");
  // The value is null on purpose: the presence of the key marks the message as deleted, whatever
  // it holds.
  redacted.as_object()["unsigned"] = json::object{{"redacted_because", nullptr}};
  const std::vector<Case> cases = {
      {"own text", message(R"({"msgtype":"m.text","body":"x"})"), true},
      {"own file", message(R"({"msgtype":"m.file","body":"a.pdf"})"), true},
      {"own image", message(R"({"msgtype":"m.image","body":"a.png"})"), true},
      {"own video", message(R"({"msgtype":"m.video","body":"a.mp4"})"), true},
      {"own audio", message(R"({"msgtype":"m.audio","body":"a.ogg"})"), true},
      {"someone else's", message(R"({"msgtype":"m.text","body":"x"})", "@you:h"), false},
      {"redacted", redacted, false},
      {"notice", message(R"({"msgtype":"m.notice","body":"x"})"), false},
      {"emote", message(R"({"msgtype":"m.emote","body":"x"})"), false},
      {"no msgtype", message(R"({"body":"x"})"), false},
      {"msgtype not a string", message(R"({"msgtype":5,"body":"x"})"), false},
      {"sticker", message(R"({"body":"x","url":"mxc://h/a"})", kMe, "m.sticker"), false},
      {"undecryptable", message(R"({"algorithm":"m.megolm.v1.aes-sha2","ciphertext":"..."})", kMe, "m.room.encrypted"),
       false},
      {"unreadable", json::value(nullptr), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_editable_message(c.event, std::string(kMe)), c.editable) << c.what;
  // With no user ID there is no owner to match, so even a plain text is not editable.
  EXPECT_FALSE(is_editable_message(message(R"({"msgtype":"m.text","body":"x"})"), std::nullopt));
}

// The new content starts from the old one: url, info and a reply relation survive, while body and
// HTML are replaced. HTML that is not given, or is blank, removes both format and formatted_body.
TEST(MessageEdits, ReplacementContentOfTextsAndAttachments) {
  struct Case {
    std::string what;
    std::string content;
    std::string body;
    std::optional<std::string> html;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"text with html", R"({"msgtype":"m.text","body":"old","format":"org.matrix.custom.html","formatted_body":"<b>old</b>"})",
       " new ", "<i>new</i>",
       R"({"msgtype":"m.text","body":" new ","format":"org.matrix.custom.html","formatted_body":"<i>new</i>"})"},
      // Blank HTML: the former formatted text does not survive.
      {"text, blank html", R"({"msgtype":"m.text","body":"old","format":"org.matrix.custom.html","formatted_body":"<b>old</b>"})",
       "new", " \u00a0", R"({"msgtype":"m.text","body":"new"})"},
      // A reply relation of the message stays with its new content.
      {"reply", R"({"msgtype":"m.text","body":"old","m.relates_to":{"m.in_reply_to":{"event_id":"$r"}}})", "new",
       std::nullopt, R"({"msgtype":"m.text","body":"new","m.relates_to":{"m.in_reply_to":{"event_id":"$r"}}})"},
      {"image caption", R"({"msgtype":"m.image","body":"a.png","url":"mxc://h/a","info":{"w":2}})", "look",
       "<b>look</b>",
       R"({"msgtype":"m.image","body":"look","url":"mxc://h/a","info":{"w":2},"filename":"a.png","format":"org.matrix.custom.html","formatted_body":"<b>look</b>"})"},
      // A blank caption: the body names the file, and no HTML is kept, even when given.
      {"image, blank caption",
       R"({"msgtype":"m.image","body":"old caption","filename":"a.png","format":"org.matrix.custom.html","formatted_body":"<b>old</b>"})",
       "\u2003", "<b>x</b>", R"({"msgtype":"m.image","body":"a.png","filename":"a.png"})"},
      {"file without a name", R"({"msgtype":"m.file","body":"","filename":""})", "", std::nullopt,
       R"({"msgtype":"m.file","body":"Attachment","filename":"Attachment"})"},
      {"file named by its body", R"({"msgtype":"m.file","body":"report.pdf","filename":5})", "see page 2",
       std::nullopt, R"({"msgtype":"m.file","body":"see page 2","filename":"report.pdf"})"},
  };
  for (const auto& c : cases) {
    // Stays empty when the row has no HTML. Otherwise it is a view into the row's string, which
    // outlives the call.
    std::optional<std::string_view> html;
    if (c.html) html = *c.html;
    // JSON objects compare equal whatever the order of their keys, so the place where filename is
    // added does not matter.
    EXPECT_EQ(message_text_parts(object(c.content), c.body, html), object(c.expected)) << c.what;
  }
}

// The outer body is a fallback for clients that do not know edits, hence the star: "new" becomes
// "* new". The outer HTML gets no star.
TEST(MessageEdits, SentContentCarriesTheStarredBodyAndTheRelation) {
  const json::object replacement = object(
      R"({"msgtype":"m.text","body":"new","format":"org.matrix.custom.html","formatted_body":"<i>new</i>",)"
      R"("m.relates_to":{"m.in_reply_to":{"event_id":"$r"}}})");
  const json::object sent = replacement_event_content(replacement, "$edited");
  EXPECT_EQ(sent.at("body"), "* new");
  EXPECT_EQ(sent.at("formatted_body"), "<i>new</i>");
  EXPECT_EQ(sent.at("format"), "org.matrix.custom.html");
  // The inner content is the replacement unchanged, without the star and with its reply relation
  // still in place.
  EXPECT_EQ(sent.at("m.new_content"), replacement);
  // The edit's own relation replaces the reply relation outside m.new_content.
  EXPECT_EQ(sent.at("m.relates_to"), object(R"({"rel_type":"m.replace","event_id":"$edited"})"));
}

// The first version has an m.mentions key that the edit lacks. Since body is overwritten anyway,
// that key is what shows which version was built upon.
TEST(MessageEdits, BuildsOnTheAttachedLatestEdit) {
  // What the edit command does with a fetched message: the server's attached replacement wins.
  json::value event = message(R"({"msgtype":"m.text","body":"first","m.mentions":{}})");
  // Sender and target agree with the message: the edit is from "@me:h" and refers to "$m".
  event.as_object()["unsigned"] = json::parse(
      R"({"m.relations":{"m.replace":{"type":"m.room.message","event_id":"$e2","sender":"@me:h","origin_server_ts":9,)"
      R"("content":{"msgtype":"m.text","body":"* second","m.new_content":{"msgtype":"m.text","body":"second"},)"
      R"("m.relates_to":{"rel_type":"m.replace","event_id":"$m"}}}}})");
  // Has to run before the content is read, because it changes the event in place.
  apply_latest_edit(event, {});
  ASSERT_TRUE(is_editable_message(event, std::string(kMe)));
  // No m.mentions is left, so the content came from the edit's m.new_content and not from the
  // first version.
  EXPECT_EQ(message_text_parts(event.at("content").as_object(), "third", std::nullopt),
            object(R"({"msgtype":"m.text","body":"third"})"));
}

// The order of checks matters here: first a client, then the room ID, then whether the room is
// known. Each payload must stop at the expected step.
TEST(MessageEdits, ChecksBeforeAnyRequest) {
  BridgeState state = tovan::bridge::testing::state_without_client();
  ASSERT_TRUE(state.runtime);
  // Success is wrapped as "<ok: ...>", so a command that unexpectedly goes through matches no
  // expected error and shows its result in the failure message.
  auto outcome = [&](std::string_view payload) {
    auto result = dispatch_bridge_command(state, "editMessage", json::parse(payload));
    return result ? "<ok: " + json::serialize(*result) + ">" : result.error();
  };
  // The payload is complete, so only the missing client can be the cause. This must run before a
  // client is put into the state.
  EXPECT_EQ(outcome(R"({"roomId":"!r:h","eventId":"$e","body":"x","transactionId":"t"})"),
            "Sign in before using the Matrix bridge.");
  // A client without a store knows no room; port 9 on loopback refuses anything sent.
  auto client = matrix::Client::create("http://127.0.0.1:9");
  ASSERT_TRUE(client) << client.error();
  state.client = *client;
  // A payload that is no object and a roomId of the wrong type both count as missing. An empty
  // string counts as given and fails later, when it is read as a room ID. Only the last row gets
  // as far as the room lookup.
  for (const auto& [payload, expected] : std::vector<std::pair<std::string_view, std::string>>{
           {"[]", "roomId is required"},
           {R"({"eventId":"$e","body":"x","transactionId":"t"})", "roomId is required"},
           {R"({"roomId":5,"eventId":"$e"})", "roomId is required"},
           {R"({"roomId":"","eventId":"$e"})", "leading sigil is incorrect or missing"},
           {R"({"roomId":"!unknown:h","eventId":"$e","body":"x","transactionId":"t"})",
            "Room is not joined or is unavailable: !unknown:h"},
       }) {
    EXPECT_EQ(outcome(payload), expected) << payload;
  }
}
