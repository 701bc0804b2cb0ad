#pragma once
// One part of an outbox entry sent as one m.room.message under the transaction ID the core keeps
// for it, so that a retry of a part that already arrived gives back the same event. A file part
// is uploaded first (encrypted for a room that is or may be encrypted) and referenced from the
// content as "url" or "file".

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"

namespace tovan::matrix {
class Client;
class Encryption;
}  // namespace tovan::matrix

namespace tovan::bridge {

// Payload {roomId, transactionId, content, contentType}; `file` is borrowed until the awaitable
// completes (present, even empty, for a file part). Gives {"eventId": ...} or the failure text.
// Every event goes through the encryption layer's send, which encrypts for an encrypted room.
boost::asio::awaitable<base::Result<boost::json::value>> send_durable_content(
    boost::json::value payload, std::shared_ptr<matrix::Client> client,
    std::shared_ptr<matrix::Encryption> encryption, std::optional<base::ByteView> file);

}  // namespace tovan::bridge
