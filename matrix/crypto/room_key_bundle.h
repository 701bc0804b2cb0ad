#pragma once
// Room key bundles: the keys of a room's earlier messages that an inviter's
// device shares with an invitation (MSC4268, unstable names). The inviter
// uploads the bundle as an encrypted attachment and names it in an
// Olm-encrypted to-device message to each of the invitee's devices; the
// invitee keeps that message and, once it accepts an invitation from that
// very user, downloads the bundle and imports the room's sessions as keys it
// has only the inviter's word for.
//
// The reader here is pure; the crypto machine keeps the messages and imports
// (room_key_bundle.cpp), and matrix::Encryption downloads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan::matrix::crypto {

// The bundle message's type: the proposal's unstable name, and the stable one
// that current senders already use. Both are taken alike.
inline constexpr std::string_view kRoomKeyBundleType = "io.element.msc4268.room_key_bundle";
inline constexpr std::string_view kStableRoomKeyBundleType = "m.room_key_bundle";
inline bool is_room_key_bundle_type(std::string_view type) {
  return type == kRoomKeyBundleType || type == kStableRoomKeyBundleType;
}
// The largest bundle that is downloaded; a larger one is aborted while it streams.
inline constexpr std::size_t kMaxRoomKeyBundleBytes = 32u << 20;
// A bundle that arrives this long after the join it belongs to is not taken.
inline constexpr std::int64_t kRoomKeyBundleWindowMs = 24LL * 60 * 60 * 1000;

// One Megolm session of a bundle, in the key-export form.
struct BundledRoomKey {
  std::string room_id;
  std::string session_id;
  std::string sender_key;        // Curve25519 key of the session's creator, as the inviter claims
  std::string claimed_ed25519;   // likewise
  std::string session_key;       // the exported session; zeroed on destruction
  BundledRoomKey() = default;
  BundledRoomKey(BundledRoomKey&&) = default;
  BundledRoomKey& operator=(BundledRoomKey&&) = default;
  ~BundledRoomKey();
};

struct RoomKeyBundle {
  std::vector<BundledRoomKey> room_keys;  // those of the room asked for, well formed
  std::size_t other_rooms = 0;            // sessions of other rooms, left out
  std::size_t malformed = 0;              // entries that are not a Megolm session export
  std::size_t withheld = 0;
};

// Reads a decrypted bundle for one room: a JSON object with a `room_keys`
// array (and optionally `withheld`). Text that is not such an object is a
// failure; sessions of other rooms and malformed entries are counted, never
// taken.
base::Result<RoomKeyBundle> read_room_key_bundle(std::string_view json_text, std::string_view room_id);

// What became of a bundle this device was sent, as kept in the crypto store
// (the one report of each failure; nothing in it is key material).
struct RoomKeyBundleReport {
  enum class State { waiting, imported, refused };
  std::string room_id;
  std::string sender;          // the inviting user
  std::string sender_device;   // the device that sent it
  State state = State::waiting;
  std::string reason;          // why it was refused
  std::size_t imported = 0;    // sessions taken from it
};

}  // namespace tovan::matrix::crypto
