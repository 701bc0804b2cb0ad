#pragma once
// The names the room management commands answer.

#include "bridge/command_table.h"

namespace tovan::bridge {

CommandList management_commands();

}  // namespace tovan::bridge
