#include "desktop/event_forwarder.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "desktop/desktop_state.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"

namespace tovan::desktop {
namespace {

namespace json = boost::json;
using testing::FakeCore;
using testing::FakeShell;

json::value summaries(std::int64_t unread) {
  return json::object{{"kind", "roomSummaries"}, {"rooms", json::array{json::object{{"unreadCount", unread}}}}};
}

struct Forwarder : ::testing::Test {
  FakeShell shell;
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>("/nonexistent");
  DesktopState state{core, shell};
};

TEST_F(Forwarder, EmitsTheBatchUnchangedWithItsEpoch) {
  core->epoch_value = 4;
  core->push_batch({json::object{{"kind", "typing"}, {"z", 1}, {"a", 2}}, json::value(3)});
  forward_one_pass(state);
  auto emitted = shell.events_named("matrix-events");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload, (json::object{{"epoch", 4}, {"events", json::array{json::object{{"kind", "typing"}, {"z", 1}, {"a", 2}}, 3}}}));
}

TEST_F(Forwarder, EmptyBatchesAreNotEmitted) {
  forward_one_pass(state);
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(Forwarder, BatchWhoseEpochMovedBeforeTheWalkIsDropped) {
  core->push_batch({summaries(3)});
  core->during_next_events = [this] { core->epoch_value = 2; };
  forward_one_pass(state);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(shell.drawn().empty());
}

TEST_F(Forwarder, EpochMovingDuringTheWalkStopsIndicatorsButTheBatchIsEmittedWithTheOldEpoch) {
  // The second summary is read after the epoch moved: only the first one draws.
  struct MovingCore : FakeCore {
    using FakeCore::FakeCore;
    int reads = 0;
    std::uint64_t epoch() const override {
      auto* self = const_cast<MovingCore*>(this);
      return ++self->reads > 3 ? 2 : 1;
    }
  };
  auto moving = std::make_shared<MovingCore>("/nonexistent");
  DesktopState moving_state{moving, shell};
  moving->push_batch({summaries(3), summaries(5)});
  forward_one_pass(moving_state);
  EXPECT_EQ(shell.drawn(), std::vector<std::uint64_t>{3});
  auto emitted = shell.events_named("matrix-events");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload.at("epoch"), json::value(1));
  EXPECT_EQ(emitted[0].payload.at("events").as_array().size(), 2u);
}

TEST_F(Forwarder, EachSummaryUpdatesTheIndicatorsInOrderAndARepeatDrawsNothing) {
  core->push_batch({summaries(2), summaries(4), summaries(4), json::object{{"kind", "roomSummaries"}}});
  forward_one_pass(state);
  EXPECT_EQ(shell.drawn(), (std::vector<std::uint64_t>{2, 4, 0}));
}

TEST_F(Forwarder, FirstReportDrawsEvenWhenZero) {
  update_unread_indicators(state, json::array());
  update_unread_indicators(state, json::array());
  EXPECT_EQ(shell.drawn(), std::vector<std::uint64_t>{0});
}

TEST_F(Forwarder, StopsWhenTheExitFlagIsSet) {
  auto forwarder = std::make_shared<EventForwarder>(state);
  forwarder->ensure_running();
  core->push_batch({json::object{{"kind", "x"}}});
  ASSERT_TRUE(shell.wait_for("matrix-events", 1, std::chrono::seconds(5)));
  state.exit_flag->store(true);
  for (int i = 0; i < 400 && forwarder->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(forwarder->running());
}

}  // namespace
}  // namespace tovan::desktop
