/*
 * Makes releases, installs them and describes them to the update tests, then drives the page's
 * Updates section. A release passes from pack_program, which packs a stripped copy of the built
 * program, to install_package, which unpacks it and runs its install.sh; installed_root and
 * installed_program name paths under the same run home. update_manifest writes the JSON that a
 * stub serves, and the UpdateSuite helpers recognise requests for it and count them. stubs_ has to
 * be set before the counting helpers run, since they read its request list.
 */
#include "tests/e2e/update_suite.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <boost/json.hpp>

#include "base/base64.h"

namespace tovan::test::e2e {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

fs::path run_home() { return required_variable("TOVAN_E2E_HOME"); }

// Inside single quotes the shell expands nothing; a quote in the path closes the string, adds an
// escaped quote and opens it again, so a'b becomes 'a'\''b'.
std::string shell_word(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Any status but 0 throws, which covers both a command that failed and a shell that could not be
// started.
void run(const std::string& command, const std::string& what) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error(what + " failed: " + command);
}

// The build's program without its debugging sections: the updater takes packages of at most
// 128 MiB, and the sanitizer build's symbols alone pass that. Made once a run.
const fs::path& packable_program() {
  // The initialiser runs on the first call and later calls reuse its path; if it throws, the next
  // call tries again.
  static const fs::path stripped = [] {
    const fs::path folder = run_home() / "packable";
    fs::create_directories(folder);
    const fs::path out = folder / "tovan-chat";
    // objcopy gets a separate output file, so the build's own program keeps its debugging
    // sections.
    run(shell_word(TOVAN_E2E_OBJCOPY) + " --strip-debug " + shell_word(required_variable("TOVAN_E2E_CHAT")) + " " +
            shell_word(out),
        "stripping the program");
    return out;
  }();
  return stripped;
}

}  // namespace

// The script's standard output is dropped, so the archive's name is put together here and must
// stay in step with the name the script gives it. Error output still reaches the test's log.
fs::path pack_program(const fs::path& out, const std::string& version, const std::string& secret_key) {
  std::string command = shell_word(TOVAN_E2E_PACKAGE_SCRIPT) + " --out " + shell_word(out) + " --program " +
                        shell_word(packable_program()) + " --version " + shell_word(version);
  if (!secret_key.empty()) command += " --secret-key " + shell_word(secret_key);
  run(command + " >/dev/null", "packing version " + version);
  const fs::path archive = out / ("tovan-chat-" + version + "-linux-x86_64.tar.gz");
  if (!fs::is_regular_file(archive)) throw std::runtime_error("scripts/package wrote no " + archive.string());
  return archive;
}

fs::path install_package(const fs::path& archive) {
  const fs::path unpacked = run_home() / "unpacked";
  // Files left by an earlier unpacking would otherwise mix with this archive's.
  fs::remove_all(unpacked);
  fs::create_directories(unpacked);
  run("tar -xzf " + shell_word(archive) + " -C " + shell_word(unpacked), "unpacking the release");
  // The assignment before sh holds for that one command, so the test process keeps its own HOME.
  run("HOME=" + shell_word(run_home()) + " sh " + shell_word(unpacked / "install.sh") + " --accept-agreement >/dev/null",
      "install.sh");
  fs::remove_all(unpacked);
  const fs::path launcher = run_home() / ".local" / "bin" / "tovan-chat";
  // is_symlink looks at the link itself and does not follow it.
  if (!fs::is_symlink(launcher)) throw std::runtime_error("install.sh made no launcher " + launcher.string());
  return launcher;
}

fs::path installed_root() { return run_home() / ".local" / "lib" / "tovan-chat"; }

fs::path installed_program(const std::string& version) {
  return installed_root() / "versions" / version / "bin" / "tovan-chat";
}

std::string update_manifest(const std::string& version, const std::string& notes, const std::string& url,
                            const std::string& signature_file, std::uint64_t size, int agreement) {
  json::object manifest;
  manifest["version"] = version;
  manifest["notes"] = notes;
  manifest["pub_date"] = "2026-12-18T00:00:00Z";
  // The signature field carries the whole .minisig file in base64, not just its signature line.
  manifest["platforms"] = {{"linux-x86_64", {{"url", url}, {"signature", base::encode_base64(signature_file)}}}};
  manifest["artifactSizes"] = {{"linux-x86_64", size}};
  manifest["agreement"] = {{"version", agreement},
                           {"text", "Tovan Chat user agreement, version " + std::to_string(agreement)}};
  return json::serialize(manifest);
}

std::string UpdateSuite::package_path(const std::string& version) {
  return std::string("/updates/") + kUpdateFolder + "/" + version + "/tovan-chat-" + version + "-linux-x86_64.tar.gz";
}

// The whole target is compared, so the same path with a query string does not count as the
// manifest.
bool UpdateSuite::is_manifest_request(const testing::StubRequest& r) {
  return r.host == kUpdateHost && r.target == std::string("/updates/") + kUpdateFolder + "/stable.json";
}

std::size_t UpdateSuite::requests_ending(const std::string& suffix) {
  std::size_t count = 0;
  // The count runs over the stub's whole request list, so it adds up across a suite's tests: one
  // download in each of two tests gives 1, then 2.
  for (const auto& r : stubs_->requests()) count += r.host == kUpdateHost && r.target.ends_with(suffix) ? 1 : 0;
  return count;
}

// `count` is a running total, not a number of new requests: after the scheduled check has made it
// 1, a test waits for 2 to see the check it asked for.
void UpdateSuite::wait_for_requests(const std::string& suffix, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (requests_ending(suffix) < count) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the update stub never saw " + suffix);
    std::this_thread::sleep_for(100ms);
  }
}

void UpdateSuite::open_updates_section() {
  page().click(page().find("nav[aria-label=\"Conversations\"] button[aria-label=\"Settings\"]"));
  // The category button belongs to the settings page, so looking it up before that page is there
  // would fail.
  page().wait_until("the settings page", "return !!document.querySelector('nav[aria-label=\"Settings categories\"]');");
  page().click(page().find_xpath("//nav[@aria-label='Settings categories']/button[normalize-space()='Updates & what’s new']"));
}

// The status text must be equal to `text` in full and is not trimmed, so a phase that names a
// version has to be given with it.
void UpdateSuite::wait_for_phase(const std::string& text, std::chrono::milliseconds limit) {
  page().wait_until("the update phase " + text,
                    "const p = document.querySelector('.updates-card [role=\"status\"]');"
                    "return !!p && p.textContent === " + js_string(text) + ";",
                    limit);
}

// One matching element is enough, so the selector may fit several. Space at the ends is ignored,
// but line breaks inside the text count.
void UpdateSuite::wait_for_text(const std::string& what, const std::string& selector, const std::string& text) {
  page().wait_until(what, "return [...document.querySelectorAll(" + js_string(selector) +
                              ")].some((e) => e.textContent.trim() === " + js_string(text) + ");");
}

// The label must be the button's whole text once runs of white space are collapsed. Nothing here
// waits for the button, so a caller first waits for the state that shows it.
void UpdateSuite::click_button(const std::string& label) {
  page().click(page().find_xpath("//button[normalize-space()=" + js_string(label) + "]"));
}

}  // namespace tovan::test::e2e
