/*
 * Buffers JSON events tagged with an account between the code that pushes them and a reader that
 * waits, and folds sync deltas of one account together so that a slow reader finds one combined
 * delta. A push takes the mutex, merges into a waiting delta or appends, then unlocks and signals.
 * A wait discards entries of other accounts, sleeps at most once and moves a batch out from the
 * front. The mutex guards the entries, the account number and the broken flag; a push that throws
 * sets the flag, after which pushes are ignored and waits and clears fail.
 */
#include "bridge/event_queue.h"

#include <boost/json.hpp>

#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "base/json.h"

namespace json = boost::json;

namespace tovan::bridge {

struct EventQueue::Entry {
  std::uint64_t account;
  json::value event;
};

namespace {

void append_all(json::array& out, const json::array* from) {
  if (!from) return;
  for (const auto& element : *from) out.push_back(element);
}

// One element per key, a later element replacing an earlier one.
json::array keep_last_per_key(const json::array& elements, std::string_view key, bool drop_without_key) {
  // The map orders the output by key, not by arrival: rooms b, a, b give a, then the second b.
  std::map<std::string, json::value> by_key;
  for (const auto& element : elements) {
    const json::object* object = element.if_object();
    const json::value* id = object ? object->if_contains(key) : nullptr;
    if (drop_without_key && !(id && id->is_string())) continue;
    by_key[std::string(base::text_member(element, key))] = element;
  }
  json::array out;
  out.reserve(by_key.size());
  for (auto& [k, element] : by_key) out.push_back(std::move(element));
  return out;
}

}  // namespace

bool is_sync_delta(const json::value& event) {
  const json::object* object = event.if_object();
  if (!object) return false;
  const json::value* kind = object->if_contains("kind");
  return kind && kind->is_string() && kind->get_string() == "syncDelta";
}

// Keys outside the thirteen are left as they are in queued and not copied from incoming. A delta
// that never meets another keeps the shape it was pushed with.
void merge_sync_delta(json::object& queued, const json::object& incoming) {
  queued["notificationRulesChanged"] = base::bool_member(queued, "notificationRulesChanged").value_or(false) ||
                                       base::bool_member(incoming, "notificationRulesChanged").value_or(false);
  for (std::string_view key : {"typingUpdates", "receiptUpdates", "historyUpdates", "readerProfileUpdates",
                               "customImageUpdates", "cosmeticUpdates"}) {
    json::array merged;
    // Moving the array out is cheap only while both sides use the default storage; Boost.JSON
    // copies between different ones. The key is filled again below.
    if (json::value* mine = queued.if_contains(key); mine && mine->is_array()) merged = std::move(mine->get_array());
    append_all(merged, base::array_member(incoming, key));
    if (key == "typingUpdates") merged = keep_last_per_key(merged, "roomId", false);
    queued[key] = std::move(merged);
  }
  {
    json::array all;
    append_all(all, base::array_member(queued, "presenceUpdates"));
    append_all(all, base::array_member(incoming, "presenceUpdates"));
    queued["presenceUpdates"] = keep_last_per_key(all, "userId", true);
  }
  {
    json::array messages;
    if (json::value* mine = queued.if_contains("messages"); mine && mine->is_array())
      messages = std::move(mine->get_array());
    if (const json::array* added = base::array_member(incoming, "messages")) {
      auto member = [](const json::value& element, std::string_view key) -> const json::value* {
        const json::object* object = element.if_object();
        return object ? object->if_contains(key) : nullptr;
      };
      // The first copy of a message wins here. The list searched grows with the loop, so repeats
      // within incoming collapse too.
      for (const auto& element : *added) {
        bool duplicate = false;
        for (const auto& existing : messages) {
          if (base::json_equal_missing_as_null(member(existing, "roomId"), member(element, "roomId")) &&
              base::json_equal_missing_as_null(member(existing, "eventId"), member(element, "eventId"))) {
            duplicate = true;
            break;
          }
        }
        if (!duplicate) messages.push_back(element);
      }
    }
    queued["messages"] = std::move(messages);
  }
  for (std::string_view key : {"timelineRoomIds", "roomSummaryRoomIds", "membershipRoomIds"}) {
    std::set<std::string> ids;
    for (const json::array* from : {base::array_member(queued, key), base::array_member(incoming, key)}) {
      if (!from) continue;
      for (const auto& id : *from)
        if (id.is_string()) ids.emplace(id.get_string());
    }
    json::array out;
    for (const auto& id : ids) out.emplace_back(id);
    queued[key] = std::move(out);
  }
  queued["roomListChanged"] = base::bool_member(queued, "roomListChanged").value_or(false) ||
                              base::bool_member(incoming, "roomListChanged").value_or(false);
}

EventQueue::EventQueue() = default;
EventQueue::~EventQueue() = default;

// The lock is released before the second overload takes it, since the mutex is not recursive. An
// account change in between leaves the event with the old number, and the next wait drops it.
void EventQueue::push_event(json::value event) {
  std::uint64_t account;
  {
    std::lock_guard lock(mutex_);
    account = account_;
  }
  push_event(std::move(event), account);
}

void EventQueue::push_event(json::value event, std::uint64_t account) {
  std::unique_lock lock(mutex_);
  if (broken_) return;
  try {
    if (is_sync_delta(event)) {
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->account == account && is_sync_delta(it->event)) {
          // A delta built in an arena of its own moves to the common heap before its
          // first merge, so a long run of merges never piles up in the arena.
          if (it->event.storage() != json::storage_ptr()) {
            Entry moved{account, json::value(it->event, json::storage_ptr())};
            // A JSON value keeps its storage for life, so the entry is replaced rather than
            // assigned; inserting before the element that followed the erased one keeps its place.
            it = entries_.insert(entries_.erase(it), std::move(moved));
          }
          merge_sync_delta(it->event.get_object(), event.get_object());
          lock.unlock();
          changed_.notify_all();
          return;
        }
      }
    }
    entries_.push_back({account, std::move(event)});
  } catch (...) {
    // An exception may leave a delta half merged, so the queue is given up.
    broken_ = true;
    throw;
  }
  lock.unlock();
  changed_.notify_all();
}

base::Result<std::vector<json::value>> EventQueue::wait_bridge_events(std::uint64_t seconds,
                                                                      std::uint32_t nanoseconds) {
  std::unique_lock lock(mutex_);
  if (broken_) return base::fail("Matrix events unavailable");
  auto drop_other_accounts = [&] {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.account != account_; });
  };
  drop_other_accounts();
  if (entries_.empty()) {
    constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t ms = 0;
    // Tested before the multiplication, so that a huge number of seconds cannot overflow it.
    bool unbounded = seconds > kUnbounded / 1000;
    if (!unbounded) {
      // Part milliseconds round up, so 1 ns waits 1 ms instead of returning at once. 4294967 s
      // with 295000000 ns reach 4294967295 and count as unbounded.
      ms = seconds * 1000 + nanoseconds / 1'000'000 + (nanoseconds % 1'000'000 != 0 ? 1 : 0);
      unbounded = ms >= kUnbounded;
    }
    if (unbounded) {
      changed_.wait(lock);
    } else if (ms > 0) {
      changed_.wait_for(lock, std::chrono::milliseconds(ms));
    }
    if (broken_) return base::fail("Matrix event wait failed");
    // Entries pushed or an account replaced during the sleep need the same filter. A time-out or a
    // spurious wake can leave nothing, and the caller then gets an empty vector.
    drop_other_accounts();
  }
  std::vector<json::value> out;
  std::size_t count = std::min(entries_.size(), kMaxEventsPerWait);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::move(entries_.front().event));
    entries_.pop_front();
  }
  return out;
}

std::uint64_t EventQueue::current_account() {
  std::lock_guard lock(mutex_);
  return account_;
}

// Queued entries stay until the next wait filters them by the new number; a sleeping reader is not
// woken.
std::uint64_t EventQueue::begin_account() {
  std::lock_guard lock(mutex_);
  return ++account_;
}

base::Status EventQueue::clear() {
  std::lock_guard lock(mutex_);
  if (broken_) return base::fail("Events unavailable");
  entries_.clear();
  return base::ok();
}

}  // namespace tovan::bridge
