#include "base/lockable.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovan::base {
namespace {

TEST(Lockable, GivesAccessUnderTheLock) {
  Lockable<std::vector<int>> numbers("Numbers unavailable", std::vector<int>{1, 2});
  {
    auto guard = numbers.lock();
    ASSERT_TRUE(guard.ok());
    (*guard)->push_back(3);
  }
  auto size = numbers.with([](std::vector<int>& v) { return v.size(); });
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 3u);
  Status added = numbers.with([](std::vector<int>& v) { v.push_back(4); });
  EXPECT_TRUE(added.ok());
  // A Result returned by the section passes through without nesting.
  Result<int> checked = numbers.with([](std::vector<int>& v) -> Result<int> {
    if (v.size() > 3) return fail("Too many");
    return 0;
  });
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "Too many");
  EXPECT_FALSE(numbers.broken());
}

TEST(Lockable, ExceptionInLockedSectionBreaksIt) {
  Lockable<std::string> text("Sound selection unavailable", "chime.wav");
  EXPECT_THROW(text.with([](std::string& s) {
                 s.clear();
                 throw std::runtime_error("half done");
               }),
               std::runtime_error);
  EXPECT_TRUE(text.broken());
  auto guard = text.lock();
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error(), "Sound selection unavailable");
  EXPECT_EQ(text.lock("Sound cache unavailable").error(), "Sound cache unavailable");
  auto read = text.with([](std::string& s) { return s; });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Sound selection unavailable");
  auto attempt = text.try_lock();
  ASSERT_FALSE(attempt.ok());
  EXPECT_EQ(attempt.error(), "Sound selection unavailable");
}

TEST(Lockable, GuardUnwoundByExceptionBreaksIt) {
  Lockable<int> value("Value unavailable", 1);
  try {
    auto guard = value.lock();
    ASSERT_TRUE(guard.ok());
    **guard = 2;
    throw std::logic_error("fault");
  } catch (const std::logic_error&) {
  }
  EXPECT_TRUE(value.broken());
  // An exception caught inside the section does not break it.
  Lockable<int> other("Other unavailable", 1);
  auto result = other.with([](int& v) {
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
      v = 5;
    }
    return v;
  });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 5);
  EXPECT_FALSE(other.broken());
}

TEST(Lockable, TryLockReportsBusy) {
  Lockable<int> value("Value unavailable", 0);
  auto held = value.lock();
  ASSERT_TRUE(held.ok());
  std::optional<bool> got;
  std::thread other([&] {
    auto attempt = value.try_lock();
    got = attempt.ok() && attempt->has_value();
  });
  other.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace tovan::base
