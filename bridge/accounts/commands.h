#pragma once
// The names the account commands answer: signing in, restoring a saved session, signing out.

#include "bridge/command_table.h"

namespace tovan::bridge {

CommandList accounts_commands();

}  // namespace tovan::bridge
