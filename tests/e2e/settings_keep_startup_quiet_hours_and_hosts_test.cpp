// The settings page keeps what the user chooses: start at login writes and removes the autostart entry
// that names the program with "--startup", the launch preference reaches window-launch.json, the version
// line shows the program's own version, and trusted playback hosts are saved in preferences.json once
// each, trimmed and in lower case.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

class SettingsKeepStartupQuietHoursAndHosts : public ProgramSession {
 protected:
  static fs::path autostart_file() { return config_home() / "autostart" / "io.tovanchat.desktop.desktop"; }
  static fs::path config_file(const std::string& name) { return config_home() / "korvane" / "config" / name; }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Waits until the file holds what `holds` accepts; answers its last text.
  template <typename Check>
  static std::string wait_for_file(const fs::path& path, Check holds) {
    std::string text = read_text(path);
    for (int i = 0; i < 100 && !holds(text); ++i) {
      std::this_thread::sleep_for(100ms);
      text = read_text(path);
    }
    return text;
  }

  static void choose_section(const std::string& label) {
    page().click(page().find_xpath("//nav[@aria-label='Settings categories']/button[normalize-space()=" + js_string(label) + "]"));
  }

  static std::string toggle(const std::string& label) {
    return page().find_xpath("//label[normalize-space()=" + js_string(label) + "]/input");
  }

  static void wait_for_toggle(const std::string& label, bool checked) {
    page().wait_until(label + (checked ? " on" : " off"),
                      "const l = [...document.querySelectorAll('label')].find((x) => x.textContent.trim() === " +
                          js_string(label) + "); const i = l && l.querySelector('input');"
                          "return !!i && !i.disabled && i.checked === " + (checked ? "true" : "false") + ";");
  }

  static void wait_for_status(const std::string& text) {
    page().wait_until("the status " + text,
                      "const s = document.querySelector('.settings-status'); return !!s && s.textContent === " +
                          js_string(text) + ";");
  }
};

TEST_F(SettingsKeepStartupQuietHoursAndHosts, StartAtLoginAndTheLaunchPreference) {
  sign_in();
  page().click(page().find("nav[aria-label=\"Conversations\"] button[aria-label=\"Settings\"]"));
  page().wait_until("the version line",
                    "const v = document.querySelector('[aria-label=\"Application version\"]');"
                    "return !!v && v.textContent === " + js_string(std::string("Tovan Chat · ") + TOVAN_VERSION) + ";");
  wait_for_toggle("Start Tovan Chat when I sign in", false);
  wait_for_toggle("Show the window when started automatically", true);

  page().click(toggle("Start Tovan Chat when I sign in"));
  wait_for_toggle("Start Tovan Chat when I sign in", true);
  // The entry names the running program as the system resolves it, with the start-up argument.
  const std::string program = fs::canonical(required_variable("TOVAN_E2E_CHAT")).string();
  const std::string exec = "Exec=\"" + program + "\" --startup\n";
  const std::string entry = wait_for_file(autostart_file(), [&](const std::string& t) { return t.find(exec) != std::string::npos; });
  EXPECT_EQ(entry, "[Desktop Entry]\nType=Application\nName=Tovan Chat\n" + exec);

  page().click(toggle("Show the window when started automatically"));
  wait_for_toggle("Show the window when started automatically", false);
  const std::string launch = wait_for_file(config_file("window-launch.json"),
                                           [](const std::string& t) { return t.find("false") != std::string::npos; });
  EXPECT_EQ(json::parse(launch), json::parse(R"({"showWhenStartedWithWindows": false})")) << launch;
}

TEST_F(SettingsKeepStartupQuietHoursAndHosts, TrustedHostsAreSavedOnceInLowerCase) {
  choose_section("Playback");
  const std::string hosts = page().find_xpath("//label[starts-with(normalize-space(), 'Trusted hosts, one per line')]//textarea");
  page().clear(hosts);
  // Lines are ended with the WebDriver Enter key, as a user's typing does.
  const std::string enter = "\xEE\x80\x87";
  page().type(hosts, "  Example.COM" + enter + enter + "example.com");
  page().click(page().find_xpath("//button[normalize-space()='Save playback preferences']"));
  wait_for_status("Playback preferences saved");
  const std::string saved = read_text(config_file("preferences.json"));
  EXPECT_EQ(json::parse(saved).at("embeddedPlaybackHosts"), json::parse(R"(["example.com"])")) << saved;
}

TEST_F(SettingsKeepStartupQuietHoursAndHosts, StartAtLoginOffRemovesTheEntry) {
  choose_section("General");
  page().click(toggle("Start Tovan Chat when I sign in"));
  wait_for_toggle("Start Tovan Chat when I sign in", false);
  EXPECT_EQ(wait_for_file(autostart_file(), [](const std::string& t) { return t == "<missing>"; }), "<missing>");
  page().click(toggle("Show the window when started automatically"));
  wait_for_toggle("Show the window when started automatically", true);
  const std::string launch = read_text(config_file("window-launch.json"));
  EXPECT_EQ(json::parse(launch), json::parse(R"({"showWhenStartedWithWindows": true})")) << launch;
}

}  // namespace
}  // namespace tovan::test::e2e
