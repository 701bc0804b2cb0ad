/*
 * Sends calls to the homeserver and turns what comes back into an `ApiOutcome` holding an answer
 * or an error text. `call` is the loop: it sends through `send_once`, looks at a failure, and then
 * waits and tries again, refreshes the tokens and tries again, or hands the outcome to the caller.
 * `refresh` uses `send_once` directly, so it never enters that loop itself. The tokens, their
 * generation number and the refresh callback share one mutex, which is released before a network
 * wait or the callback.
 */
#include "matrix/api.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "base/crypto.h"
#include "base/json.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

// Attempts 0, 1 and 2 may wait and be repeated; attempt 3 hands a rate-limit answer to the caller.
// A try repeated after a token refresh advances the same count.
constexpr int kMaxRateLimitRetries = 3;
constexpr std::chrono::milliseconds kDefaultRetryAfter{5'000};
constexpr std::chrono::milliseconds kLongestRetryAfter{60'000};

std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "unexpected HTTP status";
  }
}

// Reports a syntax error as nullopt instead of throwing, with the message in `error` when one is
// given. The depth is raised to 128 because Boost.JSON's default of 32 would refuse more deeply
// nested answers.
std::optional<json::value> parse_json(std::string_view text, std::string* error = nullptr, bool arena = false) {
  json::error_code ec;
  json::parse_options options;
  options.max_depth = 128;
  json::storage_ptr storage = arena ? json::make_shared_resource<json::monotonic_resource>() : json::storage_ptr();
  json::value v = json::parse(text, ec, std::move(storage), options);
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  return v;
}

// The header wins over `retry_after_ms`, and without either the default holds. A body with 1500
// and a header of "2" give 2 s; a header of "120" is cut to 60 s. A header that is not plain
// digits, such as an HTTP date, is ignored.
std::chrono::milliseconds retry_delay(const json::value& body, const std::string& retry_after_header) {
  std::chrono::milliseconds delay = kDefaultRetryAfter;
  if (const auto* obj = body.if_object()) {
    if (const auto* ms = obj->if_contains("retry_after_ms")) {
      // Boost.JSON yields a uint64 only for numbers above the int64 range, so that case goes
      // straight to the longest wait. A negative number keeps the default.
      if (ms->is_int64() && ms->as_int64() >= 0) delay = std::chrono::milliseconds(ms->as_int64());
      else if (ms->is_uint64()) delay = kLongestRetryAfter;
    }
  }
  // At most six digits pass, so neither `atol` nor the conversion to milliseconds can overflow.
  if (!retry_after_header.empty() &&
      retry_after_header.find_first_not_of("0123456789") == std::string::npos && retry_after_header.size() < 7) {
    delay = std::chrono::seconds(std::atol(retry_after_header.c_str()));
  }
  return std::min(delay, kLongestRetryAfter);
}

}  // namespace

base::Result<json::value> parse_answer(std::string_view text, bool arena) {
  std::string error;
  auto parsed = parse_json(text, &error, arena);
  if (!parsed) return base::fail("the server's response could not be read: " + error);
  return std::move(*parsed);
}

// Empties the outcome it is called on, so it needs an rvalue and the outcome's text or body must
// not be read afterwards.
base::Result<json::value> ApiOutcome::result() && {
  if (!ok) return base::fail(std::move(error));
  return std::move(body);
}

// A body without a non-empty string `errcode` leaves the out-parameter untouched and gives the
// bare form: a 502 with an HTML page ends in "[502] Bad Gateway".
std::string server_error_text(long status, std::string_view body, std::string* errcode) {
  std::string text = "the server returned an error: [" + std::to_string(status);
  if (auto parsed = parse_json(body)) {
    if (const auto* obj = parsed->if_object()) {
      const auto* code = obj->if_contains("errcode");
      if (code && code->is_string() && !code->as_string().empty()) {
        if (errcode) *errcode = std::string(code->as_string());
        text += " / " + std::string(code->as_string()) + "]";
        const auto* message = obj->if_contains("error");
        if (message && message->is_string()) text += " " + std::string(message->as_string());
        return text;
      }
    }
  }
  text += "] ";
  text += reason_phrase(status);
  return text;
}

// The type declares copying and no move, so `std::move` on one still copies. Every copy therefore
// wipes its own strings here.
AccessTokens::~AccessTokens() {
  base::secure_zero(access_token);
  if (refresh_token) base::secure_zero(*refresh_token);
}

Api::Api(std::string homeserver) : homeserver_(std::move(homeserver)) {}

// The raised generation tells a call already under way that its token is outdated, so `refresh`
// need not spend a refresh token for it.
void Api::set_tokens(AccessTokens tokens) {
  std::lock_guard lock(mutex_);
  tokens_ = std::move(tokens);
  ++generation_;
}

AccessTokens Api::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

bool Api::has_access_token() const {
  std::lock_guard lock(mutex_);
  return !tokens_.access_token.empty();
}

void Api::on_tokens_refreshed(std::function<void(const AccessTokens&)> callback) {
  std::lock_guard lock(mutex_);
  refreshed_ = std::move(callback);
}

// Makes one try. When no answer arrives the status stays 0 and the errcode empty, which matches
// neither retry case in `call`.
asio::awaitable<ApiOutcome> Api::send_once(const ApiCall& call) {
  HttpRequest request;
  request.method = call.method;
  request.url = build_url(homeserver_, call.path, call.query);
  request.timeout = call.timeout;
  request.max_response_bytes = call.max_response_bytes;
  request.headers.emplace_back("Accept", "application/json");
  if (call.secret_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *call.secret_body;
    request.secret_body = true;
  } else if (call.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = base::write_compact(*call.body);
  }
  // The lock ends with this block, before the `co_await` below, so the mutex is not held while the
  // network is busy.
  if (call.authenticated) {
    std::lock_guard lock(mutex_);
    request.access_token = tokens_.access_token;
  }

  ApiOutcome outcome;
  auto response = co_await transport_.perform(std::move(request));
  if (!response) {
    outcome.error = response.error();
    co_return outcome;
  }
  outcome.status = response->status;
  if (response->status < 200 || response->status > 299) {
    outcome.error = server_error_text(response->status, response->body, &outcome.errcode);
    // An error body is kept as well, because `call` reads `retry_after_ms` and `soft_logout` from
    // it.
    if (auto parsed = parse_json(response->body)) outcome.body = std::move(*parsed);
    if (outcome.errcode == "M_LIMIT_EXCEEDED" || response->status == 429) {
      // Keep the header's hint for the retry.
      if (!outcome.body.is_object()) outcome.body = json::object();
      if (!response->retry_after.empty()) outcome.body.as_object()["tovan.retry_after"] = response->retry_after;
    }
    co_return outcome;
  }
  if (call.text_answer) {
    outcome.ok = true;
    outcome.text = std::move(response->body);
    co_return outcome;
  }
  std::string parse_error;
  auto parsed = parse_json(response->body, &parse_error);
  if (!parsed) {
    outcome.error = "the server's response could not be read: " + parse_error;
    co_return outcome;
  }
  outcome.ok = true;
  outcome.body = std::move(*parsed);
  co_return outcome;
}

// Returns true when a repeat of the call is worthwhile: the tokens changed since
// `seen_generation`, or new ones were fetched here. False leaves the stored tokens as they were.
asio::awaitable<bool> Api::refresh(std::uint64_t seen_generation) {
  std::optional<std::string> refresh_token;
  {
    std::lock_guard lock(mutex_);
    if (generation_ != seen_generation) co_return true;  // someone else refreshed meanwhile
    refresh_token = tokens_.refresh_token;
  }
  if (!refresh_token || refresh_token->empty()) co_return false;
  ApiCall call;
  call.method = "POST";
  call.path = {"_matrix", "client", "v3", "refresh"};
  call.authenticated = false;
  call.body = json::object{{"refresh_token", *refresh_token}};
  auto outcome = co_await send_once(call);
  if (!outcome.ok || !outcome.body.is_object()) co_return false;
  const auto& obj = outcome.body.as_object();
  const auto* access = obj.if_contains("access_token");
  if (!access || !access->is_string()) co_return false;
  AccessTokens fresh;
  fresh.access_token = std::string(access->as_string());
  // A server may answer without a new refresh token; the one just used then stays in force and
  // must be kept.
  fresh.refresh_token = refresh_token;
  if (const auto* next = obj.if_contains("refresh_token"); next && next->is_string())
    fresh.refresh_token = std::string(next->as_string());
  // Copied under the lock but run after it, since a callback that calls `tokens()` would otherwise
  // lock the same non-recursive mutex twice.
  std::function<void(const AccessTokens&)> callback;
  {
    std::lock_guard lock(mutex_);
    tokens_ = fresh;
    ++generation_;
    callback = refreshed_;
  }
  if (callback) callback(fresh);
  co_return true;
}

asio::awaitable<ApiOutcome> Api::call(ApiCall call) {
  // Wipes when the coroutine ends in any way, including being destroyed while waiting. Wiping
  // after a single send would leave nothing for a retry.
  struct WipeBody {
    ApiCall& call;
    ~WipeBody() {
      if (call.secret_body) base::secure_zero(*call.secret_body);
    }
  } wipe{call};
  bool refreshed = false;
  for (int attempt = 0;; ++attempt) {
    // Read before sending, so that a token change during the request shows up as a different
    // generation in `refresh`.
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      generation = generation_;
    }
    ApiOutcome outcome = co_await send_once(call);
    if (outcome.ok) co_return outcome;

    if ((outcome.errcode == "M_LIMIT_EXCEEDED" || outcome.status == 429) && attempt < kMaxRateLimitRetries) {
      std::string header;
      if (auto* obj = outcome.body.if_object()) {
        if (auto* h = obj->if_contains("tovan.retry_after"); h && h->is_string()) header = std::string(h->as_string());
      }
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(retry_delay(outcome.body, header));
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    // Only a soft logout is answered with a refresh. `refreshed` stops a second round when the new
    // token is refused too.
    if (outcome.status == 401 && outcome.errcode == "M_UNKNOWN_TOKEN" && call.authenticated && !refreshed) {
      bool soft = false;
      if (auto* obj = outcome.body.if_object()) {
        if (auto* s = obj->if_contains("soft_logout"); s && s->is_bool()) soft = s->as_bool();
      }
      if (soft && co_await refresh(generation)) {
        refreshed = true;
        continue;
      }
    }
    // The hint was added by `send_once` and is no part of the server's answer, so the caller does
    // not get to see it.
    if (auto* obj = outcome.body.if_object()) obj->erase("tovan.retry_after");
    co_return outcome;
  }
}

}  // namespace tovan::matrix
