#pragma once
// Work handed to the GTK main loop from any thread (every call into GTK and WebKit runs there).

#include <functional>

namespace tovan::desktop::platform {

void on_main(std::function<void()> work);

}  // namespace tovan::desktop::platform
