#pragma once
// The queue of JSON events from the Matrix side to the core. At most one
// "syncDelta" waits in it at any time: a new one is merged into the one queued.
// Every event carries the account it came from; events of an account that has
// since been replaced are dropped when read, so a stopping task's late change
// set never reaches the next account.

#include <boost/json/fwd.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"

namespace tovan::bridge {

inline constexpr std::size_t kMaxEventsPerWait = 512;

class EventQueue {
 public:
  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Adds the event under the given account (the current one when omitted). Never fails
  // towards the caller: with the lock broken the event is dropped.
  void push_event(boost::json::value event);
  void push_event(boost::json::value event, std::uint64_t account);

  // At most 512 events, oldest first; waits once, up to the time-out, when the queue is empty.
  base::Result<std::vector<boost::json::value>> wait_bridge_events(std::uint64_t seconds, std::uint32_t nanoseconds);

  // The account that events are tagged with now, and the start of a new one.
  std::uint64_t current_account();
  std::uint64_t begin_account();

  // Drops every queued event ("Events unavailable" when the lock is broken).
  base::Status clear();

 private:
  struct Entry;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool broken_ = false;
  std::uint64_t account_ = 0;
  std::deque<Entry> entries_;
};

// Merges `incoming` into the queued delta in place; afterwards every one of the
// thirteen change keys is present in `queued`.
void merge_sync_delta(boost::json::object& queued, const boost::json::object& incoming);

bool is_sync_delta(const boost::json::value& event);

}  // namespace tovan::bridge
