#pragma once
// Which events replace a message, and the message as last edited.

#include <boost/json/fwd.hpp>

#include <string_view>
#include <vector>

namespace tovan::matrix {
class Encryption;
}

namespace tovan::bridge {

// An "m.room.message" with an "m.replace" relation to the target's event ID, from the
// target's sender (and not from another room, where both name theirs), keeping the target's msgtype in its content and its new content,
// whose new content has a text body.
bool is_replacement_of(const boost::json::value& candidate, const boost::json::value& target);

// The accepted candidates themselves, in candidate order.
std::vector<const boost::json::value*> collect_replacements(const std::vector<boost::json::value>& candidates,
                                                            const boost::json::value& target);

// Overlays the latest accepted replacement (among `candidates` and the one the server
// attached under unsigned.m.relations.m.replace) on an "m.room.message" event: its
// content becomes the replacement's m.new_content, and io.tovanchat.edited and
// io.tovanchat.edit_timestamp are set beside it. Any other event is left alone.
void apply_latest_edit(boost::json::value& event, const std::vector<boost::json::value>& candidates);

// What became of the latest edit that the server attached to an event (unsigned → m.relations →
// m.replace). In an encrypted room it comes encrypted; it is opened in place.
enum class AttachedEdit { none, clear, opened, sealed };
// `sealed`: encrypted and no key is held, and the attached edit is left as it came.
AttachedEdit open_attached_edit(matrix::Encryption* encryption, std::string_view room_id,
                                boost::json::value& event);

}  // namespace tovan::bridge
