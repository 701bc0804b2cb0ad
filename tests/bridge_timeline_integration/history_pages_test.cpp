// "historyPage" against the run's homeserver: records of a page in the server's order, the edits
// it attaches (opened in an encrypted room), the events a new device has no keys for, and the
// payload's room.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "encrypted_device.h"
#include "matrix/identifiers.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"

namespace json = boost::json;
using namespace tovan;

namespace {

// Checks historyPage end to end, with a bridge signed in as one user and Bob writing from outside
// it. A test signs in, creates a room, sends events, lets the bridge sync and then asks for a
// page, whose records are searched by event ID and kind. The order of sign-in and sending is part
// of each encrypted test: it decides whether the bridge's device receives the room key. The
// remaining tests cover paging in a plain room and the refusal of bad rooms.
constexpr std::string_view kPassphrase = "history page store passphrase";

// Passed as initial_state, so the room is encrypted from its creation and no message can precede
// the setting. Boost.JSON reads a brace list of string-led pairs as an object, so this is an array
// of one object.
const json::array kEncryptedRoomState{
    {{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}};

class HistoryPages : public tovan::bridge::testing::SignedInBridge {
 protected:
  // Leaves the sign-in to the tests, because one of them needs messages that are older than the
  // bridge's device. The wrapper macros are needed since a failed ASSERT in a helper returns only
  // from that helper.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("history"));
  }

  void sign_in_bridge() {
    ASSERT_NO_FATAL_FAILURE(open_bridge());
    ASSERT_NO_FATAL_FAILURE(sign_in(kPassphrase));
  }

  // Called for the sync that the rooms command performs; the room list itself is dropped.
  void bridge_sync() { ok("rooms", nullptr); }

  // with_from separates a payload with "from": null from one without the key, which the null
  // default alone could not express. An answer that is no object fails the test and comes back as
  // an empty object.
  json::object page(const std::string& room, json::value from = nullptr, bool with_from = false) {
    json::object payload{{"roomId", room}};
    if (with_from) payload["from"] = std::move(from);
    json::value answer = ok("historyPage", payload);
    EXPECT_TRUE(answer.is_object()) << json::serialize(answer);
    return answer.is_object() ? answer.as_object() : json::object();
  }

  // The position of the record of `event_id` of this kind in the page, or -1.
  static int position(const json::object& page, const std::string& event_id, std::string_view kind) {
    const json::array& events = page.at("events").as_array();
    for (std::size_t i = 0; i < events.size(); ++i) {
      // An edit can be on a page twice, as its own event and attached to its original; the lower
      // index is returned, which on a newest-first page is its own event.
      if (events[i].at("eventId") == json::value(event_id) && events[i].at("kind") == json::value(kind))
        return static_cast<int>(i);
    }
    return -1;
  }

  static std::size_t count_encrypted(const json::object& page) {
    std::size_t count = 0;
    // The comparison yields a bool that adds 0 or 1.
    for (const auto& record : page.at("events").as_array()) count += record.at("encrypted") == json::value(true);
    return count;
  }

  // Sends the edit with a "* " fallback body and the plain text in m.new_content, so a test can
  // tell which of the two a record shows. EXPECT is used because ASSERT cannot stand in a function
  // that returns a value; a failed send gives an empty ID.
  std::string edit_of(const std::string& room, const std::string& original, std::string_view body) {
    auto edit = test::send_event(server, bob, room, "m.room.message",
                                 json::object{{"msgtype", "m.text"},
                                              {"body", "* " + std::string(body)},
                                              {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
                                              {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", original}}}});
    EXPECT_TRUE(edit) << (edit ? "" : edit.error());
    return edit ? *edit : std::string();
  }
};

TEST_F(HistoryPages, PlainRoomPagesToItsBeginningWithAttachedEdits) {
  sign_in_bridge();
  const std::string room = shared_room();
  auto hello = test::send_text(server, bob, room, "hello");
  ASSERT_TRUE(hello) << hello.error();
  // Sent between the other two messages, so the edit's own event lies between them in the room's
  // order.
  const std::string edit = edit_of(room, *hello, "hello again");
  auto later = test::send_text(server, bob, room, "later");
  ASSERT_TRUE(later);
  // historyPage refuses rooms that are not joined, and this room was made after the sign-in, so
  // the bridge has to sync first.
  bridge_sync();

  const json::object newest = page(room);
  const json::array& events = newest.at("events").as_array();
  // Newest first, as the server gave them: the later message before the edit before the original.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].at("eventId"), json::value(*later));
  EXPECT_EQ(events[0].at("body"), "later");
  // The expected start of the page is later at 0, the edit's own event at 1, hello at 2 and the
  // attached copy of the edit at 3, so own is 2.
  const int own = position(newest, *hello, "message");
  ASSERT_GE(own, 0) << json::serialize(newest);
  // The original keeps its old text; applying the edit is left to whoever reads the records.
  EXPECT_EQ(events[own].at("body"), "hello");
  // The attached edit's record directly after the original's, and the edit's own record earlier.
  ASSERT_LT(own + 1, static_cast<int>(events.size()));
  const json::value& attached = events[own + 1];
  EXPECT_EQ(attached.at("eventId"), json::value(edit)) << json::serialize(newest);
  EXPECT_EQ(attached.at("kind"), "edit");
  // The text from m.new_content, without the "* " of the fallback body.
  EXPECT_EQ(attached.at("body"), "hello again");
  EXPECT_EQ(attached.at("targetId"), json::value(*hello));
  EXPECT_EQ(attached.at("encrypted"), false);
  const int edit_own = position(newest, edit, "edit");
  EXPECT_GE(edit_own, 0);
  EXPECT_LT(edit_own, own);
  // Nothing is filtered: the room's creation events are on the page too, each with its own record.
  std::size_t others = 0;
  for (const auto& record : events) others += record.at("kind") == json::value("other");
  // A lower bound, since the exact number of state events depends on how the server sets up a
  // room.
  EXPECT_GE(others, 3u) << json::serialize(newest);
  EXPECT_EQ(newest.at("missingKeys"), 0);
  // The page already reaches the room's beginning, yet it still carries a token. Only a null next
  // means the end, not a page that looks short.
  ASSERT_TRUE(newest.at("next").is_string()) << json::serialize(newest);

  // `from` null, a number or left out: the newest page each time.
  for (const auto& [from, given] : std::vector<std::pair<json::value, bool>>{{nullptr, true}, {5, true}, {nullptr, false}}) {
    // The three pairs send null, send 5 and leave the key out. No event may be sent to the room
    // meanwhile, or the comparison with the first page fails.
    const json::object again = page(room, from, given);
    EXPECT_EQ(again.at("events"), newest.at("events")) << json::serialize(from) << given;
  }

  // The next page starts where the first ended; the room has nothing older.
  const json::object older = page(room, newest.at("next"), true);
  EXPECT_EQ(older.at("events"), json::array());
  EXPECT_EQ(older.at("next"), nullptr);
  EXPECT_EQ(older.at("missingKeys"), 0);
}

TEST_F(HistoryPages, PayloadRoomChecks) {
  sign_in_bridge();
  const std::string room = shared_room();
  // Leaves through the server directly, not through the bridge, which learns of it only from the
  // next sync.
  ASSERT_TRUE(test::client_call(server, alice, "POST",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/leave",
                                json::object()));
  // Without this the bridge could still take the room for a joined one and the sixth case would
  // not get its error.
  bridge_sync();
  // The checks run in steps: a payload without a string roomId, even an array, gets the first
  // text; a string that is no room ID gets the parser's text; a well-formed ID is then looked up,
  // and a room left and a room never seen give the same answer.
  const std::vector<std::pair<json::value, std::string>> cases = {
      {json::object{}, "roomId is required"},
      {json::object{{"roomId", 42}}, "roomId is required"},
      {json::object{{"from", "t1"}}, "roomId is required"},
      {json::array{room}, "roomId is required"},
      {json::object{{"roomId", "room"}}, "leading sigil is incorrect or missing"},
      {json::object{{"roomId", room}}, "Room is not joined or is unavailable: " + room},
      {json::object{{"roomId", "!never:" + server.server_name}},
       "Room is not joined or is unavailable: !never:" + server.server_name},
  };
  for (const auto& [payload, expected] : cases)
    EXPECT_EQ(error("historyPage", payload), expected) << json::serialize(payload);
}

TEST_F(HistoryPages, EventsWrittenBeforeTheDeviceExistedCountAsMissingKeys) {
  matrix::testing::Device bob_device = matrix::testing::new_device(server, bob);
  ASSERT_TRUE(bob_device.encryption);
  const std::string room = shared_room(json::object{{"initial_state", kEncryptedRoomState}});
  // Bob's device has to learn of the new room before it can encrypt for it.
  ASSERT_TRUE(matrix::testing::run_async(bob_device.client->sync(matrix::SyncSettings{})));
  const auto room_id = matrix::parse_room_id(room);
  ASSERT_TRUE(room_id);
  for (std::string_view body : {"first secret", "second secret", "third secret"}) {
    auto sent = matrix::testing::run_async(bob_device.encryption->send_room_event(
        *room_id, "m.room.message", json::object{{"msgtype", "m.text"}, {"body", body}},
        test::unique_transaction_id()));
    ASSERT_TRUE(sent) << sent.error();
  }
  // Alice's bridge signs in afterwards: a new device that was never sent the room key.
  sign_in_bridge();
  bridge_sync();
  const json::object newest = page(room);
  // One for each of Bob's three messages. The line below counts the flagged records themselves, so
  // the counter and the records have to agree.
  EXPECT_EQ(newest.at("missingKeys"), 3) << json::serialize(newest);
  EXPECT_EQ(count_encrypted(newest), 3u);
  EXPECT_TRUE(newest.at("next").is_string());
  for (const auto& record : newest.at("events").as_array()) {
    if (record.at("encrypted") == json::value(true)) {
      EXPECT_EQ(record.at("kind"), "encrypted");
    }
  }
  // All three bodies contain "secret", so one search of the whole serialized page finds a leak in
  // whichever field it sits.
  EXPECT_EQ(json::serialize(newest).find("secret"), std::string::npos) << "clear text without a key";
}

TEST_F(HistoryPages, EncryptedRoomGivesTheAttachedEditInClear) {
  matrix::testing::Device bob_device = matrix::testing::new_device(server, bob);
  ASSERT_TRUE(bob_device.encryption);
  // Before the messages this time, so the bridge's device exists when Bob's device hands out the
  // room key.
  sign_in_bridge();
  const std::string room = shared_room(json::object{{"initial_state", kEncryptedRoomState}});
  bridge_sync();
  ASSERT_TRUE(matrix::testing::run_async(bob_device.client->sync(matrix::SyncSettings{})));
  const auto room_id = matrix::parse_room_id(room);
  ASSERT_TRUE(room_id);
  // Returns the event ID as text, or an empty string after a failed send, which the ASSERT below
  // the two sends catches.
  auto send = [&](json::object content) {
    auto sent = matrix::testing::run_async(bob_device.encryption->send_room_event(
        *room_id, "m.room.message", std::move(content), test::unique_transaction_id()));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    return sent ? sent->text() : std::string();
  };
  // Sent first because the edit has to name its event ID.
  const std::string original = send(json::object{{"msgtype", "m.text"}, {"body", "a secret"}});
  const std::string edit =
      send(json::object{{"msgtype", "m.text"},
                        {"body", "* a better secret"},
                        {"m.new_content", {{"msgtype", "m.text"}, {"body", "a better secret"}}},
                        {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", original}}}});
  ASSERT_FALSE(original.empty() || edit.empty());
  bridge_sync();  // brings Bob's room key

  const json::object newest = page(room);
  const json::array& events = newest.at("events").as_array();
  // Searching for the kind "message" already proves the decryption: a locked event has the kind
  // "encrypted" and would give -1.
  const int own = position(newest, original, "message");
  ASSERT_GE(own, 0) << json::serialize(newest);
  EXPECT_EQ(events[own].at("body"), "a secret");
  // The flag marks an event that is still locked, not one that was sent encrypted.
  EXPECT_EQ(events[own].at("encrypted"), false);
  ASSERT_LT(own + 1, static_cast<int>(events.size()));
  // The server can attach the edit although it cannot read it, because Matrix keeps m.relates_to
  // outside the ciphertext; the bridge then has to decrypt the attached copy as well.
  const json::value& attached = events[own + 1];
  EXPECT_EQ(attached.at("eventId"), json::value(edit)) << json::serialize(newest);
  EXPECT_EQ(attached.at("kind"), "edit");
  EXPECT_EQ(attached.at("body"), "a better secret");
  EXPECT_EQ(attached.at("targetId"), json::value(original));
  EXPECT_EQ(newest.at("missingKeys"), 0);
  EXPECT_EQ(count_encrypted(newest), 0u);
}

}  // namespace
