// "stickerSend" into an encrypted room: Bob's own device opens the m.sticker exactly as the
// payload defined it, a repeated transaction ID makes no second event, and refusals send nothing.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json.h"
#include "encrypted_device.h"
#include "matrix/identifiers.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace json = boost::json;
using namespace tovan;
using namespace std::chrono_literals;

namespace {

// Sends stickers from Alice's bridge into an encrypted room and reads them back on a device of
// Bob's that can decrypt them. Each accepted payload goes out twice under one transaction ID; the
// stored event is fetched over Bob's API access, decrypted by his device and compared with the
// expected content. Refused payloads follow, and counting Alice's encrypted events before and
// after them shows what reached the room.
class StickerSend : public tovan::bridge::testing::SignedInBridge {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("sticker"));
  }

  static std::string room_path(const std::string& room) {
    return "/_matrix/client/v3/rooms/" + test::encode_path_segment(room);
  }

  json::value event_seen_by(const std::string& room, const std::string& event_id) {
    auto event =
        test::client_call(server, bob, "GET", room_path(room) + "/event/" + test::encode_path_segment(event_id));
    EXPECT_TRUE(event) << (event ? "" : event.error());
    return event ? *event : json::value(nullptr);
  }

  // The events of the room as Bob pages them, newest first.
  json::array room_events(const std::string& room) {
    // One page of at most 100 events is read and none after it, so the counts hold only while the
    // room stays shorter than that.
    auto messages = test::client_call(server, bob, "GET", room_path(room) + "/messages?dir=b&limit=100");
    EXPECT_TRUE(messages) << (messages ? "" : messages.error());
    return messages ? messages->at("chunk").as_array() : json::array();
  }

  // Bob's device's clear form of an event, once its syncs have brought the key.
  json::value opened_by(matrix::testing::Device& device, const std::string& room, const json::value& event) {
    matrix::DecryptedEvent opened;
    // The room key travels apart from the event, so early tries may find no key. Fifty tries 200
    // ms apart allow about 10 seconds plus the syncs' own time; the last result is kept so a
    // failure can print its reason.
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(matrix::testing::run_async(device.client->sync(matrix::SyncSettings{})));
      opened = device.encryption->decrypt_room_event(room, event);
      if (!opened.undecryptable) break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(opened.undecryptable) << opened.reason;
    auto parsed = base::parse_json(opened.json);
    return parsed ? *parsed : json::value(nullptr);
  }
};

TEST_F(StickerSend, BobsDeviceOpensTheStickerAndARepeatIsNotSentTwice) {
  // Bob's device has to exist before the first send: the room key is shared with the devices known
  // then, and a later one could not open these stickers.
  matrix::testing::Device bob_device = matrix::testing::new_device(server, bob);
  ASSERT_TRUE(bob_device.encryption);
  ASSERT_NO_FATAL_FAILURE(open_bridge());
  ASSERT_NO_FATAL_FAILURE(sign_in("sticker store passphrase"));
  const std::string room = shared_room(json::object{
      {"initial_state", json::array{{{"type", "m.room.encryption"},
                                     {"state_key", ""},
                                     {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}});
  // No sync task runs here, so this call is what tells the bridge that the room is joined and
  // encrypted.
  ok("rooms", nullptr);
  const std::string uri = "mxc://" + server.server_name + "/sticker-picture";
  std::string longest;
  // Each round adds a 2-byte letter and a 4-byte emoji. The 280 code points are also 420 UTF-16
  // units, so acceptance shows that the limit counts code points.
  for (int i = 0; i < 140; ++i) longest += "\xc3\xa9\xf0\x9f\x98\x80";  // 280 characters, 840 bytes

  // What goes in, beside the info that has to come out. An array, a string or no info at all is
  // sent as an empty object, and an empty body is allowed.
  struct Case { std::string transaction; std::string body; json::value info; json::object sent_info; };
  const std::vector<Case> cases{
      {"sticker-txn-1", "A waving cat", json::object{{"w", 64}, {"h", 64}, {"mimetype", "image/png"}},
       json::object{{"w", 64}, {"h", 64}, {"mimetype", "image/png"}}},
      {"sticker-txn-2", longest, json::array{1, 2}, json::object{}},
      {"sticker-txn-3", "", "text", json::object{}},
      {"sticker-txn-4", "no info", nullptr, json::object{}},
  };
  for (const auto& [transaction, body, info, sent_info] : cases) {
    json::object payload{{"roomId", room}, {"mxcUri", uri}, {"body", body}, {"transactionId", transaction}};
    // A null in the table stands for a payload without the info field, not for a null value.
    if (!info.is_null()) payload["info"] = info;
    json::value sent = ok("stickerSend", payload);
    ASSERT_TRUE(sent.is_object()) << transaction;
    const std::string event_id(sent.at("eventId").as_string());
    // The same transaction ID again is the same event.
    EXPECT_EQ(ok("stickerSend", payload), sent) << transaction;

    const json::value stored = event_seen_by(room, event_id);
    EXPECT_EQ(stored.at("type"), "m.room.encrypted") << transaction;
    const json::value opened = opened_by(bob_device, room, stored);
    ASSERT_TRUE(opened.is_object()) << transaction;
    EXPECT_EQ(opened.at("type"), "m.sticker") << transaction;
    // The whole content is compared, so an extra field fails the test just as a missing one does.
    EXPECT_EQ(opened.at("content"), (json::value(json::object{{"body", body}, {"url", uri}, {"info", sent_info}})))
        << transaction;
  }
  std::size_t encrypted = 0;
  for (const auto& event : room_events(room))
    if (event.at("type") == json::value("m.room.encrypted") && event.at("sender") == json::value(alice.user_id))
      ++encrypted;
  // Eight successful calls for four cases have to leave four events.
  EXPECT_EQ(encrypted, cases.size());

  auto created = test::create_room(server, bob, json::object{});
  ASSERT_TRUE(created) << (created ? "" : created.error());
  const std::string other_room = *created;
  struct Refusal { json::object payload; std::string outcome; };
  // Each payload has one field missing or wrong, which ties the text to that field's check. A
  // missing body is refused although an empty one was sent above, and the 281-character bodies,
  // one multibyte and one ASCII, lie one past the limit.
  for (const auto& [payload, outcome] : std::vector<Refusal>{
           {json::object{{"mxcUri", uri}, {"body", "b"}, {"transactionId", "t"}}, "roomId is required"},
           {json::object{{"roomId", other_room}, {"mxcUri", uri}, {"body", "b"}, {"transactionId", "t"}},
            "Room is not joined or is unavailable: " + other_room},
           {json::object{{"roomId", room}, {"body", "b"}, {"transactionId", "t"}}, "mxcUri is required"},
           {json::object{{"roomId", room}, {"mxcUri", "https://example.org/s.png"}, {"body", "b"},
                         {"transactionId", "t"}},
            "Invalid sticker URI"},
           {json::object{{"roomId", room}, {"mxcUri", uri}, {"transactionId", "t"}}, "body is required"},
           {json::object{{"roomId", room}, {"mxcUri", uri}, {"body", longest + "x"}, {"transactionId", "t"}},
            "Sticker description is too long"},
           {json::object{{"roomId", room}, {"mxcUri", uri}, {"body", std::string(281, 'a')}, {"transactionId", "t"}},
            "Sticker description is too long"},
           {json::object{{"roomId", room}, {"mxcUri", uri}, {"body", "b"}}, "transactionId is required"},
       }) {
    EXPECT_EQ(error("stickerSend", payload), outcome) << json::serialize(payload);
  }
  std::size_t after = 0;
  for (const auto& event : room_events(room))
    if (event.at("sender") == json::value(alice.user_id) && event.at("type") == json::value("m.room.encrypted"))
      ++after;
  EXPECT_EQ(after, cases.size());
}

}  // namespace
