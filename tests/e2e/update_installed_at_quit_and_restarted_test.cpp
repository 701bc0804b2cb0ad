// A confirmed update installed at quit: the run's home holds the per-user copy that install.sh lays out
// (version 0.1.0, this build), and every step runs that copy through its launcher. The update server's
// stub offers 0.1.1 (this build packed again, signed with the build's key) under agreement 2; once it is
// downloaded, "Restart to install" waits for the agreement's tick; pressed, the program saves, quits,
// installs and the same process goes on as versions/0.1.1, whose tray icon then quits it; started
// again, the new copy shows the draft the old one kept.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/e2e/installed_copy.h"
#include "tests/e2e/program_session.h"
#include "tests/support/stub_server.h"
#include "tests/support/test_folder.h"

namespace tovan::test::e2e {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr char kHost[] = TOVAN_E2E_UPDATE_HOST;
constexpr char kFolder[] = TOVAN_E2E_UPDATE_FOLDER;
constexpr char kDraft[] = "A draft kept across the update";

std::string exe_of(pid_t pid) {
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : target.string();
}

class UpdateInstalledAtQuitAndRestarted : public ProgramSession {
 protected:
  static void SetUpTestSuite() {
    packages_ = std::make_unique<testing::TestFolder>();
    program_ = install_package(pack_program(packages_->path(), "0.1.0")).string();
    const fs::path archive = pack_program(packages_->path(), "0.1.1", TOVAN_E2E_UPDATE_SECRET_KEY);
    const std::string path = std::string("/updates/") + kFolder + "/0.1.1/" + archive.filename().string();
    package_ = testing::read_bytes(archive);
    signature_ = base::encode_base64(testing::read_bytes(fs::path(archive.string() + ".minisig")));
    package_path_ = path;
    offer("0.1.0");
    stubs_ = start_outside_services(answer);
    ProgramSession::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ProgramSession::TearDownTestSuite();
    stubs_.reset();
    packages_.reset();
  }

  // The manifest offering `version` with the one package there is: 0.1.0 is this copy's own.
  static void offer(const std::string& version) {
    json::object manifest;
    manifest["version"] = version;
    manifest["notes"] = "Tovan Chat " + version + ": installed at quit.";
    manifest["pub_date"] = "2026-12-18T00:00:00Z";
    manifest["platforms"] = {{"linux-x86_64",
                              {{"url", std::string("https://") + kHost + package_path_}, {"signature", signature_}}}};
    manifest["artifactSizes"] = {{"linux-x86_64", package_.size()}};
    manifest["agreement"] = {{"version", 2}, {"text", "Tovan Chat user agreement, version 2"}};
    std::lock_guard lock(mutex_);
    manifest_ = json::serialize(manifest);
  }

  static std::size_t manifest_requests() {
    std::size_t count = 0;
    for (const auto& r : stubs_->requests()) count += r.host == kHost && r.target.ends_with("/stable.json") ? 1 : 0;
    return count;
  }

  static testing::StubAction answer(const testing::StubRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.host != kHost) return testing::respond(404, "text/plain", "no such stub");
    if (r.target == std::string("/updates/") + kFolder + "/stable.json") return testing::respond_json(200, manifest_);
    if (r.target == package_path_) return testing::respond(200, "application/gzip", package_);
    return testing::respond(404, "text/plain", "no such stub");
  }

  static void wait_for_phase(const std::string& text, std::chrono::milliseconds limit = 60s) {
    page().wait_until("the update phase " + text,
                      "const p = document.querySelector('.updates-card [role=\"status\"]');"
                      "return !!p && p.textContent === " + js_string(text) + ";",
                      limit);
  }
  static std::string install_button() {
    return page().find_xpath("//button[normalize-space()='Restart to install']");
  }
  static bool install_enabled() {
    return page().execute("return !document.evaluate(\"//button[normalize-space()='Restart to install']\", document, null,"
                          " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.disabled;") == json::value(true);
  }

  static inline std::unique_ptr<testing::TestFolder> packages_;
  static inline std::mutex mutex_;
  static inline std::string manifest_, package_, package_path_, signature_;
  static inline std::unique_ptr<testing::StubServer> stubs_;
  static inline pid_t restarted_ = 0;
};

TEST_F(UpdateInstalledAtQuitAndRestarted, TheInstalledCopyDownloadsTheOfferedUpdate) {
  sign_in();
  const pid_t pid = page().program_pid();
  ASSERT_EQ(exe_of(pid), (installed_root() / "versions" / "0.1.0" / "bin" / "tovan-chat").string());
  open_room("Demo lounge");
  page().type(page().find("textarea[aria-label=\"Message\"]"), kDraft);

  // The schedule's own first check, 20 s after start, finds this copy up to date; then 0.1.1 is out.
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (manifest_requests() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
  ASSERT_GT(manifest_requests(), 0u) << "the installed copy never checked for updates";
  offer("0.1.1");

  page().click(page().find("nav[aria-label=\"Conversations\"] button[aria-label=\"Settings\"]"));
  page().wait_until("the settings page", "return !!document.querySelector('nav[aria-label=\"Settings categories\"]');");
  page().click(page().find_xpath("//nav[@aria-label='Settings categories']/button[normalize-space()='Updates & what’s new']"));
  wait_for_phase("You’re up to date");
  page().click(page().find_xpath("//button[normalize-space()='Check now']"));
  wait_for_phase("An update is available · 0.1.1");
  page().click(page().find_xpath("//button[normalize-space()='Download update']"));
  wait_for_phase("Update ready to install · 0.1.1", 120s);
}

TEST_F(UpdateInstalledAtQuitAndRestarted, RestartToInstallWaitsForTheAgreement) {
  const std::string tick = "//label[.//span[normalize-space()='I have read and accept this user agreement']]/input";
  page().wait_until("the agreement card", "return document.evaluate(" + js_string(tick) +
                                              ", document, null, XPathResult.BOOLEAN_TYPE, null).booleanValue;");
  (void)install_button();
  EXPECT_FALSE(install_enabled()) << "Restart to install before the agreement is accepted";
  page().click(page().find_xpath(tick));
  page().wait_until("Restart to install enabled",
                    "return !document.evaluate(\"//button[normalize-space()='Restart to install']\", document, null,"
                    " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.disabled;");
}

TEST_F(UpdateInstalledAtQuitAndRestarted, TheSameProcessGoesOnAsTheNewVersion) {
  const pid_t pid = page().program_pid();
  ASSERT_NE(pid, 0);
  const std::string installed = (installed_root() / "versions" / "0.1.1" / "bin" / "tovan-chat").string();
  page().click(install_button());
  // The program saves, quits, installs and replaces itself: the process stays, its program changes.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (exe_of(pid) != installed && kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(exe_of(pid), installed) << "the process after Restart to install";
  restarted_ = pid;

  std::error_code error;
  EXPECT_EQ(fs::read_symlink(installed_root() / "current", error), fs::path("versions/0.1.1"));
  EXPECT_TRUE(fs::is_regular_file(installed_root() / "versions" / "0.1.0" / "bin" / "tovan-chat"))
      << "the previous version is kept";
  EXPECT_EQ(fs::read_symlink(home() / ".local" / "bin" / "tovan-chat", error), installed_root() / "current" / "bin" / "tovan-chat")
      << "the launcher is untouched";
  std::ifstream file(config_home() / "korvane" / "config" / "updates.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const json::value updates = json::parse(text);
  EXPECT_EQ(updates.at("acceptedAgreement"), json::value(2)) << text;
}

TEST_F(UpdateInstalledAtQuitAndRestarted, TheNewVersionsTrayQuitsItAndItKeptTheDraft) {
  ASSERT_NE(restarted_, 0);
  // The restarted program is the driver's child still, with a tray icon of its own on the bus. A quit
  // asked before its new page has loaded is called off ("Try again once it is ready"), so the menu
  // item is chosen again until the program ends.
  for (int attempt = 0; attempt < 4 && kill(restarted_, 0) == 0 && page().program_pid() == restarted_; ++attempt) {
    const TrayItem icon = tray_host_->wait_for_item(restarted_, 60s);
    EXPECT_EQ(tray_host_->menu_labels(icon), (std::vector<std::string>{"Open Tovan Chat", "Quit Tovan Chat"}));
    tray_host_->click_menu_item(icon, "Quit Tovan Chat");
    for (int i = 0; i < 150 && page().program_pid() == restarted_; ++i) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(page().program_pid(), restarted_) << "the restarted program did not quit from its tray menu";
  try {
    page().end_session();
  } catch (const std::exception&) {
    // The driver dropped the session when the old program image went.
  }

  restart_program();
  const pid_t pid = page().program_pid();
  EXPECT_EQ(exe_of(pid), (installed_root() / "versions" / "0.1.1" / "bin" / "tovan-chat").string());
  wait_for_restored_room_list();
  open_room("Demo lounge");
  page().wait_until("the draft back in the composer",
                    "return document.querySelector('textarea[aria-label=\"Message\"]').value === " + js_string(kDraft) + ";",
                    10s);
}

}  // namespace
}  // namespace tovan::test::e2e
