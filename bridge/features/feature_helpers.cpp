#include "bridge/features/feature_helpers.h"

#include <boost/json/value.hpp>

#include <string>

#include "bridge/sign_in_text.h"

namespace json = boost::json;

namespace tovan::bridge {

base::Result<std::string_view> required_string(const json::value& payload, std::string_view key) {
  if (const json::object* object = payload.if_object()) {
    if (const json::value* value = object->if_contains(key); value != nullptr && value->is_string())
      return std::string_view(value->get_string());
  }
  return base::fail(std::string(key) + " is required");
}

base::Result<matrix::Client*> require_client(const BridgeState& state) {
  if (!state.client) return base::fail(std::string(kSignInFirstText));
  return state.client.get();
}

}  // namespace tovan::bridge
