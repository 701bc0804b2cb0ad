// What a staged attachment's reader leaves in the memory it frees. The global allocation
// functions are replaced for this program: while a check is armed, every block freed is searched
// for a stretch of the attachment's encrypted bytes.

#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "base/crypto.h"
#include "base/uuid.h"
#include "core/vault.h"
#include "tests/support/test_folder.h"

namespace {

constexpr std::size_t kNeedleSize = 32;
std::array<unsigned char, kNeedleSize> g_needle{};
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

void look_at(const void* block, std::size_t size) noexcept {
  if (block == nullptr || !g_armed.load(std::memory_order_relaxed)) return;
  if (::memmem(block, size, g_needle.data(), g_needle.size()) != nullptr) g_found.fetch_add(1);
}

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* block) noexcept {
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

namespace tovan::core {
namespace {

TEST(StagedAttachmentMemory, LoadingWipesTheEncryptedBytesBeforeFreeingThem) {
  testing::TestFolder root;
  auto vault = open_account_vault(root.path(), std::string("@alice:example.org") + '\0' + "DEVICEID",
                                  base::SecretView("correct horse"));
  ASSERT_TRUE(vault) << vault.error();
  const base::Uuid id = *base::parse_uuid("88888888888848888888888888888888");
  // Larger than one read, so a reader that grows its buffer frees a few on the way.
  std::string plaintext(300 * 1024, '\0');
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(write_staged_attachment(*vault, id, base::as_bytes(plaintext)));

  struct Case { std::size_t at; };  // where in the file the looked-for stretch starts
  for (const Case c : {Case{40}, Case{150 * 1024}, Case{300 * 1024 - 64}}) {
    {
      std::ifstream file(staged_attachment_path(*vault, id), std::ios::binary);
      std::string envelope((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      ASSERT_GT(envelope.size(), c.at + kNeedleSize);
      std::memcpy(g_needle.data(), envelope.data() + c.at, kNeedleSize);
      base::secure_zero(envelope);
    }
    g_found = 0;
    g_armed = true;
    auto loaded = load_staged_attachment(*vault, id, 100 * 1024 * 1024);
    g_armed = false;
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->size(), plaintext.size());
    EXPECT_EQ(std::memcmp(loaded->data(), plaintext.data(), plaintext.size()), 0);
    EXPECT_EQ(g_found.load(), 0) << "freed blocks holding the encrypted bytes at " << c.at;
  }

  // The check itself sees a block that is freed with those bytes in it.
  g_found = 0;
  g_armed = true;
  {
    std::string copy(100, 'x');
    std::memcpy(copy.data() + 10, g_needle.data(), kNeedleSize);
  }
  g_armed = false;
  EXPECT_GT(g_found.load(), 0);
}

}  // namespace
}  // namespace tovan::core
