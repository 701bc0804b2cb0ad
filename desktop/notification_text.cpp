/*
 * Turns a notification's JSON item into the two strings of a popup, and a folder path into a file
 * URI. Popup text is made valid UTF-8 first and filtered second; the body is escaped last, so the
 * filter works on the plain text.
 */
#include "desktop/notification_text.h"

#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/presentation.h"
#include "desktop/notifications.h"

namespace tovan::desktop {

namespace json = boost::json;

std::string filter_popup_text(std::string_view text) {
  // The loop matches byte sequences and relies on valid UTF-8, where 0xEF can only begin a
  // three-byte character.
  const std::string valid = base::is_valid_utf8(text) ? std::string(text) : base::decode_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (c == 0xEF && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(valid[i + 2]) == 0xBE || static_cast<unsigned char>(valid[i + 2]) == 0xBF)) {
      // Skips two bytes here; the loop's own step passes the third.
      i += 2;
      continue;
    }
    out.push_back(valid[i]);
  }
  return out;
}

PopupText popup_text(const json::value& item, bool body_markup) {
  const auto* object = item.if_object();
  const auto* title = object != nullptr ? object->if_contains("title") : nullptr;
  const auto* body = object != nullptr ? object->if_contains("body") : nullptr;
  PopupText text;
  // A non-object item, a missing key and a value that is not a string all end at the default, but
  // an empty string stays empty.
  text.summary = filter_popup_text(title != nullptr && title->is_string() ? std::string_view(title->get_string())
                                                                          : std::string_view("Tovan Chat"));
  text.body = filter_popup_text(body != nullptr && body->is_string() ? std::string_view(body->get_string())
                                                                     : std::string_view("New message"));
  if (body_markup) text.body = core::escape_html(text.body);
  return text;
}

std::string folder_uri(const std::filesystem::path& folder) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // The bytes are read as unsigned because c >> 4 indexes the digit table: 0xC3 gives 12 and 3,
  // written "%C3", where a negative char would index before the table.
  for (unsigned char c : folder.native()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

}  // namespace tovan::desktop
