#include "base/json.h"

#include <boost/json.hpp>

namespace tovan::base {
// Implementations follow.
}  // namespace tovan::base
