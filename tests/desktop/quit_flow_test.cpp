#include "desktop/quit_flow.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "core/config_files.h"
#include "desktop/desktop_state.h"
#include "desktop/event_forwarder.h"
#include "desktop/updater_host.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"

namespace tovan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeCore;
using testing::FakeShell;

constexpr char watchdog_text[] =
    "Quit was cancelled because the interface did not finish saving. Try again once it is ready.";

class QuitFlow : public ::testing::Test {
 protected:
  QuitFlow()
      : folder(std::filesystem::temp_directory_path() / ("tovan-quit-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        core(std::make_shared<FakeCore>(folder)),
        state(core, shell) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  ~QuitFlow() override { std::filesystem::remove_all(folder); }

  std::uint64_t announced_nonce() {
    auto prepared = shell.events_named("prepare-quit");
    return prepared.empty() ? 0 : prepared.back().payload.at("nonce").as_uint64();
  }

  std::filesystem::path folder;
  FakeShell shell;
  std::shared_ptr<FakeCore> core;
  DesktopState state;
};

TEST_F(QuitFlow, ExitRequestAnnouncesOnceAndIsHeldBack) {
  EXPECT_FALSE(handle_exit_requested(state, 0));
  EXPECT_FALSE(handle_exit_requested(state, 0));  // absorbed
  ASSERT_EQ(shell.events_named("prepare-quit").size(), 1u);
  EXPECT_EQ(announced_nonce(), 1u);
  EXPECT_EQ(shell.pending_timers(), 1u);  // one watchdog
}

TEST_F(QuitFlow, RestartRequestIsNotHeldBackButStillAnnounced) {
  EXPECT_TRUE(handle_exit_requested(state, restart_exit_code));
  EXPECT_EQ(shell.events_named("prepare-quit").size(), 1u);
}

TEST_F(QuitFlow, WatchdogCancelsAnUnansweredQuitAfterTenSeconds) {
  handle_exit_requested(state, 0);
  shell.advance(9999ms);
  EXPECT_TRUE(state.quit_pending.load());
  EXPECT_TRUE(shell.events_named("storage-error").empty());
  shell.advance(1ms);
  EXPECT_FALSE(state.quit_pending.load());
  auto errors = shell.events_named("storage-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, boost::json::value(watchdog_text));
  EXPECT_EQ(shell.shows(), std::vector<std::string>{"focus"});
  // The next request starts a new attempt.
  handle_exit_requested(state, 0);
  EXPECT_EQ(announced_nonce(), 2u);
}

TEST_F(QuitFlow, StaleOrIdleAnswersExpire) {
  EXPECT_EQ(finish_quit(state, 0, false).error(), "Quit request expired; please retry");
  handle_exit_requested(state, 0);
  EXPECT_EQ(finish_quit(state, 7, false).error(), "Quit request expired; please retry");
  EXPECT_TRUE(state.quit_pending.load());
  EXPECT_FALSE(core->called("stop_sync_and_save"));
}

TEST_F(QuitFlow, CancelClearsTheAttemptAndTheNextOneHasTheNextNonce) {
  handle_exit_requested(state, 0);
  ASSERT_TRUE(finish_quit(state, 1, true));
  EXPECT_FALSE(state.quit_pending.load());
  handle_exit_requested(state, 0);
  EXPECT_EQ(announced_nonce(), 2u);
}

TEST_F(QuitFlow, AcceptedAnswerWritesPlacementSavesAndExits) {
  Placement placement{10, 20, 1280, 840, "DP-1", 0, 0, 1920, 1040, 96, false, 1};
  **state.placement.lock() = placement;
  handle_exit_requested(state, 0);
  ASSERT_TRUE(finish_quit(state, 1, false));
  EXPECT_TRUE(core->called("stop_sync_and_save"));
  EXPECT_TRUE(state.exit_flag->load());
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  auto stored = core::read_config_json(folder, window_placement_file);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(placement_from_json(**stored), placement);
  // The same nonce again, and the watchdog of the accepted attempt, change nothing.
  EXPECT_EQ(finish_quit(state, 1, false).error(), "Quit request expired; please retry");
  shell.advance(10s);
  EXPECT_TRUE(shell.events_named("storage-error").empty());
  EXPECT_TRUE(handle_exit_requested(state, 0));
}

TEST_F(QuitFlow, FailedSaveCallsOffTheQuitAndShowsTheWindow) {
  core->save_error = "History unavailable";
  handle_exit_requested(state, 0);
  auto done = finish_quit(state, 1, false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Quit cancelled: account data could not be saved. History unavailable");
  EXPECT_FALSE(state.quit_pending.load());
  EXPECT_FALSE(state.exit_flag->load());
  EXPECT_EQ(shell.shows(), std::vector<std::string>{"focus"});
  EXPECT_TRUE(shell.exits().empty());
}

TEST_F(QuitFlow, FailedPlacementWriteCallsOffTheQuitBeforeTheCoreSaves) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder.parent_path());
  {
    std::ofstream blocker(folder);  // the configuration folder is a file: nothing can be written
  }
  **state.placement.lock() = Placement{10, 20, 1280, 840, "", 0, 0, 1920, 1040, 96, false, 1};
  handle_exit_requested(state, 0);
  EXPECT_FALSE(finish_quit(state, 1, false));
  EXPECT_FALSE(state.quit_pending.load());
  EXPECT_FALSE(core->called("stop_sync_and_save"));
  std::filesystem::remove(folder);
}

// When the update cannot be installed after the exit flag was set, the program carries on: the
// forwarder, which may have ended on seeing the flag, runs again and the page keeps getting events.
TEST_F(QuitFlow, UpdateFailureAfterExitFlagRestartsTheForwarder) {
  state.updater.install_ready_update = [&]() -> base::Result<bool> {
    // The forwarder sees the flag and ends while the update is being tried.
    for (int i = 0; i < 200 && state.forwarder->running(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(state.forwarder->running());
    return base::fail("The update could not be installed");
  };
  state.forwarder = std::make_shared<EventForwarder>(state);
  state.forwarder->ensure_running();
  handle_exit_requested(state, 0);
  auto done = finish_quit(state, 1, false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "The update could not be installed");
  EXPECT_FALSE(state.exit_flag->load());
  EXPECT_FALSE(state.quit_pending.load());
  EXPECT_TRUE(core->called("resume_sync"));
  EXPECT_EQ(shell.shows(), std::vector<std::string>{"show"});
  EXPECT_TRUE(state.forwarder->running());
  core->push_batch({boost::json::object{{"kind", "after"}}});
  EXPECT_TRUE(shell.wait_for("matrix-events", 1, 5s));
  state.exit_flag->store(true);
  for (int i = 0; i < 200 && state.forwarder->running(); ++i) std::this_thread::sleep_for(5ms);
}

// The updater's "install" asks for the ordinary quit, and the quit hands over to the updater: with a
// confirmed install whose package is gone, the quit is called off and the program carries on.
TEST_F(QuitFlow, TheUpdaterConfirmsThroughTheQuitAndInstallsAtItsEnd) {
  start_updater(state, core::UpdaterSettings{});
  auto& updates = *state.updates->updates;
  updates.set_ready(nullptr, 10);
  auto confirmed = update_action(state, "install", std::nullopt, true);
  ASSERT_TRUE(confirmed.ok()) << confirmed.error();
  EXPECT_TRUE(updates.restart_pending.load());
  ASSERT_EQ(shell.exits(), std::vector<int>{0});

  handle_exit_requested(state, 0);
  auto done = finish_quit(state, announced_nonce(), false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Update is no longer ready");
  EXPECT_FALSE(updates.restart_pending.load());
  EXPECT_FALSE(state.exit_flag->load());
  EXPECT_TRUE(core->called("resume_sync"));

  // Cancelling a quit drops a confirmed install; a later quit then just exits.
  ASSERT_TRUE(update_action(state, "install", std::nullopt, true).ok());
  handle_exit_requested(state, 0);
  ASSERT_TRUE(finish_quit(state, announced_nonce(), true));
  EXPECT_FALSE(updates.restart_pending.load());
  handle_exit_requested(state, 0);
  ASSERT_TRUE(finish_quit(state, announced_nonce(), false));
  EXPECT_TRUE(state.exit_flag->load());
  EXPECT_EQ(shell.exits().back(), 0);
}

TEST_F(QuitFlow, TrayMenuQuitsOrShows) {
  handle_tray_menu(state, "show");
  handle_tray_menu(state, "quit");
  handle_tray_menu(state, "other");
  EXPECT_EQ(shell.shows(), std::vector<std::string>{"unminimize,focus"});
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace tovan::desktop
