#pragma once
// The bridge object the core holds: its runtime, its state behind one lock and
// its event queue. Creation runs the cache housekeeping first, while this
// process holds the data folder's bridge lock (the single running instance).

#include <memory>

#include "base/result.h"
#include "bridge/matrix_bridge.h"

namespace tovan::bridge {

base::Result<std::shared_ptr<MatrixBridge>> create_bridge();

}  // namespace tovan::bridge
