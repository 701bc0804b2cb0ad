/*
 * Drives fetch_public_on through stub networks and compares results, mostly flattened to one
 * string by outcome, with exact expected texts. A StubNetwork pairs a table of host names and
 * addresses with a handler that answers requests, so a test controls both what a name resolves to
 * and what the server sends. The stub also records requests and connections, which shows how far a
 * refused fetch got. fetch_public, which takes no network argument, is called here just with
 * addresses that must be refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/preview_network.h"
#include "tests/previews/stub_network.h"

namespace tovan::core {
namespace {

using namespace std::chrono_literals;
using testing::StubAction;
using testing::StubNetwork;
using testing::StubRequest;

// Refused names and an untrusted certificate share this text, so the stub tests that expect it
// also check connection or request counts to tell the stages apart.
constexpr char kFailed[] = "Preview request failed or timed out";
constexpr char kRefused[] = "Preview server refused the request";
constexpr char kTooLarge[] = "Preview exceeds the download limit";

// The brackets make an empty media type or a stray blank visible in a comparison: a 204 without a
// type gives "ok 0 []".
std::string outcome(const base::Result<FetchedBody>& fetched) {
  if (!fetched) return fetched.error();
  return "ok " + std::to_string(fetched->body.size()) + " [" + fetched->media_type + "]";
}

const std::map<std::string, std::vector<std::string>> kNews{{"news.example", {"93.184.216.34"}}};

TEST(PublicFetch, LimitsStatusesAndMediaTypesThroughTheStub) {
  // With kPageLimit at 131072, over is 131073 bytes. The chunked answers split at 70000, so each
  // piece fits on its own and just the running total (70000 + 61073) reveals the excess.
  const std::string exact(kPageLimit, 'a'), over(kPageLimit + 1, 'a');
  const std::map<std::string, StubAction> answers{
      {"/declared-exact", testing::respond(200, "text/html", exact)},
      {"/declared-over", testing::head_then_stall(200, "text/html", kPageLimit + 1)},
      {"/chunked-exact", testing::respond_chunked(200, "text/html", {exact.substr(0, 70'000), exact.substr(70'000)})},
      {"/chunked-over", testing::respond_chunked(200, "text/html", {over.substr(0, 70'000), over.substr(70'000)})},
      {"/drip", testing::respond_chunked(200, "text/html", {"a", "b", "c"}, 150ms)},
      {"/endless", testing::drip_forever("text/html", std::string(16'384, 'x'), 5ms)},
      {"/cut", testing::drop_mid_body("{\"partial\":", 1000)},
      {"/no-content", testing::respond_raw(204, {}, "")},
      {"/moved", testing::respond_raw(301, {"Location: /declared-exact", "Content-Length: 0"}, "")},
      {"/found", testing::respond_raw(302, {"Location: https://news.example/declared-exact", "Content-Length: 0"}, "")},
      {"/missing", testing::respond(404, "text/html", "gone")},
      {"/typed", testing::respond(200, "Text/HTML; charset=UTF-8", "<p>")},
      {"/typed-blank", testing::respond(200, "text/html ;charset=utf-8", "<p>")},
      {"/untyped", testing::respond_raw(200, {"Content-Length: 3"}, "<p>")},
      {"/typed-odd", testing::respond_raw(200, {"Content-Type: text/h\x7ftml", "Content-Length: 3"}, "<p>")},
  };
  // The handler holds answers by reference, so the table is declared first and outlives the stub.
  // at() throws for a path without an entry.
  StubNetwork net(kNews, [&](const StubRequest& request) { return answers.at(request.target); });

  struct Case {
    std::string path, expected;
  };
  // In /endless, eight pieces of 16384 bytes reach 131072 exactly and the ninth passes the limit.
  // The media type is lowercased and cut at the semicolon without trimming, which leaves the blank
  // in "text/html ". A type with a control character is reported as empty while the body is kept.
  for (const auto& [path, expected] : std::vector<Case>{
           {"/declared-exact", "ok 131072 [text/html]"},
           {"/declared-over", kTooLarge},  // refused from the head: the stalled body is never awaited
           {"/chunked-exact", "ok 131072 [text/html]"},
           {"/chunked-over", kTooLarge},
           {"/drip", "ok 3 [text/html]"},
           {"/endless", kTooLarge},
           {"/cut", "Preview download failed"},
           {"/no-content", "ok 0 []"},
           {"/moved", kRefused},
           {"/found", kRefused},
           {"/missing", kRefused},
           {"/typed", "ok 3 [text/html]"},
           {"/typed-blank", "ok 3 [text/html ]"},
           {"/untyped", "ok 3 []"},
           {"/typed-odd", "ok 3 []"},
       }) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(fetch_public_on(net.network(), "https://news.example" + path, kPageLimit)), expected) << path;
    if (path == "/declared-over") {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
  }
  // Redirects are answered, never followed: each path was asked exactly once.
  const auto seen = net.targets();
  // Following /moved and /found would raise this count to 3 and the total to 17.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "news.example/declared-exact"), 1);
  EXPECT_EQ(seen.size(), 15u);
}

TEST(PublicFetch, SendsOnlyItsOwnHeadersAndKeepsNoCookies) {
  StubNetwork net(kNews, [](const StubRequest&) {
    return testing::respond_raw(200, {"Content-Type: text/html", "Set-Cookie: id=1", "Content-Length: 2"}, "ok");
  });
  // Both fetches share one network: a client that stored the first answer's cookie would send it
  // with the second request.
  ASSERT_TRUE(fetch_public_on(net.network(), "https://news.example/a", kPageLimit));
  ASSERT_TRUE(fetch_public_on(net.network(), "https://news.example/b", kPageLimit));
  const auto requests = net.stub().requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.host, "news.example");
    EXPECT_EQ(request.headers.at("user-agent"), "TovanChatPreview/2");
    EXPECT_EQ(request.headers.at("accept"), "*/*");
    EXPECT_FALSE(request.headers.contains("accept-encoding"));
    EXPECT_FALSE(request.headers.contains("cookie"));
  }
}

TEST(PublicFetch, RefusesNamesWithAnyPrivateAnswerBeforeConnecting) {
  struct Case {
    std::string host;
    std::vector<std::string> addresses;
  };
  const std::vector<Case> cases{
      {"private.example", {"10.0.0.1"}},
      {"mixed.example", {"93.184.216.34", "192.168.1.5"}},
      {"loopback.example", {"127.0.0.1"}},
      {"mapped.example", {"::ffff:10.1.2.3"}},
      {"nothing.example", {}},
  };
  std::map<std::string, std::vector<std::string>> hosts;
  for (const auto& c : cases) hosts[c.host] = c.addresses;
  StubNetwork net(hosts, [](const StubRequest&) { return testing::respond(200, "text/html", "secret"); });
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(fetch_public_on(net.network(), "https://" + c.host + "/", kPageLimit)), kFailed) << c.host;
  }
  // A name that is not in the table at all fails the same way.
  EXPECT_EQ(outcome(fetch_public_on(net.network(), "https://unknown.example/", kPageLimit)), kFailed);
  EXPECT_EQ(net.stub().connections(), 0);
  // The same stub answers a name with only public addresses, so the refusals above were the resolver's.
  StubNetwork good(kNews, [](const StubRequest&) { return testing::respond(200, "text/html", "fine"); });
  EXPECT_EQ(outcome(fetch_public_on(good.network(), "https://news.example/", kPageLimit)), "ok 4 [text/html]");
}

TEST(PublicFetch, AddressRulesComeFirstAndTheSystemNetworkIsGuardedToo) {
  for (auto [url, expected] : std::vector<std::pair<std::string, std::string>>{
           {"http://news.example/", "Only public HTTPS addresses are supported"},
           {"https://news.example:8443/", "Only public HTTPS addresses are supported"},
           {"https://10.0.0.1/", "Private preview addresses are blocked"},
           {"https://127.1/", "Private preview addresses are blocked"},
           {"https://[::1]/", "Private preview addresses are blocked"},
           {"not a url", "Invalid preview address"},
       }) {
    EXPECT_EQ(outcome(fetch_public(url, kPageLimit)), expected) << url;
  }
  // The system's resolver answers loopback for this name (or nothing): refused either way.
  EXPECT_EQ(outcome(fetch_public("https://localhost./", kPageLimit)), kFailed);
}

TEST(PublicFetch, AForeignAuthorityIsNotTrusted) {
  const testing::TestCa foreign("Someone else's CA");
  StubNetwork net(kNews, [](const StubRequest&) { return testing::respond(200, "text/html", "x"); }, foreign);
  EXPECT_EQ(outcome(fetch_public_on(net.network(), "https://news.example/", kPageLimit)), kFailed);
  // The certificate is checked in the TLS handshake, before HTTP starts, so the stub may see a
  // connection but must not receive a request.
  EXPECT_TRUE(net.stub().requests().empty());
}

TEST(PublicFetch, ProxyVariablesChangeNothing) {
  testing::StubServer proxy([](const StubRequest&) { return testing::respond(200, "text/html", "from the proxy"); });
  StubNetwork net(kNews, [](const StubRequest&) { return testing::respond(200, "text/html", "direct"); });
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxy.url().c_str(), 1);
  auto fetched = fetch_public_on(net.network(), "https://news.example/", kPageLimit);
  // The environment belongs to the whole process, so it is cleared before the assertions: a
  // failing ASSERT_TRUE returns at once and would leave the variables set for later tests.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->body, "direct");
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(PublicFetch, AFifthConcurrentFetchIsBusyAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool release = false;
  // Each request counts itself, then blocks until release is set, which keeps its fetch in
  // progress. One condition variable serves both the test and the handlers, hence notify_all and
  // the predicates.
  StubNetwork net(kNews, [&](const StubRequest&) {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return testing::respond(200, "text/html", "done");
  });
  std::vector<std::future<base::Result<FetchedBody>>> running;
  for (int i = 0; i < 4; ++i) {
    // A deferred call would not start before get(), and arrived would stay at 0, so launch::async
    // is required.
    running.push_back(std::async(std::launch::async, [&net, i] {
      return fetch_public_on(net.network(), "https://news.example/" + std::to_string(i), kPageLimit);
    }));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return arrived == 4; }));
  }
  EXPECT_EQ(outcome(fetch_public_on(net.network(), "https://news.example/fifth", kPageLimit)),
            "Preview service busy; try again");
  {
    // Setting the flag under the mutex keeps a handler from missing the wake-up between testing
    // release and going to sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& f : running) EXPECT_EQ(outcome(f.get()), "ok 4 [text/html]");
  // The get() calls above waited for all four fetches, so their places must be free again. The
  // stub then counts 4 + 1 = 5 requests, because the busy fetch never reached it.
  EXPECT_EQ(outcome(fetch_public_on(net.network(), "https://news.example/after", kPageLimit)), "ok 4 [text/html]");
  EXPECT_EQ(net.stub().requests().size(), 5u);
}

}  // namespace
}  // namespace tovan::core
