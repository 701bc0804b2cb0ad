/*
 * Plays an HTTP server on loopback whose answers a script chooses request by request. The acceptor
 * thread gives a connection to a worker thread, which reads one request, records it and asks the
 * script for a StubAction. The worker then writes the action's bytes, holds the connection open,
 * or first fetches the bytes from the upstream server. Waiting loops poll with short timeouts so
 * that they notice stopping_ when the server is destroyed.
 */
#include "stub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tovan::matrix::testing {

// The bytes are the complete answer as sent on the wire. The length is taken from the body, so the
// client can tell that nothing is missing.
StubAction respond(int status, std::string content_type, std::string body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Stub\r\nContent-Type: " + content_type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return {StubAction::Kind::respond, head + body};
}

StubAction respond_json(int status, std::string body) { return respond(status, "application/json", std::move(body)); }

StubAction stall() { return {StubAction::Kind::stall, {}}; }
// The bytes stay empty here; serve fills them with the upstream answer.
StubAction forward() { return {StubAction::Kind::forward, {}}; }
StubAction forward_and_drop() { return {StubAction::Kind::forward_and_drop, {}}; }

// To cut an answer short, announced_length must exceed the partial body: with 100 announced and 10
// bytes given, the client is still waiting for 90 when the connection closes.
StubAction drop_mid_body(std::string partial_body, std::size_t announced_length) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(announced_length) + "\r\n\r\n";
  return {StubAction::Kind::drop_after, head + partial_body};
}

StubServer::StubServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below for url().
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("stub server cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and the port is known. Clients may connect as soon as
  // the constructor returns, since the system queues them until they are accepted.
  acceptor_ = std::thread([this] { accept_loop(); });
}

StubServer::~StubServer() {
  stopping_ = true;
  // The acceptor must end before the workers are collected, or it could still add one that nobody
  // joins.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out under the lock but joined without it: a worker takes mutex_ to
    // record its request, so joining while holding it could deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string StubServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StubServer::forward_to(const std::string& upstream_url) {
  auto colon = upstream_url.rfind(':');
  upstream_port_ = std::stoi(upstream_url.substr(colon + 1));
}

// One request to the upstream server on its own connection; its whole answer.
std::string StubServer::pass_on(const StubRequest& request) const {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // The client gets a well-formed 502 rather than a closed connection, so a missing upstream
    // does not look like a dropped answer.
    return respond_json(502, R"({"errcode":"M_UNKNOWN","error":"upstream unreachable"})").bytes;
  }
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    // These are replaced or left out: the length is worked out again from the body, the connection
    // must close after one answer, and without "expect" the upstream has no cause to send an
    // interim reply. The names match because serve puts them in lower case.
    if (name == "connection" || name == "content-length" || name == "expect") continue;
    out += name + ": " + value + "\r\n";
  }
  out += "content-length: " + std::to_string(request.body.size()) + "\r\nconnection: close\r\n\r\n" + request.body;
  size_t sent = 0;
  while (sent < out.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // into an error instead of a signal that would end the process.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  // The end of the answer is the upstream closing the connection, which is why the request asks
  // for that; the answer's own length is not parsed.
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Returns a copy made under the lock, so a test can walk through it while workers record more.
std::vector<StubRequest> StubServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void StubServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waits at most 50 ms at a time, since a blocking accept would not notice stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void StubServer::serve(int fd) {
  std::string data;
  char buffer[65536];
  StubRequest request;
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stopping_) { ::close(fd); return; }
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) { ::close(fd); return; }
    data.append(buffer, static_cast<size_t>(n));
    // Searches all the data so far, so a blank line split between two reads is still found.
    head_end = data.find("\r\n\r\n");
  }
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from 4
  // on: "/a?b".
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The head was cut before its final blank line, so the last header has no line end of its own.
    // Stepping past it then puts pos beyond the head and ends the loop.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers[name] = value;
    }
    pos = end + 2;
  }
  size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
  // The reads above may have taken in part of the body, or all of it, together with the head.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length && !stopping_) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the script runs, so a test can see a request that is then stalled or
    // dropped.
    requests_.push_back(request);
  }
  // Called without the lock, so the script may itself call requests(). Connections are served in
  // parallel, so a script with state must allow for calls at the same time.
  StubAction action = script_(request);
  if (action.kind == StubAction::Kind::forward || action.kind == StubAction::Kind::forward_and_drop) {
    action.bytes = pass_on(request);
    // The upstream has already acted on the request; with no bytes left to send, the client just
    // sees the connection close.
    if (action.kind == StubAction::Kind::forward_and_drop) action.bytes.clear();
  }
  if (action.kind == StubAction::Kind::stall) {
    // Wait until the client gives up (it closes the connection) or the server stops.
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          // Counts only connections ended from the client's side; a stall cut off by the server
          // stopping is not included. Bytes the client sends meanwhile are read and discarded.
          ++closed_stalls_;
          break;
        }
      }
    }
  } else {
    size_t sent = 0;
    while (sent < action.bytes.size()) {
      ssize_t n = ::send(fd, action.bytes.data() + sent, action.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace tovan::matrix::testing
