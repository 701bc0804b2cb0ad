#pragma once
// What every end-to-end entry starts from: its own Synapse with the user and a second user, the plain
// room "Demo lounge" and the encrypted room "Demo secrets" shared by both, the second user's encrypted
// device (our own library's), a tray host on the session bus, and the real program launched through
// WebKitGTK's WebDriver in this run's throw-away home. Each entry (`e2e.<Name>` in CMake) runs one test
// suite of this program; its steps run in order and share one program, and a failed step leaves a
// screenshot and the page's text, and skips the steps after it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/result.h"
#include "encrypted_device.h"
#include "tests/e2e/tray_host.h"
#include "tests/e2e/webdriver.h"
#include "tests/support/homeserver.h"
#include "tests/support/stub_server.h"

namespace tovan::test::e2e {

std::string required_variable(const char* name);

// The run's stand-in for outside HTTPS services: every host the runner maps to the stub address,
// served on 443 with a certificate from the run's own authority.
std::unique_ptr<testing::StubServer> start_outside_services(testing::StubServer::Script script);

template <typename T>
T must(base::Result<T> result, const std::string& what) {
  if (!result) throw std::runtime_error(what + ": " + result.error());
  return std::move(result).value();
}

// A 6 x 4 RGB picture (red 40 * x, green 60 * y, blue 200), as Base64 PNG.
inline constexpr char kTestPictureBase64[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAYAAAAECAIAAAAiZtkUAAAAOUlEQVR4nA3IQQEAMAwCMeRUBCIqBzkVgYiTteUZSYxYEXECIZkxa2LO4F9h"
    "woaEC+RXmbIl5QrlAb4gJJHlVTCnAAAAAElFTkSuQmCC";

// The profile field that holds a user's cosmetics record.
inline constexpr char kCosmeticsField[] = "io.tovanchat.cosmetics";

// A quoted JavaScript string literal of `text`.
std::string js_string(const std::string& text);

// A core command's answer as the page would get it: the result, or the failure text.
struct CommandAnswer {
  bool ok = false;
  boost::json::value value;  // the result when ok
  std::string error;         // the failure text otherwise
};

class ProgramSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  void SetUp() override;
  void TearDown() override;

  // scripts/homeserver start (again, with `keep`: same data and port) or stop; the server also
  // stops when this process ends.
  static void homeserver(const std::string& action, bool keep = false);

  // Some page states keep the engine from answering a screenshot at all: it is waited for briefly,
  // so a failed step still ends in good time.
  static void save_screenshot(const std::string& name);

  static WebDriver& page() { return *driver_; }

  // Signs in through the sign-in page with the user's password and waits for both demo rooms.
  static void sign_in();
  // How often `text` appears in the visible timeline.
  static int timeline_count(const std::string& text);
  // Waits until the timeline shows `text` at least once.
  static void wait_for_timeline(const std::string& what, const std::string& text);
  // Opens the named room from the room list and waits until it has been read.
  static void open_room(const std::string& name);
  // Pastes a PNG file into the open room's composer as a user's paste does, and waits until it is staged.
  static void paste_picture(const std::string& file_name, const std::string& png_base64 = kTestPictureBase64);
  // Presses Send once the button takes presses: while an earlier send still refreshes the room it
  // is disabled, and a press on it is lost.
  static void press_send();

  // Sends a core command over the page's own host channel (host command "command" with the page's
  // current account epoch), so the real desktop host, core and bridge answer it. For steps whose
  // controls the page does not have yet.
  static CommandAnswer core_command(const std::string& name, boost::json::value payload = boost::json::object());
  // The same, failing the step with the text when the command fails.
  static boost::json::value core_command_ok(const std::string& name, boost::json::value payload = boost::json::object());

  // Sends a host command over the page's own channel, as the page does (e.g. "approve_media").
  static CommandAnswer host_command(const std::string& command, boost::json::object args);

  // The messages the second user's server view holds in `room` with this body.
  static std::vector<boost::json::object> friend_sees(const std::string& room, const std::string& body);
  // Syncs the second user's device once (the room keys sent to it arrive this way).
  static void friend_device_sync();
  // Sends an event from the second user's device into the encrypted room; gives its ID.
  static std::string friend_device_sends(const std::string& type, boost::json::object content);

  // Quits the way a user does: "Quit Tovan Chat" in the tray icon's menu, then the program's own quit
  // flow; waits for the process to end. A quit asked before the page can save is called off ("Try
  // again once it is ready"): with `attempts` above 1 the menu item is chosen again until it ends.
  static void quit_program(int attempts = 1);
  // Starts the program again in the same home (a new WebDriver session).
  static void restart_program();
  // Waits until a restarted program shows the saved account's rooms without asking to sign in.
  static void wait_for_restored_room_list();
  // Waits until the open room's composer holds `draft` again.
  static void wait_for_draft(const std::string& draft);

  // The program each session starts: the build's own, unless a suite set another before
  // ProgramSession::SetUpTestSuite (an installed copy's launcher).
  static std::string program();

  // The throw-away home's folders the program uses.
  static std::filesystem::path home();
  static std::filesystem::path config_home() { return home() / "config"; }
  static std::filesystem::path data_home() { return home() / "data"; }
  static std::filesystem::path cache_home() { return home() / "cache"; }

  static inline std::filesystem::path artifacts_, homeserver_dir_;
  static inline Homeserver server_;
  static inline TestUser me_, friend_;
  static inline std::string lounge_, secrets_;
  static inline WebDriver* driver_ = nullptr;
  static inline std::unique_ptr<matrix::testing::Device> friend_device_;
  static inline std::unique_ptr<TrayHost> tray_host_;
  static inline bool earlier_failure_ = false;
  static inline bool screenshot_pending_ = false;
  static inline std::string program_;
};

}  // namespace tovan::test::e2e
