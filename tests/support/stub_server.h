#pragma once
// A scripted HTTP or HTTPS server on loopback for the faults a real server cannot be made to show:
// a stall, a non-JSON error page, an oversized, chunked or slowly dripping body, a dropped
// connection. Each connection carries one request and is then closed.
// Placed in front of a real server (forward_to), it passes chosen requests on and fails, drops or
// holds others. With a TLS identity (tests/support/test_ca.h) it speaks HTTPS only.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_ca.h"

namespace tovan::testing {

struct StubRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string host;  // the TLS server name the client asked for, or the Host header
};

struct StubAction {
  // forward: passed to the upstream server and its answer returned;
  // forward_and_drop: passed on, but the answer is lost (the connection closes);
  // trickle: `bytes`, then each of `pieces` after `interval`; with `endless` the last piece is sent
  // again and again until the client goes away;
  // head_then_stall: `bytes` (a head), then nothing until the client goes away.
  enum class Kind { respond, stall, drop_after, forward, forward_and_drop, trickle, head_then_stall };
  StubAction() = default;
  StubAction(Kind kind, std::string bytes = {}) : kind(kind), bytes(std::move(bytes)) {}  // NOLINT: braces
  Kind kind = Kind::respond;
  std::string bytes;  // what is written before closing (all of it for respond/drop_after)
  std::vector<std::string> pieces;
  std::chrono::milliseconds interval{0};
  bool endless = false;
};

StubAction respond(int status, std::string content_type, std::string body);
StubAction respond_json(int status, std::string body);
// A response with the given header lines (each "Name: value") and no Content-Length unless given.
StubAction respond_raw(int status, const std::vector<std::string>& headers, std::string body);
StubAction stall();
StubAction forward();
StubAction forward_and_drop();
// Writes the head and part of a body announcing more, then drops the connection.
StubAction drop_mid_body(std::string partial_body, std::size_t announced_length);
// A body in chunked transfer coding, one chunk per piece, sent `interval` apart.
StubAction respond_chunked(int status, std::string content_type, std::vector<std::string> chunks,
                           std::chrono::milliseconds interval = {});
// A chunked body that never ends: `piece` every `interval` until the client closes.
StubAction drip_forever(std::string content_type, std::string piece, std::chrono::milliseconds interval);
// A head (with Content-Length when `declared_length` is set) and then silence.
StubAction head_then_stall(int status, std::string content_type, std::optional<std::size_t> declared_length);

struct StubOptions {
  std::optional<TlsIdentity> tls;      // HTTPS with this certificate; plain HTTP without
  std::string address = "127.0.0.1";  // the IPv4 address to listen on
  int port = 0;                        // 0: any free port
};

class StubServer {
 public:
  using Script = std::function<StubAction(const StubRequest&)>;
  explicit StubServer(Script script, StubOptions options = {});
  ~StubServer();

  // http://127.0.0.1:<port>, or https:// with TLS.
  std::string url() const;
  int port() const { return port_; }
  // Where forwarded requests go: an http://host:port URL on loopback.
  void forward_to(const std::string& upstream_url);
  std::vector<StubRequest> requests() const;
  // Connections accepted, including those that never sent a whole request (a failed handshake).
  int connections() const { return connections_.load(); }
  // How many stalled connections the client has closed so far.
  int closed_stalls() const { return closed_stalls_.load(); }

 private:
  class Connection;
  void accept_loop();
  void serve(int fd);
  std::string pass_on(const StubRequest& request) const;

  Script script_;
  StubOptions options_;
  std::shared_ptr<void> tls_context_;
  int listen_fd_ = -1;
  int port_ = 0;
  int upstream_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_stalls_{0};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;  // guards requests_ and workers_
  std::vector<StubRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tovan::testing
