#pragma once
// Deleting one event of a joined room with a Matrix redaction (no reason).

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <memory>
#include <string_view>

#include "base/result.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

// The room by joined_room's rules, then the event ID by the library's rule; gives {} or the
// failure text. Each call is a new redaction request under a new transaction ID.
boost::asio::awaitable<base::Result<boost::json::value>> redact_room_event(std::shared_ptr<matrix::Client> client,
                                                                          std::string room_id, std::string event_id);

// A transaction ID for a request the caller does not repeat: random, never reused.
std::string fresh_transaction_id();

}  // namespace tovan::bridge
