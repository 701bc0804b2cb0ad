// The root warning says what the page's web process keeps of root's powers, and only to root.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/platform/web_sandbox.h"

namespace {

using tovan::desktop::platform::root_warning;

// Compares the whole text, so a change to either fixed part must be made here too. For user 0 the
// names are joined by a comma and a space in the order given, and an empty list turns the middle
// into "keeping none of root's capabilities". User 1000 gets no text, even with a capability left.
TEST(RootWarning, NamesTheCapabilitiesLeftAndOnlyToRoot) {
  struct Case {
    uid_t user;
    std::vector<std::string> left;
    std::optional<std::string> said;
  };
  const std::string start = "Tovan Chat is running as root: the page's web process runs as root too, inside its sandbox, ";
  const std::string end = ". Run the program as an ordinary user.";
  for (const auto& c : std::vector<Case>{
           {0, {"CAP_NET_ADMIN", "CAP_SYS_ADMIN"}, start + "keeping these of root's capabilities: CAP_NET_ADMIN, CAP_SYS_ADMIN" + end},
           {0, {"CAP_SYS_ADMIN"}, start + "keeping these of root's capabilities: CAP_SYS_ADMIN" + end},
           {0, {}, start + "keeping none of root's capabilities" + end},
           {1000, {"CAP_NET_ADMIN"}, std::nullopt},
           {1000, {}, std::nullopt}}) {
    EXPECT_EQ(root_warning(c.user, c.left), c.said) << c.user << " with " << c.left.size();
  }
}

}  // namespace
