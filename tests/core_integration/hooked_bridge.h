#pragma once
// The real bridge behind a hook on its durable send, for tests that lose an answer, hold a part
// or stop the process at a chosen moment of a delivery.

#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <mutex>

#include "bridge/matrix_bridge.h"

namespace tovan::testing {

// Calls the hook with the number of the send (from 1) and the real send.
class HookedBridge : public bridge::MatrixBridge {
 public:
  using SendHook = std::function<base::Result<boost::json::value>(int call, const std::function<base::Result<boost::json::value>()>& send)>;

  explicit HookedBridge(std::shared_ptr<bridge::MatrixBridge> real) : real_(std::move(real)) {}
  void on_send(SendHook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  base::Result<boost::json::value> command(std::string_view name, boost::json::value payload) override {
    return real_->command(name, std::move(payload));
  }
  base::Result<std::vector<boost::json::value>> wait_events(std::uint64_t seconds, std::uint32_t nanoseconds) override {
    return real_->wait_events(seconds, nanoseconds);
  }
  base::Result<boost::json::value> send_durable(boost::json::value payload, std::optional<base::Bytes> file) override {
    SendHook hook;
    int call = 0;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
      call = ++calls_;
    }
    auto send = [&] { return real_->send_durable(payload, file); };
    return hook ? hook(call, send) : send();
  }

 private:
  std::shared_ptr<bridge::MatrixBridge> real_;
  std::mutex mutex_;
  SendHook hook_;
  int calls_ = 0;
};

}  // namespace tovan::testing
