#pragma once
// Matrix identifiers: user IDs, room IDs, event IDs, room aliases and server names.
// Every operation parses the identifiers it is given before it sends anything; a
// refusal carries one of the texts below, which callers show unchanged.
//
// The rules are lenient on purpose so that every identifier found in existing rooms
// stays usable: historical user IDs with any localpart character but NUL, room and
// event IDs without a server part, and no length limit (the homeserver judges that).

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/server_name.h"

namespace tovan::matrix {

inline constexpr std::string_view kLeadingSigilText = "leading sigil is incorrect or missing";
inline constexpr std::string_view kColonMissingText = "required colon is missing";
inline constexpr std::string_view kInvalidServerNameText =
    "server name is not a valid IP address or domain name";
inline constexpr std::string_view kInvalidCharactersText = "identifier contains invalid characters";

// A host name or bracketed IPv6 literal with an optional port (base/server_name.h).
using base::is_valid_server_name;

// "@localpart:server.name"; the localpart may hold anything but NUL and ":".
class UserId {
 public:
  const std::string& text() const { return text_; }
  std::string_view localpart() const;
  std::string_view server_name() const;
  friend bool operator==(const UserId&, const UserId&) = default;

 private:
  friend base::Result<UserId> parse_user_id(std::string_view text);
  explicit UserId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Refusals, in this order: no "@" sigil, no ":", a bad server name, NUL in the localpart.
base::Result<UserId> parse_user_id(std::string_view text);

// "!opaque" or "!opaque:server.name"; only the sigil and the absence of NUL are checked.
class RoomId {
 public:
  const std::string& text() const { return text_; }
  friend bool operator==(const RoomId&, const RoomId&) = default;

 private:
  friend base::Result<RoomId> parse_room_id(std::string_view text);
  explicit RoomId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

base::Result<RoomId> parse_room_id(std::string_view text);

// "$opaque" or, in early room versions, "$opaque:server.name".
class EventId {
 public:
  const std::string& text() const { return text_; }
  // Empty for IDs without a server part.
  std::string_view server_name() const;
  friend bool operator==(const EventId&, const EventId&) = default;

 private:
  friend base::Result<EventId> parse_event_id(std::string_view text);
  explicit EventId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Refusals: no "$" sigil; with a ":", a bad server name after the first one.
base::Result<EventId> parse_event_id(std::string_view text);

// "#localpart:server.name"
class RoomAlias {
 public:
  const std::string& text() const { return text_; }
  std::string_view localpart() const;
  std::string_view server_name() const;
  friend bool operator==(const RoomAlias&, const RoomAlias&) = default;

 private:
  friend base::Result<RoomAlias> parse_room_alias(std::string_view text);
  explicit RoomAlias(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Refusals, in this order: no "#" sigil, no ":", a bad server name, NUL in the localpart.
base::Result<RoomAlias> parse_room_alias(std::string_view text);

// What a join accepts: a room ID or a room alias, told apart by the sigil.
class RoomIdOrAlias {
 public:
  const std::string& text() const { return text_; }
  bool is_alias() const { return !text_.empty() && text_.front() == '#'; }
  friend bool operator==(const RoomIdOrAlias&, const RoomIdOrAlias&) = default;

 private:
  friend base::Result<RoomIdOrAlias> parse_room_id_or_alias(std::string_view text);
  explicit RoomIdOrAlias(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

base::Result<RoomIdOrAlias> parse_room_id_or_alias(std::string_view text);

}  // namespace tovan::matrix
