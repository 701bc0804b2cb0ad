/*
 * Moves event batches from the core to the page on one detached thread, and acts on two kinds
 * itself: room summaries update the unread count, and notifications are handed on to be shown. The
 * loop repeats forward_one_pass until the exit flag is set. The account epoch is read before a
 * batch is collected and compared afterwards, so that one account's events are not sent under
 * another's number.
 */
#include "desktop/event_forwarder.h"

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "desktop/desktop_state.h"
#include "desktop/host_shell.h"
#include "desktop/notifications.h"
#include "desktop/unread_badge.h"

namespace tovan::desktop {

namespace json = boost::json;

void update_unread_indicators(DesktopState& state, const json::value& rooms) {
  const std::uint64_t count = unread_count_of(rooms);
  // Counts past the signed range all read as the largest one; every one of them shows "99+".
  const auto stored = static_cast<std::int64_t>(
      std::min<std::uint64_t>(count, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // The exchange stores and compares in one step, so of two threads bringing the same new count
  // only one redraws; the "rooms" command calls this from workers too.
  if (state.last_unread_count.exchange(stored) == stored) return;
  state.shell.show_unread_count(count);
}

void forward_one_pass(DesktopState& state) {
  CorePort& core = *state.core;
  const std::uint64_t epoch = core.epoch();
  auto batch = core.next_events();
  if (!batch || batch->empty()) return;
  if (core.epoch() != epoch) return;
  for (const auto& event : *batch) {
    if (core.epoch() != epoch) break;
    const auto* o = event.if_object();
    if (o == nullptr) continue;
    const auto* kind = o->if_contains("kind");
    if (kind == nullptr || !kind->is_string()) continue;
    if (kind->get_string() == "roomSummaries") {
      const auto* rooms = o->if_contains("rooms");
      update_unread_indicators(state, rooms != nullptr ? *rooms : json::value(nullptr));
    }
    if (kind->get_string() == "notifications" && state.notifications) {
      const auto* items = o->if_contains("items");
      if (items != nullptr && items->is_array()) state.notifications->show_message_notification(items->get_array(), epoch);
    }
  }
  json::object payload;
  payload["epoch"] = epoch;
  json::array events;
  events.reserve(batch->size());
  // Moved only now, because the loop above still had to read the events.
  for (auto& event : *batch) events.push_back(std::move(event));
  payload["events"] = std::move(events);
  state.shell.emit("matrix-events", payload);
}

void EventForwarder::ensure_running() {
  // Whoever turns the flag from false to true starts the thread; other callers return.
  if (running_.exchange(true)) return;
  try {
    // The captured shared pointer keeps this object alive for the detached thread, so the object
    // must already be owned by a shared_ptr.
    std::thread([self = shared_from_this()] { self->loop(); }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void EventForwarder::loop() {
  const auto exit_flag = state_.exit_flag;
  for (;;) {
    while (!exit_flag->load()) forward_one_pass(state_);
    running_.store(false);
    // The flag may have been cleared again while this pass ended (an update that could not be
    // installed); carry on unless a new thread took over.
    if (exit_flag->load() || running_.exchange(true)) return;
  }
}

}  // namespace tovan::desktop
