#pragma once
// The HTML version of an outgoing message, in the form m.room.message defines.

#include <boost/json/fwd.hpp>

#include <optional>
#include <string_view>

namespace tovan::bridge {

// Sets `format` and `formatted_body` when the HTML is not blank; leaves the content
// unchanged otherwise.
void add_formatted_body(boost::json::object& content, std::optional<std::string_view> formatted_body);

}  // namespace tovan::bridge
