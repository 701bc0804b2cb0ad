/*
 * Reads GTK's font setting and lets Pango parse it, keeping just the first family, without size or
 * style.
 */
#include "desktop/platform/interface_font.h"

#include <gtk/gtk.h>

namespace tovan::desktop::platform {

std::string font_family_of(std::string_view font_name) {
  const std::string text(font_name);
  PangoFontDescription* description = pango_font_description_from_string(text.c_str());
  if (description == nullptr) return {};
  const char* family = pango_font_description_get_family(description);
  // Copied because the description owns the family string and is freed next; "Noto Sans, Arial 11"
  // ends as "Noto Sans".
  std::string out = family != nullptr ? family : "";
  pango_font_description_free(description);
  // A list of families: the desktop's first choice.
  if (const auto comma = out.find(','); comma != std::string::npos) out.erase(comma);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string interface_font_family() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return {};
  gchar* name = nullptr;
  g_object_get(settings, "gtk-font-name", &name, nullptr);
  if (name == nullptr) return {};
  std::string family = font_family_of(name);
  // g_object_get handed over its own copy of the string, so it is freed here.
  g_free(name);
  return family;
}

}  // namespace tovan::desktop::platform
