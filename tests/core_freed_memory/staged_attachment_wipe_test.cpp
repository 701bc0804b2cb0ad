// What a staged attachment's reader leaves in the memory it frees: every block freed while the
// reader runs is searched for a stretch of the attachment's encrypted bytes.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "base/uuid.h"
#include "core/vault.h"
#include "tests/core_freed_memory/freed_blocks.h"
#include "tests/support/test_folder.h"

namespace {

constexpr std::size_t kNeedleSize = 32;
std::array<unsigned char, kNeedleSize> g_needle{};

}  // namespace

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
    tovan::testing::watch_freed_blocks(g_needle);
    auto loaded = load_staged_attachment(*vault, id, 100 * 1024 * 1024);
    const int found = tovan::testing::stop_watching_freed_blocks();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->size(), plaintext.size());
    EXPECT_EQ(std::memcmp(loaded->data(), plaintext.data(), plaintext.size()), 0);
    EXPECT_EQ(found, 0) << "freed blocks holding the encrypted bytes at " << c.at;
  }

  // The check itself sees a block that is freed with those bytes in it.
  tovan::testing::watch_freed_blocks(g_needle);
  {
    std::string copy(100, 'x');
    std::memcpy(copy.data() + 10, g_needle.data(), kNeedleSize);
  }
  EXPECT_GT(tovan::testing::stop_watching_freed_blocks(), 0);
}

}  // namespace
}  // namespace tovan::core
