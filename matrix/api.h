#pragma once
// The client-server API handle (`client.api()`) taken by the requests that change no stored state.
// It carries authentication, JSON bodies, the texts of server errors, rate-limit retries and token
// refresh over the transport.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "matrix/detail/paths.h"
#include "matrix/detail/transport.h"

namespace tovan::matrix {

struct ApiCall {
  std::string method = "GET";
  std::vector<std::string> path;  // unencoded segments, e.g. {"_matrix", "client", "v3", "sync"}
  QueryParams query;
  std::optional<boost::json::value> body;
  // A body already written (a login with its password): sent as is and wiped afterwards.
  std::optional<std::string> secret_body;
  bool authenticated = true;
  std::chrono::milliseconds timeout{30'000};
  std::size_t max_response_bytes = 16u << 20;
  // The answer's text is kept as it came, unread (`ApiOutcome::text`): its reader takes it
  // apart itself (a sync, read room by room).
  bool text_answer = false;
};

// What a call gave: either a 2xx JSON body, or a failure with its user-facing text.
struct ApiOutcome {
  bool ok = false;
  long status = 0;          // 0 when no answer arrived
  std::string errcode;      // the Matrix error code of an error answer, if any
  std::string error;        // the user-facing text when !ok
  boost::json::value body;  // the answer's JSON (also for a Matrix error answer)
  std::string text;         // a 2xx answer's text, for ApiCall::text_answer (then `body` is null)
  base::Result<boost::json::value> result() &&;
};

// Reads an answer's JSON as `Api` does; with `arena` into an arena that values copied
// out of it keep alive.
base::Result<boost::json::value> parse_answer(std::string_view text, bool arena = false);

// Formats an answer with a non-2xx status into the library's error text:
// "the server returned an error: [403 / M_FORBIDDEN] message", or without an
// error code "[500] Internal Server Error" when the body is not a Matrix error.
std::string server_error_text(long status, std::string_view body, std::string* errcode = nullptr);

struct AccessTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  AccessTokens() = default;
  AccessTokens(std::string access, std::optional<std::string> refresh)
      : access_token(std::move(access)), refresh_token(std::move(refresh)) {}
  AccessTokens(const AccessTokens&) = default;
  AccessTokens& operator=(const AccessTokens&) = default;
  ~AccessTokens();  // the tokens are secrets: wiped
};

class Api {
 public:
  explicit Api(std::string homeserver);

  const std::string& homeserver() const { return homeserver_; }
  void set_tokens(AccessTokens tokens);
  AccessTokens tokens() const;
  bool has_access_token() const;
  // Called (on the calling coroutine's thread) after the tokens were refreshed.
  void on_tokens_refreshed(std::function<void(const AccessTokens&)> callback);

  // Sends a call; retries after M_LIMIT_EXCEEDED as the server asks (a few times),
  // and refreshes the access token once when the server soft-logged it out.
  boost::asio::awaitable<ApiOutcome> call(ApiCall call);

  Transport& transport() { return transport_; }

 private:
  boost::asio::awaitable<ApiOutcome> send_once(const ApiCall& call);
  boost::asio::awaitable<bool> refresh(std::uint64_t seen_generation);

  const std::string homeserver_;
  Transport transport_;
  mutable std::mutex mutex_;  // guards tokens_, generation_ and refreshed_
  AccessTokens tokens_;
  std::uint64_t generation_ = 0;
  std::function<void(const AccessTokens&)> refreshed_;
};

}  // namespace tovan::matrix
