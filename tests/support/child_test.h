#pragma once
// Runs one (disabled) test of this same test program in a child process, with extra environment
// settings: how the crash tests get a process they can kill at a chosen step and then look at from
// outside.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tovan::test {

// The child's wait status; -1 when it could not start, -2 when it outlived `limit` (it is killed then).
// With a `wrapper` (a program and its arguments, found on the PATH) the child runs under it, as with
// `unshare -m` for a mount namespace of its own.
inline int run_child_test(const std::string& test_name, const std::map<std::string, std::string>& settings,
                          std::optional<std::chrono::seconds> limit = std::nullopt,
                          std::vector<std::string> wrapper = {}) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const auto& [key, value] : settings) environment.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  std::string program(self, static_cast<std::size_t>(length));
  std::string filter = "--gtest_filter=" + test_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv;
  for (auto& word : wrapper) argv.push_back(word.data());
  for (std::string* word : {&program, &filter, &disabled}) argv.push_back(word->data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (!limit) {
    ::waitpid(pid, &status, 0);
    return status;
  }
  const auto deadline = std::chrono::steady_clock::now() + *limit;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tovan::test
