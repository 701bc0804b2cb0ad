#pragma once
// The program on GTK 3 and WebKitGTK: one application instance per session, the frameless main
// window with its web view, the asset scheme, the command channel, the tray, and the event loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovan::core {
struct UpdaterSettings;
}

namespace tovan::desktop {
class CorePort;
}

namespace tovan::desktop::platform {

class DesktopApp;

// Seams for the programs that drive the host under a display server (tests and the start-up
// measurement); the product passes none.
struct RunHooks {
  // Builds the core for the configuration folder (the product: create_program_core).
  std::function<base::Result<std::shared_ptr<CorePort>>(const std::filesystem::path&)> make_core;
  // Called on the main thread once set-up is done.
  std::function<void(DesktopApp&)> after_setup;
  // Called on the main thread when the start is refused with a message on screen (the page's
  // sandbox cannot start); `dismiss` closes it as the user would, and the program ends with 1.
  std::function<void(const std::string& message, std::function<void()> dismiss)> startup_refused;
  // The update server and key (the product: the build's own, core::built_in_updater_settings).
  std::function<core::UpdaterSettings()> updater_settings;
};

// Runs the program; returns the process exit code.
int run_desktop(int argc, char** argv, RunHooks hooks = {});

}  // namespace tovan::desktop::platform

namespace tovan::desktop {
struct DesktopState;
}

namespace tovan::desktop::platform {

// What the driving programs may look at and do (main thread only).
class DesktopApp {
 public:
  virtual ~DesktopApp() = default;
  virtual DesktopState& state() = 0;
  // Runs an async function body in the page's main frame; the JSON text of what it resolves to.
  virtual void evaluate(const std::string& body, std::function<void(base::Result<std::string>)> done) = 0;
  virtual std::string page_uri() const = 0;
  virtual bool window_visible() const = 0;
  virtual std::string tray_tooltip() const = 0;
  // The picture the tray shows now (a PNG file).
  virtual std::string tray_icon_file() const = 0;
  // Frame position and client size in physical pixels.
  virtual void window_geometry(int& left, int& top, int& width, int& height) const = 0;
  virtual void move_window(int left, int top) = 0;
  // Ends the event loop at once with the code, bypassing the quit exchange.
  virtual void end(int code) = 0;
  // Hands these addresses to the window as a drop of files would; false when none is a file.
  virtual bool drop_on_window(const std::vector<std::string>& uris) = 0;
  // The title of the file dialog on screen, or empty when none is open.
  virtual std::string file_dialog_title() const = 0;
  // The name in the save dialog on screen, or empty when none is open.
  virtual std::string save_dialog_name() const = 0;
  // The folder the save dialog on screen shows, or empty when none is open.
  virtual std::string save_dialog_folder() const = 0;
  // Closes the frontmost file dialog as the user would: with these items (paths, or file: addresses) chosen, or
  // cancelled. False when no dialog is open.
  virtual bool answer_file_dialog(std::optional<std::vector<std::string>> items) = 0;
  // The text of the page's alert or confirm on screen (the oldest), or empty when none is open.
  virtual std::string message_dialog_text() const = 0;
  // Whether that dialog's window is mapped on the display.
  virtual bool message_dialog_mapped() const = 0;
  // Answers it as the user would: OK, or Cancel (an alert has only OK). False when none is open.
  virtual bool answer_message_dialog(bool ok) = 0;
};

}  // namespace tovan::desktop::platform
