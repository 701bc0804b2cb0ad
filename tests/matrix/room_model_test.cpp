/*
 * Covers two independent parts of the room model: the name computed for a room from its name,
 * alias, heroes and member counts, and the hub that passes room updates to subscribers. The hub
 * tests check what a slow receiver is told and that a waiting one wakes up.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "matrix/detail/room_name.h"
#include "matrix/room_updates.h"
#include "run_async.h"

using namespace tovan::matrix;
using namespace tovan::matrix::testing;

// A name wins over an alias, and an alias over the heroes, which are sorted. With 9 joined and 1
// invited, 10 - 5 heroes gives "and 5 others"; with 6 members the five names suffice.
TEST(RoomName, HeroRules) {
  struct Case { RoomNameInputs in; std::string out; };
  for (const auto& c : std::vector<Case>{
           {{"Team", "#team:x", {"Bob"}, 2, 0}, "Team"},
           {{"", "#team:x", {"Bob"}, 2, 0}, "#team:x"},
           {{"", "", {"Bob"}, 2, 0}, "Bob"},
           {{"", "", {"Carol", "Bob"}, 2, 1}, "Bob, Carol"},
           {{"", "", {"E", "D", "C", "B", "A"}, 6, 0}, "A, B, C, D, E"},
           {{"", "", {"E", "D", "C", "B", "A"}, 9, 1}, "A, B, C, D, E, and 5 others"},
           {{"", "", {}, 4, 0}, "4 people"},
           {{"", "", {}, 1, 0}, "Empty Room"},
           {{"", "", {"Bob", "Alice"}, 1, 0}, "Empty Room (was Alice, Bob)"},
           {{"", "", {}, 0, 0}, "Empty Room"},
       }) {
    EXPECT_EQ(compute_room_display_name(c.in), c.out);
  }
}

// Three updates meet a capacity of two, so "!a:x" is dropped. The gap is reported once, before the
// two that remain.
TEST(RoomUpdates, ReceiverThatFellBehindLearnsItMissedUpdates) {
  RoomUpdateHub hub(2);
  auto receiver = hub.subscribe();
  for (const char* id : {"!a:x", "!b:x", "!c:x"}) hub.publish({id, kTimelineChanged});
  auto first = run_async(receiver.next());
  EXPECT_EQ(first.kind, RoomUpdateReceiver::Next::Kind::missed);
  auto second = run_async(receiver.next());
  ASSERT_EQ(second.kind, RoomUpdateReceiver::Next::Kind::update);
  EXPECT_EQ(second.update.room_id, "!b:x");
  EXPECT_TRUE(second.update.has(kTimelineChanged));
  EXPECT_FALSE(second.update.has(kReadReceiptsChanged));
  EXPECT_EQ(run_async(receiver.next()).update.room_id, "!c:x");
  hub.close();
  EXPECT_EQ(run_async(receiver.next()).kind, RoomUpdateReceiver::Next::Kind::closed);
}

TEST(RoomUpdates, WaitingReceiverWakesOnPublish) {
  RoomUpdateHub hub;
  auto receiver = hub.subscribe();
  boost::asio::io_context io;
  std::optional<RoomUpdateReceiver::Next> got;
  // A named lambda: the coroutine refers to its captures while it runs.
  auto wait = [&]() -> boost::asio::awaitable<void> { got = co_await receiver.next(); };
  boost::asio::co_spawn(io, wait(), boost::asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  std::thread publisher([&] { hub.publish({"!r:x", kReadReceiptsChanged}); });
  // Clears the stopped state, without which the second run could return at once.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  // The thread uses the hub by reference, so it has to finish before the test ends.
  publisher.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->update.room_id, "!r:x");
}

