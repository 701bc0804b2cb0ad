#pragma once
// The permits shared by reply previews and media downloads: at most four run
// at once, and further ones wait in arrival order. A waiter whose wait is
// cancelled (a preview's time limit) leaves the line without taking a permit.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace tovan::bridge {

inline constexpr std::size_t kMediaTransferPermits = 4;

class MediaTransfers : public std::enable_shared_from_this<MediaTransfers> {
 public:
  explicit MediaTransfers(std::size_t permits = kMediaTransferPermits) : available_(permits) {}

  // Gives its permit back when destroyed.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<MediaTransfers> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit();

   private:
    std::shared_ptr<MediaTransfers> owner_;
  };

  // Waits for a permit; throws operation_aborted when cancelled while waiting.
  boost::asio::awaitable<Permit> acquire();
  std::size_t available();

 private:
  struct Waiter;
  void release();

  std::mutex mutex_;  // guards available_ and waiters_
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tovan::bridge
