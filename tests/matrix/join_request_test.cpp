// What a join puts on the wire, which a real server does not echo back: the routing servers as
// `via` and again as `server_name`, each encoded.

#include <gtest/gtest.h>

#include "matrix/api.h"
#include "matrix/membership.h"
#include "matrix/endpoints/membership.h"
#include "run_async.h"
#include "tests/support/stub_server.h"

namespace tovan::matrix {
namespace {

using tovan::testing::respond_json;
using testing::run_async;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

// Joins by alias, so that the room ID in the result can only have come from the server's answer.
TEST(JoinRequest, NamesRoutingServersAsViaAndServerName) {
  StubServer server([](const StubRequest&) { return respond_json(200, R"({"room_id":"!joined:b.org"})"); });
  Api api(server.url());
  api.set_tokens(AccessTokens{"token", std::nullopt});
  auto joined = run_async(join_room(api, *parse_room_id_or_alias("#hall:b.org"), {"a.org", "b.org:8448"}));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->text(), "!joined:b.org");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const StubRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  // The alias has to be encoded: a bare "#" would begin a URL fragment and cut off the rest of the
  // target. The colon before a port becomes %3A, and the order of the servers is kept in both
  // lists.
  EXPECT_EQ(request.target,
            "/_matrix/client/v3/join/%23hall%3Ab.org?via=a.org&via=b.org%3A8448&server_name=a.org&server_name=b.org%3A8448");
  EXPECT_EQ(request.body, "{}");
}

// The status is 200 each time, so the failure must come from reading the body: the room ID is
// absent, has the sigil of an alias, or is a number.
TEST(JoinRequest, AnswerWithoutAValidRoomIdIsAFailure) {
  for (std::string body : {R"({})", R"({"room_id":"#alias:b.org"})", R"({"room_id":42})"}) {
    StubServer server([&](const StubRequest&) { return respond_json(200, body); });
    Api api(server.url());
    auto joined = run_async(join_room(api, *parse_room_id_or_alias("!room:b.org"), {}));
    EXPECT_FALSE(joined) << body;
  }
}

}  // namespace
}  // namespace tovan::matrix
