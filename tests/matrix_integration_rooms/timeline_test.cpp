// Reading a room back: back-pages, a context page, single events and relations, with edits,
// redactions and the transaction IDs that keep a repeated send from sending twice.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <set>

#include "matrix/membership.h"
#include "matrix/endpoints/membership.h"
#include "matrix/room_writes.h"
#include "matrix/timeline_requests.h"
#include "scenario.h"
#include "tests/support/homeserver.h"

namespace tovan::matrix {
namespace {

namespace json = boost::json;
using scenario::make_person;
using scenario::run;

// The same shape serves plain messages, the edit's outer content and its m.new_content.
json::object text_content(std::string_view body) { return json::object{{"msgtype", "m.text"}, {"body", body}}; }

// at() throws when the key is absent, so an event without an ID fails the test instead of
// comparing as an empty string.
std::string event_id_of(const json::value& event) { return std::string(event.at("event_id").as_string()); }

TEST(Timeline, PagesAndContextCarryEditsAndRedactions) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  auto bob = make_person(*server, "bob");
  ASSERT_TRUE(alice && bob);
  auto room = scenario::shared_public_room(*alice, *bob);
  ASSERT_TRUE(room);

  // sent[i] is the ID of the message with body "m" plus i. The checks below rely on that: sent[1]
  // gets edited, sent[2] gets redacted, and sent[0] and sent[4] mark the ends of the run.
  std::vector<EventId> sent;
  for (int i = 0; i < 5; ++i) {
    // Each send finishes before the next begins, which fixes the timeline order as m0 to m4. Each
    // has its own transaction ID, as a shared one would make the server answer with the first
    // event again.
    auto id = run(send_message_event(*alice->api, *room, "m.room.message", text_content("m" + std::to_string(i)),
                                     test::unique_transaction_id()));
    ASSERT_TRUE(id) << id.error();
    sent.push_back(*id);
  }
  // The same transaction ID gives back the same event instead of a second one.
  const std::string txn = test::unique_transaction_id();
  auto first = run(send_message_event(*alice->api, *room, "m.room.message", text_content("once"), txn));
  auto repeat = run(send_message_event(*alice->api, *room, "m.room.message", text_content("once"), txn));
  ASSERT_TRUE(first && repeat);
  // A second event here would also shift the paging checks below: seen[2] would hold the repeat
  // instead of the first send.
  EXPECT_EQ(*first, *repeat);

  // The outer body is the fallback for clients that do not know edits, and m.new_content is the
  // replacement text. The edit is an event of its own, so it takes its own place in the pages.
  json::object edit = text_content("* m1 edited");
  edit["m.new_content"] = text_content("m1 edited");
  edit["m.relates_to"] = json::object{{"rel_type", "m.replace"}, {"event_id", sent[1].text()}};
  auto edit_id = run(send_message_event(*alice->api, *room, "m.room.message", edit, test::unique_transaction_id()));
  ASSERT_TRUE(edit_id) << edit_id.error();
  // The redaction is a new event with its own ID, while m2 keeps its place in the timeline and
  // loses its content. The reason "typo" is looked for again at the end of the test.
  auto redaction = run(redact_event(*alice->api, *room, sent[2], std::string("typo"), test::unique_transaction_id()));
  ASSERT_TRUE(redaction) << redaction.error();

  // Bob pages back three at a time from the newest event and meets every event once.
  std::vector<std::string> seen;
  MessagesRequest page_request;
  // At least eight events at three a page need three pages or more, so the loop must follow the
  // end token at least twice.
  page_request.limit = 3;
  page_request.lazy_load_members = true;
  // The cap ends the loop even if the server returns an end token every time. Twenty pages of
  // three leave room for 60 events, well above what this room holds.
  for (int page = 0; page < 20; ++page) {
    auto page_result = run(fetch_messages(*bob->api, *room, page_request));
    ASSERT_TRUE(page_result) << page_result.error();
    EXPECT_LE(page_result->chunk.size(), 3u);
    for (const auto& event : page_result->chunk) seen.push_back(event_id_of(event));
    // A page without an end token is the last one. Otherwise its token becomes the start of the
    // next, older page.
    if (!page_result->end) break;
    page_request.from = page_result->end;
  }
  // Newest first: the redaction, the edit, "once", m4 ... m0, then the room's creation.
  ASSERT_GE(seen.size(), 8u);
  EXPECT_EQ(seen[0], redaction->text());
  EXPECT_EQ(seen[1], edit_id->text());
  EXPECT_EQ(seen[2], first->text());
  // Three newer events take indexes 0 to 2, so message i sits at 3 + (4 - i): m4 at 3 and m0 at 7.
  EXPECT_EQ(seen[3], sent[4].text());
  EXPECT_EQ(seen[7], sent[0].text());
  // A set drops duplicates, so equal sizes mean that no event came back twice, for example on both
  // sides of a page boundary.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());

  // The context of m2 (now redacted): its neighbours on both sides, closest first. The server
  // splits the limit between the two sides.
  auto context = run(fetch_event_context(*bob->api, *room, sent[2], 4, true));
  ASSERT_TRUE(context) << context.error();
  ASSERT_TRUE(context->event);
  EXPECT_EQ(event_id_of(*context->event), sent[2].text());
  // Redaction empties the content but leaves the event itself readable, still under its old ID.
  EXPECT_TRUE(context->event->at("content").as_object().empty()) << json::serialize(*context->event);
  // The limit of 4 gives two events on each side. The size must hold before the entries are
  // indexed, hence ASSERT here and for events_after.
  ASSERT_EQ(context->events_before.size(), 2u);
  EXPECT_EQ(event_id_of(context->events_before[0]), sent[1].text());
  EXPECT_EQ(event_id_of(context->events_before[1]), sent[0].text());
  ASSERT_EQ(context->events_after.size(), 2u);
  EXPECT_EQ(event_id_of(context->events_after[0]), sent[3].text());
  EXPECT_TRUE(context->start && context->end);

  // A single event: the edited one carries its edit in the server's aggregation; the redacted one
  // says what removed it.
  auto edited = run(fetch_room_event(*bob->api, *room, sent[1]));
  ASSERT_TRUE(edited) << edited.error();
  // The edit does not rewrite the original: its content still says "m1", and the replacement is
  // found only through the aggregation in unsigned.
  EXPECT_EQ(edited->at("content").at("body"), "m1");
  // if_contains gives a null pointer for a missing key, so the check has to stop the test before
  // the pointer is used.
  const auto* aggregated = edited->at("unsigned").as_object().if_contains("m.relations");
  ASSERT_NE(aggregated, nullptr) << json::serialize(*edited);
  EXPECT_EQ(aggregated->at("m.replace").at("event_id"), json::value(edit_id->text()));
  auto redacted = run(fetch_room_event(*bob->api, *room, sent[2]));
  ASSERT_TRUE(redacted) << redacted.error();
  EXPECT_EQ(redacted->at("unsigned").at("redacted_because").at("content").at("reason"), "typo");

  // An event the room does not hold is the server's 404.
  auto missing = run(fetch_room_event(*bob->api, *room, *parse_event_id("$doesnotexist")));
  ASSERT_FALSE(missing);
  // rfind with position 0 matches only at the start, so this is a prefix test. The server's own
  // wording may follow the code.
  EXPECT_EQ(missing.error().rfind("the server returned an error: [404 / M_NOT_FOUND]", 0), 0u) << missing.error();
}

TEST(Timeline, RelationsOfAPollArePagedAndFiltered) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  auto bob = make_person(*server, "bob");
  ASSERT_TRUE(alice && bob);
  auto room = scenario::shared_public_room(*alice, *bob);
  ASSERT_TRUE(room);

  json::object poll{
      {"m.text", json::array{json::object{{"body", "Lunch?"}}}},
      {"m.poll", json::object{{"kind", "m.disclosed"},
                              {"max_selections", 1},
                              {"question", json::object{{"m.text", json::array{json::object{{"body", "Lunch?"}}}}}},
                              {"answers", json::array{json::object{{"m.id", "yes"}}, json::object{{"m.id", "no"}}}}}}};
  auto start = run(send_message_event(*alice->api, *room, "m.poll.start", poll, test::unique_transaction_id()));
  ASSERT_TRUE(start) << start.error();
  // Both votes and the poll's end share this m.reference relation to the start event, which is why
  // only the event type can tell them apart below.
  auto relates = json::object{{"rel_type", "m.reference"}, {"event_id", start->text()}};
  std::set<std::string> responses;
  std::vector<std::string> in_order;
  for (auto* voter : {&*alice, &*bob}) {
    auto vote = run(send_message_event(
        *voter->api, *room, "m.poll.response",
        json::object{{"m.relates_to", relates}, {"m.selections", json::array{json::value("yes")}}},
        test::unique_transaction_id()));
    ASSERT_TRUE(vote) << vote.error();
    // A set, because the later check compares which votes came back and not their order.
    responses.insert(vote->text());
    in_order.push_back(vote->text());
  }
  auto end = run(send_message_event(*alice->api, *room, "m.poll.end",
                                    json::object{{"m.relates_to", relates}, {"m.text", json::array{}}},
                                    test::unique_transaction_id()));
  ASSERT_TRUE(end) << end.error();
  // An annotation is another rel_type than the votes and the end use, so it must show up among all
  // relations and drop out once m.reference is asked for.
  auto reaction = run(send_message_event(
      *bob->api, *room, "m.reaction",
      json::object{{"m.relates_to", json::object{{"rel_type", "m.annotation"}, {"event_id", start->text()}, {"key", "👍"}}}},
      test::unique_transaction_id()));
  ASSERT_TRUE(reaction) << reaction.error();

  // All relations, one per page.
  std::set<std::string> all;
  RelationsRequest paged;
  // One relation a page makes the four relations span several requests, each continued from the
  // next_batch of the one before. No type is set, so nothing is filtered out.
  paged.limit = 1;
  for (int page = 0; page < 10; ++page) {
    auto result = run(fetch_relations(*bob->api, *room, *start, paged));
    ASSERT_TRUE(result) << result.error();
    EXPECT_LE(result->chunk.size(), 1u);
    for (const auto& event : result->chunk) all.insert(event_id_of(event));
    if (!result->next_batch) break;
    paged.from = result->next_batch;
  }
  // Two votes, the end and the reaction make four.
  EXPECT_EQ(all.size(), 4u);
  EXPECT_TRUE(all.count(reaction->text()) && all.count(end->text()));

  // Only the votes: references of type m.poll.response.
  RelationsRequest votes;
  votes.rel_type = "m.reference";
  votes.event_type = "m.poll.response";
  auto result = run(fetch_relations(*bob->api, *room, *start, votes));
  ASSERT_TRUE(result) << result.error();
  std::set<std::string> found;
  for (const auto& event : result->chunk) found.insert(event_id_of(event));
  // Equal sets show both that no vote is missing and that the end, also a reference, was filtered
  // out by its event type.
  EXPECT_EQ(found, responses);

  // Every reference, the end included, but not the reaction.
  RelationsRequest references;
  references.rel_type = "m.reference";
  auto refs = run(fetch_relations(*bob->api, *room, *start, references));
  ASSERT_TRUE(refs) << refs.error();
  // Two votes and the end make three.
  EXPECT_EQ(refs->chunk.size(), 3u);
}

TEST(Timeline, RoomStateAndMembersAreRead) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  auto bob = make_person(*server, "bob");
  ASSERT_TRUE(alice && bob);
  CreateRoomRequest request;
  request.name = "Stateful";
  // Bob is invited but never joins, so the room has one member in each of the two states that the
  // filters below separate.
  request.invite = {bob->id()};
  auto room = run(create_room(*alice->api, request));
  ASSERT_TRUE(room) << room.error();

  auto state = run(fetch_room_state(*alice->api, *room));
  ASSERT_TRUE(state) << state.error();
  std::set<std::string> types;
  for (const auto& event : *state) types.emplace(event.at("type").as_string());
  // Only the presence of these types is checked, as a server may add further state. m.room.name is
  // there because the request set a name.
  for (const char* type : {"m.room.create", "m.room.member", "m.room.power_levels", "m.room.name"}) {
    EXPECT_TRUE(types.count(type)) << type;
  }

  MembersRequest invited;
  invited.membership = "invite";
  auto members = run(fetch_members(*alice->api, *room, invited));
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 1u);
  // The state_key of a member event is the user it is about. The sender would be no use here,
  // since Alice sent Bob's invitation.
  EXPECT_EQ((*members)[0].at("state_key"), json::value(bob->account.user_id));

  MembersRequest not_invited;
  // The opposite filter leaves out Bob's invitation, so only Alice's own membership remains.
  not_invited.not_membership = "invite";
  auto others = run(fetch_members(*alice->api, *room, not_invited));
  ASSERT_TRUE(others) << others.error();
  ASSERT_EQ(others->size(), 1u);
  EXPECT_EQ((*others)[0].at("state_key"), json::value(alice->account.user_id));

  // Bob, only invited, may not read the room yet.
  auto refused = run(fetch_room_state(*bob->api, *room));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("[403 / M_FORBIDDEN]"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace tovan::matrix
