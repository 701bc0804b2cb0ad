/*
 * Runs a small HTTP/1.1 server, plain or TLS, whose answers come from a script. The constructor
 * binds the socket and starts an acceptor thread, which gives each connection a worker running
 * serve. A worker reads one request, records it, asks the script for a StubAction and plays it:
 * whole answers, timed chunks, stalls, early closes or a pass to an upstream server. The builder
 * functions prepare the exact bytes beforehand. The workers share the request list under mutex_
 * and watch stopping_, which the destructor sets before it joins the threads.
 */
#include "tests/support/stub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace tovan::testing {

namespace {

// Adds the status line, the closing header and the blank line that ends the head. Any length or
// encoding header must come from the caller.
std::string head_of(int status, const std::vector<std::string>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Stub\r\n";
  for (const auto& line : headers) head += line + "\r\n";
  return head + "Connection: close\r\n\r\n";
}

// The size line is in hex: "hello" becomes "5\r\nhello\r\n", and a piece of 26 bytes starts with
// "1a". An empty piece would read as the end of the body.
std::string chunk(const std::string& piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + piece + "\r\n";
}

}  // namespace

StubAction respond(int status, std::string content_type, std::string body) {
  // Taken before `body` is moved, since a moved-from string no longer has a dependable size.
  const std::string length = std::to_string(body.size());
  return respond_raw(status, {"Content-Type: " + content_type, "Content-Length: " + length}, std::move(body));
}

StubAction respond_json(int status, std::string body) { return respond(status, "application/json", std::move(body)); }

// Nothing checks the headers against the body, so a test can announce a length that does not fit
// it.
StubAction respond_raw(int status, const std::vector<std::string>& headers, std::string body) {
  return {StubAction::Kind::respond, head_of(status, headers) + body};
}

StubAction stall() { return {StubAction::Kind::stall, {}}; }
StubAction forward() { return {StubAction::Kind::forward, {}}; }
StubAction forward_and_drop() { return {StubAction::Kind::forward_and_drop, {}}; }

// Announcing 100 bytes and giving a 10-byte body makes the client see the connection end 90 bytes
// short.
StubAction drop_mid_body(std::string partial_body, std::size_t announced_length) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(announced_length) + "\r\n\r\n";
  return {StubAction::Kind::drop_after, head + partial_body};
}

StubAction respond_chunked(int status, std::string content_type, std::vector<std::string> chunks,
                           std::chrono::milliseconds interval) {
  StubAction action{StubAction::Kind::trickle,
                    head_of(status, {"Content-Type: " + content_type, "Transfer-Encoding: chunked"})};
  for (auto& piece : chunks) {
    // Empty pieces are skipped, because a chunk of size zero would end the body early.
    if (!piece.empty()) action.pieces.push_back(chunk(piece));
  }
  // The end marker is a piece like the others, so it too is sent only after an interval has
  // passed.
  action.pieces.push_back("0\r\n\r\n");
  action.interval = interval;
  return action;
}

// Holds one piece and no end marker; `endless` makes serve repeat it until a write fails or the
// server stops.
StubAction drip_forever(std::string content_type, std::string piece, std::chrono::milliseconds interval) {
  StubAction action{StubAction::Kind::trickle,
                    head_of(200, {"Content-Type: " + content_type, "Transfer-Encoding: chunked"})};
  action.pieces.push_back(chunk(piece));
  action.interval = interval;
  action.endless = true;
  return action;
}

StubAction head_then_stall(int status, std::string content_type, std::optional<std::size_t> declared_length) {
  std::vector<std::string> headers{"Content-Type: " + content_type};
  // With no length declared, the client can learn where the body ends only from the close of the
  // connection.
  if (declared_length) headers.push_back("Content-Length: " + std::to_string(*declared_length));
  return {StubAction::Kind::head_then_stall, head_of(status, headers)};
}

// One accepted socket, plain or TLS.
class StubServer::Connection {
 public:
  // Takes over the descriptor and closes it on destruction. A null context means plain HTTP, and
  // ssl_ then stays null.
  Connection(int fd, SSL_CTX* context) : fd_(fd) {
    if (context != nullptr) {
      ssl_ = SSL_new(context);
      SSL_set_fd(ssl_, fd);
    }
  }
  ~Connection() {
    // SSL_set_fd does not hand the descriptor to OpenSSL, so freeing ssl_ leaves it open for the
    // close below.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

  // False when the TLS handshake fails (an untrusting client, for one) or does not come within 10 s.
  bool handshake() {
    if (ssl_ == nullptr) return true;
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const bool done = SSL_accept(ssl_) == 1;
    // A zero timeout removes the limit again, so later reads may wait as long as they need.
    timeval none{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    return done;
  }
  std::string server_name() const {
    if (ssl_ == nullptr) return {};
    // The name the client sent in the handshake, so it is known only once that is done; empty if
    // the client sent none.
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name == nullptr ? std::string() : std::string(name);
  }
  // Waits up to `timeout_ms` for input: 1 ready, 0 nothing yet, -1 error.
  int wait(int timeout_ms) {
    // OpenSSL may already hold decrypted bytes that poll cannot see on the socket; without this
    // test, wait could report nothing while data is at hand.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return 1;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
  }
  // Bytes read; 0 at the end or on an error.
  ssize_t read(char* buffer, std::size_t size) {
    if (ssl_ == nullptr) return ::recv(fd_, buffer, size, 0);
    int n = SSL_read(ssl_, buffer, static_cast<int>(size));
    return n > 0 ? n : 0;
  }
  bool write(const std::string& bytes) {
    std::size_t sent = 0;
    // One send may take only part of the bytes, so the loop goes on from `sent` until all are out
    // or the connection fails.
    while (sent < bytes.size()) {
      ssize_t n = ssl_ == nullptr
                      ? ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL)
                      : SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close_tls() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

// The acceptor thread starts last, because accept_loop uses the listening socket and its workers
// use the TLS context.
StubServer::StubServer(Script script, StubOptions options) : script_(std::move(script)), options_(std::move(options)) {
  // A client that hangs up mid-answer must not end the test program (TLS writes raise SIGPIPE).
  std::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* bio = BIO_new_mem_buf(options_.tls->certificate_pem.data(), static_cast<int>(options_.tls->certificate_pem.size()));
    // The first certificate in the PEM text is the server's own; any that follow are sent as its
    // chain. The context takes its own reference to the first, hence the free, but takes over the
    // chain certificates, which must not be freed here.
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(context, leaf);
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(context, extra);
    // The loop above ends on a failed read, which leaves an entry in this thread's error queue
    // that later OpenSSL calls could mistake for their own.
    ERR_clear_error();
    BIO_free(bio);
    bio = BIO_new_mem_buf(options_.tls->key_pem.data(), static_cast<int>(options_.tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const bool usable = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    EVP_PKEY_free(key);
    if (!usable) {
      SSL_CTX_free(context);
      throw std::runtime_error("stub server: unusable TLS identity");
    }
    // The pointer is stored as void, so the deleter has to cast it back before freeing it.
    tls_context_ = std::shared_ptr<void>(context, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("stub server: invalid address " + options_.address);
  // With port 0 the system picks a free port, and getsockname below reads back the one it chose.
  addr.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("stub server cannot listen on " + options_.address);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no new worker can be added by the time the list is taken.
StubServer::~StubServer() {
  stopping_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    // The threads are moved out and joined after the lock is released: serve takes the same mutex
    // to record its request, and joining while holding it could deadlock.
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string StubServer::url() const {
  return std::string(options_.tls ? "https://" : "http://") + options_.address + ":" + std::to_string(port_);
}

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
    // Given as raw bytes, so the caller relays it just like a real upstream answer.
    return respond_json(502, R"({"errcode":"M_UNKNOWN","error":"upstream unreachable"})").bytes;
  }
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    // The first two are written anew below. Dropping "expect" keeps the upstream from sending an
    // interim 100 answer. Lower-case comparison is enough, as serve has already lowered the names.
    if (name == "connection" || name == "content-length" || name == "expect") continue;
    out += name + ": " + value + "\r\n";
  }
  // Asking the upstream to close after its answer is what ends the receive loop below, which does
  // not look at lengths.
  out += "content-length: " + std::to_string(request.body.size()) + "\r\nconnection: close\r\n\r\n" + request.body;
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::vector<StubRequest> StubServer::requests() const {
  // Returns a copy made under the lock, so the caller can read it while workers go on adding
  // requests.
  std::lock_guard lock(mutex_);
  return requests_;
}

void StubServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The wait is cut to 50 ms so that the loop soon notices stopping_ even when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Counted before the handshake, so connections that fail it are included.
    ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void StubServer::serve(int fd) {
  Connection connection(fd, static_cast<SSL_CTX*>(tls_context_.get()));
  if (!connection.handshake()) return;
  std::string data;
  char buffer[65536];
  StubRequest request;
  request.host = connection.server_name();
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    if (stopping_) return;
    int ready = connection.wait(50);
    if (ready < 0) return;
    if (ready == 0) continue;
    ssize_t n = connection.read(buffer, sizeof buffer);
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
    // Searches all the data so far, so a blank line split between two reads is still found. The
    // last read may also have brought in part of the body.
    head_end = data.find("\r\n\r\n");
  }
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // In "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from
  // position 4: "/a?b".
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The head was cut before its final line breaks, so the last header line has none and ends
    // with the text.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Header names ignore case in HTTP; lowering them lets the lookups below and pass_on use one
      // spelling.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers[name] = value;
    }
    pos = end + 2;
  }
  // The name from the TLS handshake wins; the Host header, which may carry a port, fills in only
  // when there is none.
  if (request.host.empty()) {
    if (auto it = request.headers.find("host"); it != request.headers.end()) request.host = it->second;
  }
  size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
  // Starts after the 4 bytes of the blank line with whatever body bytes arrived with the head; the
  // loop below reads the rest.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length && !stopping_) {
    ssize_t n = connection.read(buffer, sizeof buffer);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<size_t>(n));
  }
  {
    // Recorded before the script runs, so a request shows up in requests() even while its answer
    // stalls. The lock ends before the script is called, which lets the script call requests()
    // itself.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // Runs on this connection's worker thread, so calls for different connections can overlap and
  // state the script shares needs its own guard.
  StubAction action = script_(request);
  if (action.kind == StubAction::Kind::forward || action.kind == StubAction::Kind::forward_and_drop) {
    action.bytes = pass_on(request);
    // The upstream has handled the request by now, but the client gets no bytes: the case of a
    // lost answer to a completed call.
    if (action.kind == StubAction::Kind::forward_and_drop) action.bytes.clear();
  }
  // Until the client gives up (it closes the connection) or the server stops.
  auto wait_for_close = [&] {
    while (!stopping_) {
      int ready = connection.wait(20);
      if (ready < 0) break;
      // Whatever the client still sends is read and thrown away; only an ended or failed read
      // counts as a closed stall, not a server stop.
      if (ready > 0 && connection.read(buffer, sizeof buffer) <= 0) {
        ++closed_stalls_;
        break;
      }
    }
  };
  switch (action.kind) {
    case StubAction::Kind::stall:
      wait_for_close();
      return;
    case StubAction::Kind::head_then_stall:
      if (connection.write(action.bytes)) wait_for_close();
      return;
    case StubAction::Kind::trickle: {
      if (!connection.write(action.bytes)) return;
      for (std::size_t i = 0; !stopping_; ++i) {
        // Three pieces are sent at i = 0, 1 and 2, and the loop ends at 3. An endless action goes
        // on, with the index below held at its last piece.
        if (i >= action.pieces.size() && !action.endless) break;
        const std::string& piece = action.pieces[std::min(i, action.pieces.size() - 1)];
        // Sleeps in short steps so that a closed client or a stopping server ends the drip soon.
        for (auto waited = std::chrono::milliseconds(0); waited < action.interval && !stopping_;
             waited += std::chrono::milliseconds(10)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!connection.write(piece)) return;
      }
      break;
    }
    // Whole, cut-off and forwarded answers differ only in their bytes, so one write serves them
    // all; after forward_and_drop there is nothing to send.
    default:
      connection.write(action.bytes);
  }
  // Reached only when an answer has run its course. The stalling actions return earlier and leave
  // the closing to the Connection destructor.
  connection.close_tls();
}

}  // namespace tovan::testing
