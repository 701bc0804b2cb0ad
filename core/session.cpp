/*
 * Converts the signed-in account's record to and from JSON and keeps it in one config file.
 * Loading reads the file and passes its value through session_from_json, so a malformed record is
 * refused as a whole, never returned half filled. Saving goes the other way through
 * session_to_json.
 */
#include "core/session.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json.h"
#include "core/config_files.h"

namespace tovan::core {
namespace {

constexpr std::string_view kSessionFile = "current-session.json";

// A missing member and one of the wrong type give different texts, and both name the field.
base::Result<std::string> required_text(const boost::json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  if (member == nullptr) return base::fail("missing field `" + std::string(key) + "`");
  auto text = base::read_string(*member);
  if (!text) return base::fail(text.error() + " for field `" + std::string(key) + "`");
  return text;
}

}  // namespace

base::Result<Session> session_from_json(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) {
    return base::fail("invalid type: " + base::describe_json_value(value) + ", expected a session object");
  }
  Session session;
  // Members are read in this order and the first bad one ends the loop: with userId and deviceId
  // both missing, the failure names userId.
  for (auto [key, field] : {std::pair{"accountId", &session.account_id}, std::pair{"userId", &session.user_id},
                            std::pair{"homeserver", &session.homeserver},
                            std::pair{"deviceId", &session.device_id}}) {
    auto text = required_text(*object, key);
    if (!text) return text.failure();
    *field = std::move(*text);
  }
  return session;
}

// The keys must stay equal to those session_from_json reads, or a saved session could not be
// loaded again.
boost::json::object session_to_json(const Session& session) {
  return boost::json::object{{"accountId", session.account_id},
                             {"userId", session.user_id},
                             {"homeserver", session.homeserver},
                             {"deviceId", session.device_id}};
}

base::Result<std::optional<Session>> load_current_session(const std::filesystem::path& config_dir) {
  auto value = read_config_json(config_dir, kSessionFile);
  if (!value) return value.failure();
  // No saved session is a success with an empty optional; callers must test both layers.
  if (!*value) return std::optional<Session>();
  auto session = session_from_json(**value);
  if (!session) return session.failure();
  return std::optional<Session>(std::move(*session));
}

base::Status save_current_session(const std::filesystem::path& config_dir, const Session& session) {
  return write_config_json(config_dir, kSessionFile, session_to_json(session));
}

}  // namespace tovan::core
