// The history journal: batches appended beside history.bin and folded into it.
// The crash cases run this program again as a child (the disabled child test)
// that is killed with SIGKILL at one step of an append or a fold; the parent
// then opens the history and finds every record of every completed append.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/history.h"
#include "core/history_journal.h"
#include "core/vault.h"
#include "tests/support/test_folder.h"
#include "tests/support/child_test.h"

extern char** environ;

namespace tovan::core {
namespace {

namespace json = boost::json;
using testing::TestFolder;

const std::string kContext = std::string("@alice:example.org") + '\0' + "DEVICEID";
constexpr std::string_view kPassphrase = "correct horse";

AccountVault open_or_die(const std::filesystem::path& parent) {
  auto vault = open_account_vault(parent, kContext, base::SecretView(kPassphrase));
  if (!vault) throw std::runtime_error(vault.error());
  return std::move(*vault);
}

json::object message(int n) {
  return {{"roomId", "!r:h"}, {"eventId", "$" + std::to_string(n)}, {"senderId", "@a:h"}, {"kind", "message"},
          {"messageType", "m.text"}, {"body", "message " + std::to_string(n)}, {"timestampUnixMs", n}};
}

// Batch b holds messages 10b .. 10b+9.
json::array batch(int b) {
  json::array records;
  for (int i = 0; i < 10; ++i) records.push_back(message(10 * b + i));
  return records;
}

bool has_message(const AccountVault& vault, int n) {
  return vault.history.at("history").as_object().contains("!r:h" + std::string(1, '\0') + "$" + std::to_string(n));
}

// The batches wholly present, and whether any batch is there in part.
std::vector<int> batches_present(const AccountVault& vault, int batches, bool& partial) {
  std::vector<int> out;
  partial = false;
  for (int b = 0; b < batches; ++b) {
    int count = 0;
    for (int i = 0; i < 10; ++i) count += has_message(vault, 10 * b + i) ? 1 : 0;
    if (count == 10) out.push_back(b);
    if (count != 0 && count != 10) partial = true;
  }
  return out;
}

void save_batch(AccountVault& vault, int b, std::int64_t now = 0) {
  merge_account_history(vault, batch(b));
  ASSERT_TRUE(save_account_history(vault, now));
}

std::filesystem::path journal_of(const AccountVault& vault) { return vault.folder / kHistoryJournalFile; }

TEST(HistoryJournal, AppendsEachBatchAndReplaysItAtOpen) {
  TestFolder root;
  {
    AccountVault vault = open_or_die(root.path());
    save_batch(vault, 0);
    // No history.bin yet: the journal alone holds the batch.
    EXPECT_FALSE(std::filesystem::exists(vault.folder / "history.bin"));
    const auto first = std::filesystem::file_size(journal_of(vault));
    save_batch(vault, 1);
    save_batch(vault, 2);
    EXPECT_GT(std::filesystem::file_size(journal_of(vault)), first);
  }
  AccountVault vault = open_or_die(root.path());
  bool partial = false;
  EXPECT_EQ(batches_present(vault, 3, partial), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(partial);
  EXPECT_FALSE(vault.history_notice);
  // Folded at open: history.bin holds it all and the journal is gone.
  EXPECT_FALSE(std::filesystem::exists(journal_of(vault)));
  save_batch(vault, 3);
  AccountVault again = open_or_die(root.path());
  EXPECT_EQ(batches_present(again, 4, partial), (std::vector<int>{0, 1, 2, 3}));
}

TEST(HistoryJournal, FoldsAtItsBoundsAndAfterAFailedAppend) {
  struct Case {
    std::string_view name;
    std::function<void(AccountVault&)> act;  // before the saves of batches 1 and 2
    std::int64_t second_save_at;
  };
  const std::vector<Case> cases = {
      {"age", [](AccountVault&) {}, kJournalFoldAgeMs},
      {"size", [](AccountVault& vault) { vault.journal_bytes = kJournalFoldBytes; }, 0},
      {"journal removed under it", [](AccountVault& vault) { std::filesystem::remove(journal_of(vault)); }, 0},
  };
  for (const Case& test : cases) {
    TestFolder root;
    AccountVault vault = open_or_die(root.path());
    save_batch(vault, 0, 0);
    test.act(vault);
    save_batch(vault, 1, test.second_save_at);
    // The fold wrote history.bin whole and removed the journal.
    EXPECT_TRUE(std::filesystem::exists(vault.folder / "history.bin")) << test.name;
    EXPECT_FALSE(std::filesystem::exists(journal_of(vault))) << test.name;
    save_batch(vault, 2, test.second_save_at);
    EXPECT_TRUE(std::filesystem::exists(journal_of(vault))) << test.name;
    AccountVault reopened = open_or_die(root.path());
    bool partial = false;
    EXPECT_EQ(batches_present(reopened, 3, partial), (std::vector<int>{0, 1, 2})) << test.name;
    EXPECT_FALSE(reopened.history_notice) << test.name;
  }
}

// Offsets of the entries (the header first) in a journal's bytes.
std::vector<std::size_t> entry_offsets(const std::string& bytes) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    out.push_back(at);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    at += 4 + (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::size_t>(p[3]) << 24);
  }
  return out;
}

TEST(HistoryJournal, ADamagedEntryIsDroppedWithWhatFollowsAndReportedOnce) {
  // Batch 0 is in history.bin; batches 1, 2, 3 are journal entries 1, 2, 3.
  struct Case {
    std::string_view name;
    int entry;            // whose bytes are changed (0: the header)
    std::size_t offset;   // from the entry's start (0-3: its length)
    bool cut;             // the file ends there instead
    std::vector<int> kept;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"flipped byte in the second entry", 2, 40, false, {0, 1}, true},
      {"flipped byte in the first entry", 1, 60, false, {0}, true},
      {"flipped byte in the last entry", 3, 30, false, {0, 1, 2}, true},
      {"flipped byte in the header", 0, 35, false, {0}, true},
      {"flipped nonce byte", 2, 6, false, {0, 1}, true},
      {"length made huge", 2, 3, false, {0, 1}, true},
      {"last entry cut short", 3, 50, true, {0, 1, 2}, false},
      {"last length cut short", 3, 2, true, {0, 1, 2}, false},
  };
  for (const Case& test : cases) {
    TestFolder root;
    std::filesystem::path journal;
    std::string history_bin;
    {
      AccountVault vault = open_or_die(root.path());
      save_batch(vault, 0);
      ASSERT_TRUE(fold_history_journal(vault));
      for (int b = 1; b <= 3; ++b) save_batch(vault, b);
      journal = journal_of(vault);
      history_bin = testing::read_bytes(vault.folder / "history.bin");
    }
    std::string bytes = testing::read_bytes(journal);
    const auto offsets = entry_offsets(bytes);
    ASSERT_EQ(offsets.size(), 4u) << test.name;
    const std::size_t at = offsets[test.entry] + test.offset;
    if (test.cut) {
      bytes.resize(at);
    } else {
      bytes[at] = static_cast<char>(bytes[at] ^ (test.offset == 3 ? 0x80 : 0x01));
    }
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << bytes;

    AccountVault vault = open_or_die(root.path());
    bool partial = false;
    EXPECT_EQ(batches_present(vault, 4, partial), test.kept) << test.name;
    EXPECT_FALSE(partial) << test.name;
    EXPECT_EQ(vault.history_notice.value_or(""), test.reported ? kJournalDamaged : "") << test.name;
    // Reported once: the damaged journal is gone, and the next open says nothing.
    EXPECT_FALSE(std::filesystem::exists(journal)) << test.name;
    AccountVault reopened = open_or_die(root.path());
    EXPECT_FALSE(reopened.history_notice) << test.name;
    EXPECT_EQ(batches_present(reopened, 4, partial), test.kept) << test.name;
  }
}

TEST(HistoryJournal, ADamagedHeaderWithNothingElseToCheckTheKeyFailsTheOpen) {
  // With no history.bin or vault.bin, a header that fails its check may mean a
  // wrong passphrase: the open fails and the journal is left as it was.
  TestFolder root;
  std::filesystem::path journal;
  {
    AccountVault vault = open_or_die(root.path());
    save_batch(vault, 0);
    journal = journal_of(vault);
  }
  const std::string before = testing::read_bytes(journal);
  auto wrong = open_account_vault(root.path(), kContext, base::SecretView("wrong horse"));
  EXPECT_FALSE(wrong);
  EXPECT_EQ(testing::read_bytes(journal), before);
  AccountVault vault = open_or_die(root.path());
  EXPECT_TRUE(has_message(vault, 9));
}

TEST(HistoryJournal, EntriesCannotBeMovedOrCarriedToAnotherJournal) {
  TestFolder root;
  std::filesystem::path journal;
  std::string old_journal;
  {
    AccountVault vault = open_or_die(root.path());
    save_batch(vault, 0);
    ASSERT_TRUE(fold_history_journal(vault));
    save_batch(vault, 1);
    save_batch(vault, 2);
    journal = journal_of(vault);
    old_journal = testing::read_bytes(journal);
    ASSERT_TRUE(fold_history_journal(vault));
    save_batch(vault, 3);
  }
  // The current journal's header followed by the old journal's second entry.
  const std::string current = testing::read_bytes(journal);
  const auto old_offsets = entry_offsets(old_journal);
  const auto current_offsets = entry_offsets(current);
  std::string spliced = current.substr(0, current_offsets[1]) + old_journal.substr(old_offsets[2]);
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << spliced;
  AccountVault vault = open_or_die(root.path());
  bool partial = false;
  // Batches 1 and 2 were folded in; batch 3 was in the entry replaced.
  EXPECT_EQ(batches_present(vault, 4, partial), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(vault.history_notice.value_or(""), kJournalDamaged);
}

// ---- Killed at each step ----

constexpr std::string_view kAppendSteps[] = {"append:opened", "append:half-written", "append:written",
                                             "append:synced"};
constexpr std::string_view kFoldSteps[] = {"fold:sealed", "fold:replaced", "fold:removed"};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

int run_child(const std::map<std::string, std::string>& settings) {
  return test::run_child_test("HistoryJournalChild.DISABLED_Run", settings);
}

// The child: in the folder it is given, saves batches 1, 2, 3 (history.bin
// holds batch 0), killing itself at the named step of the append of batch 3,
// of a fold after it, or of the fold that opening does.
TEST(HistoryJournalChild, DISABLED_Run) {
  const std::string root = env("TOVAN_JOURNAL_ROOT");
  const std::string step = env("TOVAN_JOURNAL_STEP");
  const std::string when = env("TOVAN_JOURNAL_WHEN");  // "append", "fold" or "open"
  ASSERT_FALSE(root.empty() || step.empty());
  bool armed = when != "append";
  set_history_journal_step_hook([&](std::string_view name) {
    if (armed && name == step) ::kill(::getpid(), SIGKILL);
  });
  AccountVault vault = open_or_die(root);
  if (when == "open") {
    ADD_FAILURE() << "opening did not reach " << step;
    return;
  }
  armed = false;
  save_batch(vault, 1);
  save_batch(vault, 2);
  armed = when == "append";
  save_batch(vault, 3);
  if (when == "fold") {
    armed = true;
    (void)fold_history_journal(vault);
  }
  ADD_FAILURE() << "the child was not killed at " << step;
}

TEST(HistoryJournal, AKillAtEveryStepLeavesEveryCompletedAppend) {
  struct Case {
    std::string when;
    std::string step;
  };
  std::vector<Case> cases;
  for (std::string_view step : kAppendSteps) cases.push_back({"append", std::string(step)});
  for (std::string_view step : kFoldSteps) cases.push_back({"fold", std::string(step)});
  for (std::string_view step : kFoldSteps) cases.push_back({"open", std::string(step)});
  for (const Case& test : cases) {
    const std::string name = test.when + " " + test.step;
    TestFolder root;
    {
      AccountVault vault = open_or_die(root.path());
      save_batch(vault, 0);
      ASSERT_TRUE(fold_history_journal(vault));
      if (test.when == "open") {
        for (int b = 1; b <= 3; ++b) save_batch(vault, b);
      }
    }
    const int status = run_child({{"TOVAN_JOURNAL_ROOT", root.path().string()},
                                  {"TOVAN_JOURNAL_STEP", test.step},
                                  {"TOVAN_JOURNAL_WHEN", test.when}});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << name << ": the child ended otherwise";

    AccountVault vault = open_or_die(root.path());
    bool partial = false;
    const std::vector<int> present = batches_present(vault, 4, partial);
    EXPECT_FALSE(partial) << name;
    EXPECT_FALSE(vault.history_notice) << name;
    // Batches 0 to 2 were complete; batch 3 too unless its append was cut short.
    const bool third_complete = test.when != "append" || test.step == "append:synced";
    if (third_complete) {
      EXPECT_EQ(present, (std::vector<int>{0, 1, 2, 3})) << name;
    } else {
      ASSERT_GE(present.size(), 3u) << name;
      EXPECT_EQ(std::vector<int>(present.begin(), present.begin() + 3), (std::vector<int>{0, 1, 2})) << name;
    }
    // And it keeps working: the next save and open hold everything.
    save_batch(vault, 4);
    AccountVault reopened = open_or_die(root.path());
    EXPECT_EQ(batches_present(reopened, 5, partial).size(), present.size() + 1) << name;
  }
}

}  // namespace
}  // namespace tovan::core
