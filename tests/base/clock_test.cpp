#include "base/clock.h"

#include <gtest/gtest.h>

namespace tovan::base {
namespace {

TEST(Clock, SystemClockReadsRealTime) {
  const Clock& clock = system_clock();
  // Any run of these tests happens after 2020-01-01.
  EXPECT_GT(clock.now_ms(), 1577836800000);
  auto first = clock.monotonic();
  EXPECT_LE(first, clock.monotonic());
}

TEST(Clock, TestClockMovesOnlyWhenTold) {
  TestClock clock(1000);
  const Clock& as_clock = clock;
  auto start = as_clock.monotonic();
  EXPECT_EQ(as_clock.now_ms(), 1000);
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(as_clock.now_ms(), 1250);
  EXPECT_EQ(as_clock.monotonic() - start, std::chrono::milliseconds(250));
  // Setting the wall clock back leaves the monotonic clock alone.
  clock.set_now_ms(10);
  EXPECT_EQ(as_clock.now_ms(), 10);
  EXPECT_EQ(as_clock.monotonic() - start, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace tovan::base
