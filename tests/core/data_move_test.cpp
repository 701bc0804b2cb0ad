/*
 * Runs move_old_data_folders on throwaway folder trees and checks that stored account files end up
 * whole in the data home or stay where they were. A typical case builds an OldLayout, takes
 * snapshots with tree(), moves, and compares new snapshots with the old ones, while outcome()
 * turns the result and its reports into one string. Cases that need separate, full or read-only
 * file systems run inside in_mount_namespace, collect their findings in a string and compare it
 * outside. Snapshots have to be taken before the move, since a successful one removes the old
 * folders.
 */
#include "core/data_move.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

#include "tests/support/test_folder.h"
#include "tests/support/mount_namespace.h"

namespace tovan::core {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::in_mount_namespace;
using testing::TestFolder;
using testing::write_bytes;

// The "file " prefix keeps a file's bytes from being mistaken for the "folder" or "link" entries
// of tree(). Failures become fixed words instead of stopping the test, so a file that cannot be
// read compares equal before and after a move. Bytes read before an error are dropped.
std::string contents(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unopenable";
  std::string bytes = "file ";
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return got < 0 ? "unreadable" : bytes;
}

// Every entry below a folder, links as their text, never followed: what "as before" means.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> entries;
  struct stat top {};
  // Only the last part of the path is not followed; links further up are. A root inside a linked
  // data folder is therefore still listed in full. A missing root gives an empty map, the same as
  // an empty folder.
  if (::lstat(root.c_str(), &top) != 0) return entries;
  // A root that is itself a link is recorded as the single entry ".", so a moved link and a copy
  // of its target can be told apart.
  if (S_ISLNK(top.st_mode)) return {{".", "link " + fs::read_symlink(root).string()}};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).string();  // never through links
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    // Links are sorted out first, and lstat is what makes that possible: stat would describe the
    // target, and link-to-vault would look like a second vault file.
    if (S_ISLNK(info.st_mode)) {
      entries[name] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      entries[name] = "folder";
    } else {
      entries[name] = contents(it->path());
    }
  }
  return entries;
}

// An old layout: a feature vault with a staged attachment and a link, and a sign-in journal.
struct OldLayout {
  // Has to be declared before config and data, because members are initialized in order and both
  // paths are built from it.
  TestFolder folder;
  fs::path config = folder.path() / "config" / "korvane" / "config";
  fs::path data = folder.path() / "data" / "korvane";

  // Only the attachment's size varies, which lets a case outgrow a small file system. The session
  // file and instance.lock lie outside the two folders that move and have to stay where they are.
  void write_old(std::size_t attachment_bytes = 5000) {
    write_bytes(config / "current-session.json", "{}");
    write_bytes(config / "encrypted-features" / "ctx" / "vault.bin", "vault envelope");
    write_bytes(config / "encrypted-features" / "ctx" / "history.bin", "history envelope");
    write_bytes(config / "encrypted-features" / "ctx" / "a.attachment", std::string(attachment_bytes, 'x'));
    // The target is relative, so the link still points to the vault beside it after the folder has
    // moved.
    fs::create_symlink("vault.bin", config / "encrypted-features" / "ctx" / "link-to-vault");
    write_bytes(config / "login-journal" / "jrnl" / "vault.bin", "journal envelope");
    fs::create_directories(data);
    write_bytes(data / "instance.lock", "");
  }
  std::map<std::string, std::map<std::string, std::string>> both() {
    return {{"config", tree(config)}, {"data", tree(data)}};
  }
};

// A plain "moved" therefore also proves that there was no report. One report x gives "moved;
// report: x", and a failure gives only its error text.
std::string outcome(const base::Result<std::vector<std::string>>& moved) {
  if (!moved) return moved.error();
  std::string text = "moved";
  for (const auto& report : *moved) text += "; report: " + report;
  return text;
}

// The mount point has to exist first. False means the mount was refused, which callers turn into
// their own answer so that it is not taken for a failed move.
bool mount_tmpfs(const fs::path& where, std::string_view size) {
  fs::create_directories(where);
  const std::string options = "size=" + std::string(size) + ",mode=0700";
  return ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TEST(DataMove, FoldersFoundOnlyAtTheOldPlaceMoveWhole) {
  struct Case {
    std::string name;
    bool always_copy, linked_data;
  };
  // Within one file system a rename is enough, so always_copy is what forces the copying path
  // here.
  for (const auto& [name, always_copy, linked_data] : std::initializer_list<Case>{
           {"renamed", false, false}, {"copied", true, false}, {"copied into a data folder reached by a link", true, true}}) {
    SCOPED_TRACE(name);
    OldLayout layout;
    // The link has to be in place before write_old, which then creates its files through it
    // instead of making a real data folder.
    if (linked_data) {
      fs::create_directories(layout.folder.path() / "elsewhere");
      fs::create_directories(layout.data.parent_path());
      fs::create_symlink(layout.folder.path() / "elsewhere", layout.data);
    }
    layout.write_old();
    const auto vault = tree(layout.config / "encrypted-features");
    const auto journal = tree(layout.config / "login-journal");
    // Counts ctx, its three files and the link. Without this check a layout that was never written
    // would pass, as two empty maps are equal.
    ASSERT_EQ(vault.size(), 5u);

    EXPECT_EQ(outcome(move_old_data_folders(layout.config, layout.data, {.always_copy = always_copy})), "moved");
    EXPECT_EQ(tree(layout.data / "encrypted-features"), vault);
    EXPECT_EQ(tree(layout.data / "login-journal"), journal);
    // Both old folders are gone, not just emptied; an empty folder would still show up as an
    // entry.
    EXPECT_EQ(tree(layout.config), (std::map<std::string, std::string>{{"current-session.json", "file {}"}}));
    EXPECT_FALSE(fs::exists(layout.data / "encrypted-features.incoming"));
    if (always_copy) {
      EXPECT_EQ(testing::mode_of(layout.data / "encrypted-features" / "ctx"), 0700u);
    }
    // Nothing more to do at the next start.
    const auto after = layout.both();
    // Runs without the copy switch, as at a normal start. With nothing left at the old place,
    // neither tree may change and nothing is reported.
    EXPECT_EQ(outcome(move_old_data_folders(layout.config, layout.data)), "moved");
    EXPECT_EQ(layout.both(), after);
  }
}

TEST(DataMove, AcrossFileSystemsTheTreeIsCopiedThenTheOldOneRemoved) {
  OldLayout layout;
  const std::string answer = in_mount_namespace([&] {
    // Two separate mounts make a rename from one to the other fail, so the move has to copy
    // without being told to. They come before write_old, since a later mount would hide the files.
    if (!mount_tmpfs(layout.folder.path() / "config", "4m") || !mount_tmpfs(layout.folder.path() / "data", "4m")) {
      return std::string("no tmpfs");
    }
    layout.write_old();
    const auto vault = tree(layout.config / "encrypted-features");
    const auto journal = tree(layout.config / "login-journal");
    std::string result = outcome(move_old_data_folders(layout.config, layout.data));
    // Findings are added to the string, so a failure shows every difference at once next to the
    // move's own outcome.
    if (tree(layout.data / "encrypted-features") != vault) result += "; vault differs";
    if (tree(layout.data / "login-journal") != journal) result += "; journal differs";
    if (fs::exists(layout.config / "encrypted-features") || fs::exists(layout.config / "login-journal")) {
      result += "; old left";
    }
    if (fs::exists(layout.data / "encrypted-features.incoming")) result += "; incoming left";
    if (testing::mode_of(layout.data / "encrypted-features" / "ctx") != 0700u) result += "; mode";
    return result;
  });
  EXPECT_EQ(answer, "moved");
}

TEST(DataMove, FoundInBothPlacesTheDataHomeIsUsedAndTheOldOneLeft) {
  OldLayout layout;
  layout.write_old();
  // Makes the new place exist beforehand, with a different vault and no history.bin, so a merge or
  // an overwrite would show in the snapshots.
  write_bytes(layout.data / "encrypted-features" / "ctx" / "vault.bin", "newer vault");
  const auto old_vault = tree(layout.config / "encrypted-features");
  const auto new_vault = tree(layout.data / "encrypted-features");
  auto moved = move_old_data_folders(layout.config, layout.data);
  ASSERT_TRUE(moved) << moved.error();
  // The journal, found only at the old place, still moves.
  EXPECT_EQ(*moved, std::vector<std::string>{"Stored account files were found in both " +
                                             (layout.config / "encrypted-features").string() + " and " +
                                             (layout.data / "encrypted-features").string() + "; " +
                                             (layout.data / "encrypted-features").string() + " is used and " +
                                             (layout.config / "encrypted-features").string() +
                                             " was left untouched"});
  // Neither side is touched: the new folder does not gain the old history.bin, and the old one is
  // not cleared away.
  EXPECT_EQ(tree(layout.config / "encrypted-features"), old_vault);
  EXPECT_EQ(tree(layout.data / "encrypted-features"), new_vault);
  EXPECT_EQ(read_bytes(layout.data / "login-journal" / "jrnl" / "vault.bin"), "journal envelope");
  EXPECT_FALSE(fs::exists(layout.config / "login-journal"));
  // Reported at every start while both are there, once each time.
  auto again = move_old_data_folders(layout.config, layout.data);
  ASSERT_TRUE(again) << again.error();
  // The journal has moved by now and raises no report, so the vault's is again the only one.
  EXPECT_EQ(*again, *moved);
}

TEST(DataMove, AKillBetweenCopyAndRenameLosesNothing) {
  OldLayout layout;
  layout.write_old();
  const auto old_config = tree(layout.config);
  const auto vault = tree(layout.config / "encrypted-features");
  // The kill has to hit a child process, since SIGKILL cannot be caught and would end the test
  // run. The parent still owns the folder and inspects what the child left there.
  const pid_t child = ::fork();
  if (child == 0) {
    // Copying is forced so that there is a finished copy at the moment the hook fires. The _exit
    // below is reached only if it never fires; it skips the child's destructors, and the signal
    // check then fails.
    DataMoveSeams seams{.always_copy = true, .before_rename = [] { ::kill(::getpid(), SIGKILL); }};
    (void)move_old_data_folders(layout.config, layout.data, seams);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The copy is complete but not in place; the old tree is whole.
  EXPECT_EQ(tree(layout.data / "encrypted-features.incoming"), vault);
  // The order is copy, rename, then remove the old tree. Killed before the rename, the child
  // leaves the final name unused and every old file in place, the journal included.
  EXPECT_FALSE(fs::exists(layout.data / "encrypted-features"));
  EXPECT_EQ(tree(layout.config), old_config);

  // The next start throws the half-done copy away and moves again.
  EXPECT_EQ(outcome(move_old_data_folders(layout.config, layout.data, {.always_copy = true})), "moved");
  EXPECT_EQ(tree(layout.data / "encrypted-features"), vault);
  EXPECT_FALSE(fs::exists(layout.data / "encrypted-features.incoming"));
  EXPECT_FALSE(fs::exists(layout.config / "encrypted-features"));
}

// An unreadable old file and a full data home: the failure text, both places as they were, and
// the move is tried again at the next start.
TEST(DataMove, AFailedMoveChangesNothingAndIsRetried) {
  struct Case {
    std::string name, data_size, reason;
    std::size_t attachment_bytes;
    bool unreadable;
  };
  // The full disk comes from 300,000 bytes going into 64k, which is 65,536. The unreadable case
  // gets 4m, so there only the read can fail.
  for (const auto& c : std::initializer_list<Case>{{"unreadable old file", "4m", "Input/output error", 5000, true},
                                                   {"full disk", "64k", "No space left on device", 300'000, false}}) {
    SCOPED_TRACE(c.name);
    OldLayout layout;
    const std::string answer = in_mount_namespace([&] {
      // Only the data side gets its own file system. That is enough to rule out a rename, so the
      // old files have to be read and written.
      if (!mount_tmpfs(layout.folder.path() / "data", c.data_size)) return std::string("no tmpfs");
      layout.write_old(c.attachment_bytes);
      const fs::path history = layout.config / "encrypted-features" / "ctx" / "history.bin";
      // Reading a process's memory at offset 0 fails for root too.
      if (c.unreadable && ::mount("/proc/self/mem", history.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return std::string("no bind mount");
      }
      // Taken after the bind mount, so history.bin is "unreadable" in both snapshots and does not
      // count as a change.
      const auto before = layout.both();
      std::string result = outcome(move_old_data_folders(layout.config, layout.data));
      // Covers the data side as well: a partial copy left next to instance.lock would be reported
      // here.
      if (layout.both() != before) result += "; changed";
      if (c.unreadable) ::umount(history.c_str());
      // With the fault gone, the next start moves.
      const auto vault = tree(layout.config / "encrypted-features");
      // Unmounting the small tmpfs uncovers the folder beneath it. The data folder existed only on
      // the tmpfs, so the next line has to create it again.
      if (!c.unreadable) ::umount((layout.folder.path() / "data").c_str());
      fs::create_directories(layout.data);
      result += " | " + outcome(move_old_data_folders(layout.config, layout.data));
      if (tree(layout.data / "encrypted-features") != vault) result += "; vault differs";
      return result;
    });
    // The text before the bar is the failed move and the text after it the retry. The failure
    // names only the vault folder, and the unchanged trees show that the journal was not moved
    // either.
    EXPECT_EQ(answer, "Stored account files could not be moved to " + (layout.data / "encrypted-features").string() +
                          ": " + c.reason + "; they were left in place | moved");
  }
}

// The copy is in place but the old place is read-only: the move counts, the report says where
// each old copy stayed, and the next start uses the new place.
TEST(DataMove, AnOldCopyThatCannotBeRemovedIsReportedAndTheMoveCounts) {
  for (bool linked_vault : {false, true}) {
    SCOPED_TRACE(linked_vault ? "the vault folder is a link" : "the vault folder is a folder");
    OldLayout layout;
    const std::string answer = in_mount_namespace([&] {
      layout.write_old();
      // Puts the real vault elsewhere and leaves a link in its place, so that removing a link on a
      // read-only mount is covered as well as removing a folder.
      if (linked_vault) {
        const fs::path elsewhere = layout.folder.path() / "elsewhere";
        fs::rename(layout.config / "encrypted-features", elsewhere);
        fs::create_symlink(elsewhere, layout.config / "encrypted-features");
      }
      const auto old_config = tree(layout.config);
      const auto vault = tree(layout.config / "encrypted-features");
      const auto journal = tree(layout.config / "login-journal");
      if (!testing::make_read_only(layout.config)) return std::string("no read-only mount");
      std::string result = outcome(move_old_data_folders(layout.config, layout.data, {.always_copy = true}));
      if (tree(layout.data / "encrypted-features") != vault) result += "; vault differs";
      if (tree(layout.data / "login-journal") != journal) result += "; journal differs";
      // A removal that fails must not have deleted part of the old tree first.
      if (tree(layout.config) != old_config) result += "; old changed";
      if (fs::exists(layout.data / "encrypted-features.incoming")) result += "; incoming left";
      ::umount(layout.config.c_str());
      // The old place is writable again, yet its copies stay: the new place now exists, so this
      // run reports both instead of trying the removal again.
      return result + " | " + outcome(move_old_data_folders(layout.config, layout.data));
    });
    std::string moved = "moved", found_in_both = "moved";
    // The names are in the order in which the reports are expected, vault before journal, as the
    // whole string is compared.
    for (std::string_view name : {"encrypted-features", "login-journal"}) {
      const std::string old_place = (layout.config / name).string(), new_place = (layout.data / name).string();
      moved += "; report: Stored account files were moved to " + new_place +
               "; the old copy could not be removed and stayed in " + old_place + ": Read-only file system";
      found_in_both += "; report: Stored account files were found in both " + old_place + " and " + new_place + "; " +
                       new_place + " is used and " + old_place + " was left untouched";
    }
    EXPECT_EQ(answer, moved + " | " + found_in_both);
  }
}

TEST(DataMove, ALinkAtTheOldPlaceIsNotFollowed) {
  for (bool always_copy : {false, true}) {
    SCOPED_TRACE(always_copy ? "copied" : "renamed");
    OldLayout layout;
    const fs::path elsewhere = layout.folder.path() / "elsewhere";
    write_bytes(elsewhere / "ctx" / "vault.bin", "kept where it is");
    // Built by hand without write_old, so there is no journal and no data folder. A missing old
    // folder is passed over in silence, and the move creates the data folder itself.
    fs::create_directories(layout.config);
    fs::create_symlink(elsewhere, layout.config / "encrypted-features");
    const auto target = tree(elsewhere);
    EXPECT_EQ(outcome(move_old_data_folders(layout.config, layout.data, {.always_copy = always_copy})), "moved");
    // Removing the old entry after a copy must not reach through the link and delete the files it
    // points to.
    EXPECT_EQ(tree(elsewhere), target);
    EXPECT_EQ(tree(layout.data / "encrypted-features"),
              (std::map<std::string, std::string>{{".", "link " + elsewhere.string()}}));
    // Looks at the link itself. Plain exists would follow it and call a leftover link missing if
    // its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout.config / "encrypted-features")));
  }
}

}  // namespace
}  // namespace tovan::core
