#pragma once
// The names the people commands answer: the own profile, reader profiles for read receipts,
// the joined spaces and invite suggestions.

#include "bridge/command_table.h"

namespace tovan::bridge {

// "getProfile", "setDisplayName", "uploadAvatar", "removeAvatar", "receiptProfiles", "spaces" and
// "spaceList" check the sign-in themselves, at their own step; "inviteSuggestions" needs it first.
CommandList people_commands();

}  // namespace tovan::bridge
