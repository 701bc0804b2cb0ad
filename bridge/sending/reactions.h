#pragma once
// Reactions: an m.reaction annotation put on a message, and the account's own annotations with
// one key taken back by redacting them. Both write what they did into the bridge's record of
// relation events at once, through the access the caller gives.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovan::matrix {
class Client;
class Encryption;
}  // namespace tovan::matrix

namespace tovan::bridge {

// The caller's record of relation events for the one room a command works on. Each call takes
// the record's lock briefly; a failure is the lock's text.
struct RoomRelations {
  // Records one event (a reaction, a redaction, an event of a fetched page).
  std::function<base::Status(const boost::json::value& event, bool replace)> record;
  // A copy of the relation events recorded for the room.
  std::function<base::Result<std::vector<boost::json::value>>()> copy;
};

// True for the account's own m.reaction that annotates `target` with `key` (exact texts).
bool is_own_reaction(std::string_view own_user_id, std::string_view target, std::string_view key,
                     const boost::json::value& event);

// Sends {"m.relates_to": {rel_type m.annotation, event_id, key}} as m.reaction through the
// encryption layer and records it; gives {} or the failure text.
boost::asio::awaitable<base::Result<boost::json::value>> send_reaction(
    std::shared_ptr<matrix::Client> client, std::shared_ptr<matrix::Encryption> encryption,
    std::optional<std::string> own_user_id, std::string room_id, std::string event_id, std::string key,
    RoomRelations relations);

// Redacts every own reaction with this target and key that the record holds, or else that the
// newest page of at most 200 events holds (the page is recorded too); gives {} also when there
// was none.
boost::asio::awaitable<base::Result<boost::json::value>> remove_reaction(
    std::shared_ptr<matrix::Client> client, std::shared_ptr<matrix::Encryption> encryption,
    std::optional<std::string> own_user_id, std::string room_id, std::string event_id, std::string key,
    RoomRelations relations);

}  // namespace tovan::bridge
