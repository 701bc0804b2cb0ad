#pragma once
// The tray icon with its menu ("Open Tovan Chat", "Quit Tovan Chat") and the unread count drawn
// into the application icon; the same icon is the window's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _AppIndicator AppIndicator;

namespace tovan::desktop::platform {

class Tray {
 public:
  // Main thread, once: loads the application icon (also set on `window`) and shows the tray.
  void build(GtkWindow* window, std::function<void()> on_show, std::function<void()> on_quit);
  // Main thread: the tooltip and badge for this many unread messages (0: none).
  void draw_unread(std::uint64_t count);

  const std::string& tooltip() const { return title_; }
  // The picture the tray shows now (a PNG file), or empty.
  std::string icon_file() const { return last_icon_file_.string(); }

 private:
  void load_app_icon(GtkWindow* window);
  void set_title(const std::string& title);
  std::string write_icon(std::uint64_t count);

  AppIndicator* indicator_ = nullptr;
  std::function<void()> on_show_, on_quit_;
  std::vector<std::uint8_t> app_icon_pixels_;
  std::uint32_t app_icon_width_ = 0, app_icon_height_ = 0;
  std::string title_;
  std::filesystem::path icon_folder_, last_icon_file_;
  unsigned icon_serial_ = 0;
};

}  // namespace tovan::desktop::platform
