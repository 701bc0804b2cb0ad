// The runtime's pieces: a time limit that really cancels the slow work (a
// waiter that gives up leaves the permit line), and tasks that push nothing
// once aborted.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/sending/media_transfer_limiter.h"
#include "bridge/runtime.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// Runs coroutines on a BridgeRuntime to check that a passed time limit ends work that is still
// waiting, and that an aborted task stops publishing. hold_permit takes a permit, notes its id in
// a shared list and keeps the permit for a while, so the list shows who really got in. The first
// test runs it from a second thread and from the test's own; the other spawns a task that counts
// until it is aborted.
asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> hold_permit(std::shared_ptr<FairSemaphore> permits, int id, std::chrono::milliseconds time,
                                 std::mutex* mutex, std::vector<int>* order) {
  auto permit = co_await permits->acquire();
  // Without a permit the id is not noted, so the list names holders only.
  if (!permit) co_return -1;
  {
    std::lock_guard lock(*mutex);
    order->push_back(id);
  }
  co_await sleep_for(time);
  co_return id;
}

}  // namespace

TEST(Runtime, TimeLimitCancelsTheSlowSide) {
  auto runtime = BridgeRuntime::create(2);
  ASSERT_TRUE(runtime);
  auto transfers = std::make_shared<FairSemaphore>(1);
  std::mutex mutex;
  std::vector<int> order;
  std::thread holder([&] { run_to_completion((*runtime)->executor(), hold_permit(transfers, 0, 500ms, &mutex, &order)); });
  // Gives the holder time to take the only permit first. It keeps it for 500 ms, while the limit
  // below ends after 100 ms, so the second caller can only have been waiting in line.
  std::this_thread::sleep_for(50ms);
  auto limited = run_to_completion((*runtime)->executor(),
                                   with_time_limit(hold_permit(transfers, 1, 0ms, &mutex, &order), 100ms));
  EXPECT_FALSE(limited);  // the limit passed while it waited
  holder.join();
  EXPECT_EQ(order, std::vector<int>{0});
  // The one permit is back: the waiter that gave up did not take it along when the holder released
  // it.
  EXPECT_EQ(transfers->available(), 1u);
  auto later = run_to_completion((*runtime)->executor(), with_time_limit(hold_permit(transfers, 2, 0ms, &mutex, &order), 1s));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 2);
}

TEST(Runtime, AbortedTaskPublishesNothingMore) {
  auto runtime = BridgeRuntime::create(2);
  ASSERT_TRUE(runtime);
  std::atomic<int> published{0};
  std::optional<TaskHandle> task = TaskHandle::spawn((*runtime)->executor(), [&](std::shared_ptr<TaskHandle::Liveness> live) -> asio::awaitable<void> {
    for (;;) {
      live->while_live([&] { ++published; });
      co_await sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(100ms);
  task->abort();
  // Read after abort() has returned, so the comparison below holds only if no push can still
  // happen from then on.
  const int at_abort = published.load();
  EXPECT_GT(at_abort, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(published.load(), at_abort);
  task.reset();  // handles go before their runtime
  auto start = std::chrono::steady_clock::now();
  runtime->reset();  // the aborted task has ended: the workers join at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}
