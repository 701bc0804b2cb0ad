#pragma once
// Time as the program reads it, injectable so that tests control it.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tovan::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in milliseconds since the Unix epoch.
  virtual std::int64_t now_ms() const = 0;
  // Monotonic time for durations and time limits.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The real clocks; lives for the whole process.
const Clock& system_clock();

// A clock that moves only when told. Thread safe.
class TestClock final : public Clock {
 public:
  explicit TestClock(std::int64_t wall_ms = 0) : wall_ms_(wall_ms) {}
  std::int64_t now_ms() const override { return wall_ms_.load(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonic_ms_.load()));
  }
  void set_now_ms(std::int64_t wall_ms) { wall_ms_.store(wall_ms); }
  // Moves both clocks forward.
  void advance(std::chrono::milliseconds by) {
    wall_ms_.fetch_add(by.count());
    monotonic_ms_.fetch_add(by.count());
  }

 private:
  std::atomic<std::int64_t> wall_ms_;
  std::atomic<std::int64_t> monotonic_ms_{0};
};

}  // namespace tovan::base
