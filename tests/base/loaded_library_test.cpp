#include "base/loaded_library.h"

#include <gtest/gtest.h>

namespace tovan::base {
namespace {

void placeholder() {}

TEST(LoadedLibrary, BindsWhatTheLibraryDefinesAndOnlyThat) {
  const auto library = LoadedLibrary::open("libz.so.1");
  ASSERT_TRUE(library);
  unsigned long (*crc)(unsigned long, const unsigned char*, unsigned) = nullptr;
  ASSERT_TRUE(library->bind(crc, "crc32"));
  EXPECT_EQ(crc(0, reinterpret_cast<const unsigned char*>("abc"), 3), 0x352441c2u);

  void (*absent)() = &placeholder;
  EXPECT_FALSE(library->bind(absent, "tovan_no_such_function"));
  EXPECT_EQ(absent, nullptr);
}

TEST(LoadedLibrary, AMissingLibraryGivesNothing) {
  EXPECT_FALSE(LoadedLibrary::open("libtovan-no-such-library.so.0"));
}

}  // namespace
}  // namespace tovan::base
