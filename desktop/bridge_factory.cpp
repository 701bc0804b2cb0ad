#include "desktop/bridge_factory.h"

#include <boost/json.hpp>

#include <chrono>
#include <thread>

namespace tovan::desktop {

namespace {

constexpr char unavailable[] = "The Matrix connection is not available in this build";

class UnavailableBridge final : public bridge::MatrixBridge {
 public:
  base::Result<boost::json::value> command(std::string_view, boost::json::value) override {
    return base::fail(unavailable);
  }
  base::Result<std::vector<boost::json::value>> wait_events(std::uint64_t seconds, std::uint32_t nanoseconds) override {
    // Sleeps for the whole requested time, since returning at once would make a caller that polls
    // in a loop spin.
    std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
    return std::vector<boost::json::value>();
  }
  base::Result<boost::json::value> send_durable(boost::json::value, std::optional<base::Bytes>) override {
    return base::fail(unavailable);
  }
};

}  // namespace

core::BridgeFactory program_bridge_factory() {
  return []() -> base::Result<std::shared_ptr<bridge::MatrixBridge>> {
    return std::shared_ptr<bridge::MatrixBridge>(std::make_shared<UnavailableBridge>());
  };
}

}  // namespace tovan::desktop
