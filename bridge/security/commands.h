#pragma once
// The names the verification, cross-signing, key backup and recovery commands answer.

#include "bridge/command_table.h"

namespace tovan::bridge {

CommandList security_commands();

}  // namespace tovan::bridge
