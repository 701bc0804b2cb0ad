#pragma once
// The names the nine expression media commands answer.

#include "bridge/command_table.h"

namespace tovan::bridge {

CommandList expressions_commands();

}  // namespace tovan::bridge
