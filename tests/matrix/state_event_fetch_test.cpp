// One state event fetched whole: only the server's 404 with M_NOT_FOUND means the room has no
// such state; a bare 404 (a proxy, an unknown path) and every other answer are failures.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "base/json.h"
#include "matrix/api.h"
#include "matrix/timeline_requests.h"
#include "run_async.h"
#include "tests/support/stub_server.h"

namespace tovan::matrix {
namespace {

namespace json = boost::json;
using tovan::testing::respond;
using tovan::testing::respond_json;
using testing::run_async;
using tovan::testing::StubAction;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

// Each row gets its own stub server, and the fetch's result is flattened to one string, so that an
// event, an absent state and an error can be compared in a single table.
TEST(StateEventFetch, OnlyNotFoundFromTheServerMeansAbsent) {
  struct Case { StubAction answer; std::string outcome; };
  // The 200 row expects this same text back after parsing and rewriting, so keep it compact and
  // its keys in the order they are written out.
  const std::string event = R"({"content":{"pinned":["$a"]},"event_id":"$p","sender":"@a:x.org",)"
                            R"("state_key":"","type":"m.room.pinned_events"})";
  for (auto& [answer, outcome] : std::initializer_list<Case>{
           {respond_json(200, event), event},
           {respond_json(404, R"({"errcode":"M_NOT_FOUND","error":"Event not found."})"), "<absent>"},
           {respond_json(404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})"),
            "the server returned an error: [404 / M_UNRECOGNIZED] Unrecognized request"},
           {respond(404, "text/html", "<html>Not Found</html>"), "the server returned an error: [404] Not Found"},
           {respond_json(403, R"({"errcode":"M_FORBIDDEN","error":"not in room"})"),
            "the server returned an error: [403 / M_FORBIDDEN] not in room"},
           {respond_json(200, "[]"), "the server's response could not be read: not a JSON object"},
       }) {
    StubServer server([&](const StubRequest&) { return answer; });
    Api api(server.url());
    auto fetched = run_async(fetch_state_event(api, *parse_room_id("!r:x.org"), "m.room.pinned_events", ""));
    // The order matters: the outer result must have succeeded before the optional inside it may be
    // read, and that one must hold a value before it is written out.
    const std::string got = !fetched ? fetched.error() : !*fetched ? "<absent>" : base::write_compact(**fetched);
    EXPECT_EQ(got, outcome);
    // Stops before indexing an empty list, and shows that error answers are not retried.
    ASSERT_EQ(server.requests().size(), 1u);
    // In the room id "!" becomes %21 and ":" becomes %3A; the empty state key leaves the slash
    // after the type.
    EXPECT_EQ(server.requests()[0].target,
              "/_matrix/client/v3/rooms/%21r%3Ax.org/state/m.room.pinned_events/?format=event");
  }
}

}  // namespace
}  // namespace tovan::matrix
