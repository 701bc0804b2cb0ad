/*
 * Hands an RGBA picture to the GTK clipboard without writing it in any format beforehand.
 * offer_clipboard_image checks the size, wraps the pixels in a pixbuf and registers two callbacks:
 * send_picture converts it when a program pastes, release_picture drops it when the clipboard lets
 * go.
 */
#include "desktop/platform/clipboard.h"

#include <gtk/gtk.h>

#include "desktop/host_shell.h"

namespace tovan::desktop::platform {

namespace {

// The offered picture, owned by the clipboard until another owner replaces it.
void send_picture(GtkClipboard*, GtkSelectionData* selection, guint, gpointer pixbuf) {
  gtk_selection_data_set_pixbuf(selection, GDK_PIXBUF(pixbuf));
}

void release_picture(GtkClipboard*, gpointer pixbuf) { g_object_unref(pixbuf); }

}  // namespace

base::Status offer_clipboard_image(const ClipboardImage& image) {
  // The width limit keeps the row length, width * 4, within an int: 536870911 * 4 is 2147483644.
  // The byte count must match exactly, because the pixbuf reads rows by these numbers and not by
  // the buffer's length.
  if (image.width == 0 || image.height == 0 || image.width > G_MAXINT / 4 || image.height > G_MAXINT ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return base::fail("the picture is empty or malformed");
  }
  GtkClipboard* clipboard = gdk_display_get_default() != nullptr
                                ? gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD)
                                : nullptr;
  if (clipboard == nullptr) return base::fail("no display to hold the clipboard");
  GBytes* pixels = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  // The pixbuf keeps its own reference to the bytes, so they stay until it is released.
  g_bytes_unref(pixels);
  if (pixbuf == nullptr) return base::fail("the picture could not be prepared");
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_image_targets(list, 0, TRUE);
  int count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  const gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), send_picture,
                                                     release_picture, pixbuf);
  gtk_target_table_free(targets, count);
  if (!taken) {
    // When the clipboard is not taken, GTK never calls release_picture, so the pixbuf is dropped
    // here; on success it must not be.
    g_object_unref(pixbuf);
    return base::fail("the display did not hand over the clipboard");
  }
  // No list of formats means that all offered ones may be stored by a clipboard manager.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

}  // namespace tovan::desktop::platform
