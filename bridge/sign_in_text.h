#pragma once
// The answer of every command that needs the signed-in account while there is none.

#include <string_view>

namespace tovan::bridge {

inline constexpr std::string_view kSignInFirstText = "Sign in before using the Matrix bridge.";

}  // namespace tovan::bridge
