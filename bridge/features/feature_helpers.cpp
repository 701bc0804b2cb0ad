#include "bridge/features/feature_helpers.h"

#include <boost/json/value.hpp>

#include <string>

#include "base/json.h"
#include "bridge/sign_in_text.h"

namespace json = boost::json;

namespace tovan::bridge {

base::Result<std::string_view> required_string(const json::value& payload, std::string_view key) {
  if (const json::string* text = base::string_member(payload, key)) return std::string_view(*text);
  return base::fail(std::string(key) + " is required");
}

base::Result<matrix::Client*> require_client(const BridgeState& state) {
  if (!state.client) return base::fail(std::string(kSignInFirstText));
  return state.client.get();
}

}  // namespace tovan::bridge
