#pragma once
// A room's composer state in the feature vault: the draft (text, staged attachments, reply
// target, revision), the custom emoji picked while writing it, the emoji of a message being
// edited, and the preview of a staged image.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tovan::core {

class Application;
struct Account;

// The longest draft text kept, in UTF-8 bytes.
inline constexpr std::size_t kDraftTextLimit = 131'072;
// The most custom emoji one room's draft may register.
inline constexpr std::size_t kDraftEmojiLimit = 128;

// Stores the room's draft; an empty one (blank text, no attachment, no reply) removes the draft
// and the room's draft emoji.
base::Status save_draft(Application& app, Account& account, const boost::json::value& draft, std::string_view room_id);

// `registerEmoji`: records a picked image for the room's draft and answers the key the composer
// inserts, ":shortcode:" or, when that key already names another image, ":shortcode/h:" with h
// from the image's pack and mxc URI.
base::Result<std::string> register_draft_emoji(Application& app, Account& account, const boost::json::value& payload);

// The custom emoji of a message as it reads now in the account history; empty when unknown.
// The caller holds the vault lock.
class HistoryStore;
boost::json::object edited_message_emoji(const HistoryStore& history, std::string_view room_id,
                                         std::string_view event_id);

// True when the record has no text `mxcUri` or a different one.
bool emoji_image_differs(std::string_view mxc_uri, const boost::json::value& record);

// The emoji an edit is rendered with: the message's own, then the room's draft emoji.
base::Result<boost::json::object> edit_message(Application& app, Account& account, const boost::json::value& payload);

// The plaintext of a staged attachment for its preview (at most 100 MiB).
base::Result<base::Bytes> attachment_preview(Application& app, Account& account, std::string_view id);

}  // namespace tovan::core
