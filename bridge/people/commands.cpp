/*
 * Binds the names of the people commands to their handlers through thin adapters that share one
 * signature. Coroutine handlers go through `run_to_completion` on the runtime's executor, while
 * `receipt_profiles` and `spaces` call theirs directly.
 */
#include "bridge/people/commands.h"

#include <boost/json.hpp>

#include <utility>

#include "bridge/people/invite_suggestions.h"
#include "bridge/people/profile.h"
#include "bridge/people/receipt_profiles.h"
#include "bridge/rooms/commands.h"
#include "bridge/rooms/spaces.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

// Reading the profile, uploading an avatar and looking up reader profiles are all given the same
// `account_avatar_cache()`, so they work on shared cache state.
base::Result<json::value> get_profile(BridgeState& state, BridgeRuntime& runtime, json::value) {
  return run_to_completion(runtime.executor(), handle_get_profile(state.client, account_avatar_cache()));
}

base::Result<json::value> set_display_name(BridgeState& state, BridgeRuntime& runtime, json::value payload) {
  return run_to_completion(runtime.executor(), handle_set_display_name(state.client, std::move(payload)));
}

base::Result<json::value> upload_avatar(BridgeState& state, BridgeRuntime& runtime, json::value payload) {
  return run_to_completion(runtime.executor(), handle_upload_avatar(state.client, std::move(payload), account_avatar_cache()));
}

base::Result<json::value> remove_avatar(BridgeState& state, BridgeRuntime& runtime, json::value) {
  return run_to_completion(runtime.executor(), handle_remove_avatar(state.client));
}

// The handler is an ordinary call that gets the executor itself, so it must not be wrapped in
// `run_to_completion` like its neighbours.
base::Result<json::value> receipt_profiles(BridgeState& state, BridgeRuntime& runtime, json::value payload) {
  return handle_receipt_profiles(state, runtime.executor(), account_avatar_cache(), payload);
}

// Passes a raw pointer, which is null when `state.client` is empty; the callee has to deal with
// that.
base::Result<json::value> spaces(BridgeState& state, BridgeRuntime&, json::value) {
  return list_joined_spaces(state.client.get());
}

}  // namespace

CommandList people_commands() {
  // Built once, on the first call, and kept for the life of the program.
  static const Command commands[] = {
      {"getProfile", get_profile},
      {"setDisplayName", set_display_name},
      {"uploadAvatar", upload_avatar},
      {"removeAvatar", remove_avatar},
      {"receiptProfiles", receipt_profiles},
      {"spaces", spaces},
      {"spaceList", spaces},
      {"inviteSuggestions",
       signed_in([](SignedInCommand c) { return suggest_invitees(c.payload, c.state, c.client); })},
  };
  return commands;
}

}  // namespace tovan::bridge
