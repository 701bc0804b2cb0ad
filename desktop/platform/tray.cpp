#include "desktop/platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "desktop/embedded_assets.h"
#include "desktop/unread_badge.h"

namespace tovan::desktop::platform {

namespace fs = std::filesystem;

namespace {
// The size a window icon is drawn at; the tray's badge is drawn from the same picture.
constexpr int kWindowIconSize = 32;
}  // namespace

void Tray::build(GtkWindow* window, std::function<void()> on_show, std::function<void()> on_quit) {
  on_show_ = std::move(on_show);
  on_quit_ = std::move(on_quit);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label("Open Tovan Chat");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Tovan Chat");
  g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->on_show_(); }),
                   this);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->on_quit_(); }),
                   this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  load_app_icon(window);
  const std::string first_icon = write_icon(0);
  indicator_ = app_indicator_new("tovanchat", first_icon.empty() ? "image-missing" : first_icon.c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  set_title("Tovan Chat");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void Tray::draw_unread(std::uint64_t count) {
  set_title(count > 0 ? "Tovan Chat · " + std::to_string(count) + " unread messages" : "Tovan Chat");
  write_icon(count);
}

void Tray::load_app_icon(GtkWindow* window) {
  auto asset = find_embedded_asset("/app-icon.png");
  if (!asset) return;
  auto bytes = decompress_asset(*asset);
  if (!bytes) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The mark is drawn for the page at 1024 px; the window and the tray take it at the size of a window
  // icon, so a start neither decodes nor hands the window manager millions of pixels.
  gdk_pixbuf_loader_set_size(loader, kWindowIconSize, kWindowIconSize);
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) {
      // Its RGBA rows, kept once for drawing the tray badge.
      GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
      app_icon_width_ = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
      app_icon_height_ = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
      const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
      const guchar* src = gdk_pixbuf_read_pixels(rgba);
      app_icon_pixels_.resize(static_cast<std::size_t>(app_icon_width_) * app_icon_height_ * 4);
      for (std::uint32_t y = 0; y < app_icon_height_; ++y) {
        std::memcpy(&app_icon_pixels_[static_cast<std::size_t>(y) * app_icon_width_ * 4], src + y * stride,
                    static_cast<std::size_t>(app_icon_width_) * 4);
      }
      g_object_unref(rgba);
      gtk_window_set_icon(window, pixbuf);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

void Tray::set_title(const std::string& title) {
  title_ = title;
  if (indicator_ != nullptr) app_indicator_set_title(indicator_, title.c_str());
}

// The tray takes icons as files: the drawn icon goes to the user's runtime folder, named by its
// full path (an icon theme folder would make the tray library read past its search path list).
// Gives the file's path, or nothing when it could not be drawn or written.
std::string Tray::write_icon(std::uint64_t count) {
  if (app_icon_pixels_.empty()) return {};
  auto icon = render_badge_icon(app_icon_pixels_, app_icon_width_, app_icon_height_, count);
  if (!icon) return {};
  if (icon_folder_.empty()) {
    const fs::path folder = fs::path(g_get_user_runtime_dir()) / ("tovan-chat-" + std::to_string(::getpid()));
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return {};
    ::chmod(folder.c_str(), 0700);
    icon_folder_ = folder;
  }
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  // A new name each time, so the tray host does not keep showing a cached picture.
  const std::string name = "tray-" + std::to_string(++icon_serial_);
  const fs::path file = icon_folder_ / (name + ".png");
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return {};
  if (indicator_ != nullptr) app_indicator_set_icon_full(indicator_, file.c_str(), "Tovan Chat");
  if (!last_icon_file_.empty()) {
    std::error_code ignored;
    fs::remove(last_icon_file_, ignored);
  }
  last_icon_file_ = file;
  return file.string();
}

}  // namespace tovan::desktop::platform
