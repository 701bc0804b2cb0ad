#pragma once
// The outbox: messages the user sent, kept in the feature vault until they are discarded, and
// delivered part by part through the bridge's durable send. Every part has a transaction ID fixed
// when the entry is made, so a delivery that stopped half-way (an error, the end of the process)
// is continued by the next retry without sending a part twice.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace tovan::core {

class Application;
struct Account;

// The message text limit in UTF-8 bytes, and the most attachments one message may carry.
inline constexpr std::size_t kOutboxTextLimit = 131'072;
inline constexpr std::size_t kOutboxAttachmentLimit = 100;

// `enqueue`: validates the message and its staged attachments, stores a new "pending" entry and
// answers it; for a draft revision that already has an unfinished entry, answers that entry.
base::Result<boost::json::value> enqueue_message(Application& app, Account& account,
                                                 const boost::json::value& payload);

// The first entry (in ascending order of id) of the same room, made from an equal draft, that is
// still "pending", "sending" or "failed".
std::optional<boost::json::value> find_reusable_outbox_entry(const boost::json::value* outbox,
                                                             const boost::json::value& entry);

// `retryOutbox`: one delivery pass over the entry's unsent parts; answers the entry as it ends,
// or the text of why it stopped (the entry is then "failed" with that text).
base::Result<boost::json::value> retry_outbox(Application& app, Account& account, std::string_view id);

// Sends the unsent parts in order, saving each part's event ID before the next one goes.
// `entry` is changed in place; the caller holds the outbox lock.
base::Status deliver_outbox_entry(boost::json::value& entry, Application& app, std::string_view id,
                                  Account& account);

// `discardOutbox`: stops a delivery in progress before its next part, then removes the entry.
base::Result<boost::json::value> discard_outbox(Application& app, Account& account, std::string_view id);

// The Matrix content of one part: the text part when `attachment` is null, else that
// attachment's part.
boost::json::object outbox_part_content(const boost::json::object& entry, const boost::json::object* attachment);

}  // namespace tovan::core
