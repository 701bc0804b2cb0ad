#include "desktop/platform/web_sandbox.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "desktop/media_access.h"

namespace tovan::desktop::platform {

namespace {

// Where WebKit looks for its helpers: fixed paths, never the search path.
constexpr char kBubblewrap[] = "/usr/bin/bwrap";
constexpr char kBusProxy[] = "/usr/bin/xdg-dbus-proxy";

bool switched_off() {
  const char* value = std::getenv(unsandboxed_switch);
  return value != nullptr && std::strcmp(value, "0") != 0;  // as WebKit reads it
}

}  // namespace

base::Status check_web_sandbox() {
  if (switched_off()) return {};
  if (!g_file_test(kBusProxy, G_FILE_TEST_IS_EXECUTABLE)) return base::fail(std::string(kBusProxy) + " is missing");
  // The namespaces WebKit asks for; where user namespaces are refused (some containers), this fails
  // as the web process would.
  const char* argv[] = {kBubblewrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--proc", "/proc",
                        "--dev", "/dev", "/bin/true", nullptr};
  gchar* errors = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                    nullptr, nullptr, &errors, &status, &error);
  if (!ran) {
    std::string cause = std::string(kBubblewrap) + " cannot be started: " + (error != nullptr ? error->message : "");
    g_clear_error(&error);
    g_free(errors);
    return base::fail(cause);
  }
  std::string said = errors != nullptr ? errors : "";
  g_free(errors);
  if (!g_spawn_check_wait_status(status, nullptr)) {
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return base::fail(std::string(kBubblewrap) + " cannot create the sandbox" + (said.empty() ? "" : ": " + said));
  }
  return {};
}

std::string sandbox_failure_message(const std::string& cause) {
  return "Tovan Chat shows its pages only inside WebKit's sandbox, and the sandbox cannot start here: " + cause +
         ".\n\nInstall bubblewrap and xdg-dbus-proxy and allow unprivileged user namespaces. To run without "
         "the sandbox at your own risk, start the program with " + std::string(unsandboxed_switch) + "=1.";
}

base::Result<WebViewFolders> prepare_web_view_folders() {
  auto data = desktop_data_dir();
  if (!data) return data.failure();
  const std::filesystem::path webkit = *data / "webkit";
  WebViewFolders folders{webkit / "data", webkit / "cache"};
  for (const auto& folder : {folders.data, folders.cache}) {
    if (auto made = base::ensure_private_directory(folder); !made) return made.failure();
  }
  // Folders an earlier start or another program made keep their mode otherwise.
  for (const auto& folder : {*data, webkit, folders.data, folders.cache}) {
    if (::chmod(folder.c_str(), 0700) != 0) return base::fail(folder.string() + ": " + std::strerror(errno));
  }
  return folders;
}

std::optional<std::string> root_warning(uid_t effective_user) {
  if (effective_user != 0) return std::nullopt;
  return std::string("Tovan Chat is running as root: the sandbox of its page cannot drop root's powers, so the page's "
                     "web process keeps them all. Run the program as an ordinary user.");
}

}  // namespace tovan::desktop::platform
