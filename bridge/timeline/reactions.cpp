/*
 * Collects reaction events into counts and names per target event and key, then writes them out as
 * JSON in a fixed order. Each call adds to the index without remembering event IDs, so a caller
 * must pass a given event once.
 */
#include "bridge/timeline/reactions.h"

#include <boost/json.hpp>

#include <algorithm>

#include "bridge/event_json.h"

namespace tovan::bridge {
namespace json = boost::json;

std::string member_display_name(const std::vector<PageMember>& members, std::string_view user_id) {
  for (const PageMember& member : members) {
    if (member.user_id != user_id) continue;
    // The first entry for the user decides: without a display name the search ends and the
    // localpart is used.
    if (member.display_name) return *member.display_name;
    break;
  }
  return user_localpart(user_id);
}

void aggregate_reactions(ReactionIndex& index, const json::value& event, const std::vector<PageMember>& members,
                         const std::optional<std::string>& own_user_id) {
  const json::value* relation = json_path(event, {"content", "m.relates_to"});
  if (!relation || !relation->is_object()) return;
  if (json_text(base::member(relation, "rel_type")) != "m.annotation") return;
  auto target = json_text(base::member(relation, "event_id"));
  auto key = json_text(base::member(relation, "key"));
  if (!target || !key) return;
  const std::string sender(json_text(base::member(event, "sender")).value_or(kUnknownSender));
  std::string name = member_display_name(members, sender);
  // Creates missing entries, so it must come after the checks; otherwise ignored events would
  // leave empty groups behind.
  ReactionGroupRecord& group = index[std::string(*target)][std::string(*key)];
  ++group.count;
  if (own_user_id && *own_user_id == sender) group.mine = true;
  // Names are compared, not user IDs. Two events from Ann and one from Ben give a count of 3 and
  // the names Ann and Ben; two users both called Ann share one entry.
  if (std::find(group.names.begin(), group.names.end(), name) == group.names.end())
    group.names.push_back(std::move(name));
}

json::object reaction_group_json(std::string_view key, const ReactionGroupRecord& group) {
  json::array names;
  for (const auto& name : group.names) names.emplace_back(name);
  return json::object{
      {"emoji", key}, {"count", group.count}, {"isMine", group.mine}, {"senderDisplayNames", std::move(names)}};
}

json::array reaction_groups(const ReactionKeys& keys) {
  std::vector<const ReactionKeys::value_type*> entries;
  for (const auto& entry : keys) entries.push_back(&entry);
  // The map has no fixed order, so sorting keeps the output the same between calls. Pointers are
  // sorted to avoid copying the groups.
  std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  json::array out;
  for (auto* entry : entries) out.emplace_back(reaction_group_json(entry->first, entry->second));
  return out;
}

}  // namespace tovan::bridge
