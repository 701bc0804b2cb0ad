/*
 * Checks identifier text and, when it passes, wraps an unchanged copy in the matching class. The
 * constructors are private, so text becomes such an object through a parse function, and the
 * accessors rely on what that function checked. User IDs and aliases share one strict check, while
 * room and event IDs have looser ones. The accessors cut views out of the stored text, so a view
 * must not outlive its object.
 */
#include "matrix/identifiers.h"

#include <string>

namespace tovan::matrix {
namespace {

// The text after the first ":" of an identifier, or npos when there is none.
std::size_t first_colon(std::string_view text) { return text.find(':'); }

// The shared rule of user IDs and room aliases: sigil, colon, server name, then no
// NUL in the localpart.
base::Status check_scoped_identifier(std::string_view text, char sigil) {
  if (text.empty() || text.front() != sigil) return base::fail(std::string(kLeadingSigilText));
  // The first colon splits the text and later ones belong to the server part:
  // "@ann:example.org:8448" gives "ann" and "example.org:8448".
  const std::size_t colon = first_colon(text);
  if (colon == std::string_view::npos) return base::fail(std::string(kColonMissingText));
  if (!is_valid_server_name(text.substr(colon + 1))) {
    return base::fail(std::string(kInvalidServerNameText));
  }
  if (text.substr(1, colon - 1).find('\0') != std::string_view::npos) {
    return base::fail(std::string(kInvalidCharactersText));
  }
  return base::ok();
}

std::string_view localpart_of(std::string_view text) {
  // Relies on a colon being there, which check_scoped_identifier has ensured for both callers. For
  // "@ann:example.org" the colon is at 4, so 3 characters from position 1 give "ann".
  const std::size_t colon = first_colon(text);
  return text.substr(1, colon - 1);
}

std::string_view server_part_of(std::string_view text) {
  const std::size_t colon = first_colon(text);
  // Event IDs may lack a colon, hence the empty result here.
  return colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
}

}  // namespace

std::string_view UserId::localpart() const { return localpart_of(text_); }
std::string_view UserId::server_name() const { return server_part_of(text_); }

base::Result<UserId> parse_user_id(std::string_view text) {
  if (auto status = check_scoped_identifier(text, '@'); !status) return status.failure();
  return UserId(std::string(text));
}

base::Result<RoomId> parse_room_id(std::string_view text) {
  if (text.empty() || text.front() != '!') return base::fail(std::string(kLeadingSigilText));
  if (text.find('\0') != std::string_view::npos) return base::fail(std::string(kInvalidCharactersText));
  return RoomId(std::string(text));
}

std::string_view EventId::server_name() const { return server_part_of(text_); }

base::Result<EventId> parse_event_id(std::string_view text) {
  if (text.empty() || text.front() != '$') return base::fail(std::string(kLeadingSigilText));
  const std::size_t colon = first_colon(text);
  if (colon != std::string_view::npos && !is_valid_server_name(text.substr(colon + 1))) {
    return base::fail(std::string(kInvalidServerNameText));
  }
  return EventId(std::string(text));
}

std::string_view RoomAlias::localpart() const { return localpart_of(text_); }
std::string_view RoomAlias::server_name() const { return server_part_of(text_); }

base::Result<RoomAlias> parse_room_alias(std::string_view text) {
  if (auto status = check_scoped_identifier(text, '#'); !status) return status.failure();
  return RoomAlias(std::string(text));
}

base::Result<RoomIdOrAlias> parse_room_id_or_alias(std::string_view text) {
  // Empty text takes the room ID branch and is refused there for its missing sigil.
  if (!text.empty() && text.front() == '#') {
    auto alias = parse_room_alias(text);
    if (!alias) return alias.failure();
  } else {
    auto room = parse_room_id(text);
    if (!room) return room.failure();
  }
  return RoomIdOrAlias(std::string(text));
}

}  // namespace tovan::matrix
