#pragma once
// Where the web view's frames may go. The main frame stays on the app's own pages; sub-frames (the
// players of link cards) may also load https pages. WebKit does not say which frame a navigation is
// for, so a main-frame load of another page is refused when its response arrives.

#include <string_view>

namespace tovan::desktop {

// A navigation of any frame: the app's pages, blank frames and https pages.
bool navigation_allowed(std::string_view uri);
// The main frame's document: the app's pages and blank frames only.
bool main_frame_document_allowed(std::string_view uri);

}  // namespace tovan::desktop
