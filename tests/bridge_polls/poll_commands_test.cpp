// The poll commands without a homeserver: the events as they go out, how a start is read, the
// ended and selection tests, the checks that come before any request, and against a scripted
// server the faults a real one cannot show (an encryption state that cannot be learned, relations
// that stall).

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "bridge/bridge_state.h"
#include "bridge/polls/poll_commands.h"
#include "bridge/polls/poll_events.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "tests/support/stub_server.h"
#include "tests/bridge/state_without_client.h"
#include "tests/bridge/stub_account.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;
using tovan::testing::respond_json;
using tovan::testing::stall;
using tovan::testing::StubAction;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

namespace {

// The room that StubAccount has joined; the unknown-room case needs a different ID.
constexpr std::string_view kRoom = "!room:example.org";
// Default sender of the start and end events below, so an end counts as the poll creator's own
// unless a case passes another sender.
constexpr std::string_view kMe = "@me:example.org";

json::value parse(std::string_view text) { return json::parse(text); }

// Folds success and failure into one string, so a table of cases needs a single expected column
// for both the compact JSON and the error message.
std::string text_of(const base::Result<json::object>& result) {
  return result ? base::write_compact(*result) : result.error();
}

// The event ID "$poll" and the time 100 are what end_event() and the ended cases are set against:
// an end at 99 is too early, one at 100 is not.
json::object start_event(std::string_view type, json::object content, std::string_view sender = kMe) {
  return json::object{{"type", type}, {"event_id", "$poll"}, {"sender", sender}, {"origin_server_ts", 100},
                      {"content", std::move(content)}};
}

// Also used for responses and reactions, as the type is free. The relation is written after the
// caller's content and replaces an `m.relates_to` given there, so a case that needs another target
// or relation type has to change the finished event. The default time of 200 lies after the
// start's 100.
json::object end_event(std::string_view type, json::object content, std::string_view sender = kMe,
                       std::int64_t ts = 200) {
  content["m.relates_to"] = json::object{{"rel_type", "m.reference"}, {"event_id", "$poll"}};
  return json::object{{"type", type}, {"event_id", "$end"}, {"sender", sender}, {"origin_server_ts", ts},
                      {"content", std::move(content)}};
}

// Works on its own copy and sets a top-level key, adding it or replacing its value. This is how a
// case gets an event the builders cannot make, such as one whose `content` is a string.
json::object with(json::object event, std::string_view key, json::value value) {
  event[key] = std::move(value);
  return event;
}

}  // namespace

TEST(PollEvents, StartGoesOutUnderTheUnstableNamesWithItsFallback) {
  // The whole text is compared, so a change in key order fails too. The fallback text numbers the
  // answers from 1 while their IDs count from 0: "1. Soup" is `answer-0`.
  EXPECT_EQ(base::write_compact(poll_start_content("Lunch?", {"Soup", "Salad"}, 1, false)),
            R"({"org.matrix.msc1767.text":"Lunch?\n1. Soup\n2. Salad",)"
            R"("org.matrix.msc3381.poll.start":{"answers":[{"id":"answer-0","org.matrix.msc1767.text":"Soup"},)"
            R"({"id":"answer-1","org.matrix.msc1767.text":"Salad"}],"kind":"org.matrix.msc3381.poll.disclosed",)"
            R"("max_selections":1,"question":{"org.matrix.msc1767.text":"Lunch?"}}})");
  // Twenty answers with a limit of twenty is the largest poll that pollCreate takes. IDs start at
  // 0, so the last one is `answer-19`. The final argument picks the kind: false gave disclosed
  // above, true gives undisclosed here.
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("a" + std::to_string(i));
  json::object many = poll_start_content("Q", twenty, 20, true);
  const json::object& definition = many.at("org.matrix.msc3381.poll.start").as_object();
  EXPECT_EQ(definition.at("answers").as_array().back().at("id"), "answer-19");
  EXPECT_EQ(definition.at("kind"), "org.matrix.msc3381.poll.undisclosed");
  EXPECT_EQ(definition.at("max_selections"), 20);
}

TEST(PollEvents, VotesAndEndsFollowTheirStartsNaming) {
  struct Case {
    std::string start_type;
    std::string response_type, response, end_type, end;
  };
  // Deliberately out of order: both expected responses list `answer-1` first, so the voter's order
  // has to survive.
  const json::array answers{"answer-1", "answer-0"};
  for (const auto& c : std::vector<Case>{
           {"org.matrix.msc3381.poll.start", "org.matrix.msc3381.poll.response",
            R"({"m.relates_to":{"event_id":"$p","rel_type":"m.reference"},"org.matrix.msc3381.poll.response":{"answers":["answer-1","answer-0"]}})",
            "org.matrix.msc3381.poll.end",
            R"({"m.relates_to":{"event_id":"$p","rel_type":"m.reference"},"org.matrix.msc1767.text":"Poll ended","org.matrix.msc3381.poll.end":{}})"},
           {"m.poll.start", "m.poll.response",
            R"({"m.relates_to":{"event_id":"$p","rel_type":"m.reference"},"m.selections":["answer-1","answer-0"]})",
            "m.poll.end", R"({"m.relates_to":{"event_id":"$p","rel_type":"m.reference"},"m.text":[{"body":"Poll ended"}]})"},
       }) {
    // The naming is decided once, from the start's type, and handed to all four builders. A
    // response or end therefore cannot mix the two namings: an `m.poll.start` gets `m.selections`
    // and `m.text`, an unstable start gets the `org.matrix` keys.
    const bool unstable = uses_unstable_names(c.start_type);
    EXPECT_EQ(poll_response_type(unstable), c.response_type);
    EXPECT_EQ(base::write_compact(poll_response_content("$p", answers, unstable)), c.response);
    EXPECT_EQ(poll_end_type(unstable), c.end_type);
    EXPECT_EQ(base::write_compact(poll_end_content("$p", unstable)), c.end);
  }
  // The decision goes by prefix and not by a list of known poll types: a type nobody defined under
  // `org.matrix.` counts as unstable, while the bare `org.matrix` does not.
  EXPECT_FALSE(uses_unstable_names("org.matrix"));
  EXPECT_TRUE(uses_unstable_names("org.matrix.other"));
}

TEST(PollEvents, LoadsAStartOfEitherNaming) {
  // An empty answer list is enough here, because loading hands the definition back as it stands
  // and does not check the number of answers.
  const json::object definition{{"answers", json::array()}};
  struct Case {
    std::string what;
    json::value event;
    std::string expected;
  };
  // Two failures are told apart. An event that is null, redacted, or not of a poll start type is
  // unavailable, even when it carries a good `m.poll`. A start whose content gives no usable
  // definition is invalid. The type does not fix the key: a stable type may hold the unstable key.
  // The first key found settles the matter, so the string "x" under the unstable key fails
  // although a good `m.poll` stands beside it.
  for (const auto& c : std::vector<Case>{
           {"unstable", start_event("org.matrix.msc3381.poll.start", {{"org.matrix.msc3381.poll.start", definition}}),
            R"({"answers":[]})"},
           {"stable type, unstable key",
            start_event("m.poll.start", {{"org.matrix.msc3381.poll.start", {{"max_selections", 2}}}}),
            R"({"max_selections":2})"},
           {"only m.poll.start", start_event("m.poll.start", {{"m.poll.start", definition}}), R"({"answers":[]})"},
           {"first key decides", start_event("m.poll.start", {{"org.matrix.msc3381.poll.start", "x"}, {"m.poll", definition}}),
            "Invalid poll"},
           {"no definition", start_event("m.poll.start", {{"body", "x"}}), "Invalid poll"},
           {"no content", with(start_event("m.poll.start", {}), "content", "x"), "Invalid poll"},
           {"redacted", with(start_event("m.poll.start", {{"m.poll", definition}}), "unsigned",
                             json::object{{"redacted_because", json::object()}}),
            "This poll is unavailable or removed."},
           {"undecryptable", start_event("m.room.encrypted", {{"ciphertext", "..."}}), "This poll is unavailable or removed."},
           {"a message", start_event("m.room.message", {{"m.poll", definition}}), "This poll is unavailable or removed."},
           {"null", json::value(nullptr), "This poll is unavailable or removed."},
       })
    EXPECT_EQ(text_of(load_poll_start(c.event)), c.expected) << c.what;
}

TEST(PollCommands, OnlyTheCreatorsRecordedEndEndsAPoll) {
  // The start has no content, so the outcomes below rest on its ID, sender and time and on the end
  // event itself.
  const json::value start = start_event("org.matrix.msc3381.poll.start", {});
  struct Case {
    std::string what;
    json::value end;
    bool ended;
  };
  // The relation is changed after building, since end_event() would overwrite one passed in with
  // the content.
  json::object other_poll = end_event("m.poll.end", {});
  other_poll["content"].as_object()["m.relates_to"].as_object()["event_id"] = "$other";
  json::object annotation = end_event("m.poll.end", {});
  annotation["content"].as_object()["m.relates_to"].as_object()["rel_type"] = "m.annotation";
  // An end counts when its type is a poll end, it refers to this poll by `m.reference`, its sender
  // is the start's sender and its time is not before the start's. With the start at 100, an end at
  // 99 is refused and one at 100 accepted. The unstable end must also carry its own object, which
  // the stable one can do without.
  for (const auto& c : std::vector<Case>{
           {"stable end", end_event("m.poll.end", {}), true},
           {"unstable end with its object", end_event("org.matrix.msc3381.poll.end", {{"org.matrix.msc3381.poll.end", json::object()}}), true},
           {"unstable end without its object", end_event("org.matrix.msc3381.poll.end", {}), false},
           {"end by someone else", end_event("m.poll.end", {}, "@other:example.org"), false},
           {"end older than the start", end_event("m.poll.end", {}, kMe, 99), false},
           {"end at the start's time", end_event("m.poll.end", {}, kMe, 100), true},
           {"end of another poll", other_poll, false},
           {"not a reference", annotation, false},
           {"a response", end_event("m.poll.response", {}), false},
       })
    EXPECT_EQ(poll_has_ended({c.end}, start), c.ended) << c.what;
  // With no relations recorded the poll is still open.
  EXPECT_FALSE(poll_has_ended({}, start));
}

TEST(PollCommands, SelectionsNameDistinctAnswersOfThePoll) {
  // Four shapes of answer: an `id`, an `m.id`, a numeric `id` beside a text `m.id`, and a bare
  // string. Only the first two can be selected, as "a" and "b"; in the third the number hides the
  // `m.id`, which is not used as a substitute.
  const json::object definition = parse(R"({"answers":[{"id":"a"},{"m.id":"b"},{"id":3,"m.id":"c"},"d"]})").as_object();
  struct Case {
    std::string selection;
    bool valid;
  };
  // An empty selection is valid. Otherwise each entry must be a string that names an answer, and
  // no answer may be named twice. Order is free: ["b","a"] passes, ["a","a"] does not.
  for (const auto& c : std::vector<Case>{
           {R"([])", true},
           {R"(["a"])", true},
           {R"(["b","a"])", true},
           {R"(["a","a"])", false},
           {R"(["c"])", false},  // that answer's ID is its `id`, a number
           {R"(["d"])", false},
           {R"(["z"])", false},
           {R"([1])", false},
       })
    EXPECT_EQ(validate_poll_selection(parse(c.selection).as_array(), definition), c.valid) << c.selection;
  // Without answers no ID can match, yet the empty selection stays valid even when the definition
  // has no `answers` key at all.
  EXPECT_FALSE(validate_poll_selection(json::array{"a"}, parse(R"({"answers":[]})").as_object()));
  EXPECT_TRUE(validate_poll_selection(json::array{}, parse(R"({})").as_object()));
}

TEST(PollCommands, PagesListEveryPollRelationOfThisStart) {
  const json::value start = start_event("org.matrix.msc3381.poll.start", {});
  // Each event breaks a different rule that one might expect to apply: a plain response, one with
  // another relation type, a reaction, and an end by someone other than the creator. They get
  // their own event IDs because end_event() gives "$end" to whatever it builds.
  std::vector<json::value> recorded = {
      end_event("m.poll.response", {}),
      with(end_event("org.matrix.msc3381.poll.response", {}), "event_id", "$annotated"),
      with(end_event("m.reaction", {}), "event_id", "$reaction"),
      with(end_event("m.poll.end", {}, "@other:example.org"), "event_id", "$other-end"),
  };
  // A poll response that is not an `m.reference` is still listed; poll_has_ended() is stricter and
  // refuses an end with this relation type.
  recorded[1].as_object()["content"].as_object()["m.relates_to"].as_object()["rel_type"] = "m.annotation";
  json::object elsewhere = end_event("m.poll.response", {});
  elsewhere["event_id"] = "$elsewhere";
  elsewhere["content"].as_object()["m.relates_to"].as_object()["event_id"] = "$another-poll";
  recorded.push_back(elsewhere);
  std::vector<std::string> kept;
  for (const auto& event : select_poll_relations(recorded, start)) kept.emplace_back(event.at("event_id").as_string());
  // Selection goes by event type and target: "$reaction" falls out for its type and "$elsewhere"
  // for its target, and the rest keep their order. "$other-end" is listed although it does not end
  // the poll, so being on a page says nothing about whether an end is valid.
  EXPECT_EQ(kept, (std::vector<std::string>{"$end", "$annotated", "$other-end"}));
}

namespace {

// A bridge state signed in as @me:example.org against a scripted server, with a new device's
// encryption and the one room joined.
struct StubPollBridge {
  // The state is built without a client and then given the stub account's. A failed encryption
  // setup is reported with EXPECT, since the ASSERT macros return from the function and cannot be
  // used in a constructor; the state then keeps the encryption it had.
  explicit StubPollBridge(const StubServer& server) : account(server, kRoom) {
    state = tovan::bridge::testing::state_without_client();
    state.client = account.client;
    auto encryption = matrix::Encryption::create_for_new_device(account.client);
    EXPECT_TRUE(encryption) << (encryption ? "" : encryption.error());
    if (encryption) state.encryption = *encryption;
  }

  // Runs the command on the state's own executor and waits for its result, so a test can look at
  // the server's requests as soon as this returns.
  base::Result<json::value> run(std::string_view name, json::value payload) {
    return run_to_completion(state.runtime->executor(),
                             handle_poll_command(name, std::move(payload), state, state.client));
  }

  // For cases that expect a failure. A command that succeeds by mistake gives "<ok: ...>", which
  // matches none of the expected messages and shows the answer in the test output.
  std::string error(std::string_view name, json::value payload) {
    auto result = run(name, std::move(payload));
    return result ? "<ok: " + base::write_compact(*result) + ">" : result.error();
  }

  // Declared before `state`: members are destroyed in reverse order, so the state, which shares
  // this account's client, goes first.
  tovan::bridge::testing::StubAccount account;
  BridgeState state;
};

// `substr` stops at the end of the text, so a text shorter than the prefix compares unequal
// instead of reading past the end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Sent for any single-event lookup. The sender is the signed-in user, so the poll is the user's
// own to end, and `answer-0` exists for the vote below.
const std::string kUnstableStart =
    R"({"type":"org.matrix.msc3381.poll.start","event_id":"$poll","sender":"@me:example.org","origin_server_ts":1,)"
    R"("room_id":"!room:example.org","content":{"org.matrix.msc3381.poll.start":{"question":{"org.matrix.msc1767.text":"Q"},)"
    R"("answers":[{"id":"answer-0","org.matrix.msc1767.text":"A"},{"id":"answer-1","org.matrix.msc1767.text":"B"}],)"
    R"("max_selections":1,"kind":"org.matrix.msc3381.poll.disclosed"}}})";

// The poll itself always loads; what varies is whether its relations come back empty or never.
// State requests get a 500 and not a 404, because in Matrix a 404 would mean the room has no such
// state, that is, no encryption, whereas a server error leaves the question open.
StubAction poll_server(const StubRequest& request, bool stall_relations) {
  if (request.target.find("/event/") != std::string::npos) return respond_json(200, kUnstableStart);
  if (request.target.find("/relations/") != std::string::npos) {
    if (stall_relations) return stall();
    return respond_json(200, R"({"chunk":[]})");
  }
  if (request.target.find("/state/m.room.encryption") != std::string::npos || request.target.find("/state") != std::string::npos)
    return respond_json(500, R"({"errcode":"M_UNKNOWN","error":"state unavailable"})");
  return respond_json(404, R"({"errcode":"M_UNRECOGNIZED","error":"not here"})");
}

}  // namespace

TEST(PollCommands, ChecksComeBeforeAnyRequest) {
  StubServer server([](const StubRequest& request) { return poll_server(request, false); });
  StubPollBridge bridge(server);
  // `maxSelections` is left out when null, so most cases send no limit. A null question does go
  // into the payload and is reported just like a missing one.
  auto create = [](json::value question, json::value answers, json::value max = nullptr,
                   json::value transaction = "txn") {
    json::object payload{{"roomId", kRoom}, {"question", question}, {"answers", answers}, {"transactionId", transaction}};
    if (!max.is_null()) payload["maxSelections"] = max;
    return payload;
  };
  // The euro sign takes three bytes in UTF-8, so 43 of them make 129 bytes. The limit of 128 on
  // transaction IDs thus counts bytes: 43 characters are already too many.
  std::string three_byte_129;
  for (int i = 0; i < 43; ++i) three_byte_129 += "\u20ac";
  // One character above the question limit of 500, each of them outside the basic plane and four
  // bytes long in UTF-8.
  std::string astral_501;
  for (int i = 0; i < 501; ++i) astral_501 += "\U0001F600";
  // The number 1 plus twenty texts makes 21 entries. The first is no valid answer, so getting the
  // count message rather than "Invalid poll answer" shows that the count is checked before the
  // entries.
  json::array twenty_one{1};
  for (int i = 1; i < 21; ++i) twenty_one.push_back(json::value("a" + std::to_string(i)));
  const json::array two{"Soup", "Salad"};
  struct Case {
    std::string what;
    std::string name;
    json::value payload;
    std::string expected;
  };
  // Many payloads break more than one rule, and the expected message fixes which check comes
  // first: room, then transaction ID, then question, then answers. A blank question with a
  // 129-byte transaction ID reports the ID; with 128 bytes the ID passes and the question is
  // reported. Changing the order of the checks changes these messages.
  const std::vector<Case> cases = {
      {"no room", "pollCreate", json::object{{"question", "Q"}}, "roomId is required"},
      {"unknown room", "pollPage", json::object{{"roomId", "!nope:example.org"}, {"eventId", "$p"}},
       "Room is not joined or is unavailable: !nope:example.org"},
      {"bad room id", "pollVote", json::object{{"roomId", "room"}}, "leading sigil is incorrect or missing"},
      {"no transaction", "pollCreate", json::object{{"roomId", kRoom}}, "transactionId is required"},
      {"transaction before question", "pollCreate", create(5, "x", nullptr, ""), "Invalid poll transaction ID"},
      {"129 ASCII bytes", "pollCreate", create(" ", two, nullptr, json::string(std::string(129, 't'))),
       "Invalid poll transaction ID"},
      {"129 bytes of three", "pollCreate", create(" ", two, nullptr, json::string(three_byte_129)),
       "Invalid poll transaction ID"},
      {"128 bytes pass", "pollCreate", create(" ", two, nullptr, json::string(std::string(128, 't'))),
       "Enter a question up to 500 characters."},
      {"no question", "pollCreate", create(nullptr, two), "question is required"},
      {"501 characters", "pollCreate", create(json::string(astral_501), two), "Enter a question up to 500 characters."},
      {"answers not a list", "pollCreate", create("Q", "Soup"), "Enter poll answers"},
      {"one answer", "pollCreate", create("Q", json::array{"Soup"}), "Polls need 2\u201320 answers and a valid selection limit."},
      {"21 answers, the first no text", "pollCreate", create("Q", twenty_one),
       "Polls need 2\u201320 answers and a valid selection limit."},
      {"limit 0", "pollCreate", create("Q", two, 0), "Polls need 2\u201320 answers and a valid selection limit."},
      {"limit above the answers", "pollCreate", create("Q", two, 3), "Polls need 2\u201320 answers and a valid selection limit."},
      {"an answer not text", "pollCreate", create("Q", json::array{"Soup", 2}), "Invalid poll answer"},
      {"same after trimming", "pollCreate", create("Q", json::array{"Soup", " Soup "}),
       "Use different answers of 1\u2013200 characters."},
      {"blank answer", "pollCreate", create("Q", json::array{"Soup", " "}), "Use different answers of 1\u2013200 characters."},
      {"201 characters", "pollCreate", create("Q", json::array{"Soup", json::string(std::string(201, 'a'))}),
       "Use different answers of 1\u2013200 characters."},
      {"vote without event", "pollVote", json::object{{"roomId", kRoom}, {"transactionId", "t"}}, "eventId is required"},
      {"vote with a bad event ID", "pollVote", json::object{{"roomId", kRoom}, {"transactionId", "t"}, {"eventId", "poll"}},
       "leading sigil is incorrect or missing"},
      {"page without event", "pollPage", json::object{{"roomId", kRoom}}, "eventId is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge.error(c.name, c.payload), c.expected) << c.what;
  // Looked at once after all cases, so it covers the bridge's setup as well. The streamed text is
  // evaluated only on failure, when the list is not empty, so `front()` has an element to return.
  EXPECT_TRUE(server.requests().empty()) << server.requests().front().target;
}

TEST(PollCommands, UnknownEncryptionStateSendsNothing) {
  // Relations answer with an empty list, so the poll counts as open and the vote and the end get
  // as far as asking for the room's encryption state.
  StubServer server([](const StubRequest& request) { return poll_server(request, false); });
  StubPollBridge bridge(server);
  // The three payloads pass the earlier checks, so what stops them can be the encryption state.
  const json::value create = json::object{{"roomId", kRoom}, {"question", "Lunch?"}, {"answers", {"Soup", "Salad"}},
                                          {"transactionId", "create-1"}};
  const json::value vote = json::object{{"roomId", kRoom}, {"eventId", "$poll"}, {"answers", {"answer-0"}},
                                        {"transactionId", "vote-1"}};
  const json::value end = json::object{{"roomId", kRoom}, {"eventId", "$poll"}, {"confirmed", true},
                                       {"transactionId", "end-1"}};
  for (const auto& [name, payload] : std::vector<std::pair<std::string, json::value>>{
           {"pollCreate", create}, {"pollVote", vote}, {"pollEnd", end}}) {
    // The server's own error text has to appear in the message. That ties the failure to the state
    // request and not to a payload check or to loading the poll.
    const std::string failure = bridge.error(name, payload);
    EXPECT_NE(failure.find("state unavailable"), std::string::npos) << name << ": " << failure;
  }
  // Guards against a hollow pass: without a state request, finding no sent event would prove
  // little.
  bool asked_state = false;
  for (const auto& request : server.requests()) {
    asked_state = asked_state || request.target.find("/state") != std::string::npos;
    // Room events go out through a path with `/send/`, so none may appear, encrypted or not. The
    // next check looks for the question's text in a PUT to any other path.
    EXPECT_EQ(request.target.find("/send/"), std::string::npos) << request.target;
    EXPECT_EQ(request.method == "PUT" && request.body.find("Lunch?") != std::string::npos, false) << request.target;
  }
  EXPECT_TRUE(asked_state);
  // No echo of a vote or an end that never left.
  auto map = bridge.state.relations->lock();
  // Must be an ASSERT, as the map is dereferenced right after. The lock is held to the end of the
  // test and released before `bridge`, which was declared earlier, is destroyed.
  ASSERT_TRUE(map);
  EXPECT_TRUE(relations_for_room(**map, kRoom).empty());
}

TEST(PollCommands, StalledRelationsTimeOutAndRecordNothing) {
  // The start still loads; only the relations request hangs, so the timeout falls on that step.
  StubServer server([](const StubRequest& request) { return poll_server(request, true); });
  StubPollBridge bridge(server);
  // Taken after the bridge is set up, so that setup time cannot help to reach the limit.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge.error("pollPage", json::object{{"roomId", kRoom}, {"eventId", "$poll"}}),
            "Poll results timed out. Refresh to retry.");
  // A lower bound: an answer before the full limit would mean that something other than the
  // timeout ended the page. The test therefore takes at least kPollPageTimeout to run.
  EXPECT_GE(std::chrono::steady_clock::now() - began, kPollPageTimeout);
  auto map = bridge.state.relations->lock();
  ASSERT_TRUE(map);
  // A page that timed out leaves neither relation events nor redacted IDs behind, so a retry
  // starts from the same state.
  EXPECT_TRUE((*map)->relation_events.empty());
  EXPECT_TRUE((*map)->redacted_ids.empty());
  // Confirms that the wait was for the relations endpoint, asked for 100 events at a time, and not
  // for some earlier request.
  bool asked = false;
  for (const auto& request : server.requests())
    asked = asked || (starts_with(request.target, "/_matrix/client/v1/rooms/") &&
                      request.target.find("/relations/") != std::string::npos &&
                      request.target.find("limit=100") != std::string::npos);
  EXPECT_TRUE(asked);
}
