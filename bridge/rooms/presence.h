#pragma once
// Presence labels: "online", "unavailable", "offline" or "unknown".

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

// The label for the content of an m.presence event.
std::string presence_label(const boost::json::value& content);

// The label of the user's presence event in the client's local store; "unknown" when
// the ID does not parse, nothing is stored or it cannot be read. No server request.
std::string direct_user_presence(const matrix::Client& client, std::string_view user_id);

}  // namespace tovan::bridge
