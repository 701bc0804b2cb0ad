/*
 * Drives the API client against a stub HTTP server and checks what a caller sees: the exact error
 * text, the requests that arrived and the time taken. Each Transport test gives StubServer a
 * handler that turns a request into a scripted answer, points an Api at the server's URL and runs
 * the coroutine to its end with run_async. Locals that a handler captures by reference are
 * declared before the server, so they outlive it. URL building is tested on its own, without a
 * server.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "matrix/api.h"
#include "matrix/detail/paths.h"
#include "matrix/detail/transport.h"
#include "run_async.h"
#include "tests/support/stub_server.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tovan::matrix;
using namespace tovan::matrix::testing;
using namespace tovan::testing;

namespace {

// Folds success into the same string as the errors, so one comparison covers both and an
// unexpected success shows up as "ok" in the failure message.
std::string outcome_text(const ApiOutcome& o) { return o.ok ? "ok" : o.error; }

ApiCall get_call(std::chrono::milliseconds timeout = 5s) {
  ApiCall call;
  call.path = {"_matrix", "client", "v3", "sync"};
  call.timeout = timeout;
  return call;
}

}  // namespace

TEST(Paths, EncodesEverySegmentAndQueryValue) {
  struct Case { std::vector<std::string> segments; QueryParams query; std::string out; };
  // The slash inside "!a/b:x.org" must become %2F, or the one segment would read as two. The ".."
  // segment is escaped although dots are legal in a path, so it does not stand as a literal parent
  // step. In the query, "s1&t=2" must stay one value, not turn into a second parameter. The base
  // ends in a slash, yet the results have a single one after the host.
  for (const auto& c : std::initializer_list<Case>{
           {{"_matrix", "client", "v3", "rooms", "!a/b:x.org", "state"}, {}, "https://h/_matrix/client/v3/rooms/%21a%2Fb%3Ax.org/state"},
           {{"x", ".."}, {}, "https://h/x/%2E%2E"},
           {{"x", "a b?c#d"}, {{"since", "s1&t=2"}}, "https://h/x/a%20b%3Fc%23d?since=s1%26t%3D2"},
           {{"x", "\xc3\xa9"}, {{"a", "1"}, {"b", "2"}}, "https://h/x/%C3%A9?a=1&b=2"}}) {
    EXPECT_EQ(build_url("https://h/", c.segments, c.query), c.out);
  }
}

// The server's own message is used only when an errcode comes with it: the 404 body has an "error"
// text but no code, so the standard reason phrase appears instead. A 200 can fail too, through
// unreadable JSON, an oversized body or a broken transfer.
TEST(Transport, ErrorAnswersBecomeTheLibraryTexts) {
  struct Case { StubAction action; std::string text; };
  const std::string big(70'000, 'x');
  std::vector<Case> cases = {
      {respond_json(403, R"({"errcode":"M_FORBIDDEN","error":"You are not invited"})"),
       "the server returned an error: [403 / M_FORBIDDEN] You are not invited"},
      {respond(500, "text/html", "<html>Internal failure</html>"),
       "the server returned an error: [500] Internal Server Error"},
      {respond_json(404, R"({"error":"no code"})"), "the server returned an error: [404] Not Found"},
      {respond(200, "application/json", "{not json"), "the server's response could not be read: syntax error"},
      {respond(200, "application/json", "\"" + big + "\""), kResponseTooLarge},
      {drop_mid_body(R"({"next_batch":)", 4000), "error sending request: Transferred a partial file"},
  };
  for (auto& c : cases) {
    StubServer server([&](const StubRequest&) { return c.action; });
    Api api(server.url());
    ApiCall call = get_call();
    // Only the body built from 70,000 characters exceeds this cap (70,002 bytes with its quotes),
    // so the other cases still reach their own errors.
    call.max_response_bytes = 65'536;
    auto outcome = run_async(api.call(call));
    EXPECT_EQ(outcome_text(outcome), c.text);
  }
}

TEST(Transport, OversizedChunkedBodyIsAbortedWhileStreaming) {
  // No Content-Length: the cap must stop the transfer as the bytes arrive.
  std::string body(300'000, 'y');
  StubServer server([&](const StubRequest&) {
    // The head announces no length at all, so the body runs until the connection closes and the
    // client learns its size only by counting: 300,000 bytes against a cap of 10,000.
    return StubAction{StubAction::Kind::respond, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body};
  });
  Api api(server.url());
  ApiCall call = get_call();
  call.max_response_bytes = 10'000;
  EXPECT_EQ(outcome_text(run_async(api.call(call))), kResponseTooLarge);
}

TEST(Transport, StallEndsWithTheTimeoutAndClosesTheConnection) {
  StubServer server([](const StubRequest&) { return stall(); });
  Api api(server.url());
  auto outcome = run_async(api.call(get_call(300ms)));
  EXPECT_EQ(outcome_text(outcome), kRequestTimedOut);
  // The call can return before the server notices the closed socket, so this polls for up to about
  // one second instead of checking once.
  for (int i = 0; i < 100 && server.closed_stalls() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.closed_stalls(), 1);
}

TEST(Transport, CancellationAbortsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  StubServer server([](const StubRequest&) { return stall(); });
  Api api(server.url());
  auto race = [&]() -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(100ms);
    // The operator cancels the loser and waits for it to finish before resuming. Index 0 is the
    // call and index 1 the timer, in operand order.
    auto winner = co_await (api.call(get_call(30s)) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 0 ? "request" : "timer";
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_async(race()), "timer");
  // The call's own timeout is 30s, so a call that ignored cancellation would hold up the race far
  // beyond this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The server sees the connection closed: the transfer was removed, not left running.
  for (int i = 0; i < 200 && server.closed_stalls() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.closed_stalls(), 1);
}

TEST(Transport, TokenTravelsOnlyInTheAuthorizationHeader) {
  StubServer server([](const StubRequest&) {
    return respond_json(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})");
  });
  Api api(server.url());
  // There is no refresh token here, and the 401 carries no soft_logout, so the error must reach
  // the caller after a single request.
  api.set_tokens({"syt_secret_token", std::nullopt});
  ApiCall call = get_call();
  call.query = {{"since", "s72"}};
  auto outcome = run_async(api.call(call));
  EXPECT_EQ(outcome.error, "the server returned an error: [401 / M_UNKNOWN_TOKEN] Invalid access token passed.");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer syt_secret_token");
  // Comparing the whole target also proves that no token was added to the query.
  EXPECT_EQ(requests[0].target, "/_matrix/client/v3/sync?since=s72");
  EXPECT_EQ(outcome.error.find("syt_secret_token"), std::string::npos);
}

TEST(Transport, RateLimitedCallIsRetriedAfterTheServersDelay) {
  std::atomic<int> count{0};
  StubServer server([&](const StubRequest&) {
    if (count++ == 0)
      return respond_json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many requests","retry_after_ms":300})");
    return respond_json(200, R"({"next_batch":"s1"})");
  });
  Api api(server.url());
  auto start = std::chrono::steady_clock::now();
  auto outcome = run_async(api.call(get_call()));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.body.at("next_batch").as_string(), "s1");
  EXPECT_EQ(server.requests().size(), 2u);
  // The server asks for 300 ms; the bound leaves 50 ms of slack while still failing on an
  // immediate retry.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

// Expected order: the sync with old_access gets a 401, the refresh sends old_refresh, and the sync
// is repeated with new_access. That makes three requests, with the refresh at index 1.
TEST(Transport, SoftLoggedOutTokenIsRefreshedOnce) {
  StubServer server([&](const StubRequest& r) {
    if (r.target == "/_matrix/client/v3/refresh")
      return respond_json(200, R"({"access_token":"new_access","refresh_token":"new_refresh"})");
    // The refresh request is answered above, before this lookup, because at() throws when the
    // header is absent.
    if (r.headers.at("authorization") == "Bearer new_access") return respond_json(200, R"({"ok":true})");
    return respond_json(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"expired","soft_logout":true})");
  });
  Api api(server.url());
  api.set_tokens({"old_access", std::string("old_refresh")});
  AccessTokens seen;
  api.on_tokens_refreshed([&](const AccessTokens& t) { seen = t; });
  auto outcome = run_async(api.call(get_call()));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(seen.access_token, "new_access");
  EXPECT_EQ(seen.refresh_token.value_or(""), "new_refresh");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, R"({"refresh_token":"old_refresh"})");
}
