/*
 * Checks with one table of names and expected results how a desktop font name is cut down to its
 * family.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "desktop/platform/interface_font.h"

namespace tovan::desktop::platform {
namespace {

TEST(InterfaceFont, FamilyIsTheDesktopFontNameWithoutStyleOrSize) {
  struct Case { std::string_view name, family; };
  // Style words go but `Mono` stays, a comma ends the family, and a size alone gives an empty one.
  for (auto [name, family] : std::initializer_list<Case>{
         {"Cantarell 11", "Cantarell"},
         {"Noto Sans Bold Italic 10", "Noto Sans"},
         {"DejaVu Sans Mono 9", "DejaVu Sans Mono"},
         {"Ubuntu, Sans 11", "Ubuntu"},
         {"Inter", "Inter"},
         {"12", ""},
         {"", ""}}) {
    EXPECT_EQ(font_family_of(name), family) << name;
  }
}

}  // namespace
}  // namespace tovan::desktop::platform
