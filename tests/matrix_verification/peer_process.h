#pragma once
// The other device of the peer tests: the Node peer program (tests/peer) as a
// child process driven over JSON lines, and a new device of ours on the run's
// homeserver.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "encrypted_device.h"
#include "run_async.h"
#include "temp_folder.h"
#include "tests/support/homeserver.h"

namespace tovan::matrix::peer_testing {

namespace json = boost::json;
using namespace std::chrono_literals;
using tovan::matrix::testing::run_async;
using tovan::matrix::testing::TempFolder;

using tovan::matrix::testing::Device;
using tovan::matrix::testing::new_device;

// A JSON value's text, or "" when it is no string.
inline std::string text_of(const json::value& value) { return value.is_string() ? std::string(value.as_string()) : ""; }

// The peer program as a child process: one JSON line in, one JSON line out.
class Peer {
 public:
  explicit Peer(std::string log_path) : log_path_(std::move(log_path)) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) dup2(log, STDERR_FILENO);
      close(to_child[1]);
      close(from_child[0]);
      execlp("node", "node", TOVAN_PEER_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~Peer() {
    if (pid_ <= 0) return;
    close(in_);  // the program ends when its input does
    for (int i = 0; i < 40; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        close(out_);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Runs a command; a failed one fails the test with the peer's text.
  json::object call(json::object command) {
    auto answer = try_call(std::move(command));
    EXPECT_TRUE(answer.at("ok").as_bool()) << json::serialize(answer) << "\npeer log:\n" << log();
    return answer;
  }
  json::object try_call(json::object command) {
    std::string line = json::serialize(command) + "\n";
    if (pid_ <= 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return {{"ok", false}, {"error", "the peer program is not running"}};
    }
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (true) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        auto text = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        auto parsed = base::parse_json(text);
        if (!parsed || !parsed->is_object()) return {{"ok", false}, {"error", "unreadable answer: " + text}};
        return parsed->as_object();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {{"ok", false}, {"error", "the peer did not answer in time"}};
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      auto got = read(out_, chunk, sizeof chunk);
      if (got <= 0) return {{"ok", false}, {"error", "the peer program ended"}};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  std::string log() const {
    std::ifstream file(log_path_);
    std::stringstream text;
    text << file.rdbuf();
    auto all = text.str();
    return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The peer invites `user_id` to `plain_room` first, so that it follows the user's devices, waits until it
// sees `device_id` signed by its owner (it shares keys with no other device), then invites to
// `shared_room` with the room's keys and checks that they went to that device. Fails the test otherwise.
inline void invite_with_shared_history(Peer& peer, const std::string& plain_room, const std::string& shared_room,
                                       const std::string& user_id, const std::string& device_id) {
  peer.call({{"cmd", "invite"}, {"roomId", plain_room}, {"userId", user_id}, {"shareHistory", false}});
  bool signed_seen = false;
  json::object status;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!signed_seen && std::chrono::steady_clock::now() < deadline) {
    status = peer.call({{"cmd", "deviceStatus"}, {"userId", user_id}, {"deviceId", device_id}});
    signed_seen = status.at("signedByOwner").as_bool();
    if (!signed_seen) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(signed_seen) << "the peer never saw " << device_id << " signed: " << json::serialize(status) << "\n"
                           << peer.log();

  auto sent = peer.call({{"cmd", "invite"}, {"roomId", shared_room}, {"userId", user_id}, {"shareHistory", true}});
  bool to_device = false;
  for (const auto& message : sent.at("toDevice").as_array())
    to_device = to_device || text_of(message.at("deviceId")) == device_id;
  ASSERT_TRUE(to_device) << json::serialize(sent) << "\n" << peer.log();
}

}  // namespace tovan::matrix::peer_testing
