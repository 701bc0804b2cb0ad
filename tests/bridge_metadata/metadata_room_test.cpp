// The personal metadata room through the bridge's command entry against the run's homeserver: the
// first call makes the room and its pointer, a pointer is followed and never replaced, a named room
// is adopted only when it passes every check, records go out encrypted with version 1 under the
// caller's transaction ID and come back page by page, and one event is previewed as first sent. The
// bridge reaches the server through a forwarding stub that records what it sent, and that fails or
// holds the requests a test names.

#include <stdlib.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/metadata/metadata_room.h"
#include "tests/support/stub_server.h"
#include "temp_folder.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tovan;
using tovan::testing::StubAction;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

namespace {

// Runs the metadata commands through a signed-in bridge that talks to the homeserver by way of a
// forwarding stub, while the tests prepare and inspect rooms on the server directly. The stub's
// log therefore holds the bridge's own requests and not those of the test. A test sets one Fault
// before a command, and the stub's handler reads it for every request and then answers, holds or
// forwards. Rooms made directly are unknown to the bridge until it syncs, so tests ask for the
// room list before they expect such a room to be judged.
enum class Fault { none, pointer_read_fails, pages_stall, sync_fails, stale_sync_after_creation };

// An entry for initial_state, so the room is encrypted from its creation. Cases that need an
// unencrypted room simply leave it out.
json::object encryption_state() {
  return json::object{{"type", "m.room.encryption"},
                      {"state_key", ""},
                      {"content", json::object{{"algorithm", "m.megolm.v1.aes-sha2"}}}};
}

// The content names the owner, but the sender is whoever creates the room. That is how a marker
// for Alice can come from Bob in the refusal cases.
json::object owner_marker(std::string_view user_id) {
  return json::object{{"type", "io.tovanchat.owner"},
                      {"state_key", ""},
                      {"content", json::object{{"userId", user_id}, {"version", 1}}}};
}

// GoogleTest makes a new fixture object for each test, so the request log, the fault and the
// counters start afresh and creations() can be compared with exact numbers.
class MetadataRoomCommands : public tovan::bridge::testing::SignedInBridge {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("metadata"));
    // The stub needs its target before the login, because the bridge is given the stub's address
    // as its homeserver and already signs in through it.
    stub.forward_to(server.base_url);
    ASSERT_NO_FATAL_FAILURE(open_bridge());
    auto signed_in = bridge->command("login", json::object{{"homeserver", stub.url()},
                                                           {"userId", alice.user_id},
                                                           {"password", alice.password},
                                                           {"deviceName", "Tovan Chat"},
                                                           {"storePassphrase", "metadata passphrase"}});
    ASSERT_TRUE(signed_in) << signed_in.error();
  }

  // Counts creations asked for by the bridge alone, since rooms made with room_of do not pass the
  // stub. rfind with position 0 tests for a prefix, and each match adds 1.
  std::size_t creations() const {
    std::size_t count = 0;
    for (const auto& request : stub.requests())
      count += request.method == "POST" && request.target.rfind("/_matrix/client/v3/createRoom", 0) == 0;
    return count;
  }

  std::string pointer_path() const {
    return "/_matrix/client/v3/user/" + test::encode_path_segment(alice.user_id) + "/account_data/" +
           std::string(bridge::kMetadataPointerType);
  }
  // The pointer as the server holds it: its content, or the status when it has none.
  json::value pointer() {
    // Gives an error text when the request fails, a number for any status but 200, and otherwise
    // the content. Comparing with 404 thus means "no pointer" and cannot be mistaken for an
    // object. The request avoids the stub, so no fault changes it.
    auto answer = test::client_request(server, alice, "GET", pointer_path());
    if (!answer) return json::value(answer.error());
    if (answer->status != 200) return answer->status;
    return json::parse(answer->body);
  }
  // Writes the pointer behind the bridge's back. The assertion only leaves this helper, which is
  // why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void set_pointer(json::value content) {
    auto stored = test::client_call(server, alice, "PUT", pointer_path(), content);
    ASSERT_TRUE(stored) << stored.error();
  }

  // A room Alice makes over the API (the bridge's sync brings it with "rooms").
  std::string room_of(const test::TestUser& owner, std::string_view name, json::array initial_state,
                      json::array invite = {}) {
    json::object options{{"preset", "private_chat"}, {"initial_state", std::move(initial_state)}, {"invite", invite}};
    if (!name.empty()) options["name"] = name;
    auto room = test::create_room(server, owner, options);
    // A function that returns a value cannot use ASSERT, so a failed creation is recorded here and
    // the caller goes on with an empty ID.
    EXPECT_TRUE(room) << (room ? "" : room.error());
    return room ? *room : "";
  }
  // What a valid metadata room has, but its name.
  std::string valid_room(std::string_view name) {
    return room_of(alice, name, json::array{encryption_state(), owner_marker(alice.user_id)});
  }

  // The "rooms" command also makes the bridge sync, so several tests call this only for that
  // effect and ignore the list.
  json::array listed_rooms() {
    json::value rooms = ok("rooms", json::object());
    return rooms.is_array() ? rooms.as_array() : json::array();
  }
  bool listed(const std::string& room) {
    for (const auto& summary : listed_rooms())
      if (summary.at("id") == json::value(room)) return true;
    return false;
  }

  // Asks for the full event and not just its content, because the marker's sender matters as well.
  // A failed request gives null, on which a later at() throws and fails the test.
  json::value state_event(const std::string& room, std::string_view type) {
    auto answer = test::client_call(server, alice, "GET",
                                    "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/state/" +
                                        test::encode_path_segment(type) + "/?format=event");
    return answer ? *answer : json::value(nullptr);
  }

  // Every entry of the room's record history, newest first, paging until `next` is null.
  json::array all_entries() {
    json::array entries;
    json::value cursor = nullptr;
    // The bound turns a cursor that never becomes null into a test failure instead of an endless
    // loop.
    for (int page = 0; page < 20; ++page) {
      json::value answer = ok("metadataPage", json::object{{"from", cursor}});
      // Leaving the loop here ends in the failure below, so an answer that is no object cannot
      // pass for a complete history.
      if (!answer.is_object()) break;
      EXPECT_EQ(answer.at("missingKeys"), 0);
      for (const auto& entry : answer.at("entries").as_array()) entries.push_back(entry);
      cursor = answer.at("next");
      if (cursor.is_null()) return entries;
    }
    ADD_FAILURE() << "the history never ended";
    return entries;
  }

  // The answer a server's cache of an identical earlier request gives to a sync that follows the
  // room's creation: the same request answered now by the server, with the new room cut back to its
  // first two events and the position left where it was, as it stood while the room was being made.
  StubAction stale_sync_answer(const StubRequest& request) {
    const std::string::size_type at = request.target.find("since=");
    // Skips the six characters of "since=" and reads up to the next "&": "since=s1&timeout=0"
    // gives "s1". Without a following "&" the count becomes very large and substr stops at the end
    // of the string.
    const std::string since = at == std::string::npos ? "" : request.target.substr(at + 6, request.target.find('&', at) - at - 6);
    const auto auth = request.headers.find("authorization");
    // Takes what follows the first space, so "Bearer abc" gives "abc". The request is then
    // repeated under the bridge's own token, as the answer depends on the account and device.
    const std::string token = auth == request.headers.end() ? "" : auth->second.substr(auth->second.find(' ') + 1);
    auto answer = test::http_request("GET", server.base_url + request.target, {}, token);
    // A sync without a since token has no position to go back to. This path does not raise
    // stale_answers, so the next sync is tried again.
    if (!answer || answer->status != 200 || since.empty()) return tovan::testing::respond_json(502, "{}");
    json::value body = answer->json();
    json::value* rooms = body.as_object().if_contains("rooms");
    json::value* join = rooms != nullptr ? rooms->as_object().if_contains("join") : nullptr;
    // Gives the loop something to refer to when the answer has no joined rooms.
    json::object empty;
    for (auto& [id, room] : join != nullptr ? join->as_object() : empty) {
      // The new room's events, wherever this answer put them (a long creation is a limited timeline).
      json::array events;
      for (const char* section : {"state", "timeline"})
        if (const json::value* list = room.as_object().contains(section) ? room.at(section).as_object().if_contains("events") : nullptr)
          for (const auto& e : list->as_array()) events.push_back(e);
      // A create event among the delivered events marks a room that is new since the last
      // position. Other rooms stay as the server sent them.
      const bool made_now = std::any_of(events.begin(), events.end(), [](const json::value& e) {
        return e.at("type") == "m.room.create";
      });
      if (!made_now) continue;
      // Keeps the creation and the memberships, which drops the name, the encryption and the owner
      // marker: the very things that would show the room to be the metadata room.
      json::array first;
      for (const auto& e : events)
        if (e.at("type") == "m.room.create" || e.at("type") == "m.room.member") first.push_back(e);
      // The state section is emptied as well, or the dropped events could still reach the bridge
      // through it. "limited": false then says that the timeline has no gap.
      room.as_object()["state"] = json::object{{"events", json::array()}};
      room.as_object()["timeline"] = json::object{{"events", std::move(first)}, {"limited", false}};
    }
    // Keeping the old position lets the next sync deliver the complete room. With the server's new
    // token, the events cut out here would be skipped.
    body.as_object()["next_batch"] = since;
    stale_answers++;
    return tovan::testing::respond_json(200, json::serialize(body));
  }

  // Atomic because the test sets it while the stub's handler reads it, which may happen on another
  // thread.
  std::atomic<Fault> fault{Fault::none};
  std::atomic<bool> room_made{false};
  std::atomic<int> stale_answers{0};
  // Declared after the three values its handler uses, so it is built after them and destroyed
  // before them. The order of these members must not be changed.
  StubServer stub{[this](const StubRequest& request) -> StubAction {
    const Fault now = fault.load();
    // Only notes that a creation was asked for. The request itself falls through to the end and is
    // forwarded, so the room really comes into being.
    if (now == Fault::stale_sync_after_creation && request.method == "POST" &&
        request.target.rfind("/_matrix/client/v3/createRoom", 0) == 0)
      room_made = true;
    // Holds for syncs after the creation and only until one stale answer was given, so the
    // following sync gets the truth.
    if (now == Fault::stale_sync_after_creation && room_made.load() && stale_answers.load() == 0 &&
        request.target.rfind("/_matrix/client/v3/sync", 0) == 0)
      return stale_sync_answer(request);
    // Limited to GET, so that a bridge which took the failure for a missing pointer could still
    // write one and be caught by the checks.
    if (now == Fault::pointer_read_fails && request.method == "GET" &&
        request.target.find("/account_data/io.tovanchat.metadata_room") != std::string::npos)
      return tovan::testing::respond_json(500, R"({"errcode":"M_UNKNOWN","error":"Internal server error"})");
    if (now == Fault::pages_stall && request.target.find("/messages") != std::string::npos)
      return tovan::testing::stall();
    if (now == Fault::sync_fails && request.target.rfind("/_matrix/client/v3/sync", 0) == 0)
      return tovan::testing::respond_json(500, R"({"errcode":"M_UNKNOWN","error":"Sync is down"})");
    return tovan::testing::forward();
  }};
};

TEST_F(MetadataRoomCommands, FirstCallMakesTheRoomAndItsPointerAndTheRoomListLeavesItOut) {
  // Shows that the pointer found after the command was written by it and did not exist before.
  EXPECT_EQ(pointer(), 404);
  const json::value made = ok("metadataRoom", json::object());
  ASSERT_TRUE(made.is_object() && made.at("roomId").is_string()) << json::serialize(made);
  const std::string room(made.at("roomId").as_string());
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(pointer(), (json::object{{"roomId", room}}));

  EXPECT_EQ(state_event(room, "m.room.name").at("content").at("name"), ".tovanchat");
  EXPECT_EQ(state_event(room, "m.room.encryption").at("content").at("algorithm"), "m.megolm.v1.aes-sha2");
  // The sender is checked along with the content, since a marker sent by anyone else counts as
  // missing.
  const json::value marker = state_event(room, "io.tovanchat.owner");
  EXPECT_EQ(marker.at("sender"), json::value(alice.user_id));
  EXPECT_EQ(marker.at("content"), (json::object{{"userId", alice.user_id}, {"version", 1}}));

  EXPECT_FALSE(listed(room));
  // The second call has to follow the pointer: same answer, and the count of creations stays at
  // one.
  EXPECT_EQ(ok("metadataRoom", json::object()), made);
  EXPECT_EQ(creations(), 1u) << "the pointer leads to the same room";
}

TEST_F(MetadataRoomCommands, APointedRoomThatFailsItsChecksGivesItsTextAndNothingIsMadeOrWritten) {
  const std::string refused(bridge::kMetadataRoomRefused);
  const std::string no_marker(bridge::kOwnerMarkerMissing);
  // Valid in every respect before Alice leaves it, so her membership is the only thing left to
  // refuse.
  const std::string left = valid_room(".tovanchat");
  ASSERT_TRUE(test::client_call(server, alice, "POST",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(left) + "/leave",
                                json::object()));
  // Bob is the administrator of this one and sent its marker for Alice; then he left.
  const std::string foreign_marker =
      room_of(bob, ".tovanchat", json::array{encryption_state(), owner_marker(alice.user_id)},
              json::array{json::value(alice.user_id)});
  ASSERT_TRUE(test::join_room(server, alice, foreign_marker));
  // With Bob gone Alice is the sole member, so the room does not fail for having a second one and
  // only the marker's sender is wrong.
  ASSERT_TRUE(test::client_call(server, bob, "POST",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(foreign_marker) + "/leave",
                                json::object()));
  struct Case {
    std::string what, room, text;
  };
  // The rows also fix the order of the checks: a room with neither encryption nor marker gets the
  // general refusal, and the text about the marker appears only once the room is encrypted. An
  // invited second member is enough to refuse a room, even before joining.
  const std::vector<Case> cases{
      {"a room Alice left", left, "Room is not joined or is unavailable: " + left},
      {"a room of someone else", room_of(bob, "Bob's", json::array{encryption_state()}),
       "Room is not joined or is unavailable: "},
      {"a second member invited",
       room_of(alice, ".tovanchat", json::array{encryption_state(), owner_marker(alice.user_id)},
               json::array{json::value(bob.user_id)}),
       refused},
      {"not encrypted", room_of(alice, ".tovanchat", json::array{owner_marker(alice.user_id)}), refused},
      {"not encrypted and no marker", room_of(alice, ".tovanchat", json::array{}), refused},
      {"encrypted without a marker", room_of(alice, ".tovanchat", json::array{encryption_state()}), no_marker},
      {"the marker sent by an administrator", foreign_marker, no_marker},
  };
  listed_rooms();  // the sync that brings the rooms
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(set_pointer(json::object{{"roomId", c.room}}));
    // Bob's room is created inside the table, so its ID was not at hand for the text. A text that
    // ends with the bare prefix gets the ID added here.
    const std::string text = c.text == "Room is not joined or is unavailable: " ? c.text + c.room : c.text;
    EXPECT_EQ(error("metadataRoom", json::object()), text);
    EXPECT_EQ(error("metadataWrite", json::object{{"transactionId", "never"}, {"data", json::object()}}), text);
    EXPECT_EQ(error("metadataPage", json::object()), text);
    EXPECT_EQ(pointer(), (json::object{{"roomId", c.room}})) << "the pointer stays";
  }
  EXPECT_EQ(creations(), 0u);
  // Reads every request the bridge sent: no message or other event went out to any room, although
  // metadataWrite was called for each case.
  for (const auto& request : stub.requests()) EXPECT_EQ(request.target.find("/send/"), std::string::npos) << request.target;
}

TEST_F(MetadataRoomCommands, ANumericPointerCountsAsNoneAndACaseVariantIsNeverAdopted) {
  // The content is an object with the right key but a number as its value, which must lead to the
  // search by name and not to an error.
  ASSERT_NO_FATAL_FAILURE(set_pointer(json::object{{"roomId", 5}}));
  const std::string variant = valid_room(".TovanChat");
  const std::string spaced = valid_room(".tovanchat ");
  const std::string unmarked = room_of(alice, ".tovanchat", json::array{encryption_state()});
  // Makes the three near misses known to the bridge first. Otherwise it would create a room merely
  // because it had not seen them.
  listed_rooms();
  const json::value made = ok("metadataRoom", json::object());
  ASSERT_TRUE(made.is_object()) << json::serialize(made);
  const json::value room = made.at("roomId");
  EXPECT_NE(room, json::value(variant));
  EXPECT_NE(room, json::value(spaced));
  EXPECT_NE(room, json::value(unmarked));
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(pointer(), (json::object{{"roomId", room}}));
  // A room that passes every check but the name is still listed as a chat.
  EXPECT_TRUE(listed(variant));
}

TEST_F(MetadataRoomCommands, OfTwoNamedRoomsTheValidOneIsAdopted) {
  // Has the exact name but no marker. Here it must be passed over and not end the search, whereas
  // a pointer to such a room gives an error.
  const std::string unmarked = room_of(alice, ".tovanchat", json::array{encryption_state()});
  const std::string valid = valid_room(".tovanchat");
  listed_rooms();
  EXPECT_EQ(ok("metadataRoom", json::object()), (json::object{{"roomId", valid}}));
  EXPECT_EQ(pointer(), (json::object{{"roomId", valid}}));
  EXPECT_EQ(creations(), 0u);
  EXPECT_TRUE(listed(unmarked));
  EXPECT_FALSE(listed(valid));
}

TEST_F(MetadataRoomCommands, AFailedPointerReadGivesItsTextAndMakesNoSecondRoom) {
  fault = Fault::pointer_read_fails;
  const std::string text = error("metadataRoom", json::object());
  EXPECT_NE(text.find("500"), std::string::npos) << text;
  EXPECT_NE(text.find("Internal server error"), std::string::npos) << text;
  // The same text as before shows that the write stops at the pointer read and does not get as far
  // as its own payload.
  EXPECT_EQ(error("metadataWrite", json::object{{"transactionId", "t"}}), text);
  // Taking the failed read for an absent pointer would create a room here, and the account could
  // end up with two.
  EXPECT_EQ(creations(), 0u);
  fault = Fault::none;
  // Still absent on the server, so the failed calls did not write a pointer either.
  EXPECT_EQ(pointer(), 404);
}

TEST_F(MetadataRoomCommands, ARoomMadeWithoutItsSyncIsAdoptedLaterInsteadOfASecondOne) {
  // Only syncs fail, so the creation succeeds on the server while the bridge does not learn of the
  // room.
  fault = Fault::sync_fails;
  const std::string text = error("metadataRoom", json::object());
  EXPECT_NE(text.find("Sync is down"), std::string::npos) << text;
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(pointer(), 404) << "no pointer before the room is known";
  fault = Fault::none;
  // With syncs working again, this one brings the room made earlier, so the next call can find it
  // by its name and adopt it.
  listed_rooms();
  const json::value adopted = ok("metadataRoom", json::object());
  ASSERT_TRUE(adopted.is_object()) << json::serialize(adopted);
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(pointer(), adopted);
  EXPECT_EQ(state_event(std::string(adopted.at("roomId").as_string()), "m.room.name").at("content").at("name"),
            ".tovanchat");
}

TEST_F(MetadataRoomCommands, ASyncAnsweredFromBeforeTheRoomWasCompleteIsFollowedByAnother) {
  // Without the room's encryption and marker, the room looks like a plain one that is not the user's.
  fault = Fault::stale_sync_after_creation;
  const json::value made = ok("metadataRoom", json::object());
  ASSERT_TRUE(made.is_object() && made.at("roomId").is_string()) << json::serialize(made);
  // Exactly one stale answer was given and the command still succeeded, so the bridge must have
  // synced again instead of judging the half-made room.
  EXPECT_EQ(stale_answers.load(), 1);
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(pointer(), made);
}

TEST_F(MetadataRoomCommands, RecordsGoOutWithVersionOneOncePerTransactionAndComeBackNewestFirst) {
  // Refused before a message is sent; the room is made all the same.
  EXPECT_EQ(error("metadataWrite", json::object{{"data", json::object{{"kind", "saved"}}}}), "transactionId is required");
  // The pointer exists although the write was refused, so finding or making the room comes before
  // the check of the transaction ID.
  const json::value room = pointer().at("roomId");
  ASSERT_TRUE(room.is_string());
  EXPECT_EQ(error("metadataWrite", json::object{{"transactionId", "bad"}, {"data", json::array{1}}}),
            bridge::kMetadataRecordNotObject);
  EXPECT_EQ(error("metadataWrite", json::object{{"transactionId", "bad"}, {"data", "text"}}),
            bridge::kMetadataRecordNotObject);

  // Missing data is allowed, unlike data of another type. The record then consists of the version
  // alone, as the last entry below confirms.
  const json::value bare = ok("metadataWrite", json::object{{"transactionId", "first"}});
  ASSERT_TRUE(bare.is_object()) << json::serialize(bare);
  EXPECT_EQ(bare.at("roomId"), room);
  const json::object saved{{"kind", "saved"},
                           {"item", json::object{{"roomId", "!r:x"}, {"eventId", "$e:x"}, {"description", "café"}}},
                           {"removed", false},
                           {"version", 7}};
  // The roomId in the payload is ignored and the record goes to the metadata room. The version 7
  // in the data is likewise replaced by 1.
  const json::value once = ok("metadataWrite", json::object{{"transactionId", "second"}, {"data", saved}, {"roomId", "!other:x"}});
  const json::value again = ok("metadataWrite", json::object{{"transactionId", "second"}, {"data", saved}});
  ASSERT_TRUE(once.is_object() && again.is_object());
  EXPECT_EQ(once.at("eventId"), again.at("eventId")) << "one transaction, one event";
  EXPECT_EQ(once.at("roomId"), room);

  // A plaintext message under Alice's name in the room is never a record.
  ASSERT_TRUE(test::send_event(server, alice, std::string(room.as_string()), "m.room.message",
                               json::object{{"msgtype", "m.text"},
                                            {"body", "Tovan Chat personal metadata"},
                                            {"io.tovanchat.metadata", json::object{{"kind", "settings"}, {"version", 1}}}}));

  const json::array entries = all_entries();
  // A `from` that is no text starts at the newest event, as none does.
  const json::value newest = ok("metadataPage", json::object{{"from", nullptr}});
  // A cursor of the wrong type, or a payload that is no object, is treated like a missing cursor
  // and not refused.
  EXPECT_EQ(ok("metadataPage", json::object{{"from", 5}}).at("entries"), newest.at("entries"));
  EXPECT_EQ(ok("metadataPage", json::array()).at("entries"), newest.at("entries"));
  // Two entries from four events' worth of attempts: the repeated transaction adds none and the
  // plaintext message is left out.
  ASSERT_EQ(entries.size(), 2u) << json::serialize(entries);
  json::object expected = saved;
  expected["version"] = 1;
  EXPECT_EQ(entries[0].at("id"), once.at("eventId"));
  EXPECT_EQ(entries[0].at("data"), expected);
  EXPECT_TRUE(entries[0].at("timestamp").is_int64());
  EXPECT_EQ(entries[1].at("id"), bare.at("eventId"));
  EXPECT_EQ(entries[1].at("data"), (json::object{{"version", 1}}));

  // The server holds only ciphertext.
  auto raw = test::client_call(server, alice, "GET",
                               "/_matrix/client/v3/rooms/" + test::encode_path_segment(std::string(room.as_string())) +
                                   "/event/" + test::encode_path_segment(std::string(once.at("eventId").as_string())));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->at("type"), "m.room.encrypted");

  // The preview of a record that this device can decrypt is its clear record.
  const json::value preview =
      ok("eventPreview", json::object{{"roomId", room}, {"eventId", once.at("eventId")}});
  ASSERT_TRUE(preview.is_object()) << json::serialize(preview);
  // Here "encrypted" says whether the preview is still unreadable on this device, not how the
  // event was sent. The same event gives true on the later device below.
  EXPECT_EQ(preview.at("encrypted"), false);
  EXPECT_EQ(preview.at("body"), "Tovan Chat personal metadata");
  EXPECT_EQ(preview.at("roomId"), room);
  EXPECT_EQ(preview.at("senderId"), json::value(alice.user_id));

  // A device of Alice's that signed in afterwards holds no key for these records.
  matrix::testing::TempFolder later_data;
  ::setenv("XDG_DATA_HOME", later_data.path.c_str(), 1);
  // Created only after XDG_DATA_HOME points to the new folder, so this bridge does not share the
  // first one's data.
  auto later = bridge::create_bridge();
  ASSERT_TRUE(later) << later.error();
  ASSERT_TRUE((*later)->command("login", json::object{{"homeserver", server.base_url},
                                                      {"userId", alice.user_id},
                                                      {"password", alice.password},
                                                      {"deviceName", "Tovan Chat later"},
                                                      {"storePassphrase", "later passphrase"}}));
  auto sealed = (*later)->command("eventPreview", json::object{{"roomId", room}, {"eventId", once.at("eventId")}});
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->at("kind"), "encrypted");
  EXPECT_EQ(sealed->at("encrypted"), true);
  auto page = (*later)->command("metadataPage", json::object{{"from", nullptr}});
  ASSERT_TRUE(page) << page.error();
  // Both encrypted records are counted as missing. The plaintext message needs no key and adds
  // nothing.
  EXPECT_EQ(page->at("missingKeys"), 2) << json::serialize(*page);
  EXPECT_EQ(page->at("entries"), json::array());
  ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
}

TEST_F(MetadataRoomCommands, AStalledPageTimesOutAfterEightSecondsAndTheNextCommandRunsAtOnce) {
  // The room is made before the fault is set, so the waiting measured below belongs to the page
  // request alone.
  const json::value made = ok("metadataRoom", json::object());
  fault = Fault::pages_stall;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error("metadataPage", json::object()), bridge::kMetadataPageTimedOut);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the command really waited and did not fail early. The upper one
  // leaves four seconds for slow machines.
  EXPECT_GE(waited, 8s);
  EXPECT_LT(waited, 12s);
  fault = Fault::none;
  const auto next = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("metadataRoom", json::object()), made);
  // Well under the eight-second limit, so the abandoned page request cannot still be holding up
  // the commands after it.
  EXPECT_LT(std::chrono::steady_clock::now() - next, 3s);
}

TEST_F(MetadataRoomCommands, APreviewShowsTheMessageAsFirstSent) {
  const std::string room = shared_room();
  const std::string original = *test::send_text(server, bob, room, "first words");
  // An edit as Matrix sends it: the new text stands in m.new_content, and m.replace points to the
  // original event.
  ASSERT_TRUE(test::send_event(
      server, bob, room, "m.room.message",
      json::object{{"msgtype", "m.text"},
                   {"body", "* second words"},
                   {"m.new_content", json::object{{"msgtype", "m.text"}, {"body", "second words"}}},
                   {"m.relates_to", json::object{{"rel_type", "m.replace"}, {"event_id", original}}}}));
  listed_rooms();
  const json::value preview = ok("eventPreview", json::object{{"roomId", room}, {"eventId", original}});
  ASSERT_TRUE(preview.is_object()) << json::serialize(preview);
  // The edit was synced before the preview was asked for, and the original text is still expected.
  EXPECT_EQ(preview.at("body"), "first words");
  EXPECT_EQ(preview.at("eventId"), json::value(original));
  EXPECT_EQ(preview.at("encrypted"), false);

  struct Case {
    json::value payload;
    std::string text;
  };
  // Well formed and on the run's own server, so it passes the ID parser and fails only because the
  // room is not known.
  const std::string unknown = "!unknown:" + server.server_name;
  // An absent eventId and an empty one give different texts: the empty string counts as present
  // and fails in the parser.
  for (const Case& c : std::vector<Case>{
           {json::array{1}, "roomId is required"},
           {json::object{{"roomId", unknown}}, "Room is not joined or is unavailable: " + unknown},
           {json::object{{"roomId", room}}, "eventId is required"},
           {json::object{{"roomId", room}, {"eventId", ""}}, "leading sigil is incorrect or missing"},
       }) {
    EXPECT_EQ(error("eventPreview", c.payload), c.text) << json::serialize(c.payload);
  }
  // A well-formed ID gets past the local checks, so the server's 404 must be found in the text.
  const std::string missing = error("eventPreview", json::object{{"roomId", room}, {"eventId", "$missing:" + server.server_name}});
  EXPECT_NE(missing.find("404"), std::string::npos) << missing;
}

}  // namespace
