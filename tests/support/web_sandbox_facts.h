#pragma once
// What can be seen from outside of a program's web content processes: whether each runs under
// bubblewrap, in a mount namespace of its own, and whether a file the program can read exists in its
// view of the file system. For the tests that check the page's renderer is sandboxed.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tovan::test {

struct WebProcessFacts {
  pid_t pid = 0;
  bool below_bubblewrap = false;       // a `bwrap` process stands between it and the program
  bool own_mount_namespace = false;    // its mount namespace differs from the program's
  bool view_readable = false;          // its view of the file system can be looked at (/proc/<pid>/root/usr/lib)
  bool sees_planted_file = false;      // the planted path exists in its view (/proc/<pid>/root/...)

  // Below bubblewrap, in its own mount namespace, and the planted file absent from a view that can be read.
  bool confined() const { return below_bubblewrap && own_mount_namespace && view_readable && !sees_planted_file; }
};

// The web content processes below `program` (WebKitWebProcess), each inspected; `planted` is an
// absolute path the program can read.
std::vector<WebProcessFacts> inspect_web_processes(pid_t program, const std::filesystem::path& planted);

// One line per process, for failure messages.
std::string describe(const std::vector<WebProcessFacts>& facts);

}  // namespace tovan::test
