// "historyPage" against a scripted server, for what a real homeserver does not send: a stall, an
// empty chunk that still names an end, events that are not objects, the short attached edit and
// an attached edit this device cannot open.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/json.h"
#include "bridge/bridge_state.h"
#include "bridge/dispatcher.h"
#include "tests/support/stub_server.h"
#include "tests/bridge/state_without_client.h"
#include "tests/bridge/stub_account.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;
using tovan::testing::respond_json;
using tovan::testing::stall;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

namespace {

// Feeds historyPage crafted server answers and checks the records, the next token, the request
// sent and the errors. Each test builds a StubbedBridge and scripts the answer before it calls
// page, which dispatches the command through the account's client to the stub server. The server's
// script reads ScriptedPages for each page request, so one bridge can serve a whole table of
// answers. The tests then compare the returned JSON or error text, or the requests and closed
// stalls the server recorded.
constexpr std::string_view kRoom = "!room:example.org";

// What the server answers to the page request; anything else is refused.
struct ScriptedPages {
  // Held by the script while it reads the fields below and by set while it replaces answer, so a
  // request sees a complete text.
  std::mutex mutex;
  std::string answer;
  bool stalls = false;

  // The returned function keeps a pointer to this object, which therefore has to stay in place and
  // outlive the server that calls it.
  StubServer::Script script() {
    return [this](const StubRequest& request) {
      if (request.target.find("/messages") == std::string::npos)
        return respond_json(404, R"({"errcode":"M_UNRECOGNIZED","error":"not scripted"})");
      std::lock_guard lock(mutex);
      // A stall takes precedence over answer, whatever text was set.
      if (stalls) return stall();
      return respond_json(200, answer);
    };
  }
  void set(std::string text) {
    std::lock_guard lock(mutex);
    answer = std::move(text);
  }
};

// A signed-in state against the scripted server: the state's runtime outlives the client.
struct StubbedBridge {
  // Order matters here: server holds a script pointing into pages, and account is built from
  // server, so pages is created first and destroyed last.
  ScriptedPages pages;
  StubServer server{pages.script()};
  BridgeState state = tovan::bridge::testing::state_without_client();
  tovan::bridge::testing::StubAccount account{server, kRoom};

  StubbedBridge() { state.client = account.client; }
  // The destructor body runs before any member is destroyed, so the state lets go of the client
  // first; account, declared last, then goes before state and its runtime.
  ~StubbedBridge() { state.client.reset(); }

  base::Result<json::value> page(json::object payload) {
    return dispatch_bridge_command(state, "historyPage", json::value(std::move(payload)));
  }
};

// The arguments are pasted in unescaped: id and body must hold no quotes or backslashes, and
// extra_unsigned must itself be valid JSON, such as the default empty object.
std::string message(std::string_view id, std::string_view body, std::string_view extra_unsigned = "{}") {
  return R"({"type":"m.room.message","event_id":")" + std::string(id) +
         R"(","sender":"@bob:example.org","origin_server_ts":1000,"content":{"msgtype":"m.text","body":")" +
         std::string(body) + R"("},"unsigned":)" + std::string(extra_unsigned) + "}";
}

}  // namespace

TEST(HistoryPageFaults, PagesTheServerShapesOddly) {
  StubbedBridge bridge;
  ASSERT_TRUE(bridge.account.client);
  // Carries both the fallback body "* new" and m.new_content; the expected record has "new", so
  // the replacement text is the one that counts.
  const std::string full_edit =
      R"({"m.relations":{"m.replace":{"type":"m.room.message","event_id":"$edit","sender":"@bob:example.org",)"
      R"("origin_server_ts":2000,"content":{"msgtype":"m.text","body":"* new","m.new_content":{"msgtype":"m.text","body":"new"},)"
      R"("m.relates_to":{"rel_type":"m.replace","event_id":"$a"}}}}})";
  // Has neither type nor content, so there is no text to build an edit record from and only the
  // original is expected.
  const std::string short_edit =
      R"({"m.relations":{"m.replace":{"event_id":"$edit","sender":"@bob:example.org","origin_server_ts":2000}}})";
  // An attached edit that stays locked yields no record and does not raise missingKeys, which the
  // table expects to stay 0.
  const std::string sealed_edit =
      R"({"m.relations":{"m.replace":{"type":"m.room.encrypted","event_id":"$edit","sender":"@bob:example.org",)"
      R"("origin_server_ts":2000,"content":{"algorithm":"m.megolm.v1.aes-sha2","ciphertext":"AwgA","session_id":"s",)"
      R"("m.relates_to":{"rel_type":"m.replace","event_id":"$a"}}}}})";
  const std::string content_not_object =
      R"({"m.relations":{"m.replace":{"type":"m.room.message","event_id":"$edit","content":"text"}}})";
  struct Case {
    std::string name;
    std::string answer;
    std::string records;  // kind:eventId:body of each record
    json::value next;
    int missing_keys;
  };
  // An empty or absent chunk ends the paging even when the server names end "e": next is null, so
  // a caller does not loop on empty pages. With events present, next is the server's end, or null
  // if it gave none.
  const std::vector<Case> cases = {
      {"empty chunk with an end token", R"({"chunk":[],"start":"s","end":"e"})", "", nullptr, 0},
      {"no chunk at all", R"({"start":"s","end":"e"})", "", nullptr, 0},
      {"events and no end", "{\"chunk\":[" + message("$a", "old") + "]}", "message:$a:old", nullptr, 0},
      {"full attached edit", "{\"chunk\":[" + message("$a", "old", full_edit) + "],\"end\":\"e\"}",
       "message:$a:old edit:$edit:new", "e", 0},
      {"short attached edit", "{\"chunk\":[" + message("$a", "old", short_edit) + "],\"end\":\"e\"}",
       "message:$a:old", "e", 0},
      {"attached edit this device cannot open", "{\"chunk\":[" + message("$a", "old", sealed_edit) + "],\"end\":\"e\"}",
       "message:$a:old", "e", 0},
      {"attached edit whose content is no object",
       "{\"chunk\":[" + message("$a", "old", content_not_object) + "],\"end\":\"e\"}", "message:$a:old", "e", 0},
      {"events that are not objects",
       "{\"chunk\":[5,\"text\"," + message("$b", "kept") + ",null],\"end\":\"e\"}",
       "other:null: other:null: message:$b:kept other:null:", "e", 0},
  };
  for (const auto& c : cases) {
    // Has to come before the page call, since the script answers with whatever text is set when
    // the request arrives.
    bridge.pages.set(c.answer);
    auto answer = bridge.page(json::object{{"roomId", kRoom}});
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    std::string records;
    for (const auto& record : answer->at("events").as_array()) {
      if (!records.empty()) records += ' ';
      // Events without an ID print as "null", so the chunk 5, "text", $b, null gives four entries
      // in that order, three of them "other:null:". The body has to be a string even there, as
      // as_string throws on anything else.
      records += std::string(record.at("kind").as_string()) + ":" +
                 (record.at("eventId").is_string() ? std::string(record.at("eventId").as_string()) : "null") + ":" +
                 std::string(record.at("body").as_string());
    }
    EXPECT_EQ(records, c.records) << c.name;
    EXPECT_EQ(answer->at("next"), c.next) << c.name;
    EXPECT_EQ(answer->at("missingKeys"), c.missing_keys) << c.name;
    // Exactly events, next and missingKeys: an added key fails here.
    EXPECT_EQ(answer->as_object().size(), 3u) << c.name;
  }
}

TEST(HistoryPageFaults, TheRequestIsOneBackwardPageFromTheGivenToken) {
  StubbedBridge bridge;
  ASSERT_TRUE(bridge.account.client);
  bridge.pages.set(R"({"chunk":[],"end":"e"})");
  // The space and the slash show that the token is percent-encoded: "t 1/2" has to arrive as
  // t%201%2F2.
  ASSERT_TRUE(bridge.page(json::object{{"roomId", kRoom}, {"from", "t 1/2"}}));
  // A from that is no string is not an error; it is dropped and the newest page is requested.
  ASSERT_TRUE(bridge.page(json::object{{"roomId", kRoom}, {"from", 5}}));
  const auto requests = bridge.server.requests();
  // One request for each call, and a guard for the indexing below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  const std::string& first = requests[0].target;
  // rfind with position 0 can match only at the start, which makes this a prefix test; "!" and ":"
  // of the room ID are encoded as %21 and %3A.
  EXPECT_EQ(first.rfind("/_matrix/client/v3/rooms/%21room%3Aexample.org/messages?", 0), 0u) << first;
  EXPECT_NE(first.find("dir=b"), std::string::npos) << first;
  EXPECT_NE(first.find("limit=100"), std::string::npos) << first;
  EXPECT_NE(first.find("from=t%201%2F2"), std::string::npos) << first;
  EXPECT_EQ(first.find("filter"), std::string::npos) << first;
  EXPECT_EQ(requests[1].target.find("from="), std::string::npos) << requests[1].target;
}

TEST(HistoryPageFaults, ServerErrorsPassUnchanged) {
  StubbedBridge bridge;
  ASSERT_TRUE(bridge.account.client);
  // Sent with status 200, so the failure comes from reading the body and not from the HTTP status.
  bridge.pages.set("not json");
  auto answer = bridge.page(json::object{{"roomId", kRoom}});
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  // Only the time-out may use the time-out text; another failure must not be disguised as one.
  EXPECT_EQ(answer.error().find("timed out"), std::string::npos) << answer.error();
}

TEST(HistoryPageFaults, AStalledPageTimesOutAfterEightSeconds) {
  StubbedBridge bridge;
  ASSERT_TRUE(bridge.account.client);
  bridge.pages.stalls = true;
  // A steady clock, so that a change of the system time cannot distort the measured wait.
  const auto started = std::chrono::steady_clock::now();
  auto answer = bridge.page(json::object{{"roomId", kRoom}});
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "History page timed out; resume indexing to retry");
  EXPECT_GE(waited, 8s);
  // The upper bound leaves four seconds of slack for a slow machine.
  EXPECT_LT(waited, 12s);
  // The stalled request was dropped, not left waiting for its own longer limit.
  for (int i = 0; i < 50 && bridge.server.closed_stalls() < 1; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bridge.server.closed_stalls(), 1);
}
