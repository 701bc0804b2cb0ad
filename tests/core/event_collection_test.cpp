/*
 * Runs core::next_events and the saves around it against a scripted bridge, then checks the order
 * of event kinds, the commands sent to the bridge, the connection status and the history file. A
 * typical test installs an account, scripts the list answers, queues bridge events and calls
 * next(), whose batch holds the bridge's events first and the core's own additions after them. The
 * first successful invitation load adds events and calls of its own, so several tests run one pass
 * beforehand. The last two tests use threads to place a merge or a stop in the middle of other
 * work.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "core/account_commands.h"
#include "core/command_dispatch.h"
#include "core/event_collection.h"
#include "tests/core/core_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

// No account exists until a test calls install(), so a test can also watch collection run without
// one.
class EventCollection : public ::testing::Test, public CoreFixture {
 protected:
  // Throws when the call fails, which gtest reports as a failure of the test. Tests that expect an
  // error call core::next_events directly and compare its text.
  std::vector<json::value> next() {
    auto batch = core::next_events(*app);
    if (!batch) throw std::runtime_error(batch.error());
    return std::move(*batch);
  }
  static std::vector<std::string> kinds(const std::vector<json::value>& batch) {
    std::vector<std::string> out;
    for (const auto& event : batch) {
      // An event that is no object, or has no string kind, becomes "?", so it keeps its place in
      // the comparison instead of throwing here.
      const auto* kind = event.is_object() ? event.as_object().if_contains("kind") : nullptr;
      out.push_back(kind != nullptr && kind->is_string() ? std::string(kind->get_string()) : "?");
    }
    return out;
  }
  // Dereferences the result of with() unchecked, so the connection lock must still work; a test
  // has to call this before break_lock.
  std::string status() {
    return json::serialize(
        *app->connection.with([](core::ConnectionStatus& s) { return core::connection_status_json(s); }));
  }
  // A message from Bob, new enough to notify.
  json::value delta_with_message(std::string_view event_id, std::string_view room = "!r:h") {
    // The time is read from the fixture's clock when the delta is built. Callers pass a new event
    // id each time, since room id and event id together form the history key.
    return json::object{{"kind", "syncDelta"},
                        {"historyUpdates", json::array{json::object{{"roomId", room},
                                                                    {"eventId", event_id},
                                                                    {"kind", "message"},
                                                                    {"senderId", "@bob:h"},
                                                                    {"timestampUnixMs", clock.now_ms()},
                                                                    {"body", "hi"}}}}};
  }
  // No invitations, and one room whose mode lets Bob's message produce a notification item.
  // Without the scripted answers both commands would fail as unknown.
  void answer_lists() {
    bridge->answer("invitations", json::array());
    bridge->answer("rooms", json_of(R"([{"id":"!r:h","name":"Room","notificationMode":"all"}])"));
  }
};

TEST_F(EventCollection, SyncEventsMoveTheConnectionStatusEvenWithoutAnAccount) {
  // Traced: syncOk sets lastSync from the fixture's clock, the two errors raise the failure count
  // to 2 whether or not they carry a text, and the delta after them does not bring the state back
  // from Reconnecting.
  bridge->push_events(event_list(R"([{"kind":"syncOk"},{"kind":"syncError","error":"down"},{"kind":"syncError"},
                                     {"kind":"syncDelta","historyUpdates":[{"roomId":"!r:h","eventId":"$1"}]}])"));
  auto batch = next();
  EXPECT_EQ(kinds(batch), (std::vector<std::string>{"syncOk", "syncError", "syncError", "syncDelta"}));
  EXPECT_EQ(status(), R"({"state":"Reconnecting","lastSync":1800000000000,"consecutiveFailures":2})");
  EXPECT_EQ(bridge->names(), std::vector<std::string>{});  // no account: no lists, no save

  // A stop changes the state alone; the last sync time and the failure count survive it.
  bridge->push_events(event_list(R"([{"kind":"syncStopped"}])"));
  (void)next();
  EXPECT_EQ(status(), R"({"state":"Disconnected","lastSync":1800000000000,"consecutiveFailures":2})");

  break_lock(app->connection);
  bridge->push_events(event_list(R"([{"kind":"syncOk"}])"));
  EXPECT_EQ(text_of(core::next_events(*app)), "Connection state unavailable");
}

TEST_F(EventCollection, InvitationsAreLoadedOnceAndWhenTheRoomListChanges) {
  install();
  // A failed load adds nothing to the batch and leaves invitations_loaded false, which is what
  // makes the next call ask again.
  bridge->fail("invitations", "Matrix state is unavailable");
  EXPECT_EQ(kinds(next()), std::vector<std::string>{});
  EXPECT_FALSE(app->invitations_loaded.load());

  // No event is queued for this second call: the unset flag alone causes the load, and the new
  // invitation brings a notifications event with it.
  bridge->answer("invitations", json_of(R"([{"id":"!inv:h","name":"Team"}])"));
  auto batch = next();
  EXPECT_EQ(kinds(batch), (std::vector<std::string>{"invitationList", "notifications"}));
  EXPECT_EQ(json::serialize(batch[0]), R"({"kind":"invitationList","rooms":[{"id":"!inv:h","name":"Team"}]})");
  EXPECT_EQ(batch[1].at("items").at(0).at("roomId"), json::value("!inv:h"));

  // With the flag set and nothing queued, a pass sends no command at all. Clearing the recorded
  // calls first keeps the earlier loads out of the comparison.
  bridge->clear_calls();
  EXPECT_EQ(kinds(next()), std::vector<std::string>{});
  EXPECT_EQ(bridge->names(), std::vector<std::string>{});

  // A changed room list asks for both lists; the pending invitation is not announced again.
  bridge->answer("rooms", json::array());
  bridge->push_events(event_list(R"([{"kind":"syncDelta","roomListChanged":true}])"));
  EXPECT_EQ(kinds(next()), (std::vector<std::string>{"syncDelta", "invitationList", "roomSummaries"}));
  EXPECT_EQ(bridge->names(), (std::vector<std::string>{"invitations", "rooms"}));
}

TEST_F(EventCollection, RoomPassRunsForHistoryUpdatesAndSummaryChangesOnly) {
  install();
  answer_lists();
  (void)next();  // the first invitation pass
  struct Case {
    json::value event;
    std::vector<std::string> expected_kinds;
    std::vector<std::string> expected_calls;
  };
  // The cases share one account and run in order. Typing updates, an empty list of summary ids and
  // a false roomListChanged request no lists; one summary id or one history update asks for the
  // rooms once.
  for (auto& [event, expected_kinds, expected_calls] : std::vector<Case>{
           {json_of(R"({"kind":"syncDelta","typingUpdates":[{"roomId":"!r:h"}]})"), {"syncDelta"}, {}},
           {json_of(R"({"kind":"syncDelta","roomSummaryRoomIds":[],"roomListChanged":false})"), {"syncDelta"}, {}},
           {json_of(R"({"kind":"syncDelta","roomSummaryRoomIds":["!r:h"]})"),
            {"syncDelta", "roomSummaries"},
            {"rooms"}},
           {delta_with_message("$new"), {"syncDelta", "roomSummaries", "notifications"}, {"rooms"}},
       }) {
    bridge->clear_calls();
    bridge->push_events({event});
    auto batch = next();
    EXPECT_EQ(kinds(batch), expected_kinds) << json::serialize(event);
    EXPECT_EQ(bridge->names(), expected_calls) << json::serialize(event);
  }

  // The user looks at the room: no item; the rooms answer failing skips the pass quietly.
  ASSERT_TRUE(core::dispatch_command(*app, "setView", json_of(R"({"roomId":"!r:h","chat":true,"atBottom":true})"),
                                     app->epoch.load()));
  // The notification is held back with the room open, at the bottom, and the window focused. The
  // room summaries still follow, because they depend on the history update and not on the view.
  core::set_window_focused(*app, true);
  bridge->push_events({delta_with_message("$seen")});
  EXPECT_EQ(kinds(next()), (std::vector<std::string>{"syncDelta", "roomSummaries"}));
  bridge->fail("rooms", "Matrix state is unavailable");
  bridge->push_events({delta_with_message("$later")});
  EXPECT_EQ(kinds(next()), (std::vector<std::string>{"syncDelta"}));
}

TEST_F(EventCollection, HistoryUpdatesAreSavedAndAFailedSaveRepeatsUntilItSucceeds) {
  auto account = install();
  answer_lists();
  (void)next();
  bridge->push_events({delta_with_message("$1")});
  (void)next();
  EXPECT_FALSE(app->history_save_pending.load());
  // The key is room id, NUL, event id. The explicit length 7 (4 + 1 + 2) is needed because a
  // string built from the bare literal would end at the NUL, as "!r:h".
  EXPECT_TRUE(history_file_of().at("history").as_object().contains(std::string("!r:h\0$1", 7)));

  // The vault folder becomes unusable: every call retries the save and reports it.
  const auto vault_folder = account->vault.with([](core::AccountVault& v) { return v.folder; }).value();
  const auto aside = vault_folder.string() + ".aside";
  std::filesystem::rename(vault_folder, aside);
  // A plain file under the folder's old name keeps the save from succeeding by simply creating the
  // folder again.
  write_bytes(vault_folder, "not a folder");
  bridge->push_events({delta_with_message("$2")});
  auto batch = next();
  // The storage error comes right after the bridge's events and does not end the pass: summaries
  // and notifications still follow.
  EXPECT_EQ(kinds(batch), (std::vector<std::string>{"syncDelta", "storageError", "roomSummaries", "notifications"}));
  EXPECT_TRUE(app->history_save_pending.load());
  // These calls bring no events, so it is the pending flag that drives each retry.
  for (int retry = 0; retry < 2; ++retry) {
    batch = next();  // nothing new from the bridge
    EXPECT_EQ(kinds(batch), std::vector<std::string>{"storageError"});
    EXPECT_TRUE(batch[0].at("error").is_string() && !batch[0].at("error").as_string().empty());
  }
  // The plain file has to go first so that the folder can take its name back. The next pass then
  // saves "$2" from memory and reports nothing, as a successful retry adds no event.
  std::filesystem::remove(vault_folder);
  std::filesystem::rename(aside, vault_folder);
  EXPECT_EQ(kinds(next()), std::vector<std::string>{});
  EXPECT_FALSE(app->history_save_pending.load());
  EXPECT_TRUE(history_file_of().at("history").as_object().contains(std::string("!r:h\0$2", 7)));
  EXPECT_EQ(kinds(next()), std::vector<std::string>{});  // nothing pending, nothing written
}

TEST_F(EventCollection, FailuresOfAPassGiveTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(CoreFixture&)> arm;
    std::string expected;
  };
  // Each row breaks one thing a pass depends on and names the text that must come out as the error
  // of the whole call.
  const std::vector<Case> cases = {
      {"queue", [](CoreFixture& f) { f.bridge->fail_wait("Matrix events unavailable"); }, "Matrix events unavailable"},
      {"event state", [](CoreFixture& f) { break_lock(f.app->event_state); }, "Event state unavailable"},
      {"notifications", [](CoreFixture& f) { break_lock(f.app->notifications); }, "Notifications unavailable"},
      {"view", [](CoreFixture& f) { break_lock(f.app->view); }, "View state unavailable"},
      {"vault", [](CoreFixture& f) { break_lock((*core::current_account(*f.app))->vault); }, "Account vault unavailable"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, separate from the test's own, so that a lock broken by one
    // case cannot decide the result of the next.
    CoreFixture fixture;
    fixture.install();
    fixture.bridge->answer("invitations", json::array());
    fixture.bridge->answer("rooms", json_of(R"([{"id":"!r:h","name":"Room"}])"));
    fixture.app->invitations_loaded.store(true);
    // Arming comes after install(), because the vault case looks up the current account to find
    // the lock it breaks.
    c.arm(fixture);
    fixture.bridge->push_events(event_list(R"([{"kind":"syncDelta","roomListChanged":true}])"));
    EXPECT_EQ(text_of(core::next_events(*fixture.app)), c.expected) << c.name;
  }
}

TEST_F(EventCollection, PausedCollectionTouchesNothing) {
  install();
  answer_lists();
  bridge->push_events({delta_with_message("$1")});
  app->paused.store(true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kinds(next()), std::vector<std::string>{});
  // A paused call takes its time instead of returning at once, so a thread that calls it in a loop
  // does not spin.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(45));
  EXPECT_EQ(bridge->waits(), 0);
  EXPECT_EQ(bridge->queued(), 1u);
  app->paused.store(false);
  // The queued event was kept through the pause. The invitation list appears too, because the
  // paused pass had not loaded it either.
  EXPECT_EQ(kinds(next()), (std::vector<std::string>{"syncDelta", "invitationList", "roomSummaries", "notifications"}));
}

TEST_F(EventCollection, ABatchOfAPreviousAccountNeverReachesTheNextOne) {
  install();
  answer_lists();
  (void)next();
  // While the batch is being taken, another account is installed (its epoch moves on).
  const core::Session bob{"@bob:example.org", "@bob:example.org", "https://example.org/", "BOBDEVICE"};
  bridge->push_events({delta_with_message("$old")});
  // The hook runs inside wait_events before the queue is read, so the pass begins under the first
  // account and receives its events when Bob's is already installed.
  bridge->on_wait([&] {
    // Removes itself so that the second install happens once. The bridge runs a copy of the hook
    // with its mutex free, so replacing it from within is possible.
    bridge->on_wait(nullptr);
    install(bob, "bob passphrase");
  });
  auto batch = next();
  EXPECT_EQ(kinds(batch), std::vector<std::string>{"syncDelta"});  // the bridge's events only
  auto bob_account = *core::current_account(*app);
  EXPECT_EQ(bob_account->session.user_id, "@bob:example.org");
  EXPECT_EQ(history_of(*bob_account).at("history").as_object().size(), 0u);
  // The old message must not be marked as seen for Bob either; the key has 4 + 1 + 4 = 9
  // characters.
  EXPECT_FALSE(app->notifications.with([](core::NotificationTracker& t) {
                   return t.seen.contains(std::string("!r:h\0$old", 9));
                 }).value());
}

TEST_F(EventCollection, AMergeDuringAHistorySaveIsNeverLeftUnsaved) {
  auto account = install();
  // The answer carries one history record, which forward_command merges into the vault; that is
  // the merge set against the save.
  bridge->answer("timelinePage", json_of(R"({"events":[],"history":[{"roomId":"!p:h","eventId":"$page","kind":"message"}]})"));
  for (int round = 0; round < 10; ++round) {
    // Both wait for the vault lock, held here; the one that asked first usually gets it
    // first, so the rounds alternate which of them starts waiting first.
    std::optional<base::Lockable<core::AccountVault>::Guard> held;
    // Kept in an optional so that reset() can release the lock halfway through the round, once
    // both threads have had time to queue for it.
    held.emplace(std::move(*account->vault.lock()));
    auto start_save = [&] {
      return std::thread([&] { (void)core::save_history_after_events(*app, *account, json::array()); });
    };
    std::thread save;
    if (round % 2 == 0) {
      save = start_save();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::thread page([&] { (void)core::forward_command(*app, *account, "timelinePage", json::object()); });
    while (!app->history_save_pending.load()) std::this_thread::yield();
    // The flag is already up although this thread still holds the vault, so the merge announces
    // itself before it gets the lock. The pause lets it reach the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (round % 2 == 1) {
      save = start_save();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    held.reset();
    page.join();
    save.join();
    const bool saved = history_file_of().at("history").as_object().contains(std::string("!p:h\0$page", 10));
    // If the merge goes first, the save can write the record. If the save goes first, its file
    // lacks the record and the flag has to stay up so that a later pass writes it.
    EXPECT_TRUE(saved || app->history_save_pending.load()) << round;
    // Start the next round from a file without the record.
    (void)account->vault.with([](core::AccountVault& v) { v.history = core::default_history_file(); });
    ASSERT_TRUE(core::save_history_after_events(*app, *account, json::array()));
    // A flag left over from this round would end the next round's spin loop before the page thread
    // has started its merge.
    app->history_save_pending.store(false);
  }
}

TEST_F(EventCollection, StopAndSaveWaitsForTheCollectionPassAndOwnsTheQueue) {
  auto account = install();
  answer_lists();
  // Makes the check of stopped and the push one step. Once stopSync has set the flag, no further
  // event can enter the queue, so pushed is the final number.
  std::mutex producing;
  bool stopped = false;
  int pushed = 0;
  std::atomic<int> stops_during_a_wait{0};
  bridge->on("stopSync", [&](const json::value&) -> base::Result<json::value> {
    // The collection pass holds the event state across its wait: the stop never overlaps it.
    if (bridge->waiting() != 0) stops_during_a_wait.fetch_add(1);
    std::lock_guard lock(producing);
    stopped = true;
    return json::value(json::object());
  });
  std::thread producer([&] {
    for (;;) {
      {
        std::lock_guard lock(producing);
        if (stopped) return;
        bridge->push_events({delta_with_message("$" + std::to_string(pushed++))});
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  // Each wait takes a while, so the stop usually arrives while a pass is waiting.
  bridge->on_wait([] { std::this_thread::sleep_for(std::chrono::milliseconds(15)); });
  std::atomic<bool> quit{false};
  std::atomic<int> passes{0};
  std::thread forwarder([&] {
    while (!quit.load()) {
      (void)core::next_events(*app);
      passes.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(core::stop_sync_and_save(*app));
  producer.join();
  EXPECT_TRUE(app->paused.load());
  // Taken after the stop has returned, so the waits it needed to empty the queue are included. The
  // 120 ms that follow would fit several 15 ms waits if the forwarder still read.
  const int waits_after_stop = bridge->waits();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(bridge->waits(), waits_after_stop);  // the paused forwarder never reads the queue again
  quit.store(true);
  forwarder.join();
  EXPECT_GT(passes.load(), 1);
  EXPECT_EQ(stops_during_a_wait.load(), 0);
  EXPECT_EQ(bridge->queued(), 0u);
  const auto history = history_file_of().at("history").as_object();
  for (int i = 0; i < pushed; ++i) {
    // Every pushed event must be on disk, whether a normal pass or the stop took it. The NUL is
    // added as a one-character string, since a "\0" literal would append nothing.
    EXPECT_TRUE(history.contains("!r:h" + std::string(1, '\0') + "$" + std::to_string(i))) << i;
  }
  // Guards against an empty proof: with too few events the loop above would show little.
  EXPECT_GT(pushed, 10);
}

}  // namespace
}  // namespace tovan::testing
