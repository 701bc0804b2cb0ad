#pragma once
// What a popup says: the summary and body taken from a notification item, cleaned for the desktop's
// notification server, and the texts of the popup status.

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

namespace tovan::desktop {

inline constexpr std::string_view kNotificationIdentity = "io.tovanchat.desktop";
inline constexpr std::string_view kNoNotificationService = "No notification service is running on this desktop";
inline constexpr std::string_view kNotificationsTurnedOff =
    "Notifications are turned off for Tovan Chat in your desktop settings.";
inline constexpr std::string_view kPopupRefused = "The desktop refused a popup notification: ";

struct PopupText {
  std::string summary;
  std::string body;
};

// Drops control characters other than tab, line feed and carriage return, and U+FFFE and U+FFFF;
// invalid UTF-8 becomes U+FFFD.
std::string filter_popup_text(std::string_view text);

// The item's `title` and `body` (strings) or "Tovan Chat" and "New message", filtered. A summary is
// never markup; the body is escaped only for a server that reads markup in bodies.
PopupText popup_text(const boost::json::value& item, bool body_markup);

}  // namespace tovan::desktop
