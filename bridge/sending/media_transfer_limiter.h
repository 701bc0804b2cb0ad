#pragma once
// A fair counting semaphore for asynchronous work: at most N holders at once, later arrivals
// served strictly in arrival order. The bridge keeps one with 4 permits that media downloads and
// reply previews share.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "base/result.h"

namespace tovan::bridge {

class FairSemaphore {
 public:
  struct State;

  // Gives its permit back when destroyed (or moved from and then destroyed: once).
  class Permit {
   public:
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    std::shared_ptr<State> state_;
  };

  explicit FairSemaphore(std::size_t permits);

  // Waits for a permit behind everyone who asked earlier. A wait that is cancelled (a lost race
  // with a time limit) leaves the queue without a permit and fails with "the wait was cancelled".
  boost::asio::awaitable<base::Result<Permit>> acquire();

  // Permits nobody holds right now.
  std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

inline constexpr std::size_t kMediaTransferPermits = 4;

}  // namespace tovan::bridge
