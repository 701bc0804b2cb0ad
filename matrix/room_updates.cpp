/*
 * Fans room updates out from one hub to many receivers, each with its own locked queue. The hub
 * holds receivers weakly, so dropping a receiver ends its subscription. A publish or close changes
 * a receiver's state and then wakes its parked coroutine, which loops and reads that state again.
 * Locks are taken hub first, then receiver, and handlers are posted so that none runs under them.
 */
#include "matrix/room_updates.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <vector>

namespace asio = boost::asio;

namespace tovan::matrix {
namespace {

struct Waiter {
  virtual ~Waiter() = default;
  virtual void wake(boost::system::error_code ec) = 0;
};

// Keeps a suspended coroutine's handler, with a work guard so that its executor doesn't run out of
// work while it waits. The guard is built from the member handler, which must therefore stay
// declared before it.
template <typename Handler>
struct HandlerWaiter final : Waiter {
  explicit HandlerWaiter(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
  void wake(boost::system::error_code ec) override {
    auto executor = work.get_executor();
    // Posted rather than called, because callers may hold the state mutex that the resumed next()
    // locks again.
    asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace

struct RoomUpdateReceiver::State {
  std::mutex mutex;  // guards everything below
  std::deque<RoomUpdate> queue;
  std::size_t capacity = 1024;
  bool missed = false;
  bool closed = false;
  std::unique_ptr<Waiter> waiter;

  bool ready() const { return missed || closed || !queue.empty(); }
  void wake_locked() {
    // The slot is emptied before the wake, so a waiter is completed at most once.
    if (waiter) std::exchange(waiter, nullptr)->wake({});
  }
};

namespace {

struct InitiateWait {
  std::shared_ptr<RoomUpdateReceiver::State> state;
  template <typename Handler>
  void operator()(Handler handler) const {
    // Fetched before the handler is moved away below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::lock_guard lock(state->mutex);
    // Checked again under the lock: an update may have arrived after next() released it, and
    // parking now would miss that wake.
    if (state->ready()) {
      HandlerWaiter<Handler>(std::move(handler)).wake({});
      return;
    }
    if (slot.is_connected()) {
      // Cancellation races with publish for the waiter under the mutex; whichever takes it first
      // completes it, and the other finds none. The weak pointer keeps the slot from prolonging
      // the state's life.
      slot.assign([weak = std::weak_ptr(state)](asio::cancellation_type) {
        if (auto s = weak.lock()) {
          std::unique_ptr<Waiter> w;
          {
            std::lock_guard l(s->mutex);
            w = std::move(s->waiter);
          }
          if (w) w->wake(asio::error::operation_aborted);
        }
      });
    }
    // There is room for one waiter, so a receiver must have only one next() pending at a time.
    state->waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
  }
};

asio::awaitable<void> wait_for_update(std::shared_ptr<RoomUpdateReceiver::State> state) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      InitiateWait{std::move(state)}, asio::use_awaitable);
}

}  // namespace

asio::awaitable<RoomUpdateReceiver::Next> RoomUpdateReceiver::next() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      // The gap is reported before the updates that survived it, and several drops in a row give
      // one report. Closing comes last, so queued updates are still delivered.
      if (state_->missed) {
        state_->missed = false;
        co_return Next{Next::Kind::missed, {}};
      }
      if (!state_->queue.empty()) {
        Next next{Next::Kind::update, std::move(state_->queue.front())};
        state_->queue.pop_front();
        co_return next;
      }
      if (state_->closed) co_return Next{Next::Kind::closed, {}};
    }
    co_await wait_for_update(state_);
  }
}

struct RoomUpdateHub::Impl {
  std::mutex mutex;  // guards receivers and closed
  std::vector<std::weak_ptr<RoomUpdateReceiver::State>> receivers;
  bool closed = false;
};

std::shared_ptr<RoomUpdateHub::Impl> RoomUpdateHub::impl() {
  static std::mutex creation;
  std::lock_guard lock(creation);
  if (!impl_) impl_ = std::make_shared<Impl>();
  return impl_;
}

RoomUpdateHub::~RoomUpdateHub() { close(); }

RoomUpdateReceiver RoomUpdateHub::subscribe() {
  auto hub = impl();
  auto state = std::make_shared<RoomUpdateReceiver::State>();
  state->capacity = capacity_;
  std::lock_guard lock(hub->mutex);
  state->closed = hub->closed;
  hub->receivers.push_back(state);
  return RoomUpdateReceiver(state);
}

void RoomUpdateHub::publish(const RoomUpdate& update) {
  auto hub = impl();
  std::lock_guard lock(hub->mutex);
  std::erase_if(hub->receivers, [](const auto& w) { return w.expired(); });
  for (const auto& weak : hub->receivers) {
    auto state = weak.lock();
    if (!state) continue;
    std::lock_guard l(state->mutex);
    // With capacity 2 and A, B queued, publishing C drops A; next() then yields missed, B, C.
    if (state->queue.size() >= state->capacity) {
      state->queue.pop_front();
      state->missed = true;
    }
    state->queue.push_back(update);
    state->wake_locked();
  }
}

void RoomUpdateHub::close() {
  auto hub = impl();
  std::lock_guard lock(hub->mutex);
  hub->closed = true;
  for (const auto& weak : hub->receivers) {
    if (auto state = weak.lock()) {
      std::lock_guard l(state->mutex);
      state->closed = true;
      state->wake_locked();
    }
  }
  hub->receivers.clear();
}

}  // namespace tovan::matrix
