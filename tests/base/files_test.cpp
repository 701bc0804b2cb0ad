#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"

namespace tovan::base {
namespace {

namespace fs = std::filesystem;

class Files : public testing::Test {
 protected:
  void SetUp() override {
    auto suffix = random_bytes(8);
    ASSERT_TRUE(suffix.ok());
    root_ = fs::temp_directory_path() / ("tovan-files-" + hex_encode(*suffix));
    ASSERT_TRUE(fs::create_directory(root_));
  }
  void TearDown() override { fs::remove_all(root_); }

  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  // Every name in the folder (to see that no temporary file is left over).
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

TEST_F(Files, AtomicWriteCreatesPrivateFileAndFolders) {
  fs::path target = root_ / "config" / "deeper" / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("{}")).ok());
  EXPECT_EQ(*read_file(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(root_ / "config"), 0700u);
  EXPECT_EQ(mode_of(root_ / "config" / "deeper"), 0700u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});

  // Replacing keeps only the new content, whatever the old length was.
  ASSERT_TRUE(write_file_atomic(target, as_bytes("{\n  \"a\": 1\n}")).ok());
  EXPECT_EQ(*read_file(target), "{\n  \"a\": 1\n}");
  ASSERT_TRUE(write_file_atomic(target, std::string_view()).ok());
  EXPECT_EQ(*read_file(target), "");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(Files, AtomicWriteFailureLeavesTheOldFile) {
  fs::path target = root_ / "vault.bin";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old contents")).ok());

  // Limit the file size so that writing the new contents fails part way.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status written = write_file_atomic(target, std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "File too large");
  EXPECT_EQ(*read_file(target), "old contents");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"vault.bin"});
}

TEST_F(Files, AtomicWriteReportsItsFailures) {
  fs::create_directory(root_ / "taken");
  fs::path blocker = root_ / "plain-file";
  ASSERT_TRUE(write_file_atomic(blocker, std::string_view("x")).ok());

  struct Case { fs::path target; std::string error; };
  for (const auto& [target, error] : std::vector<Case>{
           {"settings.json", "Missing file parent"},
           {root_ / "taken", "failed to persist temporary file: Is a directory"},
           {blocker / "inside.json", "Not a directory"},
       }) {
    Status written = write_file_atomic(target, std::string_view("data"));
    ASSERT_FALSE(written.ok()) << target;
    EXPECT_EQ(written.error(), error) << target;
  }
  EXPECT_TRUE(fs::is_directory(root_ / "taken"));
  EXPECT_TRUE(fs::is_empty(root_ / "taken"));
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"plain-file", "taken"}));
}

// A process killed while the atomic writer wrote its temporary file (here by the
// file size limit's signal, part way through) leaves that file; removing stale
// temporary files takes it and every other file of the writer's naming, and
// leaves files, folders and links of any other name or kind.
TEST_F(Files, StaleTemporaryFilesOfTheWritersNamingAreRemovedAndNothingElse) {
  const fs::path folder = root_ / "store";
  ASSERT_TRUE(write_file_atomic(folder / "mark", std::string_view("old")).ok());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit small {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)write_file_atomic(folder / "mark", std::string(100000, 'x'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  std::vector<std::string> left;
  for (const auto& name : names_in(folder))
    if (name != "mark") left.push_back(name);
  ASSERT_EQ(left.size(), 1u) << "the kill leaves the temporary file";
  EXPECT_EQ(left.front().rfind(".tmp", 0), 0u);

  const std::vector<std::string> others{".tmpAb12C", ".tmpAb12Cde", ".tmpAb-2Cd", ".tmpAb 2Cd", "tmpAb12Cd",
                                        "x.tmpAb12Cd", ".TMPAb12Cd", ".tmpAb12Cd~", "mark.tmp"};
  for (const auto& name : others) ASSERT_TRUE(write_file_atomic(folder / name, std::string_view("keep")).ok());
  ASSERT_TRUE(write_file_atomic(folder / ".tmp000000", std::string_view("ours")).ok());
  fs::create_directory(folder / ".tmpFolder");
  fs::create_symlink(folder / "mark", folder / ".tmpLinked");

  ASSERT_TRUE(remove_stale_temporary_files(folder).ok());
  std::vector<std::string> expected{".tmpFolder", ".tmpLinked", "mark"};
  expected.insert(expected.end(), others.begin(), others.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder), expected);
  EXPECT_EQ(*read_file(folder / "mark"), "old");
  EXPECT_TRUE(remove_stale_temporary_files(root_ / "missing").ok());
}

TEST_F(Files, AStoreWriteOnAFullDiskSaysTheDiskIsFull) {
  struct Case { Status written; std::string_view text; };
  const std::vector<Case> cases{
      {fail("No space left on device"), kStoreFullText},
      {fail("failed to persist temporary file: No space left on device"), kStoreFullText},
      {fail("File too large"), "File too large"},
      {fail("Permission denied"), "Permission denied"},
  };
  for (const auto& [written, text] : cases) {
    Status shown = as_store_write(written);
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), text) << written.error();
  }
  EXPECT_TRUE(as_store_write(ok()).ok());
  EXPECT_EQ(kStoreFullText, "the disk holding the store is full: nothing more can be saved until space is freed");
}

TEST_F(Files, ReadsWholeFilesWithOptionalLimit) {
  fs::path file = root_ / "data.bin";
  std::string contents(200000, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_file_atomic(file, contents).ok());
  EXPECT_EQ(*read_file(file), contents);
  EXPECT_EQ(*read_file(file, contents.size(), "Too big"), contents);
  EXPECT_EQ(read_file(file, contents.size() - 1, "Too big").error(), "Too big");
  EXPECT_EQ(read_file(root_ / "missing").error(), "No such file or directory");
  EXPECT_EQ(read_file(root_).error(), "Is a directory");

  EXPECT_EQ(read_file_if_exists(file)->value(), contents);
  EXPECT_FALSE(read_file_if_exists(root_ / "missing")->has_value());
  EXPECT_FALSE(read_file_if_exists(root_ / "no-folder" / "missing")->has_value());
  EXPECT_EQ(read_file_if_exists(root_).error(), "Is a directory");
}

TEST_F(Files, EnsuresPrivateDirectories) {
  fs::path nested = root_ / "a" / "b" / "c";
  ASSERT_TRUE(ensure_private_directory(nested).ok());
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  ASSERT_TRUE(ensure_private_directory(nested).ok());  // already there
  ASSERT_TRUE(write_file_atomic(root_ / "file", std::string_view("x")).ok());
  EXPECT_EQ(ensure_private_directory(root_ / "file").error(), "Not a directory");
  EXPECT_EQ(ensure_private_directory(root_ / "file" / "below").error(), "Not a directory");
}

}  // namespace
}  // namespace tovan::base
