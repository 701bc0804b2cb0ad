#include "desktop/platform/web_sandbox.h"

#include <glib.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/user_folders.h"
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

// The capabilities a start with any (as root) keeps (not inheritable, nor ambient): those bubblewrap
// needs to build the web process's sandbox, and gets when the program starts it (a program root
// starts gets the bounding set). Found by trial with bubblewrap 0.12 under WebKitGTK 2.50, each
// capability dropped in turn: run as root, WebKit's bubblewrap makes the sandbox's namespaces
// without a user namespace of its own, which takes CAP_SYS_ADMIN (the namespaces, its mounts, the
// new root), and brings up the loopback device of the new network namespace, which takes
// CAP_NET_ADMIN; with every other one dropped the page loads and talks. The web process keeps these
// two, since bubblewrap hands root's sandbox all it has; every other would reach past the sandbox
// (CAP_DAC_READ_SEARCH opens any file of the machine by handle; CAP_SYS_MODULE, CAP_SYS_RAWIO,
// CAP_BPF and CAP_MKNOD reach the kernel and devices).
constexpr std::uint64_t kCapabilitiesTheSandboxNeeds = std::uint64_t{1} << CAP_SYS_ADMIN | std::uint64_t{1} << CAP_NET_ADMIN;

// The kernel's names, by number.
constexpr const char* kCapabilityNames[] = {
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL", "CAP_SETGID",
    "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_IPC_LOCK", "CAP_IPC_OWNER", "CAP_SYS_MODULE", "CAP_SYS_RAWIO",
    "CAP_SYS_CHROOT", "CAP_SYS_PTRACE", "CAP_SYS_PACCT", "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE", "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE", "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL", "CAP_SETFCAP", "CAP_MAC_OVERRIDE", "CAP_MAC_ADMIN", "CAP_SYSLOG", "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ", "CAP_PERFMON", "CAP_BPF", "CAP_CHECKPOINT_RESTORE"};

constexpr int kCapabilityCount = 64;  // the sets' width; the kernel refuses numbers it does not know

std::string capability_name(int capability) {
  if (capability < static_cast<int>(std::size(kCapabilityNames))) return kCapabilityNames[capability];
  return "capability " + std::to_string(capability);
}

struct CapabilitySets {
  std::uint64_t effective = 0, permitted = 0, inheritable = 0;
};

std::optional<CapabilitySets> read_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return std::nullopt;
  const auto both = [](std::uint32_t low, std::uint32_t high) { return std::uint64_t{high} << 32 | low; };
  return CapabilitySets{both(data[0].effective, data[1].effective), both(data[0].permitted, data[1].permitted),
                        both(data[0].inheritable, data[1].inheritable)};
}

bool write_capabilities(const CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  for (int half = 0; half < 2; ++half) {
    data[half].effective = static_cast<std::uint32_t>(sets.effective >> (32 * half));
    data[half].permitted = static_cast<std::uint32_t>(sets.permitted >> (32 * half));
    data[half].inheritable = static_cast<std::uint32_t>(sets.inheritable >> (32 * half));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

bool in_bounding_set(int capability) { return ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1; }

bool in_ambient_set(int capability) {
  return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, capability, 0, 0) == 1;
}

}  // namespace

std::vector<std::string> drop_capabilities_for_web_sandbox() {
  const auto sets = read_capabilities();
  // A process that holds none (an ordinary user's) has nothing to drop, and may not change its
  // bounding set.
  if (sets && (sets->effective | sets->permitted | sets->inheritable) != 0) {
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // The bounding set first: dropping from it takes CAP_SETPCAP, which goes with the rest after.
    for (int capability = 0; capability < kCapabilityCount; ++capability) {
      if ((kCapabilitiesTheSandboxNeeds >> capability & 1) == 0 && in_bounding_set(capability)) {
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
      }
    }
    // Kept in the program's own sets too: bubblewrap gets them from the bounding set, but a process
    // may look at its web process (its /proc entries) only while holding all that one holds.
    write_capabilities({sets->effective & kCapabilitiesTheSandboxNeeds, sets->permitted & kCapabilitiesTheSandboxNeeds, 0});
  }
  // What is left, read back rather than assumed.
  std::vector<std::string> left;
  const auto now = read_capabilities();
  const bool root = ::geteuid() == 0 || ::getuid() == 0;
  for (int capability = 0; capability < kCapabilityCount; ++capability) {
    const bool held = !now || ((now->effective | now->permitted | now->inheritable) >> capability & 1) != 0 ||
                      in_ambient_set(capability) || (root && in_bounding_set(capability));
    if (held) left.push_back(capability_name(capability));
  }
  return left;
}

base::Result<PreparedProcess> prepare_process_for_web_sandbox() {
  ::umask(077);
  auto left = drop_capabilities_for_web_sandbox();
  auto folders = prepare_web_view_folders();
  if (!folders) return folders.failure();
  base::redirect_cache_home(folders->cache_home);
  return PreparedProcess{std::move(*folders), std::move(left)};
}

base::Status check_web_sandbox() {
  if (switched_off()) return {};
  if (!g_file_test(kBusProxy, G_FILE_TEST_IS_EXECUTABLE)) return base::fail(std::string(kBusProxy) + " is missing");
  // The namespaces WebKit asks for; where user namespaces are refused (some containers), this fails
  // as the web process would.
  // Run as root, WebKit's bubblewrap makes them without a user namespace, with the capabilities
  // the start kept for it (mapping root's user id into one would take another): so does the check.
  const char* namespaces = ::getuid() == 0 ? "--unshare-ipc" : "--unshare-all";
  const char* argv[] = {kBubblewrap, namespaces, "--unshare-pid", "--unshare-net", "--unshare-uts",
                        "--unshare-cgroup-try", "--die-with-parent", "--ro-bind", "/", "/", "--proc", "/proc",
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
  WebViewFolders folders{webkit / "data", webkit / "cache", webkit / "cache-home"};
  for (const auto& folder : {folders.data, folders.cache, folders.cache_home}) {
    if (auto made = base::ensure_private_directory(folder); !made) return made.failure();
  }
  // Folders an earlier start or another program made keep their mode otherwise.
  for (const auto& folder : {*data, webkit, folders.data, folders.cache, folders.cache_home}) {
    if (::chmod(folder.c_str(), 0700) != 0) return base::fail(folder.string() + ": " + std::strerror(errno));
  }
  return folders;
}

std::optional<std::string> root_warning(uid_t effective_user, const std::vector<std::string>& capabilities_left) {
  if (effective_user != 0) return std::nullopt;
  std::string kept = "none of root's capabilities";
  if (!capabilities_left.empty()) {
    kept = "these of root's capabilities: ";
    for (std::size_t i = 0; i < capabilities_left.size(); ++i) kept += (i == 0 ? "" : ", ") + capabilities_left[i];
  }
  return "Tovan Chat is running as root: the page's web process runs as root too, inside its sandbox, keeping " + kept +
         ". Run the program as an ordinary user.";
}

}  // namespace tovan::desktop::platform
