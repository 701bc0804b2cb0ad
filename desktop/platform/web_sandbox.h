#pragma once
// WebKit's sandbox for the page's web process: the process runs under bubblewrap in its own
// namespaces with no view of the user's files, and reaches the session bus only through
// xdg-dbus-proxy. The program never starts its page without it; WebKit's own environment switch
// is the only way to run unsandboxed.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovan::desktop::platform {

inline constexpr char unsandboxed_switch[] = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

// Whether the sandbox can start here (or is switched off through WebKit's switch); why not.
base::Status check_web_sandbox();

// The message shown when it cannot: the cause and WebKit's switch.
std::string sandbox_failure_message(const std::string& cause);

// WebKit's own folders for the page: its data (HSTS list, storage) and its disk cache (addresses
// and bodies of loaded frames), and the cache home the web engine and its processes are given.
// All lie in the program's 0700 data folder, korvane/webkit. The cache home is WebKit's to mount
// writable into the web process's sandbox: one of the program's own, so that the page cannot write
// the caches other programs keep in the user's.
struct WebViewFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
  std::filesystem::path cache_home;
};

// Creates the folders 0700 (the program's folder too) before WebKit writes anything there.
base::Result<WebViewFolders> prepare_web_view_folders();

// What a start does first, before GLib, GTK or WebKit read the environment or write a file: the file
// mode mask becomes 077, so that what the program and its processes write is the user's alone; a
// process started with capabilities drops every one the page's sandbox does not need (from all
// its sets, the bounding one too, so no process it starts gets them back); and the web engine is
// given the program's own cache home.
struct PreparedProcess {
  WebViewFolders folders;
  std::vector<std::string> capabilities_left;  // their names
};
base::Result<PreparedProcess> prepare_process_for_web_sandbox();

// Drops the capabilities as above; the names of those left (the bounding set's too when running
// as root, since a program root starts gets those).
std::vector<std::string> drop_capabilities_for_web_sandbox();

// Run as root, the web process keeps root's user inside its sandbox, and the capabilities left:
// the warning to print once at start, or nothing for another user.
std::optional<std::string> root_warning(uid_t effective_user, const std::vector<std::string>& capabilities_left);

}  // namespace tovan::desktop::platform
