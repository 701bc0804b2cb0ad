/*
 * Replaces the plain global new and delete operators with malloc and free, so that a block can be
 * searched just before it is freed. watch_freed_blocks stores the needle and arms the search,
 * release() passes blocks through look_at, and stop_watching_freed_blocks disarms it and returns
 * the count.
 */
#include "tests/core_freed_memory/freed_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A fixed array, so storing or searching the needle allocates nothing inside the operators.
std::array<unsigned char, 64> g_needle{};
std::size_t g_needle_size = 0;
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

void look_at(const void* block, std::size_t size) noexcept {
  if (block == nullptr || !g_armed.load(std::memory_order_relaxed)) return;
  // A block counts once, however often it holds the needle.
  if (::memmem(block, size, g_needle.data(), g_needle_size) != nullptr) g_found.fetch_add(1);
}

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* block) noexcept {
  // The usable size can exceed the requested one, so the slack at the end is searched too.
  look_at(block, block ? ::malloc_usable_size(block) : 0);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace tovan::testing {

void watch_freed_blocks(std::span<const unsigned char> needle) {
  // A needle of 100 bytes is cut to its first 64.
  g_needle_size = std::min(needle.size(), g_needle.size());
  std::memcpy(g_needle.data(), needle.data(), g_needle_size);
  g_found = 0;
  g_armed = true;
}

int stop_watching_freed_blocks() {
  g_armed = false;
  return g_found.load();
}

}  // namespace tovan::testing
