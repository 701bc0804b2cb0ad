/*
 * Accepts loopback connections and copies bytes both ways between each client and the upstream
 * port. One acceptor thread takes connections and starts a pump thread for each. Going down
 * retires the listening socket and shuts down the open pairs, while the acceptor idles until a new
 * listening descriptor appears. The mutex covers the open descriptors and the thread list; the
 * listening descriptor and the flags are atomics.
 */
#include "tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>

namespace tovan::test {
namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TcpRelay::TcpRelay(int upstream_port) : upstream_port_(upstream_port) {
  listen_on_port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() {
  stopping_ = true;
  go_down();
  // The acceptor is joined first, so no pump thread can be added after the list is taken.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Joining happens outside the lock, since each pump takes the mutex before it ends and would
    // deadlock against a holder.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string TcpRelay::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TcpRelay::listen_on_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 on the first call lets the kernel choose; later calls ask for the stored port again. A
  // bind that keeps failing is retried every 25 ms, about 5 seconds in all, before the throw.
  for (int attempt = 0; ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0; ++attempt) {
    if (attempt > 200) throw std::runtime_error("relay port unavailable");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::listen(fd, 64);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listen_fd_ = fd;
}

void TcpRelay::go_down() {
  // Swapping in -1 makes a second call, such as the destructor's after a test's own, skip the
  // close.
  int fd = listen_fd_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  std::lock_guard lock(mutex_);
  // Only shut down here: the pump wakes, reads the end and closes its own descriptors.
  for (int open : open_) ::shutdown(open, SHUT_RDWR);
}

void TcpRelay::come_back() { listen_on_port(); }

void TcpRelay::accept_loop() {
  while (!stopping_) {
    int fd = listen_fd_.load();
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit lets the loop notice a stop or a changed listening socket.
    if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = connect_to(upstream_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    open_.push_back(client);
    open_.push_back(server);
    threads_.emplace_back([this, client, server] { pump(client, server); });
  }
}

void TcpRelay::pump(int client, int server) {
  char buffer[65536];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, 100) < 0) break;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        closed = true;
        break;
      }
      // A request is written in one piece by the client: its line starts the chunk.
      if (i == 0 && cut_syncs_ && std::string_view(buffer, static_cast<size_t>(n)).rfind("GET /_matrix/client/v3/sync", 0) == 0) {
        closed = true;
        break;
      }
      int to = fds[1 - i].fd;
      // A send may take only part of the chunk, so the rest is sent from where it stopped.
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
          closed = true;
          break;
        }
        sent += w;
      }
    }
    if (closed) break;
  }
  std::lock_guard lock(mutex_);
  // Erased and closed under one lock, so go_down cannot shut down a descriptor number already
  // reused elsewhere.
  std::erase(open_, client);
  std::erase(open_, server);
  ::close(client);
  ::close(server);
}

}  // namespace tovan::test
