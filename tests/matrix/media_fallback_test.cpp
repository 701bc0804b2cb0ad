// Media requests against a scripted server: the fall-back to the legacy media API on a server
// without the authenticated one, which a current homeserver cannot be made to show.

#include <gtest/gtest.h>

#include <chrono>

#include "matrix/api.h"
#include "matrix/media.h"
#include "run_async.h"
#include "tests/support/stub_server.h"

namespace tovan::matrix {
namespace {

using tovan::testing::respond;
using tovan::testing::respond_json;
using testing::run_async;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

constexpr std::string_view kAuthenticatedDownload = "/_matrix/client/v1/media/download/example.org/abc";
constexpr std::string_view kLegacyDownload = "/_matrix/media/v3/download/example.org/abc";

// The fall-back hangs on whether the server knows the endpoint, not on the status alone. A 404
// with M_UNRECOGNIZED or with a page that is not JSON means it does not; a 404 with M_NOT_FOUND
// means it does but lacks the file, so asking again would be pointless.
TEST(MediaDownload, FallsBackToTheLegacyApiOnlyWhenTheServerLacksTheNewOne) {
  struct Case {
    tovan::testing::StubAction authenticated_answer;
    bool falls_back;
    // Holds the downloaded bytes on success and the whole error text on failure.
    std::string outcome;
  };
  std::vector<Case> cases = {
      {respond_json(404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})"), true, "legacy bytes"},
      {respond_json(400, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})"), true, "legacy bytes"},
      {respond(404, "text/html", "<html>no such path</html>"), true, "legacy bytes"},
      {respond(200, "image/png", "new bytes"), false, "new bytes"},
      {respond_json(404, R"({"errcode":"M_NOT_FOUND","error":"Not found"})"), false,
       "the server returned an error: [404 / M_NOT_FOUND] Not found"},
      {respond_json(403, R"({"errcode":"M_FORBIDDEN","error":"Nope"})"), false,
       "the server returned an error: [403 / M_FORBIDDEN] Nope"},
  };
  // Each case gets a server of its own, so the request counts below start from zero.
  for (auto& c : cases) {
    StubServer server([&](const StubRequest& request) {
      if (request.target == kAuthenticatedDownload) return c.authenticated_answer;
      if (request.target == kLegacyDownload) return respond(200, "image/png", "legacy bytes");
      // A request to any other path gets an error that matches none of the expected outcomes.
      return respond_json(500, R"({"errcode":"M_UNKNOWN","error":"unexpected path"})");
    });
    Api api(server.url());
    api.set_tokens(AccessTokens{"secret-token", std::nullopt});
    auto result = run_async(download_media(api, *parse_mxc_uri("mxc://example.org/abc")));
    EXPECT_EQ(result ? result->bytes : result.error(), c.outcome);
    const auto requests = server.requests();
    // Two requests mean that the legacy API was asked; with one, the first answer was final. The
    // check also guards the indexing below.
    ASSERT_EQ(requests.size(), c.falls_back ? 2u : 1u) << c.outcome;
    EXPECT_EQ(requests[0].target, kAuthenticatedDownload);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer secret-token");
    if (c.falls_back) {
      EXPECT_EQ(requests[1].target, kLegacyDownload);
      // The legacy API is unauthenticated: the token stays home.
      EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
    }
  }
}

// All four parameters must reach the query, the flag spelled as "true". The first answer succeeds,
// so there is just one request.
TEST(MediaDownload, ThumbnailAsksForItsSizeAndMethod) {
  StubServer server([](const StubRequest&) { return respond(200, "image/jpeg", "thumb"); });
  Api api(server.url());
  auto result = run_async(
      download_thumbnail(api, *parse_mxc_uri("mxc://example.org/abc"), ThumbnailRequest{40, 30, "crop", true}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->content_type, "image/jpeg");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target,
            "/_matrix/client/v1/media/thumbnail/example.org/abc?width=40&height=30&method=crop&animated=true");
}

// The values fit a floor of 300 seconds and a rate of 125,000 bytes a second. 37,500,000 bytes
// take exactly 300 seconds at that rate, the point where the floor stops mattering, and
// 125,000,000 bytes take 1,000 seconds.
TEST(MediaUpload, TimeLimitGrowsWithTheSize) {
  using std::chrono::milliseconds;
  EXPECT_EQ(upload_timeout(0), milliseconds(300'000));
  EXPECT_EQ(upload_timeout(10u << 20), milliseconds(300'000));
  EXPECT_EQ(upload_timeout(37'500'000), milliseconds(300'000));
  EXPECT_EQ(upload_timeout(125'000'000), milliseconds(1'000'000));
}

}  // namespace
}  // namespace tovan::matrix
