#pragma once
// Reactions of a timeline page: gathered once into an index by target event, then
// turned into each item's sorted groups.

#include <boost/json/array.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovan::bridge {

// A room member as the page looked it up for one of its senders.
struct PageMember {
  std::string user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};

struct ReactionGroupRecord {
  std::vector<std::string> names;  // each once, in the order first met
  std::uint64_t count = 0;         // reaction events, not reactors
  bool mine = false;
};

using ReactionKeys = std::unordered_map<std::string, ReactionGroupRecord>;
using ReactionIndex = std::unordered_map<std::string, ReactionKeys>;  // by target event ID

// The member's display name, else the user ID's localpart.
std::string member_display_name(const std::vector<PageMember>& members, std::string_view user_id);

// Counts an m.annotation relation into the index; anything else changes nothing.
void aggregate_reactions(ReactionIndex& index, const boost::json::value& event,
                         const std::vector<PageMember>& members, const std::optional<std::string>& own_user_id);

boost::json::object reaction_group_json(std::string_view key, const ReactionGroupRecord& group);
// Sorted by key, byte for byte.
boost::json::array reaction_groups(const ReactionKeys& keys);

}  // namespace tovan::bridge
