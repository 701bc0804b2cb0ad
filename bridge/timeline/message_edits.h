#pragma once
// Message edits ("editMessage"): the user's own text message, or the caption of an own
// attachment, gets an "m.replace" replacement built on the message as last edited.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::bridge {

inline constexpr std::string_view kNotEditableText =
    "Only your own non-deleted text messages or attachment captions can be edited.";
inline constexpr std::string_view kEmptyEditText = "An edited message cannot be empty.";

// An own "m.room.message" of msgtype m.text, m.file, m.image, m.video or m.audio that is not
// redacted. `own_user_id` none: nothing is editable.
bool is_editable_message(const boost::json::value& event, const std::optional<std::string>& own_user_id);

// The message as it shall now read (the replacement's m.new_content): a copy of `content` with the
// new body (an attachment keeps its file name as body when the new caption is blank) and, when not
// blank, the HTML version.
boost::json::object message_text_parts(const boost::json::object& content, std::string_view body,
                                       std::optional<std::string_view> formatted_body);

// What is sent: the replacement with "* " before its body, the replacement itself as
// m.new_content, and the m.replace relation to `event_id`.
boost::json::object replacement_event_content(const boost::json::object& new_content, std::string_view event_id);

// {"roomId", "eventId", "body", "formattedBody"?, "transactionId"} -> {"eventId"} of the
// replacement, sent encrypted in an encrypted room.
boost::asio::awaitable<base::Result<boost::json::value>> handle_edit_message(const boost::json::value& payload,
                                                                             BridgeState& state,
                                                                             std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
