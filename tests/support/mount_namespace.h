// Read-only files and small file systems for tests that run as root, where permission bits stop
// nothing: the mounts are made in a private mount namespace of a child, and vanish with it.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace tovan::testing {

// Gives this process mounts of its own; nothing it mounts afterwards is seen outside it.
inline bool enter_private_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Makes `folder` (made when missing) a read-only bind mount of itself.
inline bool make_read_only(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Runs `body` in a child in a private mount namespace; answers what the child wrote, or why it died.
inline std::string in_mount_namespace(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string answer;
    if (!enter_private_mount_namespace()) {
      answer = "no mount namespace";
    } else {
      try {
        answer = body();
      } catch (const std::exception& error) {
        answer = std::string("exception: ") + error.what();
      }
    }
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "child died: " + answer;
  return answer;
}

}  // namespace tovan::testing
