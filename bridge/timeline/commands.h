#pragma once
// The names the timeline commands answer: pages of events, edits, previews, thumbnails and the read position.

#include "bridge/command_table.h"

namespace tovan::bridge {

CommandList timeline_commands();

}  // namespace tovan::bridge
