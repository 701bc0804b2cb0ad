#pragma once
// The one thread that drains the core's event batches: it keeps the unread indicators current and
// hands each batch to the page as "matrix-events".

#include <boost/json/fwd.hpp>

#include <atomic>
#include <memory>

namespace tovan::desktop {

struct DesktopState;

// Recomputes the unread count from room summaries and redraws the indicators when it changed.
void update_unread_indicators(DesktopState& state, const boost::json::value& rooms);

// One pass of the loop: collect, drop a batch whose epoch moved, read it, emit it.
void forward_one_pass(DesktopState& state);

class EventForwarder : public std::enable_shared_from_this<EventForwarder> {
 public:
  explicit EventForwarder(DesktopState& state) : state_(state) {}
  // Starts the thread unless one is running. Called at set-up, and again when a quit that had set
  // the exit flag is called off, so the page keeps receiving events.
  void ensure_running();
  bool running() const { return running_.load(); }

 private:
  void loop();
  DesktopState& state_;
  std::atomic<bool> running_{false};
};

}  // namespace tovan::desktop
