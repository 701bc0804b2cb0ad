#pragma once
// The record of the signed-in account, kept in current-session.json.

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tovan::core {

struct Session {
  std::string account_id;
  std::string user_id;
  std::string homeserver;  // canonical URL text
  std::string device_id;

  bool operator==(const Session&) const = default;
};

// The four members as texts; other members are ignored. Failure: the JSON
// reader's text (for example the missing member's name).
base::Result<Session> session_from_json(const boost::json::value& value);
boost::json::object session_to_json(const Session& session);

// nullopt when no session is saved; a file of the wrong shape is reported
// with the reader's text and kept.
base::Result<std::optional<Session>> load_current_session(const std::filesystem::path& config_dir);
base::Status save_current_session(const std::filesystem::path& config_dir, const Session& session);

}  // namespace tovan::core
