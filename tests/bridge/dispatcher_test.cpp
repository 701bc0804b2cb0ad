// The dispatcher on a bridge state of its own: the runtime goes back after every
// command, and "resetSession" leaves nothing of the signed-out account behind.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "bridge/bridge_state.h"
#include "bridge/dispatcher.h"
#include "bridge/sending/typing.h"
#include "tests/bridge/state_without_client.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;

namespace tovan::bridge {
// The state's shared pointers name these types in this namespace, and std::make_shared below needs
// them complete. Empty bodies do, since the test looks only at whether the pointers are set.
struct VerificationRequest {};
struct SasVerification {};
}  // namespace tovan::bridge

namespace {

}  // namespace

TEST(Dispatcher, RuntimeReturnsAfterEveryCommand) {
  BridgeState state = tovan::bridge::testing::state_without_client();
  // One state serves the whole loop, so a command that kept the runtime would show at its own
  // name. The results are dropped: a refused command, such as the made-up "nonsense", has to give
  // the runtime back just as a successful one does.
  for (std::string_view name : {"stopSync", "startSync", "nonsense", "login", "metadataWrite"}) {
    (void)dispatch_bridge_command(state, name, nullptr);
    EXPECT_TRUE(state.runtime) << name;
  }
  state.runtime.reset();
  auto refused = dispatch_bridge_command(state, "stopSync", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Bridge runtime is not available.");
}

TEST(Dispatcher, ResetSessionLeavesNothingOfTheAccount) {
  BridgeState state = tovan::bridge::testing::state_without_client();
  // Each field checked below is filled first; a field left empty here would pass its check even if
  // the reset never touched it.
  state.session = SavedSession{"@u:h", "https://h/", "DEV"};
  state.sync_token = "s9";
  state.verification_request = std::make_shared<VerificationRequest>();
  state.sas_verification = std::make_shared<SasVerification>();
  state.typing_notices = std::make_shared<TypingNotices>();
  state.typing_notices->sent_at["!r"] = std::chrono::steady_clock::now();
  state.avatar_fetch_keys.insert("mxc://h/a");
  (**state.latest_activity->lock())["!r"] = 5;
  {
    // The block ends the lock before the dispatch, which has to reach the same map to empty it.
    auto map = state.relations->lock();
    record_event_relation(**map, "!r", *base::parse_json(R"({"type":"m.reaction","event_id":"$a"})"), true);
    record_event_relation(**map, "!r", *base::parse_json(R"({"type":"m.room.redaction","redacts":"$b"})"), true);
  }
  // Read before the reset, because afterwards the queue counts a new account and the old number
  // could no longer be asked for.
  const std::uint64_t old_account = state.events->current_account();
  state.events->push_event(json::object{{"kind", "syncOk"}});

  auto reset = dispatch_bridge_command(state, "resetSession", nullptr);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_TRUE(reset->is_null());
  EXPECT_FALSE(state.session);
  EXPECT_FALSE(state.sync_token);
  EXPECT_FALSE(state.client);
  EXPECT_FALSE(state.syncing);
  EXPECT_FALSE(state.verification_request);
  EXPECT_FALSE(state.sas_verification);
  EXPECT_FALSE(state.typing_notices);
  EXPECT_TRUE(state.avatar_fetch_keys.empty());
  EXPECT_TRUE((**state.latest_activity->lock()).empty());
  {
    auto map = state.relations->lock();
    EXPECT_TRUE(relations_for_room(**map, "!r").empty());
    EXPECT_FALSE(relation_set_contains(**map, "!r", "$b"));
  }
  // A task of the signed-out account that still pushes is not heard.
  state.events->push_event(json::object{{"kind", "syncDelta"}, {"roomListChanged", true}}, old_account);
  // Zero time-outs return at once. Both the "syncOk" queued before the reset and the late
  // "syncDelta" have to be missing.
  auto events = state.events->wait_bridge_events(0, 0);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}
