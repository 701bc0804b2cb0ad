#pragma once
// matrix::Room: a room as the local store knows it, read without the network.
// The two fetches (members, encryption state) ask the server once and merge simultaneous requests
// for the same room.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovan::matrix {

struct ClientCore;

enum class Membership { joined, invited, left, knocked, banned };
enum class EncryptionState { encrypted, unencrypted, unknown };
enum class NotificationMode { all, mentions, mute };

struct RoomMember {
  std::string user_id;
  std::string membership;  // "join", "invite", "leave", "ban", "knock"
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};

struct UnreadCounts {
  std::uint64_t messages = 0;       // events that count as messages after the user's read receipt
  std::uint64_t notifications = 0;  // of those (and other events), the ones the push rules notify for
  std::uint64_t highlights = 0;     // the ones whose push actions highlight
};

struct Receipt {
  std::string event_id;
  std::optional<std::int64_t> ts;
};

struct UserReceipt {
  std::string user_id;
  std::string event_id;
  std::optional<std::int64_t> ts;
};

struct LatestEvent {
  std::string event_id;
  std::string type;
  std::string sender;
  std::int64_t origin_server_ts = 0;
};

class Room {
 public:
  Room(std::shared_ptr<ClientCore> core, std::string room_id);

  const std::string& room_id() const { return room_id_; }
  Membership membership() const;

  // From m.room.create: the room type ("m.space" for a space), version and creators.
  std::optional<std::string> room_type() const;
  bool is_space() const;
  // "1" when the create event names none; "unknown" before a creation event is known.
  std::string room_version() const;
  // The sender (or an old version's content `creator`), then, in version 12 only, the content's
  // `additional_creators`; empty before a creation event is known.
  std::vector<std::string> creators() const;

  std::optional<std::string> name() const;  // non-empty m.room.name
  std::optional<std::string> topic() const;  // present even when empty
  std::optional<std::string> avatar_url() const;
  std::optional<std::string> canonical_alias() const;
  std::vector<std::string> pinned_events() const;

  // The display name by the Matrix hero rules.
  base::Result<std::string> display_name() const;
  std::vector<std::string> heroes() const;  // user IDs
  std::uint64_t joined_member_count() const;
  std::uint64_t invited_member_count() const;

  // Members from the local store; `active_only` keeps join and invite.
  base::Result<std::vector<RoomMember>> members(bool active_only = true) const;
  bool members_complete() const;
  // Completes the member list with GET /members when it is not complete yet.
  boost::asio::awaitable<base::Result<std::vector<RoomMember>>> load_members();

  EncryptionState encryption_state() const;
  // When unknown locally, asks the server for m.room.encryption once.
  boost::asio::awaitable<base::Result<EncryptionState>> request_encryption_state();

  // Marked in m.direct, or an invitation flagged is_direct.
  base::Result<bool> is_direct() const;
  // The user IDs under which the stored m.direct lists this room, in the content's order; empty
  // when it is listed nowhere or the stored content is not an object.
  base::Result<std::vector<std::string>> direct_targets() const;
  bool marked_unread() const;

  UnreadCounts unread_counts() const;
  std::optional<LatestEvent> latest_event() const;
  // The latest unthreaded receipt of a user ("m.read", "m.read.private").
  std::optional<Receipt> receipt(std::string_view receipt_type, std::string_view user_id) const;
  // The same, with a failed store read as its text.
  base::Result<std::optional<Receipt>> read_receipt(std::string_view receipt_type, std::string_view user_id) const;
  // Every stored unthreaded receipt of a type in the room, one per user, in store order.
  base::Result<std::vector<UserReceipt>> receipts(std::string_view receipt_type) const;
  std::vector<std::string> typing_users() const;

  // Raw JSON of a current state event / a room account-data event.
  base::Result<std::optional<std::string>> state_event(std::string_view type, std::string_view state_key) const;
  // Raw JSON of every current state event of a type, in the store's order.
  base::Result<std::vector<std::string>> state_events(std::string_view type) const;
  // A user's member event as stored, whatever its membership; none when the store has none.
  base::Result<std::optional<RoomMember>> member(std::string_view user_id) const;
  base::Result<std::optional<std::string>> account_data(std::string_view type) const;
  // The notification mode last worked out for the room from the push rules. Setting
  // a different one tells the room's observers (kNotificationModeChanged).
  std::optional<NotificationMode> cached_notification_mode() const;
  base::Status set_cached_notification_mode(NotificationMode mode);

  // The newest cached timeline events (JSON), oldest first.
  base::Result<std::vector<std::string>> latest_events(std::size_t limit) const;

 private:
  std::shared_ptr<ClientCore> core_;
  std::string room_id_;
};

}  // namespace tovan::matrix
