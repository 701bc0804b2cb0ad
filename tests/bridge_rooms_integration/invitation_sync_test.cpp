// Declining an invitation while the sync task long-polls: the bridge talks to the homeserver
// through a forwarding stub that can hold back the answer to the task's long-poll until the
// command has ended. The leave, and a message sent meanwhile, must reach the event queue once,
// whichever answer comes first.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/stub_server.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tovan;
using tovan::testing::StubAction;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

namespace {

bool is_long_poll(const StubRequest& request) {
  return request.target.rfind("/_matrix/client/v3/sync", 0) == 0 && request.target.find("timeout=30000") != std::string::npos;
}

// The first long-poll after `arm` is passed on at once, but its answer is held back until
// `release`, as a slow network would; everything else passes straight through.
class LongPollGate {
 public:
  explicit LongPollGate(std::string upstream) : upstream_(std::move(upstream)) {}

  StubAction on_request(const StubRequest& request) {
    {
      std::lock_guard lock(mutex_);
      if (!armed_ || !is_long_poll(request)) return tovan::testing::forward();
      armed_ = false;
      holding_ = true;
      changed_.notify_all();
    }
    std::string token;
    if (auto auth = request.headers.find("authorization"); auth != request.headers.end())
      token = auth->second.substr(auth->second.find(' ') + 1);
    auto answer = test::http_request(request.method, upstream_ + request.target, {}, token);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_; });
    if (!answer) return tovan::testing::respond_json(502, R"({"errcode":"M_UNKNOWN","error":"upstream"})");
    return tovan::testing::respond_json(static_cast<int>(answer->status), answer->body);
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  bool wait_until_holding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 40s, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::string upstream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool holding_ = false;
  bool released_ = false;
};

class InvitationSync : public tovan::bridge::testing::SignedInBridge {
 protected:
  // Events until one satisfies `done` or 40 s passed; all of them are kept in `seen`.
  bool collect_until(std::vector<json::value>& seen, const std::function<bool(const json::value&)>& done) {
    for (int i = 0; i < 80; ++i) {
      auto events = bridge->wait_events(0, 500'000'000);
      if (!events) return false;
      bool found = false;
      for (auto& event : *events) {
        found = found || done(event);
        seen.push_back(std::move(event));
      }
      if (found) return true;
    }
    return false;
  }

  // How many times a sync delta hands the history this event (merged deltas keep every copy).
  static int history_copies(const json::value& event, const std::string& event_id) {
    const json::value* history = event.as_object().if_contains("historyUpdates");
    if (event.at("kind") != "syncDelta" || !history) return 0;
    const std::string text = json::serialize(*history), quoted = "\"" + event_id + "\"";
    int copies = 0;
    for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) ++copies;
    return copies;
  }

  static bool lists_rooms(const json::value& event) {
    const json::value* changed = event.as_object().if_contains("roomListChanged");
    return event.at("kind") == "syncDelta" && changed && *changed == json::value(true);
  }
};

TEST_F(InvitationSync, RejectWhileTheTaskLongPollsDeliversTheLeaveOnce) {
  ASSERT_NO_FATAL_FAILURE(use_server());
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "long-poll held until the command ended" : "long-poll answered by the server");
    ASSERT_NO_FATAL_FAILURE(register_users(held ? "held" : "polled"));
    LongPollGate gate(server.base_url);
    struct ReleaseOnExit {
      LongPollGate& gate;
      ~ReleaseOnExit() { gate.release(); }
    };
    StubServer stub([&](const StubRequest& request) { return gate.on_request(request); });
    stub.forward_to(server.base_url);
    ReleaseOnExit release_on_exit{gate};
    auto made = bridge::create_bridge();
    ASSERT_TRUE(made) << made.error();
    bridge = *made;
    ASSERT_TRUE(bridge->command("login", json::object{{"homeserver", stub.url()},
                                                      {"userId", alice.user_id},
                                                      {"password", alice.password},
                                                      {"deviceName", "Tovan Chat"},
                                                      {"storePassphrase", "invitation sync passphrase"}}));
    const std::string shared = shared_room();
    auto invited = test::create_room(server, bob, json::object{{"invite", json::array{json::value(alice.user_id)}}});
    ASSERT_TRUE(invited) << invited.error();

    // The task runs and has seen the invitation; its next request is a long-poll.
    if (held) gate.arm();
    EXPECT_EQ(ok("startSync", nullptr), (json::object{{"running", true}}));
    std::vector<json::value> seen;
    ASSERT_TRUE(collect_until(seen, [&](const json::value&) {
      auto listed = bridge->command("invitations", json::object());
      return listed && listed->as_array().size() == 1;
    }));
    if (held) {
      ASSERT_TRUE(gate.wait_until_holding());
    } else {
      std::this_thread::sleep_for(500ms);  // the task is back in its long-poll
    }

    // Bob speaks while the task's long-poll is out: that answer and the command's own sync would
    // both carry his message if both were recorded from the one position.
    seen.clear();
    auto before = test::send_text(server, bob, shared, "before the leave");
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(ok("rejectInvitation", json::object{{"roomId", *invited}}), json::object());
    gate.release();
    // Bob's message comes after the leave in any order of answers: once it is here, everything
    // the held or the restarted long-poll could bring has been queued.
    auto after = test::send_text(server, bob, shared, "after the leave");
    ASSERT_TRUE(after) << after.error();
    ASSERT_TRUE(collect_until(seen, [&](const json::value& event) { return history_copies(event, *after) > 0; }))
        << "Bob's message never arrived";
    int leaves = 0, deliveries = 0;
    for (const auto& event : seen) {
      leaves += lists_rooms(event) ? 1 : 0;
      deliveries += history_copies(event, *before);
    }
    EXPECT_EQ(leaves, 1);
    EXPECT_EQ(deliveries, 1) << "Bob's earlier message reached the queue " << deliveries << " times";
    EXPECT_EQ(ok("invitations", json::object()), json::array());
    EXPECT_EQ(ok("stopSync", nullptr), json::object());
    // The stub still forwards the cancelled long-poll and cannot close before Synapse answers it:
    // one more message answers it now instead of after 30 s.
    (void)test::send_text(server, bob, shared, "closing");
    bridge.reset();
  }
}

}  // namespace
