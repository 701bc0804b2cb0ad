#pragma once
// The personal metadata room: an encrypted room whose only member is the account itself, found
// through the account-data pointer (or adopted, or created), checked before every use, and the
// three commands on it: "metadataRoom", "metadataPage" and "metadataWrite". The core is their only
// caller; what a record holds beyond `version` is the core's business.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/bridge_state.h"
#include "matrix/room.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

inline constexpr std::string_view kMetadataPointerType = "io.tovanchat.metadata_room";
inline constexpr std::string_view kMetadataRecordKey = "io.tovanchat.metadata";
inline constexpr std::string_view kMetadataMessageBody = "Tovan Chat personal metadata";
inline constexpr std::uint32_t kMetadataPageSize = 100;
inline constexpr std::chrono::seconds kMetadataPageTimeLimit{8};
inline constexpr std::string_view kMetadataPageTimedOut = "Personal metadata page timed out; retry synchronization";
inline constexpr std::string_view kMetadataRoomRefused =
    "Personal metadata room must be encrypted and contain only your account.";
inline constexpr std::string_view kOwnerMarkerMissing = "Personal metadata room ownership marker is missing.";
inline constexpr std::string_view kMissingMetadataRoom = "Missing metadata room";
inline constexpr std::string_view kMetadataRecordNotObject = "Personal metadata record must be a JSON object";

// The strict test, with the user-facing texts, in this order: the active members (the list
// completed from the homeserver) are exactly the own user ("Not signed in" without one), the room
// is encrypted, and an owner marker of the own user is in the local store. The name is not looked at.
boost::asio::awaitable<base::Status> validate_metadata_room(const matrix::Client& client, matrix::Room room);

// {"roomId"} of the personal metadata room: the pointed room when there is a pointer (checked,
// never replaced), else the first valid joined ".tovanchat" room (then pointed to), else a new room
// (pointed to once it is known and valid). Only the homeserver's not-found answer counts as no
// pointer: any other failed read ends here, so a second room is never made beside the first.
boost::asio::awaitable<base::Result<boost::json::value>> ensure_metadata_room(BridgeState& state);

// One event of a metadata page after decryption.
struct MetadataPageEvent {
  boost::json::value json;  // the clear event when decrypted, else as received (null when unreadable)
  bool encrypted = false;    // it arrived encrypted
  bool undecryptable = false;
  bool store_damaged = false;  // undecryptable because the store could not check it
};

// The MetadataPage {entries, next, missingKeys} of one backward page. Only records that arrived
// encrypted, were decrypted, were sent by `own_user_id` and carry version 1 (a JSON integer)
// become entries; undecryptable events are counted. `next` is `end` when the page held any event.
boost::json::object metadata_page_result(const std::vector<MetadataPageEvent>& events,
                                         const std::optional<std::string>& end, std::string_view own_user_id);

// Fails with the store's damage when the damaged store could not check an event of the page: read
// without that record, the bookmarks would be rebuilt wrong.
base::Status metadata_page_readable(const std::vector<MetadataPageEvent>& events);

// "metadataPage" {from}: one page of at most 100 events, newest first, within 8 seconds; a page
// that is not readable fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_metadata_page(const boost::json::value& payload,
                                                                             BridgeState& state,
                                                                             std::shared_ptr<matrix::Client> client);

// "metadataWrite" {data, transactionId} -> {roomId, eventId}: `data` (an object; absent or null is
// {}) goes out with `version` 1 as one encrypted message under the caller's transaction ID.
boost::asio::awaitable<base::Result<boost::json::value>> handle_metadata_write(const boost::json::value& payload,
                                                                              BridgeState& state,
                                                                              std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
