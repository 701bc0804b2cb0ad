// Where the program keeps its files on Linux: small settings in the configuration home, the
// account's encrypted data in the data home, downloaded media in the cache home; and an older
// layout (encrypted data in the configuration home, a cache in the data home) moved at start.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kKept[] = "History that stays with the account";
constexpr char kDraft[] = "A draft that survives the move";

class OldLayoutMovesAndDataStaysHome : public ProgramSession {
 protected:
  static fs::path config_folder() { return config_home() / "korvane"; }
  static fs::path data_folder() { return data_home() / "korvane"; }
  static fs::path cache_folder() { return cache_home() / "korvane"; }  // where an earlier layout kept the caches

  // Every regular file below the folder (links not followed).
  static std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (!it->is_directory() || it->is_symlink()) files.push_back(it->path());
    }
    return files;
  }

  // The account's feature-vault folder (one per account context) in `parent`, or empty.
  static fs::path vault_folder(const fs::path& parent) {
    std::error_code error;
    for (auto it = fs::directory_iterator(parent, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
      if (it->is_directory()) return it->path();
    }
    return {};
  }

  static void wait_restored_with_draft_and_history() {
    wait_for_restored_room_list();
    open_room("Demo lounge");
    wait_for_timeline("the history after the restart", kKept);
    wait_for_draft(kDraft);
  }
};

TEST_F(OldLayoutMovesAndDataStaysHome, SignInSendAndShowAPicture) {
  page().wait_until("the sign-in page", "return !!document.querySelector('main.sign-in form');", 60s);
  sign_in();
  open_room("Demo lounge");
  const std::string composer = page().find("textarea[aria-label=\"Message\"]");
  page().type(composer, kKept);
  press_send();
  wait_for_timeline("the sent message", kKept);

  // A 6 × 4 picture pasted and sent: the timeline shows it from the program's downloaded copy.
  paste_picture("home-dot.png");
  press_send();
  page().wait_until("the picture in the timeline",
                    "const img = document.querySelector('.timeline .media-image img');"
                    "return !!img && img.complete && img.naturalWidth === 6;",
                    30s);
}

TEST_F(OldLayoutMovesAndDataStaysHome, AfterARestartEachFileIsInItsHome) {
  page().type(page().find("textarea[aria-label=\"Message\"]"), kDraft);
  quit_program();
  restart_program();
  wait_restored_with_draft_and_history();

  const auto settings = files_below(config_folder());
  EXPECT_FALSE(settings.empty());
  for (const auto& file : settings) {
    EXPECT_EQ(file.extension(), ".json") << file;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    EXPECT_LT(fs::file_size(file), 64u * 1024u) << file;
  }
  const fs::path vault = vault_folder(data_folder() / "encrypted-features");
  ASSERT_FALSE(vault.empty()) << "no feature vault in the data home";
  EXPECT_TRUE(fs::is_regular_file(vault / "vault.bin"));
  EXPECT_TRUE(fs::is_regular_file(vault / "history.bin"));
  // The caches stay out of the cache home, which the page's sandbox can write.
  EXPECT_FALSE(files_below(data_folder() / "cache" / "media").empty()) << "no media in the data home";
  EXPECT_FALSE(fs::exists(cache_folder() / "cache"));
  EXPECT_FALSE(fs::exists(cache_folder() / "temp"));
}

TEST_F(OldLayoutMovesAndDataStaysHome, AnOlderLayoutMovesAtTheNextStart) {
  quit_program();
  // As older versions left it: the encrypted data in the configuration folder, a cache and
  // decrypted media in the cache home.
  fs::rename(data_folder() / "encrypted-features", config_folder() / "config" / "encrypted-features");
  fs::create_directories(cache_folder());
  fs::copy(data_folder() / "cache", cache_folder() / "cache", fs::copy_options::recursive);
  fs::create_directories(cache_folder() / "temp" / "media-1");
  std::ofstream(cache_folder() / "temp" / "media-1" / "clip.mp4") << "decrypted";
  ASSERT_FALSE(files_below(cache_folder() / "cache").empty());

  restart_program();
  wait_restored_with_draft_and_history();
  const fs::path vault = vault_folder(data_folder() / "encrypted-features");
  ASSERT_FALSE(vault.empty()) << "the feature vault did not move to the data home";
  EXPECT_TRUE(fs::is_regular_file(vault / "vault.bin"));
  EXPECT_TRUE(fs::is_regular_file(vault / "history.bin"));
  EXPECT_FALSE(fs::exists(config_folder() / "config" / "encrypted-features"));
  EXPECT_FALSE(fs::exists(data_folder() / "encrypted-features.incoming"));
  // The old caches are dropped, not carried over: the page's sandbox could have rewritten them.
  EXPECT_FALSE(fs::exists(cache_folder() / "cache"));
  EXPECT_FALSE(fs::exists(cache_folder() / "temp"));
}

}  // namespace
}  // namespace tovan::test::e2e
