// "editMessage" against the run's homeserver: Alice edits through the bridge, Bob (and in an
// encrypted room his own device) sees the replacement, and the bridge's timeline shows the edit.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "bridge/bridge.h"
#include "encrypted_device.h"
#include "matrix/identifiers.h"
#include "temp_folder.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// Runs editMessage against a real homeserver and checks the result from three sides: the command's
// answer, the event the server stored and the item in the bridge's own timeline. Alice's messages
// are edited through the bridge, and Bob's account reads the replacement back. The bridge must
// sync before it is asked about events sent by other clients, and again before its timeline is
// read. The three tests cover the content of an edit in a plain room, the refusals and their
// order, and edits in an encrypted room that a second client of Alice's also changes.
constexpr std::string_view kPassphrase = "edit command store passphrase";
// One text for five of the refusals below: another person's message, the same without a
// transaction ID, a deleted message, a notice and an event of another type.
constexpr std::string_view kNotEditable = "Only your own non-deleted text messages or attachment captions can be edited.";

class MessageEditCommands : public tovan::bridge::testing::SignedInBridge {
 protected:
  // Signing in is left to the tests, because the encrypted one has to create Bob's device before
  // the bridge exists.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("edit"));
  }

  void sign_in_bridge() {
    ASSERT_NO_FATAL_FAILURE(open_bridge());
    ASSERT_NO_FATAL_FAILURE(sign_in(kPassphrase));
  }

  // Called for its sync, not for the list. Messages sent through test::send_event reach the bridge
  // this way.
  void bridge_sync() { ok("rooms", nullptr); }

  json::value event_seen_by_bob(const std::string& room, const std::string& event_id) {
    // Reads the single event as the server stored it, without decrypting it. In an encrypted room
    // this therefore returns the encrypted form, which the last test hands to Bob's device.
    auto event = test::client_call(server, bob, "GET",
                                   "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/event/" +
                                       test::encode_path_segment(event_id));
    EXPECT_TRUE(event) << (event ? "" : event.error());
    return event ? *event : json::value(nullptr);
  }

  // A valid payload that the tests then extend or cut down. Every call takes a new transaction ID,
  // so the server does not treat a second edit as a resend of the first.
  json::object edit(const std::string& room, const std::string& event_id, std::string_view body) {
    return json::object{{"roomId", room},
                        {"eventId", event_id},
                        {"body", body},
                        {"transactionId", test::unique_transaction_id()}};
  }

  // The shown item of an event in the bridge's timeline, or null.
  json::value timeline_item(const std::string& room, const std::string& event_id) {
    // Looks through at most 30 items. An edit shows up in the item of the message it replaces, so
    // callers pass the original's ID and not the edit's.
    json::value items = ok("timeline", json::object{{"roomId", room}, {"limit", 30}});
    if (!items.is_array()) return nullptr;
    for (const auto& item : items.as_array())
      if (item.at("eventId") == json::value(event_id)) return item;
    return nullptr;
  }

};

TEST_F(MessageEditCommands, OwnMessagesInAPlainRoom) {
  sign_in_bridge();
  const std::string room = shared_room();
  // The message is a reply, which makes the two relations distinct: the edit needs m.relates_to
  // for itself, and the reply has to survive elsewhere.
  auto hello = test::send_event(server, alice, room, "m.room.message",
                                json::object{{"msgtype", "m.text"},
                                             {"body", "hello"},
                                             {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$earlier"}}}}}});
  ASSERT_TRUE(hello) << hello.error();
  bridge_sync();

  // The formatted text is optional, so it is added here by hand. The later edits in this test
  // leave it out, except for the one that removes the caption.
  json::object first = edit(room, *hello, "hello again");
  first["formattedBody"] = "<b>hello</b> again";
  json::value sent = ok("editMessage", first);
  ASSERT_TRUE(sent.is_object() && sent.at("eventId").is_string()) << json::serialize(sent);
  const std::string first_id(sent.at("eventId").as_string());
  json::value seen = event_seen_by_bob(room, first_id);
  EXPECT_EQ(seen.at("type"), "m.room.message");
  EXPECT_EQ(seen.at("sender"), json::value(alice.user_id));
  const json::object& content = seen.at("content").as_object();
  // The outer body is the fallback for clients that do not know edits, marked with "* ". The
  // formatted body is expected without that mark.
  EXPECT_EQ(content.at("body"), "* hello again");
  EXPECT_EQ(content.at("formatted_body"), "<b>hello</b> again");
  // The outer relation points at the original message and takes the place of the reply relation.
  EXPECT_EQ(content.at("m.relates_to"), (json::object{{"rel_type", "m.replace"}, {"event_id", *hello}}));
  // The new content stands for the whole message: no "* " in front, the HTML format named, and the
  // reply to "$earlier" moved inside it.
  EXPECT_EQ(content.at("m.new_content"),
            json::parse(R"({"msgtype":"m.text","body":"hello again","format":"org.matrix.custom.html",)"
                        R"("formatted_body":"<b>hello</b> again","m.relates_to":{"m.in_reply_to":{"event_id":"$earlier"}}})"));

  // An edit from Alice's other client adds mentions; the next edit builds on it, not on the original.
  auto elsewhere = test::send_event(
      server, alice, room, "m.room.message",
      json::object{{"msgtype", "m.text"},
                   {"body", "* hello Bob"},
                   {"m.new_content", {{"msgtype", "m.text"}, {"body", "hello Bob"}, {"m.mentions", {{"user_ids", {bob.user_id}}}}}},
                   {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", *hello}}}});
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  sent = ok("editMessage", edit(room, *hello, "hello Bob, at last"));
  ASSERT_TRUE(sent.is_object());
  const json::value latest = event_seen_by_bob(room, std::string(sent.at("eventId").as_string()));
  // The result tells which version was built on. Mentions come from the other client's edit, while
  // the reply and the HTML are gone because that edit had neither. Built on the original, it would
  // still carry the reply.
  EXPECT_EQ(latest.at("content").at("m.new_content"),
            (json::object{{"msgtype", "m.text"}, {"body", "hello Bob, at last"}, {"m.mentions", {{"user_ids", {bob.user_id}}}}}));

  // The timeline shows the message as last edited.
  bridge_sync();
  // Looked up under the original's ID, which stays the message's identity through three edits.
  json::value item = timeline_item(room, *hello);
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item.at("content").at("body"), "hello Bob, at last") << json::serialize(item);
  EXPECT_EQ(item.at("isEdited"), true);

  // An image's caption, then none: the body names the file and no HTML is kept.
  auto image = test::send_event(server, alice, room, "m.room.message",
                                json::object{{"msgtype", "m.image"}, {"body", "dot.png"}, {"url", "mxc://example.org/dot"}});
  ASSERT_TRUE(image);
  // The image has no filename field, so its body is the file name. Once a caption takes over the
  // body, the name has to be kept under "filename".
  sent = ok("editMessage", edit(room, *image, "a red dot"));
  ASSERT_TRUE(sent.is_object());
  // A blank body is refused for a text message, but for an image it means that the caption is
  // removed.
  json::object uncaption = edit(room, *image, " ");
  uncaption["formattedBody"] = "<b>x</b>";
  sent = ok("editMessage", uncaption);
  ASSERT_TRUE(sent.is_object());
  const json::value captionless = event_seen_by_bob(room, std::string(sent.at("eventId").as_string()));
  // The body returns to "dot.png", although the previous edit had set it to "a red dot". The HTML
  // sent along is dropped, since there is no caption left for it to format.
  EXPECT_EQ(captionless.at("content").at("m.new_content"),
            json::parse(R"({"msgtype":"m.image","body":"dot.png","filename":"dot.png","url":"mxc://example.org/dot"})"));
  EXPECT_EQ(captionless.at("content").at("body"), "* dot.png");
}

TEST_F(MessageEditCommands, RefusalsNameWhatCannotBeEdited) {
  sign_in_bridge();
  const std::string room = shared_room();
  // One event for each reason to refuse, and "mine" as the editable message against which faults
  // in the payload are tested.
  auto theirs = test::send_text(server, bob, room, "Bob's words");
  auto mine = test::send_text(server, alice, room, "my words");
  auto notice = test::send_event(server, alice, room, "m.room.message",
                                 json::object{{"msgtype", "m.notice"}, {"body", "a notice"}});
  auto deleted = test::send_text(server, alice, room, "gone soon");
  // Sent by Alice and with a body, so that only its event type speaks against editing it.
  auto state = test::send_event(server, alice, room, "m.room.topic.test", json::object{{"body", "x"}});
  ASSERT_TRUE(theirs && mine && notice && deleted && state);
  ASSERT_TRUE(test::client_call(server, alice, "PUT",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/redact/" +
                                    test::encode_path_segment(*deleted) + "/" + test::unique_transaction_id(),
                                json::object()));
  bridge_sync();

  // Two faults at once: Bob's message and no transaction ID. The expected text shows which check
  // comes first.
  json::object no_transaction = edit(room, *theirs, "mine now");
  no_transaction.erase("transactionId");
  json::object no_body = edit(room, *mine, "x");
  no_body.erase("body");
  // The same gap on a message that may be edited, where the missing transaction ID is the fault
  // that gets reported.
  json::object mine_without_transaction = edit(room, *mine, "x");
  mine_without_transaction.erase("transactionId");
  // The texts are compared in full. The blank body mixes a space, a tab and the wide space U+3000,
  // so trimming ASCII spaces alone would let it through.
  const std::vector<std::pair<json::object, std::string>> cases = {
      {edit(room, *theirs, "mine now"), std::string(kNotEditable)},
      // The message is checked before the transaction ID is read.
      {no_transaction, std::string(kNotEditable)},
      {edit(room, *deleted, "back"), std::string(kNotEditable)},
      {edit(room, *notice, "still a notice"), std::string(kNotEditable)},
      {edit(room, *state, "other type"), std::string(kNotEditable)},
      {edit(room, *mine, " \t\u3000"), "An edited message cannot be empty."},
      {edit(room, *mine, ""), "An edited message cannot be empty."},
      {no_body, "body is required"},
      {mine_without_transaction, "transactionId is required"},
      {edit(room, "event", "x"), "leading sigil is incorrect or missing"},
      {json::object{{"roomId", room}, {"body", "x"}}, "eventId is required"},
      {edit("!elsewhere:" + server.server_name, *mine, "x"), "Room is not joined or is unavailable: !elsewhere:" + server.server_name},
  };
  for (const auto& [payload, expected] : cases)
    EXPECT_EQ(error("editMessage", payload), expected) << json::serialize(payload);
  // An event the server does not have: its own answer, unchanged.
  const std::string unknown = error("editMessage", edit(room, "$nothing-here:" + server.server_name, "x"));
  // The event ID is well formed, so the lookup reaches the server. Only the error code is checked,
  // because the wording around it is the server's.
  EXPECT_NE(unknown.find("M_NOT_FOUND"), std::string::npos) << unknown;
  // Nothing of the refusals reached the room: Alice's message is unedited.
  json::value item = timeline_item(room, *mine);
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item.at("content").at("body"), "my words");
  // A refusal that had sent its edit anyway would show here, as most of the attempts on this
  // message carry the body "x".
  EXPECT_EQ(item.at("isEdited"), false);
}

TEST_F(MessageEditCommands, EditsInAnEncryptedRoomLeaveEncrypted) {
  // Bob's device exists before Alice's bridge shares its room key.
  matrix::testing::Device bob_device = matrix::testing::new_device(server, bob);
  ASSERT_TRUE(bob_device.encryption);
  sign_in_bridge();
  // Alice's other client, which edits in between; it learns of the bridge's device as it starts.
  matrix::testing::Device alice_device = matrix::testing::new_device(server, alice);
  ASSERT_TRUE(alice_device.encryption);
  const std::string room = shared_room(json::object{
      {"initial_state",
       json::array{{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}});
  // The bridge has to know the room and its encryption before it sends into it.
  bridge_sync();
  // The original goes out through the bridge itself, so the bridge holds the key needed to read it
  // again when it is edited.
  auto sent = bridge->send_durable(json::object{{"roomId", room},
                                                {"transactionId", test::unique_transaction_id()},
                                                {"content", {{"msgtype", "m.text"}, {"body", "a secret"}}}},
                                   std::nullopt);
  ASSERT_TRUE(sent) << sent.error();
  const std::string original(sent->at("eventId").as_string());

  json::value replaced = ok("editMessage", edit(room, original, "a better secret"));
  ASSERT_TRUE(replaced.is_object()) << json::serialize(replaced);
  const std::string edit_id(replaced.at("eventId").as_string());
  const json::value stored = event_seen_by_bob(room, edit_id);
  EXPECT_EQ(stored.at("type"), "m.room.encrypted");
  // Searches the whole stored event, not just its content, so text left in any unencrypted field
  // would be found too.
  EXPECT_EQ(json::serialize(stored).find("better secret"), std::string::npos) << "left in the clear";

  // Bob's device reads an event once its syncs have brought the room key.
  auto bob_opens = [&](const json::value& event) {
    matrix::DecryptedEvent opened;
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(matrix::testing::run_async(bob_device.client->sync(matrix::SyncSettings{})));
      opened = bob_device.encryption->decrypt_room_event(room, event);
      if (!opened.undecryptable) break;
      std::this_thread::sleep_for(200ms);
    }
    return opened;
  };
  matrix::DecryptedEvent opened = bob_opens(stored);
  ASSERT_FALSE(opened.undecryptable) << opened.reason;
  const json::value clear = json::parse(opened.json);
  EXPECT_EQ(clear.at("type"), "m.room.message");
  EXPECT_EQ(clear.at("content").at("body"), "* a better secret");
  // The decrypted content has the same shape as an edit in a plain room: the relation, the "* "
  // fallback and the full new content.
  EXPECT_EQ(clear.at("content").at("m.relates_to"), (json::object{{"rel_type", "m.replace"}, {"event_id", original}}));
  EXPECT_EQ(clear.at("content").at("m.new_content"), (json::object{{"msgtype", "m.text"}, {"body", "a better secret"}}));

  // Alice's other client edits too, adding a mention; the server attaches that edit encrypted, and
  // the bridge's next edit still builds on it.
  ASSERT_TRUE(matrix::testing::run_async(alice_device.client->sync(matrix::SyncSettings{})));
  auto elsewhere = matrix::testing::run_async(alice_device.encryption->send_room_event(
      *matrix::parse_room_id(room), "m.room.message",
      json::object{{"msgtype", "m.text"},
                   {"body", "* a shared secret"},
                   {"m.new_content", {{"msgtype", "m.text"}, {"body", "a shared secret"}, {"m.mentions", {{"user_ids", {bob.user_id}}}}}},
                   {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", original}}}},
      test::unique_transaction_id()));
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  bridge_sync();  // brings the other client's room key
  replaced = ok("editMessage", edit(room, original, "the best secret"));
  ASSERT_TRUE(replaced.is_object());
  opened = bob_opens(event_seen_by_bob(room, std::string(replaced.at("eventId").as_string())));
  ASSERT_FALSE(opened.undecryptable) << opened.reason;
  // Bob's mention appears only in the other client's encrypted edit. Finding it here shows that
  // the bridge decrypted that edit and built on it.
  EXPECT_EQ(json::parse(opened.json).at("content").at("m.new_content"),
            (json::object{{"msgtype", "m.text"}, {"body", "the best secret"}, {"m.mentions", {{"user_ids", {bob.user_id}}}}}));
  bridge_sync();
  json::value item = timeline_item(room, original);
  ASSERT_TRUE(item.is_object());
  // Three edits from two clients end in one item that shows the last of them.
  EXPECT_EQ(item.at("content").at("body"), "the best secret") << json::serialize(item);
  EXPECT_EQ(item.at("isEdited"), true);
}

}  // namespace
