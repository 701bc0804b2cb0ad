// The poll commands through the bridge's own command entry against the run's homeserver: Alice's
// bridge creates, votes, ends and pages polls; Bob (and in an encrypted room his own device) sees
// what went out and answers. Pages are counted with the core's tally, as the interface sees them.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json.h"
#include "bridge/bridge.h"
#include "bridge/polls/poll_events.h"
#include "core/poll_tally.h"
#include "encrypted_device.h"
#include "matrix/identifiers.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// Passed to sign_in by sign_in_bridge, so each test that opens the bridge does so with the same
// passphrase.
constexpr std::string_view kPassphrase = "poll command store passphrase";

// Putting the encryption event in initial_state makes the room encrypted from its creation, so
// there is no moment after it when a test could send into a still unencrypted room.
json::object encrypted_room_options() {
  return json::object{{"initial_state", json::array{{{"type", "m.room.encryption"},
                                                     {"state_key", ""},
                                                     {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
}

// SetUp stops at the server and its users. Opening the bridge is left to each test, because
// VotesWithoutTheirKeysAreMarkedMissing needs Bob's vote to be sent before the bridge's device
// exists.
class PollCommands : public tovan::bridge::testing::SignedInBridge {
 protected:
  // A fatal failure inside a helper returns from that helper alone. The wrapper makes SetUp return
  // too, so users are not registered on a server that did not start.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("poll"));
  }

  // The bridge must be open before it can sign in. Device tests that need Bob's keys shared with
  // the bridge, or withheld from it, depend on where this call stands relative to Bob's sends.
  void sign_in_bridge() {
    ASSERT_NO_FATAL_FAILURE(open_bridge());
    ASSERT_NO_FATAL_FAILURE(sign_in(kPassphrase));
  }

  // Runs the "rooms" command for its side effect and drops the result. Tests call it after a room
  // is made, or after another client has sent something the bridge has to know about, such as a
  // room key.
  void bridge_sync() { ok("rooms", nullptr); }

  // Room IDs contain "!" and ":", so the ID is encoded as one path segment. Callers append the
  // rest and must encode event IDs themselves.
  std::string room_path(const std::string& room) {
    return "/_matrix/client/v3/rooms/" + test::encode_path_segment(room);
  }

  // Reads one event through the client API as the given user, so in an encrypted room it returns
  // the ciphertext. A failed request is recorded and gives null, on which the caller's next at()
  // throws and ends the test.
  json::value event_seen_by(const test::TestUser& user, const std::string& room, const std::string& event_id) {
    auto event = test::client_call(server, user, "GET", room_path(room) + "/event/" + test::encode_path_segment(event_id));
    EXPECT_TRUE(event) << (event ? "" : event.error());
    return event ? *event : json::value(nullptr);
  }

  // The payload is taken by value, so the caller's copy stays unchanged and can be sent again. An
  // answer that is no object gives an empty event ID, which callers check before using it.
  std::string created(const std::string& room, json::object payload) {
    payload["roomId"] = room;
    // A transaction ID is made up only when the caller gave none. CreateSendsTheStartOnceAsDefined
    // relies on this to send the same ID twice.
    if (!payload.contains("transactionId")) payload["transactionId"] = test::unique_transaction_id();
    json::value sent = ok("pollCreate", payload);
    return sent.is_object() ? std::string(sent.at("eventId").as_string()) : std::string();
  }

  // Builds only the payload; the caller hands it to ok or error. The new transaction ID keeps two
  // votes in one test from being taken for a repeat of the first.
  json::object vote(const std::string& room, const std::string& poll, json::array answers) {
    return json::object{{"roomId", room}, {"eventId", poll}, {"answers", std::move(answers)},
                        {"transactionId", test::unique_transaction_id()}};
  }

  // confirmed goes into the payload as it is given. Tests pass false, or erase the key afterwards,
  // to reach the refusals.
  json::object end(const std::string& room, const std::string& poll, json::value confirmed = true) {
    return json::object{{"roomId", room}, {"eventId", poll}, {"confirmed", std::move(confirmed)},
                        {"transactionId", test::unique_transaction_id()}};
  }

  // The bridge's page of the poll counted by the core's tally, or the failure text as a string.
  json::value view(const std::string& room, const std::string& poll, json::value from = nullptr,
                   json::value* page_out = nullptr) {
    // A null from asks for the newest page; a string is the "next" cursor of an earlier view. The
    // raw page then goes to the tally, so one call covers both the bridge and the core.
    auto page = bridge->command("pollPage", json::object{{"roomId", room}, {"eventId", poll}, {"from", from}});
    if (!page) return json::value(page.error());
    // Handed out before the tally runs, so a test can inspect the raw events and flags next to the
    // counted result.
    if (page_out) *page_out = *page;
    // Alice's ID tells the tally whose votes are her own, which is what "myAnswers" reports. An
    // error from this stage comes back as a string, just like one from the bridge.
    auto counted = core::poll_page(*page, alice.user_id);
    return counted ? *counted : json::value(counted.error());
  }

  // A device's clear form of an event, once its syncs have brought the key.
  json::value opened_by(matrix::testing::Device& device, const std::string& room, const json::value& event) {
    // Tries up to 50 times with 200 ms between tries, so it waits about ten seconds plus the time
    // of the syncs before it gives up.
    matrix::DecryptedEvent opened;
    for (int i = 0; i < 50; ++i) {
      // The sync has to come before the attempt to decrypt, since the room key reaches the device
      // through it. The check is not fatal, so one failed sync leaves the later tries to run.
      EXPECT_TRUE(matrix::testing::run_async(device.client->sync(matrix::SyncSettings{})));
      opened = device.encryption->decrypt_room_event(room, event);
      if (!opened.undecryptable) break;
      std::this_thread::sleep_for(200ms);
    }
    // Reached both after success and after the last try. A failure here carries the device's
    // reason, and text that does not parse gives null to the caller.
    EXPECT_FALSE(opened.undecryptable) << opened.reason;
    auto parsed = base::parse_json(opened.json);
    return parsed ? *parsed : json::value(nullptr);
  }
};

TEST_F(PollCommands, CreateSendsTheStartOnceAsDefined) {
  sign_in_bridge();
  const std::string room = shared_room();
  bridge_sync();
  const std::string transaction = test::unique_transaction_id();
  // Spaces surround the question and an answer, and two fields have the wrong type. The expected
  // content below shows the texts trimmed, the string "2" read as a limit of 1, and "yes" read as
  // disclosed.
  json::object payload{{"question", "  Lunch?  "}, {"answers", {" Soup ", "Salad"}}, {"maxSelections", "2"},
                       {"undisclosed", "yes"}, {"transactionId", transaction}};
  const std::string first = created(room, payload);
  // Stops on an empty ID, since two failed sends would otherwise compare equal in the next check.
  ASSERT_FALSE(first.empty());
  // The same transaction ID again: the homeserver takes it for a repeat.
  EXPECT_EQ(created(room, payload), first);

  const json::value seen = event_seen_by(bob, room, first);
  EXPECT_EQ(seen.at("type"), "org.matrix.msc3381.poll.start");
  EXPECT_EQ(seen.at("sender"), json::value(alice.user_id));
  // Comparing the whole text also catches an extra or absent field. Answer IDs count from 0 while
  // the fallback text counts from 1, so "1. Soup" is answer-0.
  EXPECT_EQ(base::write_compact(seen.at("content")),
            R"({"org.matrix.msc1767.text":"Lunch?\n1. Soup\n2. Salad",)"
            R"("org.matrix.msc3381.poll.start":{"answers":[{"id":"answer-0","org.matrix.msc1767.text":"Soup"},)"
            R"({"id":"answer-1","org.matrix.msc1767.text":"Salad"}],"kind":"org.matrix.msc3381.poll.disclosed",)"
            R"("max_selections":1,"question":{"org.matrix.msc1767.text":"Lunch?"}}})");

  // Reads backwards from the newest event, so a second start made by the repeated send would show
  // up here. It has to run before the hidden poll below is created, which would raise the count to
  // two.
  auto messages = test::client_call(server, bob, "GET", room_path(room) + "/messages?dir=b&limit=50");
  ASSERT_TRUE(messages) << messages.error();
  int starts = 0;
  for (const auto& event : messages->at("chunk").as_array())
    starts += event.at("type") == json::value("org.matrix.msc3381.poll.start");
  EXPECT_EQ(starts, 1);

  // Hidden results, and a limit of two.
  const std::string hidden = created(room, {{"question", "Q"}, {"answers", {"a", "b", "c"}}, {"maxSelections", 2},
                                            {"undisclosed", true}});
  // The same two fields with their proper types, a number and a boolean, do take effect, unlike
  // the strings in the first payload.
  const json::value definition = event_seen_by(bob, room, hidden).at("content").at("org.matrix.msc3381.poll.start");
  EXPECT_EQ(definition.at("kind"), "org.matrix.msc3381.poll.undisclosed");
  EXPECT_EQ(definition.at("max_selections"), 2);
}

TEST_F(PollCommands, EncryptedPollCountsVotesFromBothSides) {
  // Bob's device has to exist before the bridge sends the poll, so that the room key can be shared
  // with it.
  matrix::testing::Device bob_device = matrix::testing::new_device(server, bob);
  ASSERT_TRUE(bob_device.encryption);
  sign_in_bridge();
  const std::string room = shared_room(encrypted_room_options());
  // Lets the bridge learn of the new room before it is asked to send there.
  bridge_sync();
  const std::string poll = created(room, {{"question", "Tea or coffee?"}, {"answers", {"Tea", "Coffee"}}});
  ASSERT_FALSE(poll.empty());

  // Nothing of the poll in the clear; Bob's device reads it.
  const json::value stored = event_seen_by(bob, room, poll);
  EXPECT_EQ(stored.at("type"), "m.room.encrypted");
  // The lower-case word comes from the question, and the search is case sensitive. The whole
  // stored event is searched, so a clear copy outside the content would be found too.
  EXPECT_EQ(json::serialize(stored).find("coffee"), std::string::npos);
  const json::value start = opened_by(bob_device, room, stored);
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start.at("type"), "org.matrix.msc3381.poll.start");
  EXPECT_EQ(start.at("content").at("org.matrix.msc3381.poll.start").at("question").at("org.matrix.msc1767.text"),
            "Tea or coffee?");

  // Bob's device votes the second answer; the page counts it.
  auto bob_vote = matrix::testing::run_async(bob_device.encryption->send_room_event(
      *matrix::parse_room_id(room), "org.matrix.msc3381.poll.response",
      json::object(poll_response_content(poll, json::array{"answer-1"}, true)), test::unique_transaction_id()));
  ASSERT_TRUE(bob_vote) << bob_vote.error();
  bridge_sync();  // brings Bob's room key
  json::value counted = view(room, poll);
  ASSERT_TRUE(counted.is_object()) << counted;
  // Tea is answer-0 and Coffee is answer-1, by position. An answer nobody chose is still listed,
  // with 0.
  EXPECT_EQ(counted.at("counts"), (json::object{{"answer-0", 0}, {"answer-1", 1}})) << counted;
  // Shows that Bob's vote was decrypted. VotesWithoutTheirKeysAreMarkedMissing covers the opposite
  // case.
  EXPECT_EQ(counted.at("missingKeys"), false);

  // Alice votes the first: the next page counts it at once, and Bob's device reads her choice.
  json::value sent = ok("pollVote", vote(room, poll, {"answer-0"}));
  // Fatal, because the event ID is read from this object further down.
  ASSERT_TRUE(sent.is_object());
  counted = view(room, poll);
  EXPECT_EQ(counted.at("counts"), (json::object{{"answer-0", 1}, {"answer-1", 1}})) << counted;
  EXPECT_EQ(counted.at("myAnswers"), json::array{"answer-0"});
  EXPECT_EQ(counted.at("voters"), 2);
  const json::value response = opened_by(bob_device, room, event_seen_by(bob, room, std::string(sent.at("eventId").as_string())));
  EXPECT_EQ(response.at("type"), "org.matrix.msc3381.poll.response");
  // The expected value comes from the same builder that made Bob's vote, so this checks that the
  // content survives sending and decryption. The literal texts in the other tests pin down its
  // exact form.
  EXPECT_EQ(response.at("content"), json::value(poll_response_content(poll, json::array{"answer-0"}, true)));

  // Alice ends it; Bob's device reads the end, and a vote after it is refused.
  sent = ok("pollEnd", end(room, poll));
  ASSERT_TRUE(sent.is_object());
  const json::value ended = opened_by(bob_device, room, event_seen_by(bob, room, std::string(sent.at("eventId").as_string())));
  EXPECT_EQ(ended.at("type"), "org.matrix.msc3381.poll.end");
  EXPECT_EQ(ended.at("content"), json::value(poll_end_content(poll, true)));
  EXPECT_EQ(view(room, poll).at("ended"), true);
  EXPECT_EQ(error("pollVote", vote(room, poll, {"answer-1"})), "This poll has ended. Refresh its results.");
  // Alice created the poll and confirms the end, so nothing but the earlier end can be the ground
  // for this refusal.
  EXPECT_EQ(error("pollEnd", end(room, poll)), "This poll has ended. Refresh its results.");
}

TEST_F(PollCommands, StablePollsGetStableVotesAndEnds) {
  sign_in_bridge();
  const std::string room = shared_room();
  // The braces matter: three around "body" make an array holding one object, while two would make
  // a plain object. The answers carry IDs of their own, "yes" and "no", not the answer-N form the
  // bridge gives.
  const json::object definition{{"question", {{"m.text", {{{"body", "Stable?"}}}}}},
                                {"kind", "m.poll.disclosed"},
                                {"max_selections", 1},
                                {"answers", {{{"m.id", "yes"}, {"m.text", {{{"body", "Yes"}}}}},
                                             {{"m.id", "no"}, {"m.text", {{{"body", "No"}}}}}}}};
  auto bobs = test::send_event(server, bob, room, "m.poll.start", json::object{{"m.poll", definition}});
  ASSERT_TRUE(bobs) << bobs.error();
  // Alice's own stable poll, from another of her clients.
  auto alices = test::send_event(server, alice, room, "m.poll.start", json::object{{"m.poll", definition}});
  ASSERT_TRUE(alices) << alices.error();
  // Follows both starts, as neither was sent through the bridge.
  bridge_sync();

  json::value sent = ok("pollVote", vote(room, *bobs, {"no"}));
  ASSERT_TRUE(sent.is_object());
  json::value seen = event_seen_by(bob, room, std::string(sent.at("eventId").as_string()));
  // The vote takes its event type from the start it answers: m.poll.start gets m.poll.response,
  // where the polls created by the bridge get the org.matrix.msc3381 form.
  EXPECT_EQ(seen.at("type"), "m.poll.response");
  EXPECT_EQ(base::write_compact(seen.at("content")),
            R"({"m.relates_to":{"event_id":")" + *bobs + R"(","rel_type":"m.reference"},"m.selections":["no"]})");
  // Not Alice's poll: she cannot end it, confirmed or not.
  EXPECT_EQ(error("pollEnd", end(room, *bobs)), "Only the poll creator can confirm ending this poll.");
  // Her own, but without the confirmation.
  EXPECT_EQ(error("pollEnd", end(room, *alices, false)), "Only the poll creator can confirm ending this poll.");
  // With the key absent altogether the refusal is the same as with false, so a caller has to state
  // the confirmation.
  json::object unconfirmed = end(room, *alices);
  unconfirmed.erase("confirmed");
  EXPECT_EQ(error("pollEnd", unconfirmed), "Only the poll creator can confirm ending this poll.");
  // Alice may end this poll, so an end sent by mistake in the refused attempts would show here.
  EXPECT_EQ(view(room, *alices).at("ended"), false);

  sent = ok("pollEnd", end(room, *alices));
  ASSERT_TRUE(sent.is_object());
  seen = event_seen_by(bob, room, std::string(sent.at("eventId").as_string()));
  EXPECT_EQ(seen.at("type"), "m.poll.end");
  EXPECT_EQ(base::write_compact(seen.at("content")),
            R"({"m.relates_to":{"event_id":")" + *alices + R"(","rel_type":"m.reference"},"m.text":[{"body":"Poll ended"}]})");
  const json::value counted = view(room, *bobs);
  // Object equality in Boost.JSON ignores key order, so it does not matter that the poll lists
  // "yes" first.
  EXPECT_EQ(counted.at("counts"), (json::object{{"no", 1}, {"yes", 0}})) << counted;
}

TEST_F(PollCommands, HostileStartsAndResponsesCountForNothing) {
  sign_in_bridge();
  const std::string room = shared_room();
  bridge_sync();
  // Builds n answers with the IDs a0 to a(n-1). The IDs differ, so a refusal of a long list is not
  // about duplicates.
  auto answers = [](int n) {
    json::array list;
    for (int i = 0; i < n; ++i) list.push_back(json::object{{"id", "a" + std::to_string(i)}, {"org.matrix.msc1767.text", "x"}});
    return list;
  };
  // Sends the event straight from Bob's client, past the bridge's pollCreate and whatever it would
  // do to the input. The question is filled in here, so it is not the cause of an error below.
  auto start = [&](json::object definition) {
    definition["question"] = json::object{{"org.matrix.msc1767.text", "Q"}};
    auto sent = test::send_event(server, bob, room, "org.matrix.msc3381.poll.start",
                                 json::object{{"org.matrix.msc3381.poll.start", std::move(definition)}});
    EXPECT_TRUE(sent) << sent.error();
    return sent ? *sent : std::string();
  };
  // Paired below with the short ID "b". The two differ, so the length is what draws the error
  // about IDs, although its text also mentions duplicates.
  const std::string long_id(129, 'i');
  struct Bad {
    std::string poll;
    std::string text;
  };
  // The starts are sent while this list is being built, so the polls are in the room before the
  // loop looks at the first one.
  const std::vector<Bad> bad = {
      {start({{"answers", answers(21)}}), "Invalid poll definition"},
      {start({{"answers", answers(2)}, {"max_selections", 0}}), "Invalid poll definition"},
      {start({{"answers", "a, b"}}), "Poll answers unavailable"},
      {start({{"answers", {{{"id", long_id}}, {{"id", "b"}}}}}), "Invalid or duplicate poll answer IDs"},
  };
  for (const auto& [poll, text] : bad) {
    EXPECT_EQ(view(room, poll), json::value(text));
    // The bridge itself refuses no such vote that it cannot check; the dialog offers none.
  }

  // No max_selections is given, and the poll is still valid; the limit then counts as one.
  const std::string poll = start({{"answers", answers(2)}, {"kind", "org.matrix.msc3381.poll.disclosed"}});
  auto respond = [&](const test::TestUser& user, json::array chosen) {
    auto sent = test::send_event(server, user, room, "org.matrix.msc3381.poll.response",
                                 json::value(poll_response_content(poll, chosen, true)));
    EXPECT_TRUE(sent) << sent.error();
  };
  respond(bob, {"a0", "a1"});  // more than the limit of one
  respond(alice, {"nope"});    // an answer the poll lacks
  // Bob's end of his own poll ends it; Alice's end of it would not.
  auto foreign_end = test::send_event(server, alice, room, "org.matrix.msc3381.poll.end",
                                      json::value(poll_end_content(poll, true)));
  ASSERT_TRUE(foreign_end);
  // Bob's two choices are not cut down to the first one: the response counts for nothing, so a0
  // stays at 0 and he is no voter either.
  json::value counted = view(room, poll);
  EXPECT_EQ(counted.at("counts"), (json::object{{"a0", 0}, {"a1", 0}})) << counted;
  EXPECT_EQ(counted.at("voters"), 0);
  EXPECT_EQ(counted.at("ended"), false);
  // A vote still goes out: Alice's recorded end of Bob's poll is not an end.
  EXPECT_TRUE(ok("pollVote", vote(room, poll, {"a1"})).is_object());

  // A redacted start.
  ASSERT_TRUE(test::client_call(server, bob, "PUT",
                                room_path(room) + "/redact/" + test::encode_path_segment(poll) + "/" +
                                    test::unique_transaction_id(),
                                json::object()));
  // Redaction strips the start's content, so there is no definition left to count against. The
  // vote that went out a moment ago is now refused with the same text.
  EXPECT_EQ(view(room, poll), json::value("This poll is unavailable or removed."));
  EXPECT_EQ(error("pollVote", vote(room, poll, {"a1"})), "This poll is unavailable or removed.");
}

TEST_F(PollCommands, PagesOfRelationsCompleteTheCounts) {
  sign_in_bridge();
  test::TestUser carol;
  ASSERT_NO_FATAL_FAILURE(register_user(carol, "poll-carol"));
  // The public preset lets Carol join without an invitation.
  const std::string room = shared_room(json::object{{"preset", "public_chat"}});
  ASSERT_TRUE(test::join_room(server, carol, room));
  bridge_sync();
  const std::string poll = created(room, {{"question", "Many?"}, {"answers", {"One", "Two"}}});
  ASSERT_FALSE(poll.empty());
  // Returns nothing, as a fatal check requires. Callers wrap it so that the first failed send
  // stops the test.
  auto respond = [&](const test::TestUser& user, std::string_view answer) {
    auto sent = test::send_event(server, user, room, "org.matrix.msc3381.poll.response",
                                 json::value(poll_response_content(poll, json::array{answer}, true)));
    ASSERT_TRUE(sent) << sent.error();
  };
  // Carol's vote is the oldest; Bob's 149 answers follow, so the newest page holds only his.
  ASSERT_NO_FATAL_FAILURE(respond(carol, "answer-0"));
  // The last round is i = 148, which is even, so Bob's latest vote is answer-1. His earlier 148
  // must not add to the counts.
  for (int i = 0; i < 149; ++i) ASSERT_NO_FATAL_FAILURE(respond(bob, i % 2 == 0 ? "answer-1" : "answer-0"));

  json::value page;
  json::value first = view(room, poll, nullptr, &page);
  ASSERT_TRUE(first.is_object()) << first;
  ASSERT_TRUE(first.at("next").is_string()) << first;
  EXPECT_EQ(first.at("incomplete"), true);
  // The 100 newest of 150 responses are Bob's, and they count as one vote. Carol's is still
  // unread, so answer-0 stands at 0 and the result is marked incomplete.
  EXPECT_EQ(first.at("counts"), (json::object{{"answer-0", 0}, {"answer-1", 1}})) << first;
  EXPECT_EQ(page.at("events").as_array().size(), 100u);

  json::value second = view(room, poll, first.at("next"), &page);
  ASSERT_TRUE(second.is_object()) << second;
  // A null cursor means that no older relations are left, and the counts are then complete.
  EXPECT_EQ(second.at("next"), nullptr);
  EXPECT_EQ(second.at("incomplete"), false);
  EXPECT_EQ(second.at("counts"), (json::object{{"answer-0", 1}, {"answer-1", 1}})) << second;
  EXPECT_EQ(second.at("voters"), 2);
  // The second page holds the earlier 100 events as well as the 50 new ones. The tally therefore
  // works on the full set, and Bob's latest vote still outweighs his older ones.
  EXPECT_EQ(page.at("events").as_array().size(), 150u);

  // The server repeating a cursor adds no vote twice.
  json::value again = view(room, poll, first.at("next"), &page);
  EXPECT_EQ(again.at("counts"), second.at("counts"));
  EXPECT_EQ(page.at("events").as_array().size(), 150u);
}

TEST_F(PollCommands, VotesWithoutTheirKeysAreMarkedMissing) {
  // Alice's other client starts a poll in the clear; Bob's device votes before the bridge's
  // device exists, so the bridge never gets that room key.
  matrix::testing::Device bob_device = matrix::testing::new_device(server, bob);
  ASSERT_TRUE(bob_device.encryption);
  const std::string room = shared_room(encrypted_room_options());
  auto poll = test::send_event(server, alice, room, "org.matrix.msc3381.poll.start",
                               json::value(poll_start_content("Keys?", {"Yes", "No"}, 1, false)));
  ASSERT_TRUE(poll) << poll.error();
  // Bob's device syncs first, so it knows the room before it sends an encrypted vote there.
  ASSERT_TRUE(matrix::testing::run_async(bob_device.client->sync(matrix::SyncSettings{})));
  auto bob_vote = matrix::testing::run_async(bob_device.encryption->send_room_event(
      *matrix::parse_room_id(room), "org.matrix.msc3381.poll.response",
      json::object(poll_response_content(*poll, json::array{"answer-0"}, true)), test::unique_transaction_id()));
  ASSERT_TRUE(bob_vote) << bob_vote.error();

  // Signing in any earlier would let Bob's device share its room key with the bridge, and the vote
  // would then be readable.
  sign_in_bridge();
  bridge_sync();
  json::value page;
  const json::value counted = view(room, *poll, nullptr, &page);
  ASSERT_TRUE(counted.is_object()) << counted;
  EXPECT_EQ(page.at("missingKeys"), true);
  // The vote that cannot be decrypted is left out of the events; only the missingKeys flag tells
  // of it.
  EXPECT_EQ(page.at("events").as_array().size(), 0u);
  EXPECT_EQ(counted.at("missingKeys"), true);
  // There is a single vote in the room, so the missing key, not an unread page, makes the count
  // incomplete.
  EXPECT_EQ(counted.at("incomplete"), true);
  EXPECT_EQ(counted.at("voters"), 0);
}

}  // namespace
