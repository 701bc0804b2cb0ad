/*
 * Checks whether the window shows at start, and how its placement is saved after a delay and read
 * back. The saving tests give a DesktopState a fake core on a temporary folder and a fake shell
 * whose clock they move with advance(), so the delay is exact and takes no real time. A move goes
 * into remember_window_placement, waits on a timer and ends as a file, or as an event to the page
 * when writing fails.
 */
#include "desktop/window_events.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <initializer_list>

#include "core/config_files.h"
#include "desktop/desktop_state.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"
#include "tests/desktop/temp_folder.h"

namespace tovan::desktop {
namespace {

using namespace std::chrono_literals;

TEST(LaunchPreference, OnlyAnExactStartupArgumentAndFalseStayHidden) {
  testing::TempFolder folder;
  struct Case {
    std::vector<std::string> args;
    const char* file;  // nullptr: none
    bool shown;
  };
  for (const auto& [args, file, shown] : std::initializer_list<Case>{
           {{"prog"}, R"({"showWhenStartedWithWindows": false})", true},
           {{"prog", "--startup"}, R"({"showWhenStartedWithWindows": false})", false},
           {{"prog", "--Startup"}, R"({"showWhenStartedWithWindows": false})", true},
           {{"prog", "--startup=1"}, R"({"showWhenStartedWithWindows": false})", true},
           {{"prog", "--startup"}, nullptr, true},
           {{"prog", "--startup"}, R"({"showWhenStartedWithWindows": true})", true},
           {{"prog", "--startup"}, R"({"showWhenStartedWithWindows": 0})", true},
           {{"prog", "--startup"}, R"({})", true},
           {{"prog", "--startup"}, R"([false])", true},
           {{"prog", "--startup"}, "{broken", true}}) {
    // The cases share one folder, so the previous file must go first; otherwise the nullptr case
    // would read the false written by the case before it.
    std::filesystem::remove(folder.path() / "window-launch.json");
    if (file != nullptr) std::ofstream(folder.path() / "window-launch.json") << file;
    EXPECT_EQ(show_window_at_start(args, folder.path()), shown) << args.back() << " " << (file ? file : "none");
  }
}

TEST(PlacementSaving, BurstOfMovesWritesOnce300msAfterTheLast) {
  testing::TempFolder folder;
  testing::FakeShell shell;
  DesktopState state{std::make_shared<testing::FakeCore>(folder.path()), shell};
  WindowFacts window;
  window.width = 1280;
  window.height = 840;
  window.monitor = MonitorArea{"A", 0, 0, 1920, 1040, 96, true};
  const auto file = folder.path() / window_placement_file;
  for (int i = 0; i < 5; ++i) {
    window.left = 100 + i;
    remember_window_placement(state, window);
    // 200 ms is shorter than the 300 ms delay, so each move must restart the wait. A timer left
    // from the first move would fail the check at i = 1, when 400 ms have passed.
    shell.advance(200ms);
    EXPECT_FALSE(std::filesystem::exists(file)) << i;
  }
  // The last move came at 800 ms and the clock stands at 1000, so this reaches 299 ms since that
  // move.
  shell.advance(99ms);
  EXPECT_FALSE(std::filesystem::exists(file));
  shell.advance(1ms);
  auto stored = core::read_config_json(folder.path(), window_placement_file);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored).at("left"), boost::json::value(104.0));
  EXPECT_EQ(shell.pending_timers(), 0u);
}

TEST(PlacementSaving, MinimisedMovesKeepTheRecordedPlacement) {
  testing::TempFolder folder;
  testing::FakeShell shell;
  DesktopState state{std::make_shared<testing::FakeCore>(folder.path()), shell};
  WindowFacts window;
  window.left = 10;
  window.width = 1280;
  window.height = 840;
  window.monitor = MonitorArea{"A", 0, 0, 1920, 1040, 96, true};
  remember_window_placement(state, window);
  window.minimized = true;
  // Windows parks minimised windows at about this coordinate; saving it would reopen the window
  // off screen.
  window.left = -32000;
  remember_window_placement(state, window);
  shell.advance(300ms);
  auto stored = core::read_config_json(folder.path(), window_placement_file);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored).at("left"), boost::json::value(10.0));
}

TEST(PlacementSaving, WriteFailureIsReportedToThePage) {
  testing::TempFolder folder;
  testing::FakeShell shell;
  const auto blocked = folder.path() / "not-a-folder";
  // A regular file in place of the folder makes the write fail even for root, whom folder
  // permissions would not stop.
  std::ofstream(blocked) << "x";
  DesktopState state{std::make_shared<testing::FakeCore>(blocked), shell};
  WindowFacts window;
  window.width = 1280;
  window.height = 840;
  window.monitor = MonitorArea{"A", 0, 0, 1920, 1040, 96, true};
  remember_window_placement(state, window);
  shell.advance(300ms);
  auto errors = shell.events_named("storage-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(std::string(errors[0].payload.as_string()).rfind("Window position could not be saved: ", 0), 0u);
}

TEST(PlacementLoading, MissingInvalidAndFittedFiles) {
  testing::TempFolder folder;
  const std::vector<MonitorArea> monitors{MonitorArea{"A", 0, 0, 1920, 1040, 96, true}};
  // The outer layer of the result tells success from error, the inner one whether there is a
  // placement; a missing file is a success with nothing inside.
  auto none = load_window_placement(folder.path(), monitors);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::ofstream(folder.path() / window_placement_file) << R"({"left": 1})";
  auto invalid = load_window_placement(folder.path(), monitors);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Saved window placement is invalid; default position retained");
  // The saved monitor is gone, so the window moves from 5000 to the largest left that keeps its
  // width inside A, 640.
  std::ofstream(folder.path() / window_placement_file)
      << R"([5000, 10, 1280, 840, "Gone", 0, 0, 1920, 1040, 96, false, 1])";
  auto fitted = load_window_placement(folder.path(), monitors);
  ASSERT_TRUE(fitted && *fitted);
  EXPECT_EQ((*fitted)->monitor, "A");
  EXPECT_EQ((*fitted)->left, 1920 - 1280);
}

}  // namespace
}  // namespace tovan::desktop
