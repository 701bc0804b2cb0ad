#pragma once
// The Matrix bridge the program's core is built with.

#include "core/application.h"

namespace tovan::desktop {

// Until the Matrix bridge is part of the program, the factory gives a bridge that refuses every
// Matrix operation with one plain text and has no events: the program starts, shows its page and
// answers from the core, but cannot sign in.
core::BridgeFactory program_bridge_factory();

}  // namespace tovan::desktop
