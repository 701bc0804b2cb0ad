#pragma once
// WebKit's sandbox for the page's web process: the process runs under bubblewrap in its own
// namespaces with no view of the user's files, and reaches the session bus only through
// xdg-dbus-proxy. The program never starts its page without it; WebKit's own environment switch
// is the only way to run unsandboxed.

#include <string>

#include "base/result.h"

namespace tovan::desktop::platform {

inline constexpr char unsandboxed_switch[] = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

// Whether the sandbox can start here (or is switched off through WebKit's switch); why not.
base::Status check_web_sandbox();

// The message shown when it cannot: the cause and WebKit's switch.
std::string sandbox_failure_message(const std::string& cause);

}  // namespace tovan::desktop::platform
