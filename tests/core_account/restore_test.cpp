/*
 * Checks how the core brings a saved account back, describes it in a snapshot, and stops or
 * resumes its sync. Restoring starts from the session in the configuration folder, takes the
 * tokens and the passphrase from the keyring, sends both to the bridge as restoreSession, then
 * installs the account and calls startSync. Stopping runs the other way: stopSync, drain the
 * queued events, write vault.bin, then history.bin. The results are read from the bridge's
 * recorded calls, the files on disk, and the paused, epoch and history_save_pending values in app.
 * Steps within a test build on each other, because bridge answers, keyring entries and files stay
 * until something replaces them.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <regex>

#include "core/history.h"
#include "tests/core_account/account_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

// Only an object whose pending is the boolean true counts as a saved session. The text "yes" and
// the array [true] are readable JSON of the wrong shape, and give hasSavedSession false rather
// than an error.
TEST_F(AccountTest, RestoreWithoutASavedSessionAnswersTheSignedOutSnapshot) {
  struct Case {
    std::optional<std::string_view> marker;
    bool saved;
  };
  // The case without a marker has to come first: the others write pending-login.json into the same
  // folder, and nothing removes it between the rounds.
  for (const auto& [marker, saved] : std::initializer_list<Case>{{std::nullopt, false},
                                                                 {R"({"pending":false})", false},
                                                                 {R"({"pending":"yes"})", false},
                                                                 {R"([true])", false},
                                                                 {R"({"pending":true})", true}}) {
    if (marker) {
      ASSERT_TRUE(core::write_config_json(config(), "pending-login.json", json_of(*marker)));
    }
    auto snapshot = core::restore_saved_account(*app);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(json::serialize(*snapshot),
              std::string(R"({"account":null,"epoch":0,"hasSavedSession":)") + (saved ? "true" : "false") + "}")
        << marker.value_or("no marker");
  }
  // The calls add up over all the cases, so this also covers pending true: a marker with neither a
  // session nor a journal behind it changes the snapshot but does not reach the bridge.
  EXPECT_TRUE(bridge->names().empty());
}

TEST_F(AccountTest, RestoreBringsBackTheSavedAccountWithoutALogin) {
  const auto session = alice_session();
  save_account(session, "pass");
  // Replaces the credential that save_account wrote, which has no refresh token, so that the
  // payload below can show both tokens coming from the keyring.
  ASSERT_TRUE(credentials->write_secrets(session.account_id, make_secrets("tok", "ref", "pass")));
  bridge->answer("restoreSession", json_of(R"({"userId":"@alice:example.org"})"));
  auto snapshot = core::restore_saved_account(*app);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(bridge->names(), (std::vector<std::string>{"restoreSession", "startSync"}));
  EXPECT_TRUE(base::json_equal(bridge->calls()[0].payload,
                               json_of(R"({"homeserver":"https://example.org/","userId":"@alice:example.org",
                                           "deviceId":"ALICEDEVICE","accessToken":"tok","refreshToken":"ref",
                                           "storePassphrase":"pass"})")));
  EXPECT_EQ(snapshot->at("epoch"), json::value(1));
  EXPECT_TRUE(base::json_equal(snapshot->at("account"), core::session_to_json(session)));
  EXPECT_TRUE(std::regex_match(std::string(snapshot->at("sidebarName").as_string()),
                               std::regex("sidebar-[0-9A-F]{64}\\.json")));
  // save_account writes only the session and the credential. With no vault files on disk the
  // account starts from the default features and an empty history.
  EXPECT_TRUE(base::json_equal(snapshot->at("features"), core::default_feature_vault()));
  EXPECT_EQ(json::serialize(snapshot->at("coverage")),
            R"({"completeRooms":[],"cursors":{},"indexed":0,"needsKeyRooms":[]})");
  EXPECT_FALSE(app->paused.load());

  // Already signed in: the snapshot, without the keyring or the bridge.
  bridge->clear_calls();
  // The first restore has itself read the keyring, so the count is taken after it and compared
  // with the count after the second call.
  const int reads = keyring().reads;
  auto again = core::restore_saved_account(*app);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("epoch"), json::value(1));
  EXPECT_TRUE(bridge->names().empty());
  EXPECT_EQ(keyring().reads, reads);
}

TEST_F(AccountTest, RestoreFailuresLeaveTheSavedFilesAlone) {
  const auto session = alice_session();
  // The fixture's constructor removed Alice's keyring entry, so here a session file stands without
  // its credential.
  ASSERT_TRUE(core::save_current_session(config(), session));
  auto missing = core::restore_saved_account(*app);
  EXPECT_EQ(text_of(missing),
            "Saved credentials are missing or the keyring is locked. Saved account files were preserved.");

  save_account(session, "pass");
  const std::string session_file = read_bytes(config() / "current-session.json");
  bridge->fail("restoreSession", "The saved Matrix store does not match this account.");
  EXPECT_EQ(text_of(core::restore_saved_account(*app)), "The saved Matrix store does not match this account.");
  EXPECT_FALSE(core::current_account(*app));
  // The epoch rises when an account is installed, so a restore refused by the bridge must leave it
  // at 0.
  EXPECT_EQ(app->epoch.load(), 0u);
  EXPECT_EQ(read_bytes(config() / "current-session.json"), session_file);
  EXPECT_TRUE(keyring().peek("TovanChat.Matrix/@alice:example.org").has_value());

  bridge->clear_calls();
  // A failing startSync still installs the account.
  bridge->on("restoreSession", [](const json::value&) -> base::Result<json::value> { return json::value(nullptr); });
  // The caller gets the sync error although the account is in place with epoch 1. An error from a
  // restore therefore does not mean that nobody is signed in.
  bridge->fail("startSync", "Sign in before using the Matrix bridge.");
  EXPECT_EQ(text_of(core::restore_saved_account(*app)), "Sign in before using the Matrix bridge.");
  auto snapshot = core::build_snapshot(*app);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->at("account").at("userId"), json::value("@alice:example.org"));
  EXPECT_EQ(snapshot->at("epoch"), json::value(1));
}

TEST_F(AccountTest, SnapshotCoverageReadsTheHistoryDocument) {
  auto account = install();
  (void)account->vault.with([](core::AccountVault& vault) {
    // indexed counts all five entries, also the unencrypted d and the e whose roomId is a number.
    // needsKeyRooms takes encrypted entries with a text roomId, once per room and in sorted order:
    // a and c give !b:h once, b gives !a:h, d and e drop out. Being in completeRooms does not take
    // !a:h off that list.
    vault.history = json_of(R"({"history":{"a":{"roomId":"!b:h","encrypted":true},"b":{"roomId":"!a:h","encrypted":true},
                                           "c":{"roomId":"!b:h","encrypted":true},"d":{"roomId":"!c:h","encrypted":false},
                                           "e":{"roomId":5,"encrypted":true}},
                                "cursors":{"!a:h":null},"completeRooms":["!a:h"]})");
  });
  auto snapshot = core::build_snapshot(*app);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(json::serialize(snapshot->at("coverage")),
            R"({"completeRooms":["!a:h"],"cursors":{"!a:h":null},"indexed":5,"needsKeyRooms":["!a:h","!b:h"]})");
  (void)account->vault.with([](core::AccountVault& vault) { vault.history = json::object(); });
  // With an empty history document the two copied fields come out as null, while the two computed
  // ones fall back to 0 and an empty list.
  snapshot = core::build_snapshot(*app);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(json::serialize(snapshot->at("coverage")),
            R"({"completeRooms":null,"cursors":null,"indexed":0,"needsKeyRooms":[]})");

  // The installed account belongs to the epoch before this step, so the snapshot is refused as
  // obsolete. Stepping back afterwards rules that error out for the lock check that follows.
  app->epoch.fetch_add(1);
  EXPECT_EQ(text_of(core::build_snapshot(*app)), "The active account changed; obsolete operation discarded");
  app->epoch.fetch_sub(1);
  break_lock(account->vault);
  EXPECT_EQ(text_of(core::build_snapshot(*app)), "Account vault unavailable");
}

// The save flag is raised first to show that it is cleared even when there is no account to write.
// After a successful stop, paused stays true.
TEST_F(AccountTest, StopAndSaveWithoutAnAccountOnlyStopsSync) {
  app->history_save_pending.store(true);
  ASSERT_TRUE(core::stop_sync_and_save(*app));
  EXPECT_EQ(bridge->names(), std::vector<std::string>{"stopSync"});
  EXPECT_TRUE(app->paused.load());
  EXPECT_FALSE(app->history_save_pending.load());
}

TEST_F(AccountTest, StopAndSaveDrainsTheQueueAndWritesBothFiles) {
  auto account = install();
  const auto vault_folder = account->vault.with([](core::AccountVault& v) { return v.folder; }).value();
  // install() leaves no vault.bin, so finding one later proves that the stop wrote it.
  ASSERT_FALSE(std::filesystem::exists(vault_folder / "vault.bin"));
  // These events are still unread when the stop begins. They must be drained before history.bin is
  // written, or the message would be missing from the saved history.
  bridge->push_events(event_list(R"([{"kind":"syncOk"},
      {"kind":"syncDelta","historyUpdates":[{"roomId":"!r:h","eventId":"$1","kind":"message"}]}])"));
  app->history_save_pending.store(true);
  ASSERT_TRUE(core::stop_sync_and_save(*app));
  EXPECT_EQ(bridge->names(), std::vector<std::string>{"stopSync"});
  EXPECT_EQ(bridge->queued(), 0u);
  EXPECT_TRUE(std::filesystem::exists(vault_folder / "vault.bin"));
  // A history key is the room id, a zero character and the event id: 4 + 1 + 2 = 7 characters. The
  // length is passed because a string built from the literal alone would end at the zero.
  EXPECT_TRUE(history_file_of().at("history").as_object().contains(std::string("!r:h\0$1", 7)));
  EXPECT_TRUE(app->paused.load());
  EXPECT_FALSE(app->history_save_pending.load());

  // Nothing drained: both files are written all the same.
  std::filesystem::remove(vault_folder / "vault.bin");
  std::filesystem::remove(vault_folder / "history.bin");
  ASSERT_TRUE(core::stop_sync_and_save(*app));
  EXPECT_TRUE(std::filesystem::exists(vault_folder / "vault.bin"));
  EXPECT_TRUE(std::filesystem::exists(vault_folder / "history.bin"));
}

TEST_F(AccountTest, FailedStopAndSaveResumesCollection) {
  auto account = install();
  bridge->fail("stopSync",
               "An account operation is still running. Wait for it to finish, then retry Quit or Disconnect. Your "
               "account data is preserved.");
  EXPECT_EQ(text_of(core::stop_sync_and_save(*app)),
            "An account operation is still running. Wait for it to finish, then retry Quit or Disconnect. Your "
            "account data is preserved.");
  EXPECT_FALSE(app->paused.load());
  // No startSync here: the bridge refused to stop, so only the paused flag has to be taken back.
  EXPECT_EQ(bridge->names(), std::vector<std::string>{"stopSync"});

  // vault.bin cannot be written: history.bin is not tried, sync starts again.
  bridge->answer("stopSync", json::object());
  bridge->clear_calls();
  const auto vault_folder = account->vault.with([](core::AccountVault& v) { return v.folder; }).value();
  // A folder at the file's path makes the write fail, after stopSync has already succeeded.
  std::filesystem::create_directories(vault_folder / "vault.bin");
  EXPECT_NE(text_of(core::stop_sync_and_save(*app)), "<ok>");
  EXPECT_FALSE(std::filesystem::exists(vault_folder / "history.bin"));
  // The flag is left set after the failure, so the history still counts as waiting to be saved.
  EXPECT_TRUE(app->history_save_pending.load());
  EXPECT_FALSE(app->paused.load());
  EXPECT_EQ(bridge->names(), (std::vector<std::string>{"stopSync", "startSync"}));

  // The folder is still blocking vault.bin, yet the error is the one from the event queue:
  // draining comes before the first write.
  bridge->fail_wait("Matrix events unavailable");
  EXPECT_EQ(text_of(core::stop_sync_and_save(*app)), "Matrix events unavailable");
  EXPECT_FALSE(app->paused.load());

  break_lock(app->event_state);
  EXPECT_EQ(text_of(core::stop_sync_and_save(*app)), "Event state unavailable");
  EXPECT_FALSE(app->paused.load());
}

// Resuming clears paused in both cases, even when startSync then fails; the bridge is asked only
// when an account is installed.
TEST_F(AccountTest, ResumeSyncStartsSyncOnlyForAnAccount) {
  app->paused.store(true);
  ASSERT_TRUE(core::resume_sync(*app));
  EXPECT_FALSE(app->paused.load());
  EXPECT_TRUE(bridge->names().empty());

  install();
  app->paused.store(true);
  bridge->fail("startSync", "Sign in before using the Matrix bridge.");
  EXPECT_EQ(text_of(core::resume_sync(*app)), "Sign in before using the Matrix bridge.");
  EXPECT_FALSE(app->paused.load());
  EXPECT_EQ(bridge->names(), std::vector<std::string>{"startSync"});
}

}  // namespace
}  // namespace tovan::testing
