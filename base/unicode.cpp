#include "base/unicode.h"

namespace tovan::base {
// Implementations follow.
}  // namespace tovan::base
