#pragma once
// What the host's handlers ask of the window system: the Linux layer in desktop/platform gives the
// real one, tests a recording one. Every failure of these operations is ignored by the callers.

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan::desktop {

// One item chosen in the system's open-file dialog: a local path, or the address of a file the
// dialog could not name by a path.
struct ChosenFile {
  std::string text;
  bool is_url = false;
};

// A picture for the clipboard: 8-bit RGBA rows without padding.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class HostShell {
 public:
  virtual ~HostShell() = default;

  // Delivers an event to the page. Any thread.
  virtual void emit(std::string_view event, const boost::json::value& payload) = 0;
  // Shows the main window; optionally leaves the minimised state, then takes the focus. Any thread.
  virtual void show_window(bool unminimize, bool focus) = 0;
  // Hides the main window to the tray. Any thread.
  virtual void hide_window() = 0;
  // An exit request with this code; it passes the quit flow like any other. Any thread.
  virtual void request_exit(int code) = 0;
  // Ends the event loop; the process exits with the code. Main thread, quit flow only.
  virtual void exit_now(int code) = 0;
  // Runs the work after the delay on the main thread.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // Runs the work on a blocking worker.
  virtual void run_blocking(std::function<void()> work) = 0;
  // Shows the unread count in the tray's tooltip and icon (0: none). Any thread.
  virtual void show_unread_count(std::uint64_t count) = 0;
  // Hands an address to the user's default handler; the system's text on failure. Any thread.
  virtual base::Status open_uri(const std::string& uri) = 0;
  // Shows the system's open-file dialog over the main window (several files, no filters) and
  // waits until it closes: the chosen items in order, or nullopt when it was cancelled. Blocking
  // workers only, never the main thread.
  virtual std::optional<std::vector<ChosenFile>> choose_files(const std::string& title) = 0;
  // Shows the system's save dialog over the main window with the suggested name (overwrite
  // confirmation, local files only) and waits until it closes: the chosen place, or nullopt when
  // it was cancelled. Blocking workers only, never the main thread.
  virtual std::optional<ChosenFile> choose_save_location(const std::string& suggested_name) = 0;
  // Offers the picture on the system clipboard for the rest of the run (or until another program
  // takes the clipboard); the system's text on failure. Any thread but the main one.
  virtual base::Status copy_image_to_clipboard(const ClipboardImage& image) = 0;
  // Lets the page load this file (a canonical path) through the asset scheme, for the rest of the
  // run. Any thread.
  virtual base::Status admit_media(const std::filesystem::path& canonical) = 0;
};

}  // namespace tovan::desktop
