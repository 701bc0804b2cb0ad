/*
 * Exercises the application state shared by the core: how it starts, how sync events move the
 * connection status, and what its locks report once broken. Most tests build an application from
 * an in-memory credential store and a bridge that refuses every call, then read or change its
 * members through their locks. `break_lock` throws while a lock is held, after which taking that
 * lock yields its own error text. An account carries the epoch it was made with, and work done for
 * it is discarded once the application's counter has moved on. The last tests check plain helpers
 * that need no application.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <stdexcept>

#include "base/clock.h"
#include "base/json.h"
#include "core/account.h"
#include "core/application.h"
#include "tests/support/memory_credential_store.h"

namespace tovan::core {
namespace {

// A bridge that answers every call with a failure; these tests never reach it.
class IdleBridge final : public bridge::MatrixBridge {
 public:
  base::Result<boost::json::value> command(std::string_view, boost::json::value) override {
    return base::fail("idle bridge");
  }
  base::Result<std::vector<boost::json::value>> wait_events(std::uint64_t, std::uint32_t) override {
    return base::fail("idle bridge");
  }
  base::Result<boost::json::value> send_durable(boost::json::value, std::optional<base::Bytes>) override {
    return base::fail("idle bridge");
  }
};

// Callers declare the clock before the application, so it is destroyed after it.
std::shared_ptr<Application> make_app(const base::Clock& clock) {
  return Application::create("/config", "/data", std::make_shared<testing::MemoryCredentialStore>(),
                             std::make_shared<IdleBridge>(), clock);
}

// Leaves the lock broken, as an operation that failed half-way would.
template <typename T>
void break_lock(base::Lockable<T>& lockable) {
  // The exception leaves through `with`, which marks the lock broken and lets it pass on to the
  // catch here. The ASSERT below ends only this helper, not the test that called it.
  try {
    (void)lockable.with([](T&) { throw std::runtime_error("interrupted"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(lockable.broken());
}

// The parsed array is held in a local before its elements are copied, so the iterators do not
// point into a temporary.
std::vector<boost::json::value> events(std::string_view json_array) {
  auto array = boost::json::parse(json_array).as_array();
  return std::vector<boost::json::value>(array.begin(), array.end());
}

TEST(Application, StartsWithNoAccountAndInitialState) {
  base::TestClock clock(1'700'000'000'000);
  auto bridge = std::make_shared<IdleBridge>();
  auto credentials = std::make_shared<testing::MemoryCredentialStore>();
  auto app = Application::create("/home/u/.config/korvane/config", "/home/u/.local/share/korvane", credentials, bridge,
                                 clock);

  EXPECT_EQ(app->config_dir, "/home/u/.config/korvane/config");
  EXPECT_EQ(app->data_dir, "/home/u/.local/share/korvane");
  EXPECT_EQ(app->bridge, bridge);
  EXPECT_EQ(app->credentials, credentials);
  EXPECT_EQ(app->epoch.load(), 0u);
  EXPECT_FALSE(app->history_save_pending.load());
  EXPECT_FALSE(app->invitations_loaded.load());
  EXPECT_FALSE(app->paused.load());
  auto account = current_account(*app);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), "Restore or sign in first");
  // `with` hands back a copy of the state, so the comparison runs after the lock is released.
  EXPECT_EQ(*app->view.with([](ViewState& view) { return view; }), ViewState{});
  EXPECT_TRUE(app->discarded_outbox_ids.with([](auto& ids) { return ids.empty(); }).value());
  EXPECT_FALSE(app->pending_login.with([](auto& pending) { return pending.has_value(); }).value());
  auto status = app->connection.with([](ConnectionStatus& s) { return connection_status_json(s); });
  // Before the first sync `lastSync` is null, not 0, so "never" stays distinct from a real time.
  EXPECT_EQ(boost::json::serialize(*status), R"({"state":"Connecting","lastSync":null,"consecutiveFailures":0})");
  auto tracker = app->notifications.with([](NotificationTracker& t) { return t; });
  // The start lies 5000 ms before the clock's time at creation, here 1699999995000.
  EXPECT_EQ(tracker->start_ms, 1'700'000'000'000 - 5000);
  EXPECT_TRUE(tracker->seen.empty() && tracker->seen_order.empty() && tracker->known_invitations.empty());
}

TEST(Application, NotificationStartIsZeroNearOrBefore1970) {
  // Subtracting 5000 would give -5010, -5000, -1 and 0; the negative results are raised to 0. 5000
  // is the first time at which nothing needs raising.
  for (std::int64_t now : {std::int64_t{-10}, std::int64_t{0}, std::int64_t{4999}, std::int64_t{5000}}) {
    base::TestClock clock(now);
    auto app = make_app(clock);
    EXPECT_EQ(app->notifications.with([](NotificationTracker& t) { return t.start_ms; }).value(), 0) << now;
  }
}

// The bridge comes from a callback that can fail. Its error must reach the caller as it is, and on
// success the application must hold the very bridge that was returned.
TEST(CreateApplication, BridgeFailureIsPassedOnUnchanged) {
  auto credentials = std::make_shared<testing::MemoryCredentialStore>();
  bool asked = false;
  auto failed = create_application("/config", "/data", credentials, [&]() -> base::Result<std::shared_ptr<bridge::MatrixBridge>> {
    asked = true;
    return base::fail("An OS user data directory is required");
  });
  EXPECT_TRUE(asked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "An OS user data directory is required");
  // A count of 1 means that only this test still owns the store, so the failed attempt left no
  // half-built application behind.
  EXPECT_EQ(credentials.use_count(), 1);  // nothing kept the store

  auto bridge = std::make_shared<IdleBridge>();
  auto created = create_application("/config", "/data", credentials, [&]() -> base::Result<std::shared_ptr<bridge::MatrixBridge>> {
    return std::shared_ptr<bridge::MatrixBridge>(bridge);
  });
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)->bridge, bridge);
  EXPECT_EQ((*created)->epoch.load(), 0u);
}

TEST(ConnectionStatus, FollowsSyncEventsInBatchOrder) {
  struct Step {
    std::string_view event;
    std::int64_t now;
    std::string_view status;
  };
  // One status runs through all the steps, so each expected text depends on the steps before it
  // and the rows cannot be reordered.
  ConnectionStatus status;
  // Errors raise the count from 1 to 3 and `syncDelta` leaves everything alone. `syncOk` resets
  // the count and stamps the time, 1234, which later errors and a stop keep. A bare string is
  // ignored even though it spells an event kind. The stop changes only the state, so the count
  // stays at 1, and the last step's time of -5 is stored as 0.
  for (auto [event, now, expected] : std::initializer_list<Step>{
           {R"({"kind":"syncError","error":"offline"})", 10,
            R"({"state":"Reconnecting","lastSync":null,"consecutiveFailures":1})"},
           {R"({"kind":"syncError","error":"offline"})", 20,
            R"({"state":"Reconnecting","lastSync":null,"consecutiveFailures":2})"},
           {R"({"kind":"syncError"})", 25, R"({"state":"Reconnecting","lastSync":null,"consecutiveFailures":3})"},
           {R"({"kind":"syncDelta","roomListChanged":true})", 30,
            R"({"state":"Reconnecting","lastSync":null,"consecutiveFailures":3})"},
           {R"({"kind":"syncOk"})", 1234, R"({"state":"Connected","lastSync":1234,"consecutiveFailures":0})"},
           {R"("syncError")", 1300, R"({"state":"Connected","lastSync":1234,"consecutiveFailures":0})"},
           {R"({"kind":"syncError"})", 1400, R"({"state":"Reconnecting","lastSync":1234,"consecutiveFailures":1})"},
           {R"({"kind":"syncStopped"})", 1500, R"({"state":"Disconnected","lastSync":1234,"consecutiveFailures":1})"},
           {R"({"kind":"syncOk"})", -5, R"({"state":"Connected","lastSync":0,"consecutiveFailures":0})"}}) {
    apply_connection_event(status, boost::json::parse(event), now);
    EXPECT_EQ(boost::json::serialize(connection_status_json(status)), expected) << event;
  }
}

TEST(Application, BrokenLocksGiveTheirTexts) {
  base::TestClock clock;
  auto app = make_app(clock);
  struct Case {
    std::function<void()> breaks;
    std::function<std::string()> text;
    std::string_view expected;
  };
  // Returns a function that tries the lock anew at each call, so the same one serves before and
  // after the break. The guard is released on return; otherwise the `break_lock` that follows
  // would meet a lock still held.
  auto text_of = [](auto& lockable) {
    return [&lockable]() {
      auto guard = lockable.lock();
      return guard ? std::string("<ok>") : guard.error();
    };
  };
  auto& a = *app;
  // Each row breaks one lock of the same application. `discarded_outbox_ids` and `outbox` are
  // separate locks that share a text, so that text alone does not tell which of them broke.
  for (const auto& [breaks, text, expected] : std::initializer_list<Case>{
           {[&] { break_lock(a.discarded_outbox_ids); }, text_of(a.discarded_outbox_ids), "Outbox unavailable"},
           {[&] { break_lock(a.view); }, text_of(a.view), "View state unavailable"},
           {[&] { break_lock(a.notifications); }, text_of(a.notifications), "Notifications unavailable"},
           {[&] { break_lock(a.connection); }, text_of(a.connection), "Connection state unavailable"},
           {[&] { break_lock(a.pending_login); }, text_of(a.pending_login), "Pending login unavailable"},
           {[&] { break_lock(a.account_operation); }, text_of(a.account_operation), "Account operation unavailable"},
           {[&] { break_lock(a.outbox); }, text_of(a.outbox), "Outbox unavailable"},
           {[&] { break_lock(a.attachment_previews); }, text_of(a.attachment_previews),
            "Attachment previews unavailable"},
           {[&] { break_lock(a.metadata); }, text_of(a.metadata), "Metadata unavailable"},
           {[&] { break_lock(a.event_state); }, text_of(a.event_state), "Event state unavailable"},
           {[&] { break_lock(a.account); }, text_of(a.account), "Account lock unavailable"}}) {
    // Earlier rows have already broken their locks by now, so this also shows that one broken lock
    // does not spread to the others.
    EXPECT_EQ(text(), "<ok>") << expected;
    breaks();
    EXPECT_EQ(text(), expected);
  }
  // The account slot was the last lock broken. Its text must come through, not "Restore or sign in
  // first", which is the answer for an empty slot.
  auto account = current_account(a);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), "Account lock unavailable");
}

// The vault's lock belongs to the account itself, so an account made without an application is
// enough.
TEST(Account, BrokenVaultLockGivesItsText) {
  Account account(Session{"a", "@u:h", "https://h/", "D"}, AccountVault{}, 1);
  break_lock(account.vault);
  auto guard = account.vault.lock();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), "Account vault unavailable");
}

TEST(SetWindowFocused, StoresFocusAndIgnoresABrokenLock) {
  base::TestClock clock;
  auto app = make_app(clock);
  // Sets true and then false, so the test does not depend on the value the view starts with.
  set_window_focused(*app, true);
  EXPECT_TRUE(app->view.with([](ViewState& v) { return v.focused; }).value());
  set_window_focused(*app, false);
  EXPECT_FALSE(app->view.with([](ViewState& v) { return v.focused; }).value());

  break_lock(app->view);
  set_window_focused(*app, true);  // neither fails nor throws
  // The lock is still broken, so the call neither repaired nor replaced it.
  EXPECT_TRUE(app->view.broken());
}

TEST(CurrentAccount, EpochCheckDiscardsResultsOfAnOlderAccount) {
  base::TestClock clock;
  auto app = make_app(clock);
  // The last argument is the account's epoch, and the application's counter is set to the same 1
  // so that the first check passes.
  auto account = std::make_shared<Account>(Session{"a", "@u:h", "https://h/", "D"}, AccountVault{}, 1);
  app->epoch.store(1);
  ASSERT_TRUE(app->account.with([&](std::shared_ptr<Account>& slot) { slot = account; }));
  auto current = current_account(*app);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(*current, account);
  EXPECT_TRUE(ensure_current_epoch(*app, *account));

  // Now the counter is 2 and the account has 1. The account is still in the slot, so the numbers
  // alone decide that its work is obsolete.
  app->epoch.fetch_add(1);
  auto moved = ensure_current_epoch(*app, *account);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "The active account changed; obsolete operation discarded");
}

TEST(BatchTests, RoomListAndSummaryChanges) {
  struct Case {
    std::string_view batch;
    bool list_changed;
    bool summaries_changed;
  };
  // A changed room list implies changed summaries, but not the reverse. The flag must be a real
  // true, not the text `"true"`, and the ids a non-empty array, not a single string. Elements that
  // are not objects are skipped, a nested array is not searched, and a change counts wherever it
  // stands in the batch.
  for (auto [batch, list_changed, summaries_changed] : std::initializer_list<Case>{
           {"[]", false, false},
           {R"([{"roomSummaryRoomIds":[]}])", false, false},
           {R"([{"roomSummaryRoomIds":["!a"]}])", false, true},
           {R"(["text",3,null])", false, false},
           {R"([{"roomListChanged":"true"}])", false, false},
           {R"([{"roomListChanged":false,"roomSummaryRoomIds":"!a"}])", false, false},
           {R"([{"kind":"syncOk"},{"roomListChanged":true}])", true, true},
           {R"([[{"roomListChanged":true}]])", false, false}}) {
    const auto list = events(batch);
    EXPECT_EQ(room_list_changed(list), list_changed) << batch;
    EXPECT_EQ(rooms_changed(list), summaries_changed) << batch;
  }
}

TEST(EncodeBase64, StandardPaddedEncoding) {
  EXPECT_EQ(encode_base64({}), "");
  // Four bytes leave one over after the first group of three, which takes two padding signs.
  EXPECT_EQ(encode_base64(base::to_bytes("foob")), "Zm9vYg==");
  // The bits split into 62, 63 and 60. The first two are where the alphabets differ: the standard
  // one has `+` and `/`, the URL-safe one `-` and `_`.
  EXPECT_EQ(encode_base64(base::Bytes{0xFB, 0xFF}), "+/8=");
}

}  // namespace
}  // namespace tovan::core
