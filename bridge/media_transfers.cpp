/*
 * Counts permits under one mutex and hands a returned permit straight to the longest waiter,
 * without passing through available_. acquire() takes a free permit or queues a Waiter and sleeps
 * on its timer; release() marks the front Waiter granted and wakes it by cancelling that timer. An
 * outside cancellation ends the same wait, so granted alone tells the two apart.
 */
#include "bridge/media_transfers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace tovan::bridge {

struct MediaTransfers::Waiter {
  explicit Waiter(asio::any_io_executor executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;  // woken by cancel() when a permit is handed over
  bool granted = false;
};

MediaTransfers::Permit::~Permit() {
  // A moved-from permit has no owner and gives nothing back.
  if (owner_) owner_->release();
}

asio::awaitable<MediaTransfers::Permit> MediaTransfers::acquire() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(shared_from_this());
    }
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(waiter);
  }
  (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) co_return Permit(shared_from_this());
    std::erase(waiters_, waiter);
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

void MediaTransfers::release() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  // Posted so that the timer is cancelled on its own executor, not on the releasing thread.
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

std::size_t MediaTransfers::available() {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace tovan::bridge
