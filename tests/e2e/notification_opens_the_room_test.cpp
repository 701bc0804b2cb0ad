// A message of the second user while the window sits in the tray: the desktop's notification server
// (python3-dbusmock's daemon on the run's session bus) gets one popup with the message text, the
// chosen sound reaches a PulseAudio null sink, and a click on the popup brings the window back with
// the room open. The settings page's test popup reaches the same server, and with "Silent" chosen the
// next message plays nothing.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/program_session.h"
#include "tests/support/desktop_services.h"

namespace tovan::test::e2e {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

GDBusConnection* bus() {
  static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return connection;
}

// Waits until the server has had `count` popups; answers them.
std::vector<NotifyCall> wait_for_popups(std::size_t count) {
  std::vector<NotifyCall> seen;
  for (int i = 0; i < 300 && (seen = notify_calls(bus())).size() < count; ++i) std::this_thread::sleep_for(100ms);
  if (seen.size() < count) throw std::runtime_error("the notification server got " + std::to_string(seen.size()) + " popups");
  return seen;
}

void click_popup(std::uint32_t number) {
  if (!emit_notification_signal(bus(), "ActionInvoked", "us", {g_variant_new_uint32(number), g_variant_new_string("default")})) {
    throw std::runtime_error("the mock server could not emit the click");
  }
}

class NotificationOpensTheRoom : public ProgramSession {
 protected:
  static void SetUpTestSuite() {
    // The desktop's services join the run's session bus and sound server before the program starts.
    sound_dir_ = home() / "pulse";
    fs::create_directories(sound_dir_);
    socket_ = (sound_dir_ / "native").string();
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    sound_server_ = start_quietly(pulse_server_command(socket_));
    notification_server_ = start_quietly(notification_mock_command("body actions"));
    for (int i = 0; i < 200; ++i) {
      const bool sound = std::system(("pactl --server=unix:" + socket_ + " info >/dev/null 2>&1").c_str()) == 0;
      GVariant* caps = g_dbus_connection_call_sync(bus(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                   "org.freedesktop.Notifications", "GetCapabilities", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (caps != nullptr) g_variant_unref(caps);
      if (sound && caps != nullptr) break;
      std::this_thread::sleep_for(50ms);
    }
    ProgramSession::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ProgramSession::TearDownTestSuite();
    stop_process(notification_server_);
    stop_process(sound_server_);
  }

  // Records the null sink's monitor while `during` runs and a little after; answers the seconds of sound heard.
  template <typename Work>
  static double seconds_heard(Work during) {
    const fs::path file = sound_dir_ / ("monitor-" + std::to_string(++recordings_) + ".raw");
    pid_t recorder = start_quietly({"parecord", "--server=unix:" + socket_, "--device=tovan.monitor", "--raw",
                                    "--format=s16le", "--rate=22050", "--channels=1", file.string()});
    std::this_thread::sleep_for(500ms);
    during();
    std::this_thread::sleep_for(2500ms);
    stop_process(recorder);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string raw = bytes.str();
    std::size_t loud = 0;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
      const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[i]) | static_cast<std::uint8_t>(raw[i + 1]) << 8);
      // About 1 % of full scale: the sounds peak near a third of it, the idle sink gives zeros.
      if (std::abs(sample) > 300 && loud++ == 0) first_loud_ = static_cast<double>(i / 2) / 22050;
    }
    return static_cast<double>(loud) / 22050;
  }

  static void close_to_tray() {
    // Clicked from a script: a WebDriver click waits for a frame that a hidden window never draws.
    page().execute("setTimeout(() => document.querySelector('button[aria-label=\"Close to tray\"]').click(), 0);");
    page().wait_until("the window in the tray", "return document.visibilityState === 'hidden';", 20s);
  }

  static void choose_section(const std::string& label) {
    page().click(page().find_xpath("//nav[@aria-label='Settings categories']/button[normalize-space()=" + js_string(label) + "]"));
  }

  static inline fs::path sound_dir_;
  static inline std::string socket_;
  static inline pid_t sound_server_ = -1;
  static inline pid_t notification_server_ = -1;
  static inline int recordings_ = 0;
  static inline double first_loud_ = -1;  // seconds into the last recording
};

TEST_F(NotificationOpensTheRoom, AMessagePopsUpPlaysAndItsClickOpensTheRoom) {
  sign_in();
  open_room("Demo secrets");
  close_to_tray();
  const std::string text = "Are you there? The popup should say so";
  const double heard = seconds_heard([&] {
    must(send_text(server_, friend_, lounge_, text), "the second user's message");
    const auto seen = wait_for_popups(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].body.find(text), std::string::npos) << seen[0].body;
    EXPECT_EQ(seen[0].desktop_entry, "io.tovanchat.desktop");
  });
  // Calm.wav is about 0.6 s long.
  EXPECT_GT(heard, 0.2) << "the sink heard nothing";
  EXPECT_LT(heard, 1.2) << "the sound played more than once";

  click_popup(1);
  page().wait_until("the window back", "return document.visibilityState === 'visible';", 20s);
  page().wait_until("Demo lounge open",
                    "const c = document.querySelector('textarea[aria-label=\"Message\"]');"
                    "return !!c && c.placeholder === 'Message Demo lounge';",
                    20s);
  wait_for_timeline("the message in the lounge", text);
}

TEST_F(NotificationOpensTheRoom, TheSettingsPageTestsPopupsAndSilenceIsSilent) {
  page().click(page().find("nav[aria-label=\"Conversations\"] button[aria-label=\"Settings\"]"));
  page().wait_until("the settings page", "return !!document.querySelector('nav[aria-label=\"Settings categories\"]');");
  choose_section("Notifications & privacy");
  page().click(page().find_xpath("//button[normalize-space()='Send a test notification']"));
  const auto seen = wait_for_popups(2);
  EXPECT_EQ(seen[1].summary, "Tovan Chat notification test");
  EXPECT_EQ(seen[1].body, "Check for this popup and your chosen sound.");
  page().wait_until("the test's status",
                    "const s = document.querySelector('.settings-status'); return !!s && s.textContent.startsWith('Test submitted.');");

  // The test's sound ends before the next recording: the null sink may render it late.
  for (int i = 0; i < 100; ++i) {
    const CommandAnswer status = host_command("sound_settings", {{"action", "list"}, {"file", nullptr}});
    if (status.ok && status.value.at("playing") == json::value(false)) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);
  page().click(page().find("select option[value=\"\"]"));
  const fs::path choice = config_home() / "korvane" / "config" / "notification-sound.json";
  page().wait_until("Silent chosen", "const s = document.querySelector('select'); return !!s && s.value === '' && !s.disabled;");
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(choice);
    std::ostringstream t;
    t << in.rdbuf();
    if (t.str().find("null") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  const CommandAnswer sound = host_command("sound_settings", {{"action", "list"}, {"file", nullptr}});
  ASSERT_TRUE(sound.ok) << sound.error;
  EXPECT_EQ(sound.value.at("selected"), json::value(nullptr)) << json::serialize(sound.value);
  page().click(page().find_xpath("//button[normalize-space()='← Back to chat']"));
  page().wait_until("the chat", "return !document.querySelector('nav[aria-label=\"Settings categories\"]');");
  open_room("Demo secrets");
  close_to_tray();
  const double heard = seconds_heard([&] {
    must(send_text(server_, friend_, lounge_, "A quiet message"), "the second user's second message");
    wait_for_popups(3);
  });
  EXPECT_LT(heard, 0.05) << "a sound played with Silent chosen, from " << first_loud_ << " s into the recording";
}

}  // namespace
}  // namespace tovan::test::e2e
