#include "bridge/sending/media_transfer_limiter.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <list>
#include <mutex>

namespace asio = boost::asio;

namespace tovan::bridge {
namespace {

using ErrorCode = boost::system::error_code;

struct Wake {
  virtual ~Wake() = default;
  virtual void operator()(ErrorCode ec) = 0;
};

template <typename Handler>
struct HandlerWake final : Wake {
  explicit HandlerWake(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
  void operator()(ErrorCode ec) override {
    auto executor = work.get_executor();
    asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace

struct FairSemaphore::State {
  mutable std::mutex mutex;  // guards available and waiters
  std::size_t available = 0;
  struct Waiter {
    std::uint64_t id;
    std::unique_ptr<Wake> wake;
  };
  std::list<Waiter> waiters;  // oldest first
  std::uint64_t next_id = 0;

  // A permit comes back: the oldest waiter takes it over, else it is free again.
  void release() {
    std::unique_ptr<Wake> next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        ++available;
        return;
      }
      next = std::move(waiters.front().wake);
      waiters.pop_front();
    }
    (*next)(ErrorCode());
  }
};

FairSemaphore::Permit::~Permit() {
  if (state_) state_->release();
}

FairSemaphore::FairSemaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

std::size_t FairSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

namespace {

// Queues one waiter. A named type, not a lambda: g++ 12 destroys lambda temporaries of a
// co_await expression twice.
struct InitiateWait {
  std::shared_ptr<FairSemaphore::State> state;

  template <typename Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<Wake> wake = std::make_unique<HandlerWake<Handler>>(std::move(handler));
    std::lock_guard lock(state->mutex);
    if (state->available > 0 && state->waiters.empty()) {
      --state->available;
      (*wake)(ErrorCode());
      return;
    }
    const std::uint64_t id = state->next_id++;
    state->waiters.push_back({id, std::move(wake)});
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<FairSemaphore::State>(state), id](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::unique_ptr<Wake> cancelled;
        {
          std::lock_guard lock(s->mutex);
          // Still waiting: leave the queue. Already woken: the permit is on its way and is
          // given back when the waiter's Permit ends.
          for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
            if (it->id == id) {
              cancelled = std::move(it->wake);
              s->waiters.erase(it);
              break;
            }
          }
        }
        if (cancelled) (*cancelled)(asio::error::operation_aborted);
      });
    }
  }
};

}  // namespace

asio::awaitable<base::Result<FairSemaphore::Permit>> FairSemaphore::acquire() {
  ErrorCode ec;
  // Both as named locals: g++ 12 destroys temporaries of a co_await expression twice.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  InitiateWait initiate{state_};
  co_await asio::async_initiate<decltype(token), void(ErrorCode)>(initiate, token);
  if (ec) co_return base::fail("the wait was cancelled");
  co_return Permit(state_);
}

}  // namespace tovan::bridge
