#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace tovan::base {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("Not a digit");
  return c - '0';
}

TEST(Result, CarriesValueOrText) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Not a digit");
  EXPECT_EQ(bad.value_or(-1), -1);
  Result<std::unique_ptr<int>> moved = std::make_unique<int>(3);
  auto owned = std::move(moved).value();
  EXPECT_EQ(*owned, 3);
  Status status = bad.failure();
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Not a digit");
}

}  // namespace
}  // namespace tovan::base
