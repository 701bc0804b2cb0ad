#pragma once
// The poll tally: turns the bridge's page of one poll (its start, the related events the bridge
// holds, the redacted IDs, the next cursor and the missing-keys flag) into the view the poll
// dialog shows. Pure: it keeps nothing between calls, takes no locks and decrypts nothing.
// Both namings of poll events are read wherever they occur, even mixed within one poll.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan::core {

// The PollView of the page, or the text of why the start is not a poll that can be shown.
base::Result<boost::json::value> poll_page(const boost::json::value& page, std::string_view own_user_id);

// The plain text of a question or answer in either naming ("" when there is none).
std::string poll_text_value(const boost::json::value& value);

// origin_server_ts when it is an integer within int64, else 0.
std::int64_t poll_event_timestamp(const boost::json::value& event);

// Whether a related event takes part in the tally of `root`: not redacted, an m.reference to the
// root's event ID, not older than the root.
bool relates_to_poll(const boost::json::value& event, const boost::json::value& root,
                     const std::set<std::string, std::less<>>& redacted_ids);

// The earliest end by the poll's own sender among events that take part; none while open.
std::optional<std::int64_t> poll_end_time(const std::vector<const boost::json::value*>& related,
                                          const boost::json::value& root);

// A response of either naming sent no later than the end (when there is one).
bool is_counted_response(const boost::json::value& event, std::optional<std::int64_t> end_time);

}  // namespace tovan::core
