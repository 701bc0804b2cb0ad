#pragma once
// HTTP for the Matrix client: libcurl's multi interface driven by one thread per
// transport, each request completing an Asio awaitable on the caller's executor.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tovan::matrix {

// A request body produced while it is sent (a file read piece by piece, encrypted on the way),
// so that a large upload never sits whole in memory. Called on the transport thread.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The exact number of bytes `read` will give in all; announced as the Content-Length.
  virtual std::uint64_t size() const = 0;
  // Fills up to `max` bytes; 0 only once all `size()` bytes were given. A failure aborts the
  // transfer, and its text is the request's failure.
  virtual base::Result<std::size_t> read(char* out, std::size_t max) = 0;
};

// Where the body of a successful (2xx) answer goes instead of HttpResponse::body; the
// byte cap still applies. A failure aborts the transfer with its text. Transport thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual base::Status write(std::string_view bytes) = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // built with matrix/detail/paths.h: percent-encoded segments only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when non-empty or when the method is POST/PUT
  std::shared_ptr<BodySource> body_source;  // when set, sent instead of `body`
  std::shared_ptr<BodySink> body_sink;      // when set, a 2xx answer's body goes here
  bool secret_body = false;  // the body holds a password: wiped once sent
  // Sent only in the Authorization header; never part of the URL or of an error text.
  std::string access_token;
  std::chrono::milliseconds timeout{30'000};
  // The transfer is aborted as soon as more than this many body bytes arrive, and before
  // any body when the announced Content-Length is larger.
  std::size_t max_response_bytes = 16u << 20;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string retry_after;  // the Retry-After header, when given
  std::string body;
};

// Texts of the failures the transport reports itself (the caller sees them unchanged).
inline constexpr const char* kRequestTimedOut = "the request timed out";
inline constexpr const char* kRequestCancelled = "the request was cancelled";
inline constexpr const char* kResponseTooLarge = "the server's response exceeds the size limit";

class Transport {
 public:
  Transport();
  ~Transport();  // aborts every transfer still running; their awaiters see kRequestCancelled
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Performs one request. Cancelling the awaiting operation (a cancellation slot,
  // a lost race in a time limit) removes the transfer from the multi handle.
  // An answer with any status is a success here; only transfer failures fail.
  boost::asio::awaitable<base::Result<HttpResponse>> perform(HttpRequest request);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovan::matrix
