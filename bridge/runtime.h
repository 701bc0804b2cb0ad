#pragma once
// The bridge's asynchronous runtime: an io_context run by a pool of worker
// threads, and cancellable tasks on it. Commands are driven to completion from
// the calling thread, which must not be one of the workers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/result.h"

namespace tovan::bridge {

class BridgeRuntime {
 public:
  static base::Result<std::unique_ptr<BridgeRuntime>> create(unsigned workers = 0);
  ~BridgeRuntime();  // waits a while for the tasks to end, then stops and joins the workers
  BridgeRuntime(const BridgeRuntime&) = delete;
  BridgeRuntime& operator=(const BridgeRuntime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  bool on_worker_thread() const;

 private:
  BridgeRuntime() = default;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::atomic<unsigned> running_{0};
};

// Drives the awaitable to completion on the executor while the calling thread waits.
template <typename T>
T run_to_completion(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
  auto wrapper = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto future = boost::asio::co_spawn(executor, wrapper(std::move(task)), boost::asio::use_future);
  return std::move(*future.get());
}

// The work, or none when the limit passes first; the loser is cancelled.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_time_limit(boost::asio::awaitable<T> work,
                                                         std::chrono::steady_clock::duration limit);

// A task on the runtime that can be aborted. Once abort() has returned, the task
// pushes nothing more: its producers publish only through `while_live`. Handles
// are dropped before the runtime they run on.
class TaskHandle {
 public:
  struct Liveness {
    std::mutex mutex;
    bool aborted = false;
    // Runs `publish` unless the task was aborted; abort() waits for a running one.
    void while_live(const std::function<void()>& publish) {
      std::lock_guard lock(mutex);
      if (!aborted) publish();
    }
  };

  static TaskHandle spawn(boost::asio::any_io_executor executor,
                          std::function<boost::asio::awaitable<void>(std::shared_ptr<Liveness>)> body);
  void abort() const;
  // The task's body has ended (normally, by abort or by an exception).
  bool finished() const;

 private:
  struct Control;
  std::shared_ptr<Control> control_;
};

template <typename T>
boost::asio::awaitable<std::optional<T>> with_time_limit(boost::asio::awaitable<T> work,
                                                         std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto wrapped = [](boost::asio::awaitable<T> w) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(w);
  };
  auto outcome = co_await (wrapped(std::move(work)) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace tovan::bridge
