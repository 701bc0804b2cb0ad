#pragma once
// The pieces of the command channel that later commands build on: payload
// readers, the forwarding of a command to the bridge with its epoch check, the
// timeline post-processing and the merge of history records from a command.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::core {

class Application;
struct Account;

// The largest payload, measured as compact JSON text.
inline constexpr std::size_t kCommandPayloadLimit = 16'777'216;

// The member's text when it is a string (an empty one too), else "<key> is required".
base::Result<std::string> required_payload_string(const boost::json::value& payload, std::string_view key);

// Some element of the array is an object whose `id` is the given text.
bool find_by_id(const boost::json::value& list, std::string_view id);

// Merges records into the account history in memory (history.bin is written by
// event collection); both check the epoch before and after taking the vault lock.
base::Status record_timeline_page(Application& app, Account& account, const boost::json::array& records);
base::Status merge_into_history(Application& app, Account& account, const boost::json::value& record);

// Sends a command to the bridge unchanged. A bridge error is returned as it is; a
// result that arrives after the account changed is discarded; timeline results
// get their `safeHtml`, and a page's history records go into the account history.
base::Result<boost::json::value> forward_command(Application& app, Account& account, std::string_view name,
                                                 boost::json::value payload);

// Sets content.safeHtml of one timeline item that has a text or caption to show.
void add_safe_html(boost::json::value& item);

}  // namespace tovan::core
