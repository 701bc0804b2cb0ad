#pragma once
// Writing to a room (`client.api()`): messages, redactions, receipts and read markers.
// Events carry the caller's transaction ID. State events and typing go through
// matrix/client_operations.h.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/identifiers.h"

namespace tovan::matrix {

// PUT /rooms/{roomId}/send/{eventType}/{txnId}. The server answers a repeated transaction ID
// of the same session with the event it already made, so a retry never sends twice.
boost::asio::awaitable<base::Result<EventId>> send_message_event(Api& api, const RoomId& room,
                                                                 std::string_view event_type,
                                                                 const boost::json::object& content,
                                                                 std::string_view transaction_id);

// PUT /rooms/{roomId}/redact/{eventId}/{txnId}
boost::asio::awaitable<base::Result<EventId>> redact_event(Api& api, const RoomId& room, const EventId& event,
                                                           std::optional<std::string> reason,
                                                           std::string_view transaction_id);

enum class ReceiptType { read, read_private };

// POST /rooms/{roomId}/receipt/{receiptType}/{eventId}; unthreaded unless a thread is named.
boost::asio::awaitable<base::Status> send_receipt(Api& api, const RoomId& room, ReceiptType type,
                                                  const EventId& event,
                                                  std::optional<std::string> thread_id = std::nullopt);

struct ReadMarkers {
  std::optional<EventId> fully_read;    // m.fully_read
  std::optional<EventId> read;          // m.read
  std::optional<EventId> read_private;  // m.read.private
};

// POST /rooms/{roomId}/read_markers with the markers that are set.
boost::asio::awaitable<base::Status> set_read_markers(Api& api, const RoomId& room, const ReadMarkers& markers);

}  // namespace tovan::matrix
