#pragma once
// The poll commands: "pollCreate", "pollVote" and "pollEnd" send one poll event each through the
// encryption layer and answer its event ID; "pollPage" reads a poll's start and one more page of
// its relations into the relation map and answers the start with every poll response and end the
// map holds for it. Votes and ends are echoed into the map at once, so the next page counts them.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

inline constexpr std::chrono::seconds kPollPageTimeout{8};

// One of the four commands by name; any other name gives "Unknown poll action".
boost::asio::awaitable<base::Result<boost::json::value>> handle_poll_command(std::string_view name,
                                                                             boost::json::value payload,
                                                                             BridgeState& state,
                                                                             std::shared_ptr<matrix::Client> client);

// Whether the recorded relations hold an end of this poll by its own sender.
bool poll_has_ended(const std::vector<boost::json::value>& relations, const boost::json::value& start);

// Every entry a distinct string naming one of the definition's answers (an empty list is valid).
bool validate_poll_selection(const boost::json::array& answers, const boost::json::object& definition);

// The poll responses and ends among the recorded relations that name this start.
std::vector<boost::json::value> select_poll_relations(const std::vector<boost::json::value>& relations,
                                                      const boost::json::value& start);

// The room's event IDs known to be redacted.
std::vector<std::string> redacted_ids_for_room(const RelationMap& map, std::string_view room_id);

}  // namespace tovan::bridge
