/*
 * Sends interface commands through dispatch_command and forward_command to a bridge that records
 * what reaches it. Dispatch checks in turn for a signed-in account, the epoch, the payload size
 * and the name; core names are then handled in the program and the others go to the bridge
 * unchanged. A successful forwarded answer has to pass an epoch check before it is returned, and
 * timelines are given HTML and merged into the history on the way. Tests break locks last, since
 * later calls would fail on them.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "base/json.h"
#include "core/account_commands.h"
#include "core/command_dispatch.h"
#include "core/history.h"
#include "tests/core/core_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

// The 84 names of the interface's command channel.
const std::vector<std::string> kCoreNames = {
    "snapshot", "setView", "connection", "reconnect", "search", "library", "historyPage", "resetHistoryCursor",
    "personalSettings", "readiness", "diagnostics", "selectSpace", "emojiUsage", "enqueue", "discardOutbox",
    "saveDraft", "registerEmoji", "editMessage", "attachmentPreview", "bookmark", "bookmarks", "bookmarkSearch",
    "bookmarkPreview", "retryOutbox", "syncMetadata", "pollPage"};
// The order matters as well as the content: NameTableIsExact sends the names in this order and
// compares the bridge's record with the whole list. A command that moves between core and bridge
// has to move between the two lists.
const std::vector<std::string> kForwardedNames = {
    "rooms", "spaces", "typing", "members", "pollEnd", "roomInfo", "timeline", "markRead", "pinEvent", "joinRoom",
    "pollVote", "readState", "spaceList", "roomLeave", "inviteUser", "createRoom", "roomUpdate", "pollCreate",
    "getProfile", "redactEvent", "invitations", "imageUpload", "customMedia", "stickerSend", "timelinePage",
    "replyPreview", "sendReaction", "cosmeticsGet", "removeAvatar", "uploadAvatar", "roomSummaries", "downloadMedia",
    "publicReceipt", "imagePackSave", "cosmeticsSave", "accountHealth", "removeReaction", "spaceHierarchy",
    "roomManagement", "imagePacksList", "setDisplayName", "recoveryEnable", "receiptProfiles", "publicDirectory",
    "imagePackGlobal", "cosmeticsLookup", "libraryThumbnail", "notificationMode", "rejectInvitation",
    "roomMemberAction", "pollVerification", "inviteSuggestions", "verificationStatus", "cancelVerification",
    "restoreRecoveryKey", "requestVerification", "confirmVerification", "openOrCreateDirectRoom"};
// Core names refused for an empty payload by their own checks; the others answer it.
const std::set<std::string> kAnsweredWithPayload = {"enqueue",       "retryOutbox",  "discardOutbox",
                                                    "saveDraft",     "registerEmoji", "editMessage",
                                                    "attachmentPreview", "historyPage", "pollPage",
                                                    "syncMetadata",  "bookmark",     "bookmarks",
                                                    "bookmarkSearch", "bookmarkPreview", "library",
                                                    "resetHistoryCursor", "personalSettings", "emojiUsage"};

// The second base supplies the application, the recording bridge and install(), which signs in the
// account; a test that skips install() runs signed out.
class CommandDispatch : public ::testing::Test, public CoreFixture {};

TEST_F(CommandDispatch, EveryCommandNeedsASignedInAccount) {
  // An unknown name gets the same refusal as a real one, so the account check comes before the
  // name check.
  for (const std::string name : {"snapshot", "connection", "rooms", "nonsense"}) {
    EXPECT_EQ(text_of(core::dispatch_command(*app, name, json::object(), 0)), "Restore or sign in first") << name;
  }
  // A lock that cannot be taken has its own message and must not look like being signed out.
  break_lock(app->account);
  EXPECT_EQ(text_of(core::dispatch_command(*app, "snapshot", json::object(), 0)), "Account lock unavailable");
  EXPECT_TRUE(bridge->names().empty());
}

TEST_F(CommandDispatch, ChecksRunInOrderEpochThenSizeThenName) {
  auto account = install();
  const std::uint64_t epoch = account->epoch;
  // Exactly at the limit: the payload is a string whose JSON text (with quotes) is 16 MiB.
  const json::value at_limit = json::string(std::string(core::kCommandPayloadLimit - 2, 'a'));
  // One letter more than above: limit - 1 letters and two quotes make limit + 1 bytes.
  const json::value over_limit = json::string(std::string(core::kCommandPayloadLimit - 1, 'a'));
  struct Case {
    std::string name;
    // Rows point at the payloads because copying them into the table would cost 16 MiB a time; the
    // values must outlive the table.
    const json::value* payload;
    std::uint64_t epoch;
    std::string expected;
  };
  const json::value empty = json::object();
  // The first row breaks all three rules and the third breaks two, so the message shows which
  // check ran first. An epoch that is too high is refused like one that is too low. At exactly the
  // limit the size check passes and the name decides.
  for (const auto& [name, payload, sent_epoch, expected] : std::vector<Case>{
           {"nonsense", &over_limit, epoch - 1, "The active account changed; retry from the current view"},
           {"connection", &empty, epoch + 1, "The active account changed; retry from the current view"},
           {"nonsense", &over_limit, epoch, "Command exceeds the size limit"},
           {"connection", &over_limit, epoch, "Command exceeds the size limit"},
           {"nonsense", &at_limit, epoch, "Unsupported application command"},
           {"connection", &at_limit, epoch, "<ok>"}}) {
    EXPECT_EQ(text_of(core::dispatch_command(*app, name, *payload, sent_epoch)), expected) << name;
  }
  EXPECT_TRUE(bridge->names().empty());
}

TEST_F(CommandDispatch, SizeIsMeasuredOnCompactText) {
  auto account = install();
  // Nested members: the measure counts keys, punctuation and escapes, never white space.
  std::string filler(core::kCommandPayloadLimit - std::string(R"({"a":[""]})").size() - 2, 'x');
  filler += "\n";  // written as \n: two bytes
  json::value exact = json::object{{"a", json::array{json::string(filler)}}};
  // Confirms the sum: the frame {"a":[""]} takes 10 bytes, the escaped line break 2, and the
  // letters fill the rest. One more letter below then tips it over.
  ASSERT_EQ(base::write_compact(exact).size(), core::kCommandPayloadLimit);
  EXPECT_EQ(text_of(core::dispatch_command(*app, "connection", exact, account->epoch)), "<ok>");
  exact.as_object()["a"].as_array()[0].as_string().push_back('y');
  EXPECT_EQ(text_of(core::dispatch_command(*app, "connection", exact, account->epoch)),
            "Command exceeds the size limit");
}

TEST_F(CommandDispatch, NameTableIsExact) {
  auto account = install();
  ASSERT_EQ(kCoreNames.size() + kForwardedNames.size(), 84u);
  // Names must match exactly, including case and spaces. reconnect itself sends stopSync and
  // startSync to the bridge, but the interface may not ask for them.
  for (const auto& name : {"Rooms", "rooms ", " rooms", "SNAPSHOT", "resetSession", "startSync", "stopSync",
                           "metadataWrite", "login", "restoreSession", "eventPreview", ""}) {
    EXPECT_EQ(text_of(core::dispatch_command(*app, name, json::object(), account->epoch)),
              "Unsupported application command")
        << name;
  }
  EXPECT_TRUE(bridge->names().empty());
  // Forwarded names reach the bridge unchanged, in the order sent.
  for (const auto& name : kForwardedNames) (void)core::dispatch_command(*app, name, json::object(), account->epoch);
  // Comparing whole lists also catches a name that was sent twice or out of turn.
  EXPECT_EQ(bridge->names(), kForwardedNames);
  // Runs after the bridge comparison because some core commands, such as reconnect and pollPage,
  // send bridge calls of their own.
  for (const auto& name : kCoreNames) {
    const std::string answer = text_of(core::dispatch_command(*app, name, json::object(), account->epoch));
    // These commands may refuse the empty payload themselves; it only matters here that the name
    // was known.
    if (kAnsweredWithPayload.contains(name)) {
      EXPECT_NE(answer, "Unsupported application command") << name;
    } else {
      EXPECT_EQ(answer, "<ok>") << name;
    }
  }
}

TEST_F(CommandDispatch, SnapshotSetViewAndConnection) {
  auto account = install();
  auto snapshot = core::dispatch_command(*app, "snapshot", json::object(), account->epoch);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->at("epoch"), json::value(account->epoch));
  EXPECT_EQ(snapshot->at("account").at("userId"), json::value("@alice:example.org"));

  // Focus is set apart from setView, so the last member stays true in each row whatever the
  // payload holds.
  core::set_window_focused(*app, true);
  struct Case {
    std::string_view payload;
    core::ViewState view;
  };
  // A member of the wrong type is treated as missing, and a missing one resets the view instead of
  // keeping the previous row's value: room 5 becomes none, chat 1 becomes false, and the payload
  // [1] clears everything but the focus.
  for (const auto& [payload, view] : std::initializer_list<Case>{
           {R"({"roomId":"!r:h","chat":true,"atBottom":true})", {"!r:h", true, true, true}},
           {R"({"roomId":null,"chat":1,"atBottom":"yes"})", {std::nullopt, false, false, true}},
           {R"({"roomId":5,"atBottom":true})", {std::nullopt, false, true, true}},
           {R"([1])", {std::nullopt, false, false, true}}}) {
    auto result = core::dispatch_command(*app, "setView", json_of(payload), account->epoch);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(app->view.with([](core::ViewState& v) { return v; }).value(), view) << payload;
  }

  (void)app->connection.with([](core::ConnectionStatus& s) {
    s.state = core::ConnectionState::reconnecting;
    s.last_sync = 42;
    s.consecutive_failures = 3;
  });
  auto status = core::dispatch_command(*app, "connection", json::object(), account->epoch);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(base::json_equal(*status, json_of(R"({"state":"Reconnecting","lastSync":42,"consecutiveFailures":3})")));

  break_lock(app->view);
  break_lock(app->connection);
  EXPECT_EQ(text_of(core::dispatch_command(*app, "setView", json::object(), account->epoch)), "View state unavailable");
  EXPECT_EQ(text_of(core::dispatch_command(*app, "connection", json::object(), account->epoch)),
            "Connection state unavailable");
  // reconnect fails on the same broken lock as connection but reports it in other words.
  EXPECT_EQ(text_of(core::dispatch_command(*app, "reconnect", json::object(), account->epoch)), "Connection unavailable");
}

TEST_F(CommandDispatch, ReconnectRestartsSyncAndKeepsTheCounters) {
  auto account = install();
  (void)app->connection.with([](core::ConnectionStatus& s) {
    s.state = core::ConnectionState::disconnected;
    s.last_sync = 7;
    s.consecutive_failures = 4;
  });
  auto result = core::dispatch_command(*app, "reconnect", json::object(), account->epoch);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
  // The order is checked too: the running sync is stopped before a new one starts.
  EXPECT_EQ(bridge->names(), (std::vector<std::string>{"stopSync", "startSync"}));
  // Only the state changes. The last sync time and the failure count survive, and comparing the
  // text also fixes the order of the members.
  EXPECT_EQ(json::serialize(*app->connection.with([](core::ConnectionStatus& s) { return connection_status_json(s); })),
            R"({"state":"Connecting","lastSync":7,"consecutiveFailures":4})");

  // Empties the record so that names() shows this attempt alone. When the stop fails, its error is
  // returned and no start follows.
  bridge->clear_calls();
  bridge->fail("stopSync", "An account operation is still running.");
  EXPECT_EQ(text_of(core::dispatch_command(*app, "reconnect", json::object(), account->epoch)),
            "An account operation is still running.");
  EXPECT_EQ(bridge->names(), (std::vector<std::string>{"stopSync"}));

  // The account changes while sync is being stopped: it is not started again for the old one.
  bridge->clear_calls();
  bridge->on("stopSync", [&](const json::value&) -> base::Result<json::value> {
    app->epoch.fetch_add(1);
    return json::value(json::object());
  });
  EXPECT_EQ(text_of(core::dispatch_command(*app, "reconnect", json::object(), account->epoch)),
            "The active account changed; obsolete operation discarded");
  EXPECT_EQ(bridge->names(), (std::vector<std::string>{"stopSync"}));
}

TEST_F(CommandDispatch, ForwardedResultOfAnOldAccountIsDiscarded) {
  auto account = install();
  json::value received;
  bridge->on("members", [&](const json::value& payload) -> base::Result<json::value> {
    received = payload;
    return json_of(R"([{"userId":"@b:h"}])");
  });
  auto result = core::forward_command(*app, *account, "members", json_of(R"({"roomId":"!r:h","x":[1,2.0]})"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(json::serialize(*result), R"([{"userId":"@b:h"}])");
  // The payload arrives as it was sent, number types included: 2.0 stays a double, which the
  // serializer writes as 2E0.
  EXPECT_EQ(json::serialize(received), R"({"roomId":"!r:h","x":[1,2E0]})");

  // The account changes during the call: a result is dropped, an error is passed on as it is.
  bridge->on("members", [&](const json::value&) -> base::Result<json::value> {
    app->epoch.fetch_add(1);
    return json::value(json::array());
  });
  EXPECT_EQ(text_of(core::forward_command(*app, *account, "members", json::object())),
            "The active account changed; obsolete operation discarded");
  bridge->on("members", [&](const json::value&) -> base::Result<json::value> {
    app->epoch.fetch_add(1);
    return base::fail("Room is not joined or is unavailable: !r:h");
  });
  // The epoch was already out of date before this call, yet the bridge's own error comes back.
  // forward_command therefore does not compare epochs before it calls the bridge, nor after a
  // failure.
  EXPECT_EQ(text_of(core::forward_command(*app, *account, "members", json::object())),
            "Room is not joined or is unavailable: !r:h");
}

TEST_F(CommandDispatch, TimelineItemsGetSafeHtml) {
  auto account = install();
  // Item 1 shows that the formatted body is preferred to the plain one and that a script goes
  // together with its content. In 2 and 4 the text is read as Markdown, and in 4 the HTML made
  // from it replaces what the bridge sent. Items without content, and entries that are not
  // objects, pass through.
  bridge->answer("timeline", json_of(R"([
      {"id":"1","content":{"kind":"text","body":"plain","formattedBody":"<b>bold</b><script>x()</script>"}},
      {"id":"2","content":{"kind":"image","caption":"**look**"}},
      {"id":"3","content":{"kind":"image","safeHtml":"<i>stale</i>"}},
      {"id":"4","content":{"kind":"text","body":"*hi*","safeHtml":"old"}},
      {"id":"5"}, "odd"])"));
  auto result = core::forward_command(*app, *account, "timeline", json::object());
  ASSERT_TRUE(result) << result.error();
  const auto& items = result->as_array();
  EXPECT_EQ(items[0].at("content").at("safeHtml"), json::value("<b>bold</b>"));
  EXPECT_EQ(items[1].at("content").at("safeHtml"), json::value("<p><strong>look</strong></p>\n"));
  EXPECT_EQ(items[2].at("content").at("safeHtml"), json::value("<i>stale</i>"));  // no text: untouched
  EXPECT_EQ(items[3].at("content").at("safeHtml"), json::value("<p><em>hi</em></p>\n"));
  EXPECT_EQ(json::serialize(items[4]), R"({"id":"5"})");
  EXPECT_EQ(items[5], json::value("odd"));

  // An answer that is not a list is returned untouched.
  bridge->answer("timeline", json_of(R"({"events":[]})"));
  auto other = core::forward_command(*app, *account, "timeline", json::object());
  ASSERT_TRUE(other);
  EXPECT_EQ(json::serialize(*other), R"({"events":[]})");
}

TEST_F(CommandDispatch, TimelinePageMergesItsHistoryAndDropsIt) {
  auto account = install();
  bridge->answer("timelinePage", json_of(R"({
      "events":[{"content":{"kind":"text","body":"hello"}}],
      "history":[{"roomId":"!r:h","eventId":"$1","kind":"message","body":"hello"},
                 {"roomId":"!r:h","eventId":"$2","kind":"edit","targetId":"$1","body":"hi"}],
      "nextToken":"t"})"));
  const auto generation = app->history_merge_generation.load();
  auto page = core::forward_command(*app, *account, "timelinePage", json::object());
  ASSERT_TRUE(page) << page.error();
  // The history is meant for the vault: it is merged there and taken off the page before the
  // caller gets it.
  EXPECT_FALSE(page->as_object().contains("history"));
  EXPECT_EQ(page->at("nextToken"), json::value("t"));
  EXPECT_EQ(page->at("events").at(0).at("content").at("safeHtml"), json::value("<p>hello</p>\n"));
  EXPECT_TRUE(app->history_save_pending.load());
  EXPECT_GT(app->history_merge_generation.load(), generation);
  const auto history = history_of(*account);
  // Records are keyed by room ID, a zero byte and event ID. The length 7 is 4 + 1 + 2; without it
  // the string would end at the zero byte. Messages go under history and edits under relations.
  EXPECT_TRUE(history.at("history").as_object().contains(std::string("!r:h\0$1", 7)));
  EXPECT_TRUE(history.at("relations").as_object().contains(std::string("!r:h\0$2", 7)));

  // A history that is not a list is removed and nothing is merged.
  app->history_save_pending.store(false);
  bridge->answer("timelinePage", json_of(R"({"events":"none","history":{"roomId":"!r:h"}})"));
  page = core::forward_command(*app, *account, "timelinePage", json::object());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(json::serialize(*page), R"({"events":"none"})");
  // The flag was cleared before this page, so it shows that nothing was merged.
  EXPECT_FALSE(app->history_save_pending.load());

  // The page itself must be an object, although events that are not a list were tolerated above.
  bridge->answer("timelinePage", json_of("[]"));
  EXPECT_EQ(text_of(core::forward_command(*app, *account, "timelinePage", json::object())), "Invalid timeline page");

  // A broken vault lock fails the page.
  bridge->answer("timelinePage", json_of(R"({"history":[{"roomId":"!r:h","eventId":"$3"}]})"));
  break_lock(account->vault);
  EXPECT_EQ(text_of(core::forward_command(*app, *account, "timelinePage", json::object())),
            "Account vault unavailable");
}

TEST_F(CommandDispatch, HistoryMergeChecksTheEpochAroundTheVaultLock) {
  auto account = install();
  // The epoch moves on before the merge, so the record belongs to an account that is no longer
  // active and must not be written.
  app->epoch.fetch_add(1);
  EXPECT_EQ(text_of(core::merge_into_history(*app, *account, json_of(R"({"roomId":"!r:h","eventId":"$1"})"))),
            "The active account changed; obsolete operation discarded");
  EXPECT_EQ(history_of(*account).at("history").as_object().size(), 0u);
}

TEST(PayloadHelpers, RequiredStringsAndIds) {
  struct Case {
    std::string_view payload;
    std::string expected;
  };
  // An empty string counts as given; null, another type, a missing member and a payload that is
  // not an object share one error.
  for (const auto& [payload, expected] : std::initializer_list<Case>{{R"({"roomId":"!r"})", "!r"},
                                                                     {R"({"roomId":""})", ""},
                                                                     {R"({"roomId":null})", "roomId is required"},
                                                                     {R"({"roomId":5})", "roomId is required"},
                                                                     {R"({})", "roomId is required"},
                                                                     {R"(["roomId"])", "roomId is required"}}) {
    auto text = core::required_payload_string(json_of(payload), "roomId");
    EXPECT_EQ(text ? *text : text.error(), expected) << payload;
  }
  // Only the id member of an object is compared. The number, the numeric id and the bare string
  // are passed over without an error, and the last check shows that a single object is not taken
  // for a list.
  const json::value list = json_of(R"([1,{"id":5},{"id":"!a"},{"name":"!b"},"!b"])");
  EXPECT_TRUE(core::find_by_id(list, "!a"));
  EXPECT_FALSE(core::find_by_id(list, "!b"));
  EXPECT_FALSE(core::find_by_id(json_of(R"({"id":"!a"})"), "!a"));
}

}  // namespace
}  // namespace tovan::testing

namespace tovan::testing {
namespace {

// "pollPage" goes to the bridge unchanged and its page is counted for the signed-in account;
// a failure of the bridge, or a start the tally refuses, is the command's text.
TEST_F(CommandDispatch, PollPageCountsTheBridgesPageForTheSignedInUser) {
  auto account = install();
  // One poll with answers a and b and a single vote for b, cast by the user that install() signs
  // in, so the vote must show up as the account's own.
  const json::value page = json::parse(
      R"({"root":{"type":"org.matrix.msc3381.poll.start","event_id":"$p","sender":"@bob:example.org","origin_server_ts":1,)"
      R"("content":{"org.matrix.msc3381.poll.start":{"question":"Q","kind":"org.matrix.msc3381.poll.disclosed",)"
      R"("answers":[{"id":"a"},{"id":"b"}]}}},"events":[)"
      R"({"type":"m.poll.response","event_id":"$v","sender":"@alice:example.org","origin_server_ts":2,)"
      R"("content":{"m.relates_to":{"rel_type":"m.reference","event_id":"$p"},"m.selections":["b"]}}],)"
      R"("redactedIds":[],"next":null,"missingKeys":false})");
  bridge->answer("pollPage", page);
  const json::value payload = json::parse(R"({"roomId":"!r:example.org","eventId":"$p","from":"t1","extra":[1]})");
  auto view = core::dispatch_command(*app, "pollPage", payload, account->epoch);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->at("myAnswers"), json::parse(R"(["b"])"));
  // An answer without votes is listed with 0, not left out.
  EXPECT_EQ(view->at("counts"), json::parse(R"({"a":0,"b":1})"));
  ASSERT_EQ(bridge->calls().size(), 1u);
  EXPECT_EQ(bridge->calls().back().name, "pollPage");
  // The payload is passed on whole, including the member extra.
  EXPECT_EQ(bridge->calls().back().payload, payload);

  bridge->fail("pollPage", "Poll results timed out. Refresh to retry.");
  EXPECT_EQ(text_of(core::dispatch_command(*app, "pollPage", payload, account->epoch)),
            "Poll results timed out. Refresh to retry.");
  json::value removed = page;
  // Matrix marks a redacted event with redacted_because under unsigned; an empty object there is
  // enough for the poll to count as removed.
  removed.as_object()["root"].as_object()["unsigned"] = json::object{{"redacted_because", json::object()}};
  bridge->answer("pollPage", removed);
  EXPECT_EQ(text_of(core::dispatch_command(*app, "pollPage", payload, account->epoch)), "This poll was removed");
}

}  // namespace
}  // namespace tovan::testing
