#pragma once
// The names the commands that send into a room answer: redactions, reactions and typing notices.

#include "bridge/command_table.h"

namespace tovan::bridge {

CommandList sending_commands();

}  // namespace tovan::bridge
