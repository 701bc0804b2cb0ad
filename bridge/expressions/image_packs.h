#pragma once
// Image packs (image collections): the content rules a pack must pass before it is written, the
// account's list of globally enabled packs, and the commands "imagePacksList", "imagePackGlobal"
// and "imagePackSave".

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

// "m.room.image_pack" or the older "im.ponies.room_emotes", compared exactly.
bool is_image_pack_event_type(std::string_view event_type);

// None when the content may be written, else the first rule it breaks (in the rules' order).
std::optional<std::string> validate_image_pack(const boost::json::value& content);

// The first state event that is an object with this `type` and `state_key` (both texts).
const boost::json::value* find_state_event(const std::vector<boost::json::value>& events, std::string_view event_type,
                                           std::string_view state_key);

// "m.image_pack.rooms", else "im.ponies.emote_rooms", else {"rooms": {}}; refused when not valid.
boost::asio::awaitable<base::Result<boost::json::object>> read_global_image_pack_rooms(matrix::Client& client);

boost::asio::awaitable<base::Result<boost::json::value>> handle_image_packs_list(std::shared_ptr<matrix::Client> client,
                                                                                const boost::json::value& payload);
boost::asio::awaitable<base::Result<boost::json::value>> handle_image_pack_global(
    std::shared_ptr<matrix::Client> client, const boost::json::value& payload);
boost::asio::awaitable<base::Result<boost::json::value>> handle_image_pack_save(std::shared_ptr<matrix::Client> client,
                                                                               const boost::json::value& payload);

// The answer of a save whose write replaced a change that landed after the revision check.
inline constexpr std::string_view kPackReplacedElsewhereText =
    "This image collection changed elsewhere while saving, and your save replaced that change. "
    "Reload to review it.";

// The answer of a save whose write went through but whose written event could not be read back, so
// that whether it replaced another change is unknown; the reason follows.
inline constexpr std::string_view kPackSavedUncheckedText =
    "This image collection was saved, but whether it replaced a change made elsewhere could not be checked: ";

// Where a test lets another writer act between the save's revision check and its write. Unset
// in the program; runs on the bridge's runtime.
struct ImagePackTestHooks {
  std::function<void()> after_revision_check;
};
ImagePackTestHooks& image_pack_test_hooks();

}  // namespace tovan::bridge
