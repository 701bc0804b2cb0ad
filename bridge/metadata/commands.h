#pragma once
// The names the personal metadata room commands answer; each pauses the sync task.

#include "bridge/command_table.h"

namespace tovan::bridge {

CommandList metadata_commands();

}  // namespace tovan::bridge
