#pragma once
// This program replaces the global allocation functions (freed_blocks.cpp): while a watch is armed,
// every block freed is searched for the watched bytes.

#include <cstddef>
#include <span>

namespace tovan::testing {

// Starts counting freed blocks that hold `needle` (at most 64 bytes, copied).
void watch_freed_blocks(std::span<const unsigned char> needle);
// Stops the watch; the number of freed blocks that held the bytes.
int stop_watching_freed_blocks();

}  // namespace tovan::testing
