#include "desktop/account_host_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <vector>

#include "base/json.h"
#include "core/config_files.h"
#include "desktop/desktop_state.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"
#include "tests/desktop/temp_folder.h"

namespace tovan::desktop {
namespace {

namespace json = boost::json;
using testing::FakeCore;
using testing::FakeShell;

struct AccountCommands : ::testing::Test {
  testing::TempFolder folder;
  FakeShell shell;
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>(folder.path());
  DesktopState state{core, shell};

  void write_record(const char* text) { std::ofstream(folder.path() / account_connection_file) << text; }
  std::string record() {
    std::ifstream in(folder.path() / account_connection_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(AccountCommands, BootstrapRestoresUnlessThePausedRecordIsTrue) {
  struct Case {
    const char* record;  // nullptr: no file
    bool restores;
  };
  for (auto [text, restores] : std::initializer_list<Case>{{nullptr, true},
                                                           {R"({"paused": false})", true},
                                                           {R"({"paused": "true"})", true},
                                                           {R"({"paused": 1})", true},
                                                           {R"([true])", true},
                                                           {R"({"paused": true})", false}}) {
    std::filesystem::remove(folder.path() / account_connection_file);
    if (text != nullptr) write_record(text);
    auto fresh = std::make_shared<FakeCore>(folder.path());
    DesktopState s{fresh, shell};
    auto snapshot = bootstrap(s, false);
    ASSERT_TRUE(snapshot) << (text ? text : "none");
    EXPECT_EQ(fresh->called("restore_saved_account"), restores) << (text ? text : "none");
    EXPECT_FALSE(snapshot->contains("restoreError"));
  }
}

// The bootstrap begun at program start answers the page's first bootstrap without a second
// restore; a later bootstrap, or a first one that resumes, restores anew.
TEST_F(AccountCommands, TheFirstBootstrapBegunAtStartAnswersThePagesFirstOnly) {
  struct Case {
    const char* record;          // nullptr: no file
    std::vector<bool> resumes;   // the page's bootstraps, in order
    std::vector<int> restores;   // the core's restores counted after each
  };
  const std::vector<Case> cases{
      {nullptr, {false}, {1}},
      {nullptr, {false, false}, {1, 2}},
      {nullptr, {true}, {2}},
      {R"({"paused": true})", {false}, {0}},
      {R"({"paused": true})", {true, false}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record ? c.record : "none") + ", " + std::to_string(c.resumes.size()) + " bootstraps");
    std::filesystem::remove(folder.path() / account_connection_file);
    if (c.record != nullptr) write_record(c.record);
    auto fresh = std::make_shared<FakeCore>(folder.path());
    DesktopState s{fresh, shell};
    start_first_bootstrap(s);
    for (std::size_t i = 0; i < c.resumes.size(); ++i) {
      auto snapshot = answer_bootstrap(s, c.resumes[i]);
      ASSERT_TRUE(snapshot);
      const auto calls = fresh->calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "restore_saved_account"), c.restores[i]) << "after " << i + 1;
    }
  }
}

TEST_F(AccountCommands, ResumeMarksTheRecordNotPausedAndRestores) {
  write_record("{not json");
  ASSERT_TRUE(bootstrap(state, true));
  EXPECT_TRUE(core->called("restore_saved_account"));
  auto stored = core::read_config_json(folder.path(), account_connection_file);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, (json::object{{"paused", false}}));
}

TEST_F(AccountCommands, UnreadableRecordFailsWithoutRestoreAndStaysInPlace) {
  write_record("{not json");
  auto snapshot = bootstrap(state, false);
  ASSERT_FALSE(snapshot);
  EXPECT_FALSE(core->called("restore_saved_account"));
  EXPECT_EQ(record(), "{not json");
}

TEST_F(AccountCommands, FailedRestoreAddsItsTextToTheSnapshot) {
  core->restore_error = "Saved credentials are missing or the keyring is locked. Saved account files were preserved.";
  auto snapshot = bootstrap(state, false);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->at("restoreError"), json::value(core->restore_error));
  core->snapshot_error = "Account lock unavailable";
  auto failed = bootstrap(state, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Account lock unavailable");
}

TEST_F(AccountCommands, DisconnectClearsTheUnreadIndicatorsOnlyOnSuccess) {
  state.last_unread_count = 4;
  EXPECT_FALSE(disconnect_account(state, 9));
  EXPECT_TRUE(shell.drawn().empty());
  ASSERT_TRUE(disconnect_account(state, 1));
  EXPECT_EQ(shell.drawn(), std::vector<std::uint64_t>{0});
  ASSERT_TRUE(disconnect_account(state, 1));  // already 0: nothing is redrawn
  EXPECT_EQ(shell.drawn().size(), 1u);
}

}  // namespace
}  // namespace tovan::desktop
