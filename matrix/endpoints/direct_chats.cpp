/*
 * Changes the m.direct account data, an object of user IDs that each map to a list of room IDs.
 * The content is written whole, so a change reads the current object, edits it in memory and puts
 * it all back. Both changes hold one process-wide lock from before the read until the write is
 * answered; without it, two overlapping changes could each write back a copy lacking the other's
 * edit.
 */
#include "matrix/endpoints/direct_chats.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>

#include "matrix/account_data.h"
#include "matrix/endpoints/account_data.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

constexpr std::string_view kDirect = "m.direct";
constexpr std::chrono::milliseconds kLockPoll{5};

// Serialises m.direct updates across awaits on any executor and thread. Updates are rare and
// short, so waiting by polling costs nothing worth a queue.
std::atomic<bool> direct_update_running{false};

class DirectUpdateLock {
 public:
  static asio::awaitable<DirectUpdateLock> acquire() {
    // exchange gives the previous value, so false means this caller has just taken the flag.
    // Waiting suspends the coroutine and leaves its thread free.
    while (direct_update_running.exchange(true)) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(kLockPoll);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return DirectUpdateLock();
  }
  // The moved-from lock gives up held_, so its destructor does not clear the flag while the new
  // owner still relies on it.
  DirectUpdateLock(DirectUpdateLock&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  DirectUpdateLock& operator=(DirectUpdateLock&&) = delete;
  ~DirectUpdateLock() {
    if (held_) direct_update_running.store(false);
  }

 private:
  DirectUpdateLock() = default;
  bool held_ = true;
};

// The current content; M_NOT_FOUND counts as empty. Every value must be a list of strings.
asio::awaitable<base::Result<json::object>> read_direct(Api& api, const UserId& own_user) {
  auto content = co_await fetch_global_account_data(api, own_user, kDirect);
  if (!content) co_return content.failure();
  if (!*content) co_return json::object{};
  // Checked before any edit: remove_direct_chat calls as_array and as_string without testing, and
  // unreadable content fails here instead of being overwritten.
  for (const auto& [user, rooms] : **content) {
    if (!rooms.is_array()) co_return base::fail("the m.direct account data could not be read");
    for (const auto& room : rooms.as_array()) {
      if (!room.is_string()) co_return base::fail("the m.direct account data could not be read");
    }
  }
  co_return std::move(**content);
}

}  // namespace

asio::awaitable<base::Result<json::object>> add_direct_chat(Api& api, const UserId& own_user, const UserId& other,
                                             const RoomId& room) {
  DirectUpdateLock lock = co_await DirectUpdateLock::acquire();
  auto content = co_await read_direct(api, own_user);
  if (!content) co_return content.failure();
  json::value& rooms = (*content)[other.text()];
  // For a user not listed yet, operator[] has just inserted a null, which becomes an empty list
  // here.
  if (!rooms.is_array()) rooms = json::array{};
  rooms.as_array().emplace_back(room.text());
  if (auto written = co_await set_global_account_data(api, own_user, kDirect, *content); !written)
    co_return written.failure();
  co_return std::move(*content);
}

asio::awaitable<base::Status> remove_direct_chat(Api& api, const UserId& own_user, const RoomId& room) {
  DirectUpdateLock lock = co_await DirectUpdateLock::acquire();
  auto content = co_await read_direct(api, own_user);
  if (!content) co_return content.failure();
  bool changed = false;
  for (auto it = content->begin(); it != content->end();) {
    json::array& rooms = it->value().as_array();
    const std::size_t before = rooms.size();
    for (auto r = rooms.begin(); r != rooms.end();) {
      if (r->as_string() == room.text()) {
        r = rooms.erase(r);
      } else {
        ++r;
      }
    }
    changed = changed || rooms.size() != before;
    // Drops a user whose last room went, but keeps a list that was already empty: removing !r from
    // {"@a": ["!r"], "@b": []} leaves {"@b": []}. erase gives the next position to visit, so only
    // the other branch advances.
    it = rooms.empty() && before != 0 ? content->erase(it) : std::next(it);
  }
  if (!changed) co_return base::ok();
  co_return co_await set_global_account_data(api, own_user, kDirect, *content);
}

}  // namespace tovan::matrix
