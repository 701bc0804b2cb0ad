/*
 * Lets several coroutines wait for one shared outcome. wait() parks its handler in the shared
 * state, or is answered at once when an outcome is already stored; finish() stores the first
 * outcome and wakes those parked. Destruction finishes with a cancellation, so no waiter is left
 * hanging.
 */
#include "matrix/detail/merged_fetch.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace asio = boost::asio;

namespace tovan::matrix {
namespace {

struct Waiter {
  virtual ~Waiter() = default;
  virtual void wake(base::Status outcome) = 0;
};

// Hides the handler's type behind Waiter, so one list can hold them all. The work guard keeps the
// handler's executor from running dry while it is parked.
template <typename Handler>
struct HandlerWaiter final : Waiter {
  explicit HandlerWaiter(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
  void wake(base::Status outcome) override {
    auto executor = work.get_executor();
    // Posted, not called: wake() may run under the state's mutex, and a coroutine resumed there
    // could try to lock it again.
    asio::post(executor, [h = std::move(handler), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace

struct MergedFetch::State {
  std::mutex mutex;  // guards outcome and waiters
  std::optional<base::Status> outcome;
  std::vector<std::unique_ptr<Waiter>> waiters;
};

namespace {
struct InitiateWait {
  std::shared_ptr<MergedFetch::State> state;
  template <typename Handler>
  void operator()(Handler handler) const {
    // Check and parking share one lock, or finish() could slip in between and the waiter would
    // never be woken.
    std::lock_guard lock(state->mutex);
    if (state->outcome) {
      HandlerWaiter<Handler>(std::move(handler)).wake(*state->outcome);
      return;
    }
    state->waiters.push_back(std::make_unique<HandlerWaiter<Handler>>(std::move(handler)));
  }
};
}  // namespace

MergedFetch::MergedFetch() : state_(std::make_shared<State>()) {}

MergedFetch::~MergedFetch() { finish(base::fail("the request was cancelled")); }

asio::awaitable<base::Status> MergedFetch::wait() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(base::Status)>(InitiateWait{state_},
                                                                                  asio::use_awaitable);
}

void MergedFetch::finish(base::Status outcome) {
  std::vector<std::unique_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    // The first outcome stands, so the destructor's cancellation changes nothing after a normal
    // finish.
    if (state_->outcome) return;
    state_->outcome = outcome;
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w->wake(outcome);
}

}  // namespace tovan::matrix
