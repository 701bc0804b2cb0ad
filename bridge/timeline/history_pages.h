#pragma once
// "historyPage": one page of a room's older history as the core's history records, for the
// indexing of rooms the user has joined. The cursor lives with the caller.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

inline constexpr std::chrono::seconds kHistoryPageTimeLimit{8};
inline constexpr std::string_view kHistoryPageTimedOut = "History page timed out; resume indexing to retry";
inline constexpr std::uint32_t kHistoryPageSize = 100;

// One event of a page as decryption left it: the clear event, or the event as received.
struct PagedEvent {
  boost::json::value json;
  bool undecryptable = false;
  bool store_damaged = false;  // undecryptable because the store could not check it: no key is missing
};

// {events, next, missingKeys}: a record per event, newest first as the server gave them, each
// followed by the record of an attached edit that carries its content; `next` is the end token
// only when the page held an event. `missingKeys` leaves out what the damaged store could not check.
boost::json::object history_page_result(std::string_view room_id, const std::vector<PagedEvent>& events,
                                        const std::optional<std::string>& end);

boost::asio::awaitable<base::Result<boost::json::value>> handle_history_page(const boost::json::value& payload,
                                                                            BridgeState& state,
                                                                            std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
