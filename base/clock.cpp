/*
 * Reads the real clocks behind the Clock interface: wall time from the system clock, monotonic
 * time from the steady clock.
 */
#include "base/clock.h"

namespace tovan::base {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const Clock& system_clock() {
  // Built on the first call, once even when threads race for it.
  static const SystemClock clock;
  return clock;
}

}  // namespace tovan::base
