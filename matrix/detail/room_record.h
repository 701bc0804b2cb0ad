#pragma once
// The per-room record the sync engine keeps in state.sqlite3 (kind "room") and
// the names of the other kinds of stored values. Internal to the library.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "matrix/detail/encrypted_database.h"
#include "matrix/room.h"

namespace tovan::matrix::stored {

// Kinds of stored values (in clear; everything else is hidden or encrypted).
inline constexpr std::string_view kRoom = "room";
inline constexpr std::string_view kState = "state";          // scope room, group type, key type|state_key
inline constexpr std::string_view kStrippedState = "stripped_state";  // invite/knock state
inline constexpr std::string_view kAccountData = "account_data";      // scope "" or room, key type
inline constexpr std::string_view kReceipt = "receipt";      // scope room, group type, key type|user
inline constexpr std::string_view kPresence = "presence";    // scope "", key user
inline constexpr std::string_view kSync = "sync";            // scope "", key "position"
inline constexpr std::string_view kSession = "session";      // scope "", key "session"

struct RoomRecord {
  std::string room_id;
  std::string membership = "join";  // join, invite, leave, knock
  std::optional<std::vector<std::string>> heroes;  // from the server's summary
  std::optional<std::uint64_t> joined_count;
  std::optional<std::uint64_t> invited_count;
  std::uint64_t server_notifications = 0;
  std::uint64_t server_highlights = 0;
  UnreadCounts unread;
  std::optional<LatestEvent> latest;
  std::optional<std::string> prev_batch;
  bool members_complete = false;
  bool encryption_checked = false;  // the server said the room has no m.room.encryption
  bool is_direct_invite = false;
  std::vector<std::string> typing;
  std::optional<std::string> notification_mode;  // "all", "mentions", "mute"

  std::string to_json() const;
  static base::Result<RoomRecord> from_json(std::string_view text);
};

std::string state_key_of(std::string_view type, std::string_view state_key);
std::string receipt_key_of(std::string_view receipt_type, std::string_view user_id);

base::Result<std::optional<RoomRecord>> load_room(EncryptedDatabase& db, std::string_view room_id);
base::Status save_room(EncryptedDatabase& db, const RoomRecord& record);

}  // namespace tovan::matrix::stored
