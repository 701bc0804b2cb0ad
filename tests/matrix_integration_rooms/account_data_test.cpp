// The account's own data on the homeserver: account data, push rules, and the reading position
// and typing notices that other members see.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>

#include "matrix/account_data.h"
#include "matrix/endpoints/account_data.h"
#include "matrix/endpoints/direct_chats.h"
#include "matrix/membership.h"
#include "matrix/endpoints/membership.h"
#include "matrix/room_writes.h"
#include "matrix/endpoints/room_writes.h"
#include "scenario.h"
#include "tests/support/homeserver.h"

namespace tovan::matrix {
namespace {

namespace json = boost::json;
using scenario::make_person;
using scenario::run;
using namespace std::chrono_literals;

// Each fetch has two layers: the outer result fails when the request fails, and the inner optional
// is empty when the type was never written. The test checks the outer layer first, so that a
// failed request can't pass for missing data.
TEST(AccountData, GlobalAndRoomDataRoundTrip) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  ASSERT_TRUE(alice);
  auto room = run(create_room(*alice->api, {}));
  ASSERT_TRUE(room) << room.error();

  // Never written: absent, not a failure.
  auto missing = run(fetch_global_account_data(*alice->api, alice->id(), "io.tovanchat.settings"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());
  auto missing_in_room = run(fetch_room_account_data(*alice->api, alice->id(), *room, "io.tovanchat.draft"));
  ASSERT_TRUE(missing_in_room) << missing_in_room.error();
  EXPECT_FALSE(missing_in_room->has_value());

  // The nested array makes the later comparison cover structure as well as flat strings.
  // Boost.JSON compares objects by key and value, so the order in which the server returns the
  // keys does not matter.
  const json::object settings{{"theme", "dark"}, {"sizes", json::array{1, 2, 3}}};
  ASSERT_TRUE(run(set_global_account_data(*alice->api, alice->id(), "io.tovanchat.settings", settings)));
  const json::object draft{{"text", "half a thought"}};
  ASSERT_TRUE(run(set_room_account_data(*alice->api, alice->id(), *room, "io.tovanchat.draft", draft)));

  auto global = run(fetch_global_account_data(*alice->api, alice->id(), "io.tovanchat.settings"));
  // Both conditions are needed before `**global`: the first says the request succeeded, the second
  // that data is present.
  ASSERT_TRUE(global && *global);
  EXPECT_EQ(**global, settings);
  auto per_room = run(fetch_room_account_data(*alice->api, alice->id(), *room, "io.tovanchat.draft"));
  ASSERT_TRUE(per_room && *per_room);
  EXPECT_EQ(**per_room, draft);
  // Room data stays in its room.
  auto global_draft = run(fetch_global_account_data(*alice->api, alice->id(), "io.tovanchat.draft"));
  ASSERT_TRUE(global_draft);
  EXPECT_FALSE(global_draft->has_value());

  // Someone else's account data is not readable: a refusal, not an absence.
  auto bob = make_person(*server, "bob");
  ASSERT_TRUE(bob);
  // Bob's own session asks for Alice's user ID, so the server has to judge the access. The outer
  // result must fail here, unlike the successful but empty results above.
  auto foreign = run(fetch_global_account_data(*bob->api, alice->id(), "io.tovanchat.settings"));
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("[403 / M_FORBIDDEN]"), std::string::npos) << foreign.error();
}

TEST(DirectChats, ListsAreExtendedAndPrunedAndUnreadableContentIsLeftAlone) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  ASSERT_TRUE(alice);
  // Bob, Carol and the two rooms are never created on the server; their IDs serve only as keys and
  // list entries in m.direct. The parse results are dereferenced unchecked, so the text built here
  // has to be well-formed.
  const UserId bob = *parse_user_id("@bob:" + server->server_name);
  const UserId carol = *parse_user_id("@carol:" + server->server_name);
  const RoomId first = *parse_room_id("!first:" + server->server_name);
  const RoomId second = *parse_room_id("!second:" + server->server_name);

  // Each call builds on what the one before stored: Bob gets [first], then [first, second], and
  // then Carol gets her own key with [second]. The order of Bob's list is part of the comparison
  // below.
  ASSERT_TRUE(run(add_direct_chat(*alice->api, alice->id(), bob, first)));  // no m.direct yet
  ASSERT_TRUE(run(add_direct_chat(*alice->api, alice->id(), bob, second)));
  ASSERT_TRUE(run(add_direct_chat(*alice->api, alice->id(), carol, second)));
  auto content = run(fetch_global_account_data(*alice->api, alice->id(), "m.direct"));
  ASSERT_TRUE(content && *content);
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(**content, (json::object{{bob.text(), json::array{json::value(first.text()), json::value(second.text())}},
                                     {carol.text(), json::array{json::value(second.text())}}}));

  // The call names a room and no other user, so the room has to go from both lists. Bob keeps
  // [first]; Carol's list would be empty, and her key is expected to vanish rather than stay with
  // an empty array.
  ASSERT_TRUE(run(remove_direct_chat(*alice->api, alice->id(), second)));
  content = run(fetch_global_account_data(*alice->api, alice->id(), "m.direct"));
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(**content, (json::object{{bob.text(), json::array{json::value(first.text())}}}));

  // The broken entry is Bob's while the add below is for Carol, who has no entry at all. It must
  // still fail: one value that is not a list makes the whole content off limits, and the final
  // comparison shows that nothing was overwritten.
  const json::object odd{{bob.text(), "not a list"}};
  ASSERT_TRUE(run(set_global_account_data(*alice->api, alice->id(), "m.direct", odd)));
  EXPECT_FALSE(run(add_direct_chat(*alice->api, alice->id(), carol, first)));
  content = run(fetch_global_account_data(*alice->api, alice->id(), "m.direct"));
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(**content, odd);
}

TEST(PushRules, RoomRuleIsAddedDisabledAndRemoved) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  ASSERT_TRUE(alice);
  auto room = run(create_room(*alice->api, {}));
  ASSERT_TRUE(room) << room.error();
  const std::string rule_path =
      "/_matrix/client/v3/pushrules/global/override/" + test::encode_path_segment(room->text());
  // Every call sends a fresh GET, so the checks see the server's present state and not what the
  // functions under test reported. A 404 comes back as a response with a status, which the check
  // after the deletion relies on.
  auto read_rule = [&] { return test::client_request(*server, alice->account, "GET", rule_path); };

  PushRule rule;
  rule.kind = PushRuleKind::override_rule;
  rule.rule_id = room->text();
  // An empty action list means that a matching event causes no notification. With the condition on
  // room_id, this override rule silences exactly this room.
  rule.actions = json::array{};
  rule.conditions = json::array{json::object{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", room->text()}}};
  ASSERT_TRUE(run(put_push_rule(*alice->api, rule)));
  auto stored = read_rule();
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->status, 200) << stored->body;
  EXPECT_EQ(stored->json().at("conditions"), *rule.conditions);
  // The test sets no enabled flag on the rule, so this is the state a newly put rule starts in,
  // and the baseline for switching it off next.
  EXPECT_EQ(stored->json().at("enabled"), true);

  ASSERT_TRUE(run(set_push_rule_enabled(*alice->api, PushRuleKind::override_rule, room->text(), false)));
  stored = read_rule();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->json().at("enabled"), false);

  // A room rule for the same room lives beside it under its own kind.
  PushRule mentions;
  mentions.kind = PushRuleKind::room;
  mentions.rule_id = room->text();
  mentions.actions = json::array{json::value("notify")};
  ASSERT_TRUE(run(put_push_rule(*alice->api, mentions)));

  // Both rules now share the room ID as their rule ID. Deleting by kind and ID must take only the
  // override rule, so the room rule is read again afterwards.
  ASSERT_TRUE(run(delete_push_rule(*alice->api, PushRuleKind::override_rule, room->text())));
  stored = read_rule();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 404) << stored->body;
  auto room_rule = test::client_request(*server, alice->account, "GET",
                                        "/_matrix/client/v3/pushrules/global/room/" +
                                            test::encode_path_segment(room->text()));
  ASSERT_TRUE(room_rule);
  EXPECT_EQ(room_rule->status, 200);

  // Deleting a rule that is not there is the server's refusal.
  auto again = run(delete_push_rule(*alice->api, PushRuleKind::override_rule, room->text()));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("[404 / M_NOT_FOUND]"), std::string::npos) << again.error();
}

TEST(PushRules, ServerDefaultAndPathLikeRuleIdsAreRefusedLocally) {
  // No server at all: a request would fail with a transfer error, not with this text.
  Api api("http://127.0.0.1:9");
  // The four cases are a leading dot, as server default rules have, a slash, a backslash and an
  // empty ID. Put and delete must both refuse each one with the same fixed text.
  for (std::string_view id : {".m.rule.master", "a/b", "a\\b", ""}) {
    PushRule rule;
    rule.rule_id = std::string(id);
    auto put = run(put_push_rule(api, rule));
    ASSERT_FALSE(put) << id;
    EXPECT_EQ(put.error(), kInvalidPushRuleIdText) << id;
    auto removed = run(delete_push_rule(api, PushRuleKind::room, id));
    ASSERT_FALSE(removed) << id;
    EXPECT_EQ(removed.error(), kInvalidPushRuleIdText) << id;
  }
}

// The ephemeral events of `room` in a sync of `reader`, from `since` when given (which then
// becomes the position after this sync).
json::array ephemeral_events(const test::Homeserver& server, const test::TestUser& reader, const RoomId& room,
                             std::string* since = nullptr) {
  // A timeout of 0 makes the server answer at once instead of waiting for news.
  std::string path = "/_matrix/client/v3/sync?timeout=0";
  // An empty position stands for a first sync, so the parameter is left out. With `bob_position`
  // the first call sends none and fills it, and the second call sends what was stored.
  if (since && !since->empty()) path += "&since=" + test::encode_path_segment(*since);
  auto sync = test::client_call(server, reader, "GET", path);
  // EXPECT is used because gtest's ASSERT macros return without a value and can't be used in a
  // function that returns one.
  EXPECT_TRUE(sync) << (sync ? "" : sync.error());
  if (!sync) return {};
  // The position moves on before the room is looked up, so it advances even when this sync has
  // nothing for the room.
  if (since) *since = std::string(sync->at("next_batch").as_string());
  // A sync may leave out rooms without news, so a missing `join` or a missing room entry gives an
  // empty array and no test failure.
  const auto* join = sync->at("rooms").as_object().if_contains("join");
  if (!join || !join->as_object().contains(room.text())) return {};
  return join->at(room.text()).at("ephemeral").at("events").as_array();
}

TEST(ReadingPosition, ReceiptsMarkersAndTypingReachTheServer) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = make_person(*server, "alice");
  auto bob = make_person(*server, "bob");
  ASSERT_TRUE(alice && bob);
  auto room = scenario::shared_public_room(*alice, *bob);
  ASSERT_TRUE(room);
  // Two messages are needed so that the public receipt and the private one land on different
  // events and can be told apart by event ID.
  auto first = run(send_message_event(*bob->api, *room, "m.room.message",
                                      json::object{{"msgtype", "m.text"}, {"body", "one"}},
                                      test::unique_transaction_id()));
  auto second = run(send_message_event(*bob->api, *room, "m.room.message",
                                       json::object{{"msgtype", "m.text"}, {"body", "two"}},
                                       test::unique_transaction_id()));
  ASSERT_TRUE(first && second);

  ASSERT_TRUE(run(send_receipt(*alice->api, *room, ReceiptType::read, *first)));
  // The fully-read marker and the private receipt go to the second message. The middle value stays
  // empty, so the public receipt remains on the first.
  ASSERT_TRUE(run(set_read_markers(*alice->api, *room, ReadMarkers{*second, std::nullopt, *second})));
  // The 30 seconds have to outlast the calls up to Bob's sync, or the notice could expire before
  // he sees it.
  ASSERT_TRUE(run(set_typing(*alice->api, *room, alice->id(), true, 30s)));

  // Bob sees the public receipt and the typing notice; the private receipt stays with Alice.
  bool saw_receipt = false;
  bool saw_typing = false;
  std::string bob_position;
  for (const auto& event : ephemeral_events(*server, bob->account, *room, &bob_position)) {
    if (event.at("type") == "m.typing") {
      for (const auto& user : event.at("content").at("user_ids").as_array()) {
        saw_typing = saw_typing || user == json::value(alice->account.user_id);
      }
    }
    if (event.at("type") == "m.receipt") {
      const auto& content = event.at("content").as_object();
      // Receipt content is nested by event ID, then receipt type, then user ID, hence the lookup
      // by the first message's ID.
      if (const auto* on_first = content.if_contains(first->text())) {
        saw_receipt = on_first->at("m.read").as_object().contains(alice->account.user_id);
      }
      EXPECT_FALSE(content.contains(second->text())) << json::serialize(event);
    }
  }
  EXPECT_TRUE(saw_receipt);
  EXPECT_TRUE(saw_typing);

  // Alice's own reading position: the fully-read marker and her private receipt.
  auto marker = run(fetch_room_account_data(*alice->api, alice->id(), *room, "m.fully_read"));
  ASSERT_TRUE(marker && *marker);
  EXPECT_EQ((**marker).at("event_id"), json::value(second->text()));
  bool saw_private = false;
  // No position is passed, so this is a full sync of Alice's account, independent of how far Bob
  // has read.
  for (const auto& event : ephemeral_events(*server, alice->account, *room)) {
    if (event.at("type") != "m.receipt") continue;
    if (const auto* on_second = event.at("content").as_object().if_contains(second->text())) {
      saw_private = on_second->as_object().contains("m.read.private");
    }
  }
  EXPECT_TRUE(saw_private);

  // Typing stops when told: Bob's next sync says nobody types.
  ASSERT_TRUE(run(set_typing(*alice->api, *room, alice->id(), false, 0ms)));
  // Starting from `bob_position`, the flag turns true only if a new typing event arrives with an
  // empty user list; silence would not pass.
  bool saw_stop = false;
  for (const auto& event : ephemeral_events(*server, bob->account, *room, &bob_position)) {
    if (event.at("type") == "m.typing") saw_stop = event.at("content").at("user_ids").as_array().empty();
  }
  EXPECT_TRUE(saw_stop);
}

}  // namespace
}  // namespace tovan::matrix
