/*
 * Checks that core::disconnect_current_account detaches the running account while its session,
 * secrets and vault files stay for a later restore. The tests drive the fixture's app against a
 * scripted bridge and read the recorded call names to see how far a sign-out got and in what
 * order. A sign-out that succeeds calls stopSync, then resetSession, and moves the epoch on; one
 * that fails partway ends with startSync and keeps the epoch. The epoch passed in has to be that
 * of the current account, so most tests begin with restored() and use its account->epoch.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <thread>

#include "tests/core_account/account_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

class SignOut : public AccountTest {
 public:
  // A saved, restored and syncing account, as after a start with a saved account.
  std::shared_ptr<core::Account> restored() {
    // The saved account has to exist before restore_saved_account looks for it, and the bridge
    // needs its restoreSession answer by then.
    save_account(alice_session(), "store passphrase");
    bridge->answer("restoreSession", json::object());
    auto snapshot = core::restore_saved_account(*app);
    // Throws because ASSERT macros work only in functions returning void; gtest reports the
    // exception as a failure of the calling test.
    if (!snapshot) throw std::runtime_error(snapshot.error());
    // Drops the calls made by the restore, so that names() later holds just those of the sign-out.
    bridge->clear_calls();
    return *core::current_account(*app);
  }
};

TEST_F(SignOut, ForgetsTheAccountKeepsItsFilesAndMovesTheEpoch) {
  auto account = restored();
  // The view, the focus, the invitations flag and the tracker all get non-default values here, so
  // the checks below can tell a reset from a value that was never set.
  ASSERT_TRUE(core::dispatch_command(*app, "setView", json_of(R"({"roomId":"!r:h","chat":true,"atBottom":true})"),
                                     account->epoch));
  core::set_window_focused(*app, true);
  app->invitations_loaded.store(true);
  (void)app->notifications.with([](core::NotificationTracker& t) { t.known_invitations.insert("!inv:h"); });
  // Separates the sign-out from the restore by a minute, so a tracker start time left over from
  // the restore cannot pass the start_ms check.
  clock.advance(std::chrono::seconds(60));

  auto snapshot = core::disconnect_current_account(*app, account->epoch);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(json::serialize(*snapshot), R"({"account":null,"epoch":2,"hasSavedSession":true})");
  EXPECT_EQ(bridge->names(), (std::vector<std::string>{"stopSync", "resetSession"}));
  EXPECT_EQ(json::serialize(*config_json("account-connection.json")), R"({"paused":true})");
  EXPECT_FALSE(core::current_account(*app));
  EXPECT_TRUE(app->paused.load());
  EXPECT_FALSE(app->invitations_loaded.load());
  EXPECT_EQ(app->view.with([](core::ViewState& v) { return v; }).value(), core::ViewState{});
  auto tracker = app->notifications.with([](core::NotificationTracker& t) { return t; }).value();
  EXPECT_TRUE(tracker.known_invitations.empty());
  // The new tracker starts 5000 ms before the moment of the sign-out.
  EXPECT_EQ(tracker.start_ms, clock.now_ms() - 5000);

  // Every file of the account stays.
  EXPECT_TRUE(core::load_current_session(config())->has_value());
  EXPECT_TRUE(credentials->read_secrets("@alice:example.org")->has_value());
  // The test's shared_ptr keeps the old Account alive after the app let go of it, so its vault can
  // still tell the folder.
  const auto vault_folder = account->vault.with([](core::AccountVault& v) { return v.folder; }).value();
  EXPECT_TRUE(std::filesystem::exists(vault_folder / "vault.bin"));
  EXPECT_TRUE(std::filesystem::exists(vault_folder / "history.bin"));

  // A command of the old view is refused; the old Account's late work is discarded.
  EXPECT_EQ(text_of(core::dispatch_command(*app, "connection", json::object(), account->epoch)),
            "Restore or sign in first");
  EXPECT_EQ(text_of(core::ensure_current_epoch(*app, *account)),
            "The active account changed; obsolete operation discarded");
}

TEST_F(SignOut, AnEpochOfAnEarlierAccountChangesNothing) {
  auto account = restored();
  // The epoch is compared before anything is stopped, which is why the bridge sees no call and
  // sync stays on.
  EXPECT_EQ(text_of(core::disconnect_current_account(*app, account->epoch - 1)), "The active account changed");
  EXPECT_TRUE(bridge->names().empty());
  EXPECT_FALSE(app->paused.load());
  EXPECT_TRUE(core::current_account(*app));
}

TEST_F(SignOut, NobodySignedIn) {
  EXPECT_EQ(text_of(core::disconnect_current_account(*app, 0)), "Restore or sign in first");
  // The same call now gives another error, so the operation lock is taken before the current
  // account is looked up.
  break_lock(app->account_operation);
  EXPECT_EQ(text_of(core::disconnect_current_account(*app, 0)), "Account unavailable");
}

TEST_F(SignOut, AFailureBeforeTheBridgeDropsTheSessionResumesSync) {
  struct Case {
    std::string name;
    std::function<void(SignOut&)> arm;
    std::function<void(SignOut&)> disarm;
    // Bridge calls expected in order; the closing startSync is the recovery.
    std::vector<std::string> calls;
  };
  // The cases follow the order of the steps: stop, drain, connection file, reset. A directory
  // named account-connection.json makes writing that file fail. Only the last case gets as far as
  // resetSession.
  const std::vector<Case> cases = {
      {"stop fails",
       [](SignOut& t) { t.bridge->fail("stopSync", "An account operation is still running."); },
       [](SignOut& t) { t.bridge->answer("stopSync", json::object()); },
       {"stopSync", "startSync"}},
      {"drain fails",
       [](SignOut& t) { t.bridge->fail_wait("Matrix events unavailable"); },
       [](SignOut& t) { t.bridge->fail_wait(""); },
       {"stopSync", "startSync"}},
      {"connection file fails",
       [](SignOut& t) { std::filesystem::create_directories(t.config() / "account-connection.json"); },
       [](SignOut& t) { std::filesystem::remove_all(t.config() / "account-connection.json"); },
       {"stopSync", "startSync"}},
      {"reset fails",
       [](SignOut& t) { t.bridge->fail("resetSession", "Events unavailable"); },
       [](SignOut& t) { t.bridge->answer("resetSession", nullptr); },
       {"stopSync", "resetSession", "startSync"}},
  };
  // One account goes through all the cases, so each has to undo its failure and leave the epoch as
  // it was, or the next pass would be refused for another reason.
  auto account = restored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge->clear_calls();
    c.arm(*this);
    EXPECT_NE(text_of(core::disconnect_current_account(*app, account->epoch)), "<ok>");
    c.disarm(*this);
    EXPECT_EQ(bridge->names(), c.calls);
    EXPECT_FALSE(app->paused.load());  // collection runs again
    EXPECT_EQ(app->epoch.load(), account->epoch);
    EXPECT_TRUE(core::current_account(*app));
  }
  // Once the cause is gone, the same sign-out goes through.
  bridge->clear_calls();
  EXPECT_TRUE(core::disconnect_current_account(*app, account->epoch));
}

TEST_F(SignOut, WaitsForAnOutboxDeliveryInProgress) {
  auto account = restored();
  std::optional<core::Exclusive::Guard> delivery;
  // The guard sits in an optional so that reset() can release the outbox at a chosen moment.
  delivery.emplace(std::move(*app->outbox.lock()));
  std::atomic<bool> done{false};
  std::thread sign_out([&] {
    EXPECT_TRUE(core::disconnect_current_account(*app, account->epoch));
    done.store(true);
  });
  // Gives the thread time to reach the outbox lock. If it starts late the checks still hold, so a
  // slow machine causes no false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  // Not even stopSync was called: the wait for the outbox comes before the first bridge call.
  EXPECT_TRUE(bridge->names().empty());
  // Has to come before join(), since the sign-out cannot finish while the guard is held.
  delivery.reset();
  sign_out.join();
  EXPECT_EQ(bridge->names(), (std::vector<std::string>{"stopSync", "resetSession"}));
}

TEST_F(SignOut, TheNextSignInOrRestoreStartsFromAFreshEpoch) {
  auto account = restored();
  ASSERT_TRUE(core::disconnect_current_account(*app, account->epoch));
  bridge->clear_calls();
  auto snapshot = core::restore_saved_account(*app);
  ASSERT_TRUE(snapshot) << snapshot.error();
  // The sign-out took epoch 2, so the restore after it gets 3 and shares no epoch with the account
  // before.
  EXPECT_EQ(snapshot->at("epoch"), json::value(3));
  EXPECT_FALSE(app->paused.load());
  EXPECT_EQ(bridge->names(), (std::vector<std::string>{"restoreSession", "startSync"}));
}

}  // namespace
}  // namespace tovan::testing
