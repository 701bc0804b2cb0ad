/*
 * Checks which paths count as the program's own media: checked_media_file has to turn a path into
 * its resolved form when it is a regular file under the cache or temp folder, and refuse it
 * otherwise. SetUp lays out allowed files beside tempting wrong ones, and the first two tests call
 * the function directly through check. The last test goes through the approve_media command, which
 * finds the data home from the environment, and looks at what the fake shell was told to admit.
 */
#include "desktop/media_access.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>

#include "base/json.h"
#include "desktop/desktop_state.h"
#include "desktop/host_commands.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"
#include "tests/desktop/temp_folder.h"

namespace tovan::desktop {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The program's folder of the data home with a cached file, a temporary one, and account data
// beside them; and the cache and temp folders an earlier layout kept in the cache home.
struct MediaAccess : ::testing::Test {
  testing::TempFolder folder;
  fs::path roots_home = folder.path() / "data";
  fs::path data = roots_home / "korvane";
  // Lies outside the data home, so its files are expected to be refused although their inner
  // folders have the same names.
  fs::path old_data = folder.path() / "cache" / "korvane";

  void SetUp() override {
    write(old_data / "cache" / "media" / "picture.png");
    write(old_data / "temp" / "media-42" / "clip.mp4");
    write(data / "cache" / "media" / "picture.png");
    write(data / "temp" / "media-42" / "clip.mp4");
    write(data / "accounts" / "store" / "state.sqlite3");
    // The folder's name begins with "cache", so a comparison of plain text instead of whole path
    // parts would take it for the cache.
    write(data / "cache2" / "other.png");
    write(folder.path() / "elsewhere.png");
    // Two ways out of the cache: a link to a single file, and below it a link to a whole folder
    // with account data under it.
    fs::create_symlink(folder.path() / "elsewhere.png", data / "cache" / "media" / "link.png");
    fs::create_symlink(data / "accounts", data / "cache" / "accounts-link");
  }
  static void write(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "bytes";
  }
  // The last argument is the text for a file that does not exist; the caller chooses it, while the
  // text for denied access is fixed.
  std::string check(const fs::path& path) {
    auto got = checked_media_file(roots_home, path.string(), "Media is no longer available");
    return got ? got->string() : "error: " + got.error();
  }
};

TEST_F(MediaAccess, OnlyRegularFilesInsideCacheAndTempPass) {
  const std::string denied = "error: Media file access denied";
  struct Case {
    fs::path path;
    std::string answer;
  };
  // Answers have their links resolved, and the temporary folder may itself be reached through one,
  // so the expected paths start from the resolved folder.
  const fs::path canonical_data = fs::canonical(data);
  // A path is judged by where it ends up: ".." that stays in the cache passes and comes back
  // shortened, while ".." or a link that leaves it is denied. Folders are denied even inside the
  // roots, because only regular files pass. A missing file and an empty path get the caller's text
  // instead.
  for (const auto& [path, answer] : std::initializer_list<Case>{
           {data / "cache" / "media" / "picture.png", (canonical_data / "cache" / "media" / "picture.png").string()},
           {data / "temp" / "media-42" / "clip.mp4", (canonical_data / "temp" / "media-42" / "clip.mp4").string()},
           {data / "cache" / "media" / ".." / "media" / "picture.png",
            (canonical_data / "cache" / "media" / "picture.png").string()},
           {data / "accounts" / "store" / "state.sqlite3", denied},
           {data / "cache" / ".." / "accounts" / "store" / "state.sqlite3", denied},
           {data / "cache" / "accounts-link" / "store" / "state.sqlite3", denied},
           {data / "cache" / "media" / "link.png", denied},
           {data / "cache2" / "other.png", denied},
           {data / "cache", denied},
           {data / "cache" / "media", denied},
           {data / "cache" / "media" / "gone.png", "error: Media is no longer available"},
           {old_data / "cache" / "media" / "picture.png", denied},
           {old_data / "temp" / "media-42" / "clip.mp4", denied},
           {fs::path(), "error: Media is no longer available"}}) {
    EXPECT_EQ(check(path), answer) << path;
  }
}

TEST_F(MediaAccess, MissingRootsAdmitNothing) {
  // One missing root must not disturb the other: the cached picture still passes.
  fs::remove_all(data / "temp");
  EXPECT_EQ(check(data / "cache" / "media" / "picture.png"),
            (fs::canonical(data) / "cache" / "media" / "picture.png").string());
  // With these folders gone too, a file elsewhere in the program's folder is still denied. A root
  // that failed to resolve and became an empty path could otherwise count as the beginning of
  // every path.
  fs::remove_all(data / "cache" / "media");
  write(data / "elsewhere" / "x.png");
  EXPECT_EQ(check(data / "elsewhere" / "x.png"), "error: Media file access denied");
}

TEST_F(MediaAccess, ApprovedFilesAreAdmittedToTheAssetScheme) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Keeps a copy of the text, since setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("XDG_DATA_HOME", roots_home.c_str(), 1);
  // Points the cache home at the older folders, so the denial further down shows that they are
  // ignored even when the environment leads to them.
  setenv("XDG_CACHE_HOME", (folder.path() / "cache").c_str(), 1);
  // Declared before the state that is built from it, so it is destroyed after it.
  testing::FakeShell shell;
  DesktopState state{std::make_shared<testing::FakeCore>(folder.path()), shell};
  // Relies on the command answering before dispatch_host_command returns; without an answer the
  // result is "none".
  auto run = [&](const std::string& path) {
    std::optional<std::string> answer;
    dispatch_host_command(state, "approve_media", json::object{{"path", path}}, [&](base::Result<json::value> r) {
      answer = r ? base::write_compact(*r) : "error: " + r.error();
    });
    return answer.value_or("none");
  };
  const fs::path picture = fs::canonical(data / "cache" / "media" / "picture.png");
  // The answer is the resolved path as a JSON string, not the path as it was sent.
  EXPECT_EQ(run((data / "cache" / "media" / "picture.png").string()), base::write_compact(json::value(picture.string())));
  EXPECT_EQ(run((data / "accounts" / "store" / "state.sqlite3").string()), "error: Media file access denied");
  EXPECT_EQ(run((data / "cache" / "nothing.png").string()), "error: Media is no longer available");
  EXPECT_EQ(run((old_data / "cache" / "media" / "picture.png").string()), "error: Media file access denied");
  // Of four requests only the approved one reached the shell, in its resolved form.
  EXPECT_EQ(shell.admitted(), std::vector<fs::path>{picture});
  // The checks above are all EXPECT, which go on after a failure, so the environment is put back
  // even when one of them fails.
  if (previous) {
    setenv("XDG_DATA_HOME", previous->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tovan::desktop
