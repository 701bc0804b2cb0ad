/*
 * Checks when the field "io.tovanchat.cosmetics" may be set, by passing pairs of capabilities and
 * versions answers to may_set_profile_field and comparing the verdict.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "matrix/profiles.h"

namespace tovan::matrix {
namespace {

namespace json = boost::json;

TEST(ProfileFieldPermission, FollowsTheCapabilityThenTheVersions) {
  struct Case { std::string_view capabilities, versions; bool allowed; };
  // These versions alone do not permit the field, so a true next to them can only come from the
  // capability.
  constexpr std::string_view kOld = R"({"versions":["r0.6.1","v1.1","v1.15"]})";
  // The capability wins over v1.16 when it is disabled or has no "enabled" key. An "allowed" list
  // is complete, so an empty one refuses everything, while "disallowed" refuses just what it
  // names.
  for (auto [capabilities, versions, allowed] : std::initializer_list<Case>{
         {R"({"capabilities":{"m.profile_fields":{"enabled":true}}})", kOld, true},
         {R"({"capabilities":{"m.profile_fields":{"enabled":false}}})", R"({"versions":["v1.16"]})", false},
         {R"({"capabilities":{"m.profile_fields":{}}})", R"({"versions":["v1.16"]})", false},
         {R"({"capabilities":{"m.profile_fields":{"enabled":true,"allowed":["io.tovanchat.cosmetics"]}}})", kOld, true},
         {R"({"capabilities":{"m.profile_fields":{"enabled":true,"allowed":["m.tz"]}}})", kOld, false},
         {R"({"capabilities":{"m.profile_fields":{"enabled":true,"allowed":[],"disallowed":[]}}})", kOld, false},
         {R"({"capabilities":{"m.profile_fields":{"enabled":true,"disallowed":["io.tovanchat.cosmetics"]}}})", kOld,
          false},
         {R"({"capabilities":{"m.profile_fields":{"enabled":true,"disallowed":["displayname"]}}})", kOld, true},
         // Without the capability, the server's versions decide.
         {R"({"capabilities":{}})", kOld, false},
         {R"({"capabilities":{}})", R"({"versions":["v1.16"]})", true},
         {R"({"capabilities":{}})", R"({"versions":["v1.17"]})", true},
         {R"({"capabilities":{}})", R"({"versions":["v2.0"]})", true},
         {R"({"capabilities":{}})", R"({"versions":["v1.6"]})", false},
         {R"({"capabilities":{}})", R"({"versions":["1.16"]})", false},
         {R"({"capabilities":{}})", R"({"versions":[],"unstable_features":{"uk.tcpip.msc4133":true}})", true},
         {R"({"capabilities":{}})", R"({"versions":[],"unstable_features":{"uk.tcpip.msc4133.stable":true}})", true},
         {R"({"capabilities":{}})", R"({"versions":[],"unstable_features":{"uk.tcpip.msc4133":false}})", false},
         {R"({})", R"({})", false},
       }) {
    // Version numbers are compared as numbers, major part first: v2.0 passes, and v1.6 fails
    // although it sorts after v1.16 as text. The leading "v" is required, so "1.16" does not
    // count.
    EXPECT_EQ(may_set_profile_field(json::parse(capabilities), json::parse(versions), "io.tovanchat.cosmetics"),
              allowed)
        << capabilities << " " << versions;
  }
}

}  // namespace
}  // namespace tovan::matrix
