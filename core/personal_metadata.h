#pragma once
// The account's personal metadata room as the core sees it: every saved item and settings change
// goes there as one record ("metadataWrite"), and `sync_metadata` replays the room's whole record
// history into the feature vault. The callers hold the Application's metadata lock, so this
// process never interleaves two of them.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace tovan::core {

class Application;
struct Account;

// More collected records than this with a further page pending ends a synchronisation.
inline constexpr std::size_t kMaxMetadataEntries = 100'000;

inline constexpr std::string_view kMetadataNeedsKeys =
    "Personal metadata needs encryption keys; existing bookmarks preserved";
inline constexpr std::string_view kInvalidMetadataPage = "Invalid metadata page";
inline constexpr std::string_view kExcessiveMetadataHistory = "Repeated or excessive metadata history";

// Sends one MetadataRecord ({kind: "saved", item, removed} or {kind: "settings", settings}) to the
// personal metadata room under a new transaction ID; the bridge finds or makes the room and adds
// the record's version. A bridge failure comes back as its text.
base::Status write_metadata_record(Application& app, const boost::json::object& record);

// Reads every page of the room, replays the records by (timestamp, event ID) and replaces the
// vault's `saved` (the items left standing, by room and event), `settings` (the last settings
// record; unchanged when there is none) and `metadataRoomId`, then writes vault.bin. Any failure
// before the replay leaves the vault, in memory and on disk, as it was.
base::Status sync_metadata(Application& app, Account& account);

}  // namespace tovan::core
