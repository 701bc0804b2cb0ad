#pragma once
// What message and invitation notifications have already been considered.

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"

namespace tovan::core {

struct NotificationTracker {
  std::deque<std::string> seen_order;    // event keys (room ID, NUL, event ID), oldest first
  std::unordered_set<std::string> seen;  // the same keys, for lookup
  std::set<std::string> known_invitations;
  std::int64_t start_ms = 0;  // history older than this never notifies
  // Room ID -> the time of the own user's latest join: what the room held before never notifies.
  std::unordered_map<std::string, std::int64_t> joined_ms;

  // Empty, starting 5 s before now (0 when the clock reads less than that).
  static NotificationTracker fresh(const base::Clock& clock);
};

inline NotificationTracker NotificationTracker::fresh(const base::Clock& clock) {
  NotificationTracker tracker;
  const std::int64_t now = clock.now_ms();
  tracker.start_ms = now >= 5000 ? now - 5000 : 0;
  return tracker;
}

}  // namespace tovan::core
