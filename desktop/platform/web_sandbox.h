#pragma once
// WebKit's sandbox for the page's web process: the process runs under bubblewrap in its own
// namespaces with no view of the user's files, and reaches the session bus only through
// xdg-dbus-proxy. The program never starts its page without it; WebKit's own environment switch
// is the only way to run unsandboxed.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tovan::desktop::platform {

inline constexpr char unsandboxed_switch[] = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

// Whether the sandbox can start here (or is switched off through WebKit's switch); why not.
base::Status check_web_sandbox();

// The message shown when it cannot: the cause and WebKit's switch.
std::string sandbox_failure_message(const std::string& cause);

// WebKit's own folders for the page: its data (HSTS list, storage) and its disk cache (addresses
// and bodies of loaded frames). Both lie in the program's 0700 data folder, korvane/webkit, since
// WebKit writes its files readable by everyone; not in the cache home, which WebKit mounts
// writable into the web process's sandbox.
struct WebViewFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// Creates the folders 0700 (the program's folder too) before WebKit writes anything there.
base::Result<WebViewFolders> prepare_web_view_folders();

// Run as root, the web process keeps root's user and powers inside its sandbox: the warning to
// print once at start, or nothing for another user.
std::optional<std::string> root_warning(uid_t effective_user);

}  // namespace tovan::desktop::platform
