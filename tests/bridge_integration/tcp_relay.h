#pragma once
// A loopback TCP relay in front of the shared homeserver that a test can take
// down and bring back on the same port: while down, connections are refused and
// open ones are cut, as when the server itself is stopped. The shared server
// keeps serving the other tests meanwhile.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovan::test {

class TcpRelay {
 public:
  // `upstream_port` on 127.0.0.1.
  explicit TcpRelay(int upstream_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>
  void go_down();
  void come_back();
  // While set, a connection whose next request is a sync is cut instead.
  void cut_syncs(bool on) { cut_syncs_ = on; }

 private:
  void listen_on_port();
  void accept_loop();
  void pump(int client, int server);

  int upstream_port_;
  int port_ = 0;
  std::atomic<int> listen_fd_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_syncs_{false};
  std::mutex mutex_;  // guards open_ and threads_
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tovan::test
