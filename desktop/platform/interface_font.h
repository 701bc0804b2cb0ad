#pragma once
// The desktop's interface font, which the page's default theme uses.

#include <string>
#include <string_view>

namespace tovan::desktop::platform {

// The family of a font name as the desktop writes it ("Cantarell 11" gives "Cantarell"); empty
// when it names none.
std::string font_family_of(std::string_view font_name);

// The family of the desktop's interface font; empty when the desktop names none. Main thread only.
std::string interface_font_family();

}  // namespace tovan::desktop::platform
