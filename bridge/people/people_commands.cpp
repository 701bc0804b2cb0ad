/*
 * Finds a command function by name and gives every handler the same plain signature, so a caller
 * can hold them all as one pointer type. Each adapter picks what its handler needs out of the
 * state and the runtime. The four profile coroutines go through run_to_completion, while the
 * reader and space commands are called directly. Payloads are handed on unread, so checking them
 * is left to the handlers.
 */
#include "bridge/people/people_commands.h"

#include <boost/json.hpp>

#include <utility>

#include "bridge/avatar_fetch.h"
#include "bridge/people/profile.h"
#include "bridge/people/receipt_profiles.h"
#include "bridge/rooms/spaces.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

AvatarCachePath avatar_cache() { return account_avatar_cache_file; }

base::Result<json::value> get_profile(BridgeState& state, BridgeRuntime& runtime, json::value) {
  return run_to_completion(runtime.executor(), handle_get_profile(state.client, avatar_cache()));
}

base::Result<json::value> set_display_name(BridgeState& state, BridgeRuntime& runtime, json::value payload) {
  return run_to_completion(runtime.executor(), handle_set_display_name(state.client, std::move(payload)));
}

base::Result<json::value> upload_avatar(BridgeState& state, BridgeRuntime& runtime, json::value payload) {
  return run_to_completion(runtime.executor(), handle_upload_avatar(state.client, std::move(payload), avatar_cache()));
}

base::Result<json::value> remove_avatar(BridgeState& state, BridgeRuntime& runtime, json::value) {
  return run_to_completion(runtime.executor(), handle_remove_avatar(state.client));
}

// Gets the executor itself, because its handler spawns background lookups there and answers
// without waiting for them.
base::Result<json::value> receipt_profiles(BridgeState& state, BridgeRuntime& runtime, json::value payload) {
  return handle_receipt_profiles(state, runtime.executor(), avatar_cache(), payload);
}

base::Result<json::value> spaces(BridgeState& state, BridgeRuntime&, json::value) {
  return list_joined_spaces(state.client.get());
}

}  // namespace

PeopleCommand people_command(std::string_view name) {
  static constexpr std::pair<std::string_view, PeopleCommand> kCommands[] = {
      {"getProfile", get_profile},
      {"setDisplayName", set_display_name},
      {"uploadAvatar", upload_avatar},
      {"removeAvatar", remove_avatar},
      {"receiptProfiles", receipt_profiles},
      {"spaces", spaces},
      {"spaceList", spaces},
  };
  // The match is exact, case included. Two of the names lead to the same function, `spaces`.
  for (const auto& [known, command] : kCommands)
    if (known == name) return command;
  return nullptr;
}

}  // namespace tovan::bridge
