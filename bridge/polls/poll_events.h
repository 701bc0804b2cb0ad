#pragma once
// The three poll events as this client sends them (created under the unstable names; votes and
// ends follow the naming of their poll's start) and the reading of a start in either naming.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan::bridge {

inline constexpr std::string_view kUnstablePollStartType = "org.matrix.msc3381.poll.start";
inline constexpr std::string_view kPollUnavailableText = "This poll is unavailable or removed.";

// A start of either type, not redacted, with a definition object under the first of
// org.matrix.msc3381.poll.start, m.poll, m.poll.start that is present: that definition (a copy),
// else "This poll is unavailable or removed." or "Invalid poll".
base::Result<boost::json::object> load_poll_start(const boost::json::value& event);

// The start's content: the fallback text and the definition, answers "answer-0", "answer-1", ...
// Question and answers come trimmed.
boost::json::object poll_start_content(std::string_view question, const std::vector<std::string>& answers,
                                       std::uint64_t max_selections, bool undisclosed);

// A start whose type begins with "org.matrix." gets unstable votes and ends.
bool uses_unstable_names(std::string_view start_type);

// The response (vote) and end contents, related to the start by m.reference; their event types.
boost::json::object poll_response_content(std::string_view start_id, const boost::json::array& answers, bool unstable);
boost::json::object poll_end_content(std::string_view start_id, bool unstable);
std::string_view poll_response_type(bool unstable);
std::string_view poll_end_type(bool unstable);

// The definition's max_selections when a non-negative integer, else 1.
std::uint64_t definition_max_selections(const boost::json::object& definition);

}  // namespace tovan::bridge
