#pragma once
// A scripted HTTP server on loopback for the faults a real homeserver cannot be
// made to show: a stall, a non-JSON error page, an oversized body, a dropped
// connection. Each connection carries one request and is then closed.
// Placed in front of a real server (forward_to), it passes chosen requests on
// and fails, drops or holds others.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovan::matrix::testing {

struct StubRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct StubAction {
  // forward: passed to the upstream server and its answer returned;
  // forward_and_drop: passed on, but the answer is lost (the connection closes).
  enum class Kind { respond, stall, drop_after, forward, forward_and_drop } kind = Kind::respond;
  std::string bytes;  // what is written before closing (all of it for respond/drop_after)
};

StubAction respond(int status, std::string content_type, std::string body);
StubAction respond_json(int status, std::string body);
StubAction stall();
StubAction forward();
StubAction forward_and_drop();
// Writes the head and part of a body announcing more, then drops the connection.
StubAction drop_mid_body(std::string partial_body, std::size_t announced_length);

class StubServer {
 public:
  using Script = std::function<StubAction(const StubRequest&)>;
  explicit StubServer(Script script);
  ~StubServer();

  std::string url() const;  // http://127.0.0.1:<port>
  // Where forwarded requests go: an http://host:port URL on loopback.
  void forward_to(const std::string& upstream_url);
  std::vector<StubRequest> requests() const;
  // How many stalled connections the client has closed so far.
  int closed_stalls() const { return closed_stalls_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  std::string pass_on(const StubRequest& request) const;

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  int upstream_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_stalls_{0};
  mutable std::mutex mutex_;  // guards requests_ and workers_
  std::vector<StubRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tovan::matrix::testing
