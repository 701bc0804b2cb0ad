#pragma once
// Room state changes as short system lines: a "roomState" content for room
// settings, a "member" content for membership changes.

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovan::bridge {

// None for a type outside the known lists (the item is then shown as unsupported).
std::optional<boost::json::object> state_event_text(const boost::json::value& event, std::string_view event_type,
                                                    std::string_view sender);

boost::json::object room_state_content(std::string body, std::string_view event_type,
                                       std::optional<std::string> previous_value,
                                       std::optional<std::string> new_value);

}  // namespace tovan::bridge
