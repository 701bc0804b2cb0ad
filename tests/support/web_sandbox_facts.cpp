/*
 * Reads /proc to find the WebKit web processes that descend from a given program and notes how
 * each is separated from it. The search goes by process name first, then climbs the parent chain
 * to the program, and only then compares mount namespaces and looks through the process's root.
 * Processes may end at any moment, so a failed read yields an empty or zero value rather than an
 * exception.
 */
#include "tests/support/web_sandbox_facts.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace tovan::test {
namespace {
namespace fs = std::filesystem;

// The kernel's short name of a process (at most 15 characters).
std::string command_name(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

pid_t parent_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses; the last ')' ends it.
  const auto close = line.rfind(')');
  // A process that has gone leaves an empty line and so parent 0, which ends the climb in
  // inspect_web_processes.
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  // For "42 (a) b) S 7" the rest is " S 7": state "S", parent 7.
  rest >> state >> parent;
  return parent;
}

std::string mount_namespace(pid_t pid) {
  std::error_code error;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", error);
  // The link text names the namespace, so equal texts mean the same one; empty means it could not
  // be read.
  return error ? std::string() : target.string();
}

}  // namespace

std::vector<WebProcessFacts> inspect_web_processes(pid_t program, const fs::path& planted) {
  std::vector<WebProcessFacts> found;
  const std::string program_namespace = mount_namespace(program);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (command_name(pid) != "WebKitWebProces") continue;  // "WebKitWebProcess", cut by the kernel
    WebProcessFacts facts;
    facts.pid = pid;
    bool below_program = false;
    // Climbs towards init. The program is tested before the name, so only processes strictly
    // between the two can count as bwrap.
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
      if (up == program) {
        below_program = true;
        break;
      }
      if (command_name(up) == "bwrap") facts.below_bubblewrap = true;
    }
    if (!below_program) continue;
    const std::string own = mount_namespace(pid);
    // Both names must be known: an unreadable one gives false, not a difference.
    facts.own_mount_namespace = !own.empty() && !program_namespace.empty() && own != program_namespace;
    // This link leads into the file system as that process sees it, with its own mounts.
    const fs::path root = "/proc/" + std::to_string(pid) + "/root";
    std::error_code looked;
    // Tells a view that really lacks the planted file from one that cannot be looked into at all.
    facts.view_readable = fs::exists(root / "usr" / "lib", looked);
    // relative_path drops the leading slash; joining an absolute path would replace `root` and
    // test this process's own view.
    std::error_code seen;
    // A look that fails for another reason than absence proves nothing: it counts as seen.
    facts.sees_planted_file =
        fs::exists(root / planted.relative_path(), seen) ||
        static_cast<bool>(seen);
    found.push_back(facts);
  }
  return found;
}

std::string describe(const std::vector<WebProcessFacts>& facts) {
  std::ostringstream out;
  if (facts.empty()) out << "no web process below the program";
  for (const auto& f : facts) {
    out << "web process " << f.pid << ": " << (f.below_bubblewrap ? "below bwrap" : "not below bwrap") << ", "
        << (f.own_mount_namespace ? "own mount namespace" : "the program's mount namespace") << ", "
        << (f.view_readable ? "" : "its file view cannot be read, ")
        << (f.sees_planted_file ? "sees the planted file" : "does not see the planted file") << "; ";
  }
  return out.str();
}

}  // namespace tovan::test
