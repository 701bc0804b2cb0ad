// A confirmed update installed at quit: the run's home holds the per-user copy that install.sh lays out
// (version 2.1.1, this build), and every step runs that copy through its launcher. The update server's
// stub offers 2.1.2 (this build packed again, signed with the build's key) under agreement 2; once it is
// downloaded, "Restart to install" waits for the agreement's tick; pressed, the program saves, quits,
// installs and the same process goes on as versions/2.1.2, whose tray icon then quits it; started
// again, the new copy shows the draft the old one kept.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

constexpr char kDraft[] = "A draft kept across the update";
constexpr char kInstallEnabled[] =
    "const b = document.evaluate(\"//button[normalize-space()='Restart to install']\", document, null,"
    " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue; return !!b && !b.disabled;";

std::string exe_of(pid_t pid) {
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : target.string();
}

class UpdateInstalledAtQuitAndRestarted : public UpdateSuite {
 protected:
  static void SetUpTestSuite() {
    packages_ = std::make_unique<testing::TestFolder>();
    program_ = install_package(pack_program(packages_->path(), "2.1.1")).string();
    const fs::path archive = pack_program(packages_->path(), "2.1.2", TOVAN_E2E_UPDATE_SECRET_KEY);
    package_ = testing::read_bytes(archive);
    signature_ = testing::read_bytes(fs::path(archive.string() + ".minisig"));
    offer("2.1.1");
    stubs_ = start_outside_services(answer);
    ProgramSession::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ProgramSession::TearDownTestSuite();
    stubs_.reset();
    packages_.reset();
  }

  // The manifest offering `version` with the one package there is (2.1.2's): 2.1.1 is this copy's own.
  static void offer(const std::string& version) {
    std::string manifest = update_manifest(version, "Tovan Chat " + version + ": installed at quit.",
                                           std::string("https://") + kUpdateHost + package_path("2.1.2"), signature_,
                                           package_.size(), 2);
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
  }

  static testing::StubAction answer(const testing::StubRequest& r) {
    std::lock_guard lock(mutex_);
    if (is_manifest_request(r)) return testing::respond_json(200, manifest_);
    if (r.host == kUpdateHost && r.target == package_path("2.1.2")) return testing::respond(200, "application/gzip", package_);
    return testing::respond(404, "text/plain", "no such stub");
  }

  static inline std::unique_ptr<testing::TestFolder> packages_;
  static inline std::mutex mutex_;
  static inline std::string manifest_, package_, signature_;
  static inline pid_t restarted_ = 0;
};

TEST_F(UpdateInstalledAtQuitAndRestarted, TheInstalledCopyDownloadsTheOfferedUpdate) {
  sign_in();
  const pid_t pid = page().program_pid();
  ASSERT_EQ(exe_of(pid), installed_program("2.1.1").string());
  open_room("Demo lounge");
  page().type(page().find("textarea[aria-label=\"Message\"]"), kDraft);

  // The schedule's own first check, 20 s after start, finds this copy up to date; then 2.1.2 is out.
  wait_for_requests("/stable.json", 1);
  offer("2.1.2");

  open_updates_section();
  wait_for_phase("You’re up to date", 60s);
  click_button("Check now");
  wait_for_phase("An update is available · 2.1.2", 60s);
  click_button("Download update");
  wait_for_phase("Update ready to install · 2.1.2", 120s);
}

TEST_F(UpdateInstalledAtQuitAndRestarted, RestartToInstallWaitsForTheAgreement) {
  const std::string tick = "//label[.//span[normalize-space()='I have read and accept this user agreement']]/input";
  page().wait_until("the agreement card", "return document.evaluate(" + js_string(tick) +
                                              ", document, null, XPathResult.BOOLEAN_TYPE, null).booleanValue;");
  (void)page().find_xpath("//button[normalize-space()='Restart to install']");
  EXPECT_EQ(page().execute(kInstallEnabled), json::value(false)) << "Restart to install before the agreement is accepted";
  page().click(page().find_xpath(tick));
  page().wait_until("Restart to install enabled", kInstallEnabled);
}

TEST_F(UpdateInstalledAtQuitAndRestarted, TheSameProcessGoesOnAsTheNewVersion) {
  const pid_t pid = page().program_pid();
  ASSERT_NE(pid, 0);
  const std::string installed = installed_program("2.1.2").string();
  click_button("Restart to install");
  // The program saves, quits, installs and replaces itself: the process stays, its program changes.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (exe_of(pid) != installed && kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(exe_of(pid), installed) << "the process after Restart to install";
  restarted_ = pid;

  std::error_code error;
  EXPECT_EQ(fs::read_symlink(installed_root() / "current", error), fs::path("versions/2.1.2"));
  EXPECT_TRUE(fs::is_regular_file(installed_program("2.1.1"))) << "the previous version is kept";
  EXPECT_EQ(fs::read_symlink(home() / ".local" / "bin" / "tovan-chat", error), installed_root() / "current" / "bin" / "tovan-chat")
      << "the launcher is untouched";
  std::ifstream file(config_home() / "korvane" / "config" / "updates.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const json::value updates = json::parse(text);
  EXPECT_EQ(updates.at("acceptedAgreement"), json::value(2)) << text;
}

TEST_F(UpdateInstalledAtQuitAndRestarted, TheNewVersionsTrayQuitsItAndItKeptTheDraft) {
  ASSERT_NE(restarted_, 0);
  // The restarted program is the driver's child still, with a tray icon of its own on the bus; its
  // first quit may come before its new page has loaded.
  quit_program(3);

  restart_program();
  const pid_t pid = page().program_pid();
  EXPECT_EQ(exe_of(pid), installed_program("2.1.2").string());
  wait_for_restored_room_list();
  open_room("Demo lounge");
  wait_for_draft(kDraft);
}

}  // namespace
}  // namespace tovan::test::e2e
