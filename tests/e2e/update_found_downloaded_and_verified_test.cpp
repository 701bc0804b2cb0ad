// The updater of the per-user copy that install.sh lays out, against an update server stub under the
// build's update host name: the program checks on its own after start and finds itself up to date;
// offered 2.1.2 (signed with the build's own key for that version) the Updates section shows it with
// its notes and the notice, downloads it with progress and verifies it; offered 2.1.3 signed with
// 2.1.2's trusted comment, the download is refused with the signature text.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/update_suite.h"
#include "tests/support/stub_server.h"
#include "tests/support/test_folder.h"

namespace tovan::test::e2e {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::size_t kPackageSize = 300000;

class UpdateFoundDownloadedAndVerified : public UpdateSuite {
 protected:
  // The stub answers before the program starts: its first check, 20 s in, finds the server.
  static void SetUpTestSuite() {
    signing_ = std::make_unique<testing::TestFolder>();
    program_ = install_package(pack_program(signing_->path(), "2.1.1")).string();
    offer("2.1.1", "tovan-chat 2.1.1 linux-x86_64");
    stubs_ = start_outside_services(answer);
    ProgramSession::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ProgramSession::TearDownTestSuite();
    stubs_.reset();
    signing_.reset();
  }

  // Offers `version`: a package of its own bytes, signed with the build's key under `comment`.
  static void offer(const std::string& version, const std::string& comment) {
    std::string bytes = "\x1f\x8b\x08";
    for (std::size_t i = bytes.size(); i < kPackageSize; ++i) bytes.push_back(static_cast<char>((i * 7 + version.size()) % 251));
    const fs::path file = signing_->path() / ("package-" + version);
    testing::write_bytes(file, bytes);
    const std::string command = std::string(TOVAN_E2E_MINISIGN) + " -S -W -s '" + TOVAN_E2E_UPDATE_SECRET_KEY + "' -t '" +
                                comment + "' -m '" + file.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign could not sign the package");
    std::string manifest = update_manifest(version, "Tovan Chat " + version + ": faster start-up.\nSmaller downloads.",
                                           std::string("https://") + kUpdateHost + package_path(version),
                                           testing::read_bytes(fs::path(file.string() + ".minisig")), bytes.size(), 1);
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
    package_ = std::move(bytes);
  }

  static testing::StubAction answer(const testing::StubRequest& r) {
    std::lock_guard lock(mutex_);
    if (is_manifest_request(r)) return testing::respond_json(200, manifest_);
    if (r.host == kUpdateHost && r.target.ends_with(".tar.gz")) {
      // In pieces, so that the page shows the download's progress.
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < package_.size(); at += 15000) pieces.push_back(package_.substr(at, 15000));
      testing::StubAction action = testing::respond_raw(
          200, {"Content-Type: application/gzip", "Content-Length: " + std::to_string(package_.size())}, "");
      action.kind = testing::StubAction::Kind::trickle;
      action.pieces = std::move(pieces);
      action.interval = 100ms;
      return action;
    }
    return testing::respond(404, "text/plain", "no such stub");
  }

  static inline std::unique_ptr<testing::TestFolder> signing_;
  static inline std::mutex mutex_;
  static inline std::string manifest_, package_;
};

TEST_F(UpdateFoundDownloadedAndVerified, ChecksAfterStartAndOnRequestAndIsUpToDate) {
  sign_in();
  // The schedule's own first check, 20 s after start.
  wait_for_requests("/stable.json", 1);
  open_updates_section();
  wait_for_text("the installed version", ".updates-card p", "Installed version: 2.1.1");
  wait_for_phase("You’re up to date");
  click_button("Check now");
  wait_for_requests("/stable.json", 2);
  wait_for_phase("You’re up to date");
  EXPECT_EQ(page().execute("return document.querySelectorAll('.update-banner').length;"), json::value(0));
  EXPECT_EQ(requests_ending(".tar.gz"), 0u);
}

TEST_F(UpdateFoundDownloadedAndVerified, AnOfferedUpdateIsDownloadedWithProgressAndVerified) {
  offer("2.1.2", "tovan-chat 2.1.2 linux-x86_64");
  click_button("Check now");
  wait_for_phase("An update is available · 2.1.2");
  wait_for_text("the notice", ".update-banner span", "Tovan Chat 2.1.2 is available");
  wait_for_text("the notes", ".release-notes", "Tovan Chat 2.1.2: faster start-up.\nSmaller downloads.");
  click_button("Download update");
  page().wait_until("the download's progress",
                    "const p = document.querySelector('progress[aria-label=\"Update download progress\"]');"
                    "return !!p && p.value > 0 && p.value < p.max;");
  wait_for_phase("Update ready to install · 2.1.2");
  wait_for_text("the downloaded amount", ".update-progress p", "0.3 MB / 0.3 MB");
  wait_for_text("the notice", ".update-banner span", "Tovan Chat 2.1.2 is ready to install");
  EXPECT_EQ(requests_ending(".tar.gz"), 1u);
  EXPECT_EQ(page().execute("return document.querySelectorAll('.updates-card [role=\"alert\"]').length;"), json::value(0));
}

TEST_F(UpdateFoundDownloadedAndVerified, APackageSignedForAnotherVersionIsRefused) {
  // A genuine signature by the build's key, but issued for 2.1.2: replayed as 2.1.3 it must not pass.
  offer("2.1.3", "tovan-chat 2.1.2 linux-x86_64");
  click_button("Check now");
  wait_for_phase("An update is available · 2.1.3");
  click_button("Download update");
  wait_for_phase("Update needs attention · 2.1.3");
  wait_for_text("the signature text", ".updates-card [role=\"alert\"]", "Update signature does not match; installation blocked");
  EXPECT_EQ(requests_ending(".tar.gz"), 2u);
  EXPECT_EQ(page().execute("return document.querySelectorAll('.update-banner').length;"), json::value(0));
}

}  // namespace
}  // namespace tovan::test::e2e
