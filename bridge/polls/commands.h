#pragma once
// The names the poll commands answer.

#include "bridge/command_table.h"

namespace tovan::bridge {

CommandList polls_commands();

}  // namespace tovan::bridge
