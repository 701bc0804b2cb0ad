// The timeline page commands and the reply preview against the run's homeserver.

#include "scene.h"

#include "base/json.h"
#include "matrix/crypto/olm_objects.h"

using namespace tovan;
using namespace tovan::bridge;
using namespace tovan::bridge::scene;

namespace {

// Each test gets a fresh fixture and registers its own alice and bob on the shared homeserver.
// Alice is the account under test and signs in through the library; bob acts only through direct
// server calls.
class BridgeTimeline : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = test::running_homeserver();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can rely on server
    // and both users being filled in.
    ASSERT_TRUE(running) << running.error();
    server = *running;
    auto a = test::register_user(server, "alice");
    auto b = test::register_user(server, "bob");
    ASSERT_TRUE(a && b);
    alice_user = *a;
    bob = *b;
  }

  // Gives the new event's ID, or an empty string after recording a failure.
  std::string send(const test::TestUser& user, const std::string& room, std::string_view type,
                   const json::value& content) {
    auto id = test::send_event(server, user, room, type, content);
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id ? *id : std::string();
  }
  // Builds an edit in the standard form: the real text goes in m.new_content, and body holds a
  // fallback for clients that do not know edits. For "forged" the fallback is "* forged". The
  // sender is not compared with the target's author, which lets tests send edits of someone else's
  // message.
  std::string edit(const test::TestUser& user, const std::string& room, const std::string& target,
                   std::string_view body) {
    return send(user, room, "m.room.message",
                json::object{{"msgtype", "m.text"},
                             {"body", "* " + std::string(body)},
                             {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
                             {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}});
  }
  std::string react(const test::TestUser& user, const std::string& room, const std::string& target,
                    std::string_view key) {
    return send(user, room, "m.reaction",
                json::object{{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", key}}}});
  }

  test::Homeserver server;
  // The registered users, with their tokens for direct server calls. The tests' local alice is the
  // signed-in Account made from alice_user.
  test::TestUser alice_user, bob;
};

// Keeps the order of the list, so tests can check the order of events as well as their presence.
std::vector<std::string> item_ids(const json::value& items) {
  std::vector<std::string> ids;
  for (const auto& item : items.as_array()) ids.emplace_back(item.at("eventId").as_string());
  return ids;
}

// The pointer refers into items and is valid only while that JSON value lives. It is null when no
// item has the ID, which is also how a hidden event looks.
const json::object* item_of(const json::value& items, std::string_view id) {
  for (const auto& item : items.as_array())
    if (item.at("eventId").as_string() == id) return &item.as_object();
  return nullptr;
}

// Fills one room with a message and each kind of event that should change or hide something, then
// reads it as one large page, as a chain of small pages and as a bare list. The send order
// matters: the vote goes last, so it is the newest event in every later check.
TEST_F(BridgeTimeline, BackPagesHideRelationsApplyOwnEditsAndGroupReactions) {
  Account alice = sign_in(server, alice_user, false);
  ASSERT_TRUE(alice.client);
  // The public preset lets bob join without an invitation.
  auto created = test::create_room(server, alice_user, json::object{{"name", "Talk"}, {"preset", "public_chat"}});
  ASSERT_TRUE(created);
  const std::string room = *created;
  ASSERT_TRUE(test::join_room(server, bob, room));

  const std::string hello = *test::send_text(server, bob, room, "hello");
  const std::string bob_edit = edit(bob, room, hello, "hello, edited");
  // Sent after bob's own edit. If the newest edit won regardless of its sender, this text would be
  // shown, and the body check below would fail.
  const std::string forged = edit(alice_user, room, hello, "forged by someone else");
  const std::string removed = *test::send_text(server, bob, room, "to be removed");
  const std::string redaction =
      send(bob, room, "m.room.redaction", json::object{{"redacts", removed}});
  (void)redaction;
  const std::string like_a = react(alice_user, room, hello, "👍");
  const std::string like_b = react(bob, room, hello, "👍");
  const std::string smile = react(bob, room, hello, "😀");
  // A reply also has m.relates_to, but without a rel_type. It must stay visible, unlike the edits
  // and reactions around it.
  const std::string reply = send(alice_user, room, "m.room.message",
                                 json::object{{"msgtype", "m.text"},
                                              {"body", "a reply"},
                                              {"m.relates_to", {{"m.in_reply_to", {{"event_id", hello}}}}}});
  const std::string vote = send(bob, room, "m.poll.response",
                                json::object{{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", hello}}}});
  (void)vote;
  // The commands work on rooms the client knows as joined, so the sync has to come after the room
  // is made.
  sync_now(alice);

  Relations relations;
  ScheduledFetches fetches;
  // In order: room, limit, focus event, page token, and whether to answer the paged object. 250 is
  // well above the number of events in this room, so one page covers it.
  TimelineRequest request{room, 250, std::nullopt, std::nullopt, true};
  json::value page = value_or_fail(run_async(handle_timeline(timeline_context(alice, relations, &fetches), request)));
  ASSERT_TRUE(page.is_object());
  const json::value& events = page.at("events");
  std::vector<std::string> ids = item_ids(events);
  // Hidden: edits, reactions, the redaction, the redacted message, the poll response.
  for (const std::string& hidden : {bob_edit, forged, removed, like_a, like_b, smile, vote})
    EXPECT_EQ(std::count(ids.begin(), ids.end(), hidden), 0) << hidden;
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids.back(), reply);  // oldest first: the newest last
  const auto at_hello = std::find(ids.begin(), ids.end(), hello);
  const auto at_reply = std::find(ids.begin(), ids.end(), reply);
  EXPECT_LT(at_hello, at_reply);
  // The room's creation events come first.
  EXPECT_EQ(events.as_array().front().at("content").at("kind"), "unsupported");  // m.room.create

  // Checks the merged view of one message: the text and edit time come from bob's edit, while the
  // sender fields still describe the original message.
  const json::object* shown = item_of(events, hello);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->at("content").at("body"), "hello, edited");  // the sender's own edit, not the forged one
  EXPECT_EQ(shown->at("isEdited"), true);
  EXPECT_GT(shown->at("editTimestampUnixMs").as_uint64(), 0u);
  EXPECT_EQ(shown->at("senderId"), bob.user_id);
  EXPECT_EQ(shown->at("senderDisplayName"), bob.localpart);
  EXPECT_EQ(shown->at("isEncrypted"), false);
  // Relations come in no defined order, and so do the names within a group.
  const json::array& groups = shown->at("reactions").as_array();
  // Three reactions form two groups, because the two thumbs-up share a key. isMine is true there
  // since one of them is alice's, and false for the other emoji, which only bob sent.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].at("emoji"), "👍");
  EXPECT_EQ(groups[0].at("count"), 2);
  EXPECT_EQ(groups[0].at("isMine"), true);
  std::vector<std::string> names;
  for (const auto& name : groups[0].at("senderDisplayNames").as_array()) names.emplace_back(name.as_string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected_names{alice_user.localpart, bob.localpart};
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(names, expected_names);
  // A whole-object comparison works here because a group with one sender has only one possible
  // name order. It also fails if the group gains or loses a member.
  EXPECT_EQ(groups[1], bridge::testing::js(R"({"emoji":"😀","count":1,"isMine":false,"senderDisplayNames":[")" +
                                           bob.localpart + R"("]})"));
  EXPECT_EQ(item_of(events, reply)->at("replyToEventId"), hello);

  // The history holds every page event, hidden ones too, newest first.
  const json::array& history = page.at("history").as_array();
  ASSERT_EQ(history.size(), ids.size() + 8);  // 2 edits, the removed message, its redaction, 3 reactions, the vote
  // The vote was sent last, and history runs from newest to oldest, the reverse of events.
  EXPECT_EQ(history.front().at("eventId"), vote);
  EXPECT_EQ(history.front().at("kind"), "other");
  bool saw_edit = false;
  for (const auto& record : history)
    if (record.at("eventId") == bob_edit) saw_edit = record.at("kind") == "edit" && record.at("targetId") == hello;
  EXPECT_TRUE(saw_edit);
  // The page already holds the whole room, yet it still carries a token. Following it is how a
  // caller learns that nothing older is left.
  EXPECT_TRUE(page.at("next").is_string());

  // One page makes one scheduling call, keyed by the room. No room keys are asked for, because
  // nothing on the page is undecryptable.
  ASSERT_EQ(fetches.calls.size(), 1u);
  EXPECT_EQ(fetches.calls[0].key, room);
  EXPECT_FALSE(fetches.calls[0].fetch_room_keys);

  // A small page, then the page before it from the token: no event twice, none lost.
  json::value newest = value_or_fail(run_async(
      handle_timeline(timeline_context(alice, relations), TimelineRequest{room, 3, std::nullopt, std::nullopt, true})));
  // The limit counts raw events, not visible items. These three are the vote, the reply and the
  // last reaction, of which only the reply would be shown.
  EXPECT_EQ(newest.at("history").as_array().size(), 3u);
  std::vector<std::string> seen;
  for (const auto& record : newest.at("history").as_array()) seen.emplace_back(record.at("eventId").as_string());
  json::value cursor = newest.at("next");
  // Follows the tokens back to the start of the room. A null token ends the loop, and a page that
  // still had events may be followed by an empty one.
  while (cursor.is_string()) {
    json::value older = value_or_fail(run_async(handle_timeline(
        timeline_context(alice, relations),
        TimelineRequest{room, 3, std::nullopt, std::string(cursor.as_string()), true})));
    for (const auto& record : older.at("history").as_array()) seen.emplace_back(record.at("eventId").as_string());
    if (older.at("history").as_array().empty()) {
      EXPECT_EQ(older.at("next"), nullptr);  // the beginning of the room
    }
    cursor = older.at("next");
    // Stops the test if tokens keep leading back to events already seen; otherwise the loop would
    // not end.
    ASSERT_LT(seen.size(), 100u);
  }
  std::vector<std::string> all;
  for (const auto& record : history) all.emplace_back(record.at("eventId").as_string());
  // Each page is newest first and later pages are older, so appending them must rebuild the large
  // page's history exactly. A repeated, lost or swapped event breaks the equality.
  EXPECT_EQ(seen, all);

  // `timeline` without `paged` answers the bare list; limit 0 asks for one event, which
  // is the hidden vote, so the reply before it is not there.
  json::value bare = value_or_fail(
      run_async(handle_timeline(timeline_context(alice, relations), TimelineRequest{room, 0, std::nullopt, std::nullopt, false})));
  ASSERT_TRUE(bare.is_array());
  EXPECT_EQ(item_ids(bare), std::vector<std::string>{});
  // With a limit of 2 the events read are the vote and the reply. The vote is hidden, so one item
  // remains, and the page is not topped up with an older event.
  json::value two = value_or_fail(
      run_async(handle_timeline(timeline_context(alice, relations), TimelineRequest{room, 2, std::nullopt, std::nullopt, false})));
  EXPECT_EQ(item_ids(two), std::vector<std::string>{reply});
}

// Covers a page centred on one event, then the error texts for bad input, for a missing client and
// for a failing relation callback.
TEST_F(BridgeTimeline, FocusPageAndItsErrors) {
  Account alice = sign_in(server, alice_user, false);
  ASSERT_TRUE(alice.client);
  auto created = test::create_room(server, alice_user, json::object{{"name", "Focus"}});
  ASSERT_TRUE(created);
  const std::string room = *created;
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(*test::send_text(server, alice_user, room, "m" + std::to_string(i)));
  sync_now(alice);
  Relations relations;

  // Asks for the middle message with a limit of 1 and a made-up token. The checks below get all
  // five messages, so neither the limit nor the token narrows the context around a focus event.
  TimelineRequest focus{room, 1, sent[2], std::string("ignored"), true};
  json::value page = value_or_fail(run_async(handle_timeline(timeline_context(alice, relations), focus)));
  std::vector<std::string> ids = item_ids(page.at("events"));
  // Only the last five IDs are compared, because the room's creation events may stand before them.
  EXPECT_EQ(std::vector<std::string>(ids.end() - 5, ids.end()), sent);  // the whole context, oldest first
  EXPECT_EQ(page.at("history").as_array().front().at("eventId"), sent[4]);

  struct Case {
    TimelineRequest request;
    std::string error;
  };
  // An empty focus ID is a value, not an absent one, so it is rejected as malformed instead of
  // giving an ordinary page. The two room cases differ in the same way: "no-room" fails as an ID,
  // while "!unknown:x" is well formed and fails because it is not joined.
  for (const auto& c : std::initializer_list<Case>{
           {{room, 1, std::string(""), std::nullopt, false}, "leading sigil is incorrect or missing"},
           {{room, 1, std::string("$nothing-like-it"), std::nullopt, false}, "The linked message is not available"},
           {{"no-room", 1, std::nullopt, std::nullopt, false}, "leading sigil is incorrect or missing"},
           {{"!unknown:x", 1, std::nullopt, std::nullopt, false}, "Room is not joined or is unavailable: !unknown:x"},
       }) {
    std::string error = error_of(run_async(handle_timeline(timeline_context(alice, relations), c.request)));
    if (c.error == "The linked message is not available") {
      // The server may refuse the unknown event itself; either way no page is answered.
      EXPECT_EQ(error.rfind("<ok", 0), std::string::npos) << error;
    } else {
      // Compared word for word, so rewording an error in the bridge means changing this table as
      // well.
      EXPECT_EQ(error, c.error);
    }
  }
  // A default context has no client, which is how the handler recognises a bridge that is not
  // signed in.
  TimelineCommandContext signed_out;
  EXPECT_EQ(error_of(run_async(handle_timeline(signed_out, TimelineRequest{room, 1, std::nullopt, std::nullopt, false}))),
            "Sign in before using the Matrix bridge.");
  // Replaces only the relation callback and leaves the rest working. Its error text must come back
  // unchanged instead of a page without relations.
  TimelineCommandContext broken = timeline_context(alice, relations);
  broken.record_page_relations = [](std::string_view, const std::vector<json::value>&) -> base::Result<std::vector<json::value>> {
    return base::fail("poisoned lock: another task failed inside");
  };
  EXPECT_EQ(error_of(run_async(handle_timeline(broken, TimelineRequest{room, 5, std::nullopt, std::nullopt, false}))),
            "poisoned lock: another task failed inside");
}

// Follows one message from locked to readable: it is synced without its key, shown as encrypted,
// unlocked by a key imported from the backup, and then read again. The checks in between cover the
// local event cache and the sync response that announces the new key.
TEST_F(BridgeTimeline, UndecryptableMessageBecomesReadableWhenItsKeyArrivesLate) {
  Account alice = sign_in(server, alice_user, true);
  ASSERT_TRUE(alice.encryption);
  // Encryption is part of the room's initial state, so it is on before any message is sent.
  auto created = test::create_room(
      server, alice_user,
      json::object{{"initial_state", json::array{json::object{{"type", "m.room.encryption"},
                                                              {"state_key", ""},
                                                              {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}});
  ASSERT_TRUE(created);
  const std::string room = *created;
  // Lets the client learn of the room and its encryption before the undecryptable message arrives
  // in a second sync.
  sync_now(alice);

  // A message from a device whose room key has not reached this one yet.
  const LateKeyMessage late = send_with_withheld_key(server, alice_user, room, "arrives before its key");
  const std::string& secret = late.event_id;
  matrix::SyncResponse first = sync_now(alice);
  // An event without its key must not be announced as a room with new keys. This is the baseline
  // for the check after the import.
  EXPECT_TRUE(first.rooms_with_new_keys.empty());

  Relations relations;
  ScheduledFetches fetches;
  json::value page = value_or_fail(run_async(
      handle_timeline(timeline_context(alice, relations, &fetches), TimelineRequest{room, 20, {}, {}, true})));
  const json::object* locked = item_of(page.at("events"), secret);
  // An undecryptable message stays in the list with the kind "encrypted", so the reader can see
  // that something was sent.
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->at("content").at("kind"), "encrypted");
  EXPECT_EQ(locked->at("isEncrypted"), true);
  EXPECT_EQ(page.at("history").as_array().front().at("encrypted"), true);
  ASSERT_EQ(fetches.calls.size(), 1u);
  EXPECT_TRUE(fetches.calls[0].fetch_room_keys);  // the background task asks the key backup
  // Reads the client's own cache instead of a timeline page, to show that the stored copy is still
  // the encrypted event.
  auto cached = alice.client->room(room)->latest_events(1);
  ASSERT_TRUE(cached && cached->size() == 1);
  EXPECT_NE(cached->front().find("m.room.encrypted"), std::string::npos);

  // The key arrives through the key backup.
  const std::string private_key = back_up_room_key(server, alice_user, room, late);
  // The key must be set before the import, since the downloaded session data is sealed to it. It
  // is the private half of the backup that back_up_room_key has just created.
  ASSERT_TRUE(run_async(alice.encryption->use_backup_key(base::SecretView(std::string_view(private_key)))));
  auto imported = run_async(alice.encryption->import_room_keys_from_backup(room));
  ASSERT_TRUE(imported) << imported.error();
  // The backup holds a single session for this room, so exactly one key is imported.
  EXPECT_EQ(*imported, 1u);

  // The cached event is stored decrypted, and the next change set names the room once.
  cached = alice.client->room(room)->latest_events(1);
  ASSERT_TRUE(cached && cached->size() == 1);
  EXPECT_NE(cached->front().find("arrives before its key"), std::string::npos);
  // The import happens outside a sync, so its effect is announced by the next sync. The one after
  // that must be empty again; a room named repeatedly would make its readers reload for nothing.
  matrix::SyncResponse next = sync_now(alice);
  EXPECT_EQ(next.rooms_with_new_keys, std::vector<std::string>{room});
  EXPECT_TRUE(sync_now(alice).rooms_with_new_keys.empty());

  // Repeats the first request after the import. The same event ID now gives a text item, so the
  // message is opened in its old place and not added as a new one.
  json::value reread = value_or_fail(
      run_async(handle_timeline(timeline_context(alice, relations), TimelineRequest{room, 20, {}, {}, true})));
  const json::object* opened = item_of(reread.at("events"), secret);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->at("content").at("kind"), "text");
  EXPECT_EQ(opened->at("content").at("body"), "arrives before its key");
}

// Checks the preview shown above a reply: which edit it applies, how it shows a removed message,
// and which requests it refuses.
TEST_F(BridgeTimeline, ReplyPreviewShowsTheLatestOwnEditAndRefusesWhatItCannotShow) {
  Account alice = sign_in(server, alice_user, false);
  ASSERT_TRUE(alice.client);
  auto created = test::create_room(server, alice_user, json::object{{"name", "Replies"}, {"preset", "public_chat"}});
  // Bob's room, which alice does not join. It serves the two refusals at the end.
  auto other = test::create_room(server, bob, json::object{{"preset", "public_chat"}});
  ASSERT_TRUE(created && other);
  const std::string room = *created;
  ASSERT_TRUE(test::join_room(server, bob, room));
  const std::string original = *test::send_text(server, bob, room, "the original");
  const std::string own_edit = edit(bob, room, original, "the edited text");
  // Sent after bob's edit, so choosing by time alone would put this text in the preview.
  const std::string forged = edit(alice_user, room, original, "forged");
  // Not redacted on the server. Only the relation map will mark it, so the server's copy keeps its
  // text.
  const std::string removed = *test::send_text(server, bob, room, "removed later");
  const std::string elsewhere = *test::send_text(server, bob, *other, "elsewhere");
  sync_now(alice);

  Relations relations;
  // The page records the edits (as the sync task would).
  ASSERT_TRUE(run_async(handle_timeline(timeline_context(alice, relations), TimelineRequest{room, 50, std::nullopt, std::nullopt, false})));
  {
    // Marks the message as removed by hand. The lock is limited to this block because the preview
    // callback below takes the same mutex, and holding it any longer would block that call.
    std::lock_guard lock(relations.mutex);
    relations.redacted[room].insert(removed);
  }
  ReplyPreviewContext context;
  context.client = alice.client;
  // Reads the redaction flag and the room's relations under one lock, so both describe the same
  // moment. It returns all of the room's relations, and the handler has to pick those that belong
  // to the event.
  context.redaction_and_relations = [&](std::string_view r, std::string_view id)
      -> base::Result<std::pair<bool, std::vector<json::value>>> {
    std::lock_guard lock(relations.mutex);
    std::vector<json::value> events;
    for (const auto& [event_id, event] : relations.events[std::string(r)]) events.push_back(event);
    return std::make_pair(relations.redacted[std::string(r)].count(std::string(id)) > 0, std::move(events));
  };
  auto payload = [&](const std::string& r, const std::string& id) {
    // The additional member shows that unknown fields in a request are accepted.
    return json::value(json::object{{"roomId", r}, {"eventId", id}, {"extra", 1}});
  };

  json::value preview = value_or_fail(run_async(handle_reply_preview(context, payload(room, original))));
  // Pins the number of members, so adding a field to the preview, or dropping one, fails here even
  // if the named checks still pass.
  EXPECT_EQ(preview.as_object().size(), 8u);
  EXPECT_EQ(preview.at("content"), bridge::testing::js(R"({"kind":"text","body":"the edited text"})"));
  EXPECT_EQ(preview.at("senderId"), bob.user_id);
  EXPECT_EQ(preview.at("senderDisplayName"), bob.localpart);
  EXPECT_EQ(preview.at("senderAvatarPath"), nullptr);
  EXPECT_EQ(preview.at("reactions"), json::array());
  // Boost.JSON keeps signed and unsigned integers as separate kinds, and either is accepted for
  // the timestamp.
  EXPECT_TRUE(preview.at("timestampUnixMs").is_int64() || preview.at("timestampUnixMs").is_uint64());
  (void)own_edit;
  (void)forged;
  // The map's redaction flag decides over the text the server still holds, and the preview says
  // the message was deleted instead of failing.
  json::value gone = value_or_fail(run_async(handle_reply_preview(context, payload(room, removed))));
  EXPECT_EQ(gone.at("content"), bridge::testing::js(R"({"kind":"redacted","body":"Message deleted"})"));

  struct Case {
    json::value payload;
    std::string error;
  };
  // The room ID is checked before the event ID. A payload that is not an object counts as one
  // without a room ID. A missing eventId is "required", while an empty one is present but
  // malformed. The last case has valid IDs and fails only because alice has not joined that room.
  for (const auto& c : std::initializer_list<Case>{
           {json::value("text"), "roomId is required"},
           {json::object{{"eventId", original}}, "roomId is required"},
           {json::object{{"roomId", "#alias:x"}, {"eventId", original}}, "leading sigil is incorrect or missing"},
           {json::object{{"roomId", room}}, "eventId is required"},
           {json::object{{"roomId", room}, {"eventId", ""}}, "leading sigil is incorrect or missing"},
           {payload(*other, elsewhere), "Only joined rooms can be previewed"},
       }) {
    EXPECT_EQ(error_of(run_async(handle_reply_preview(context, c.payload))), c.error) << json::serialize(c.payload);
  }
  // An event of another room asked for under this room's ID is not answered.
  EXPECT_NE(error_of(run_async(handle_reply_preview(context, payload(room, elsewhere)))).rfind("<ok", 0), 0u);
}

}  // namespace
