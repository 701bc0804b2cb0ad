#pragma once
// "inviteSuggestions": the people met in the user's joined rooms, for an invitation to one room,
// from the local store first and topped up by bounded background fetches of member lists.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "bridge/bridge_state.h"
#include "matrix/room.h"

namespace tovan::bridge {

inline constexpr std::size_t kSuggestionRooms = 128;
inline constexpr std::size_t kSuggestionPeople = 5000;
inline constexpr std::size_t kSuggestionFetches = 4;
inline constexpr std::chrono::seconds kSuggestionFetchLimit{4};
inline constexpr std::chrono::seconds kSuggestionWaitLimit{8};

struct InviteCandidate {
  std::string display_name;
  std::set<std::string> shared_rooms;  // room labels, byte-wise ascending
};

using CandidateMap = std::map<std::string, InviteCandidate>;

// Adds the members to the map (the user, the excluded and, once it is full, new people skipped);
// true when the bound turned someone away. The first real display name met wins.
bool merge_room_members(CandidateMap& candidates, const std::vector<matrix::RoomMember>& members,
                        std::string_view own_user_id, const std::set<std::string>& excluded,
                        const std::string& room_label);

// {"roomId": string or null} -> {"people": [{userId, displayName, sharedRooms}], "partial"}.
boost::asio::awaitable<base::Result<boost::json::value>> suggest_invitees(const boost::json::value& payload,
                                                                          BridgeState& state,
                                                                          std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
