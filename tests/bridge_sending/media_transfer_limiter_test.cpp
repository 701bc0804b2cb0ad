#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bridge/sending/media_transfer_limiter.h"

namespace tovan::bridge {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Holds a permit until told to let go, noting when it got it.
struct Holder {
  std::string name;
  std::vector<std::string>* log;
  asio::steady_timer release;
};

asio::awaitable<void> hold(FairSemaphore& limiter, Holder& holder) {
  auto permit = co_await limiter.acquire();
  if (!permit) {
    holder.log->push_back(holder.name + " cancelled");
    co_return;
  }
  holder.log->push_back(holder.name + " in");
  boost::system::error_code ignored;
  co_await holder.release.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  holder.log->push_back(holder.name + " out");
}

TEST(FairSemaphore, FifthWaitsAndWaitersAreServedInArrivalOrder) {
  asio::io_context io;
  FairSemaphore limiter(kMediaTransferPermits);
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Holder>> holders;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    holders.push_back(std::make_unique<Holder>(Holder{name, &log, asio::steady_timer(io, asio::steady_timer::time_point::max())}));
    asio::co_spawn(io, hold(limiter, *holders.back()), asio::detached);
  }
  io.run_for(50ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "b in", "c in", "d in"}));
  EXPECT_EQ(limiter.available(), 0u);
  holders[2]->release.cancel();  // c lets go: e, the older waiter, comes in, not f
  io.run_for(50ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "b in", "c in", "d in", "c out", "e in"}));
  for (auto& h : holders) h->release.cancel();
  io.run_for(50ms);
  EXPECT_EQ(log.back(), "f in");  // f came in after the others let go; its own turn to let go is next
  holders[5]->release.cancel();
  io.run_for(50ms);
  EXPECT_EQ(log.back(), "f out");
  EXPECT_EQ(limiter.available(), kMediaTransferPermits);
}

TEST(FairSemaphore, CancelledWaitLeavesTheQueueWithoutAPermit) {
  asio::io_context io;
  FairSemaphore limiter(1);
  std::vector<std::string> log;
  Holder first{"first", &log, asio::steady_timer(io, asio::steady_timer::time_point::max())};
  asio::co_spawn(io, hold(limiter, first), asio::detached);
  // A waiter with a time limit that passes first.
  std::optional<bool> timed_out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(io, 20ms);
        auto winner = co_await (limiter.acquire() || limit.async_wait(asio::use_awaitable));
        timed_out = winner.index() == 1;
      },
      asio::detached);
  Holder last{"last", &log, asio::steady_timer(io, asio::steady_timer::time_point::max())};
  io.run_for(60ms);
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_TRUE(*timed_out);
  asio::co_spawn(io, hold(limiter, last), asio::detached);
  first.release.cancel();
  io.run_for(50ms);
  // The permit went to the next live waiter, not to the one that gave up.
  EXPECT_EQ(log, (std::vector<std::string>{"first in", "first out", "last in"}));
  last.release.cancel();
  io.run_for(20ms);
  EXPECT_EQ(limiter.available(), 1u);
}

}  // namespace
}  // namespace tovan::bridge
