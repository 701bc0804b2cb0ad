/*
 * Converts power level content between JSON and `PowerLevels`, whose member initializers serve as
 * the defaults in both directions. Reading starts from a default object and overwrites what the
 * content holds, stopping at the first value or key that is refused. Writing compares against
 * another default object and emits the differences. A new level therefore needs its initializer,
 * an entry in the reader's list and a line in the writer.
 */
#include "matrix/power_levels.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "matrix/identifiers.h"

namespace json = boost::json;

namespace tovan::matrix {
namespace {

base::Failure expected_map(const json::value& value) {
  return base::fail("invalid type: " + base::describe_json_value(value) + ", expected a map");
}

// Reads `key` of `content` into `level` when present.
base::Status read_level(const json::object& content, std::string_view key, std::int64_t& level) {
  const json::value* value = base::member(content, key);
  // An absent key is no error: `level` keeps what it had, which for the caller is the default.
  if (!value) return base::ok();
  auto read = base::read_int64(*value);
  if (!read) return read.failure();
  level = *read;
  return base::ok();
}

// A map of levels; `check_key` refuses a key that is not what the map is keyed by.
template <typename CheckKey>
base::Status read_level_map(const json::object& content, std::string_view key,
                            std::map<std::string, std::int64_t>& out, CheckKey check_key) {
  const json::value* value = base::member(content, key);
  if (!value) return base::ok();
  const json::object* map = value->if_object();
  if (!map) return expected_map(*value);
  for (const auto& entry : *map) {
    // The key is checked before its level, so an entry with both wrong is reported for its key.
    if (auto checked = check_key(entry.key()); !checked) return checked;
    auto level = base::read_int64(entry.value());
    if (!level) return level.failure();
    out.insert_or_assign(std::string(entry.key()), *level);
  }
  return base::ok();
}

}  // namespace

base::Result<PowerLevels> read_power_levels(const json::value& content) {
  const json::object* object = content.if_object();
  if (!object) return expected_map(content);
  PowerLevels levels;
  // Pairs each key with the field it fills. The first entry spells out the pair type, from which
  // the others are deduced, so whichever entry stands first must name it. The order also decides
  // which error is reported when several levels are bad: "ban" before "kick".
  for (auto [key, level] : {std::pair<std::string_view, std::int64_t*>{"ban", &levels.ban},
                            {"events_default", &levels.events_default},
                            {"invite", &levels.invite},
                            {"kick", &levels.kick},
                            {"redact", &levels.redact},
                            {"state_default", &levels.state_default},
                            {"users_default", &levels.users_default}}) {
    if (auto read = read_level(*object, key, *level); !read) return read.failure();
  }
  // Event types are free-form, so no key of `events` is refused.
  auto any_key = [](std::string_view) { return base::ok(); };
  if (auto read = read_level_map(*object, "events", levels.events, any_key); !read) return read.failure();
  auto user_key = [](std::string_view key) -> base::Status {
    if (auto user = parse_user_id(key); !user) return user.failure();
    return base::ok();
  };
  if (auto read = read_level_map(*object, "users", levels.users, user_key); !read) return read.failure();
  if (const json::value* notifications = base::member(*object, "notifications")) {
    const json::object* map = notifications->if_object();
    if (!map) return expected_map(*notifications);
    // Of the notification levels just "room" is read; without it the default of 50 stands.
    if (auto read = read_level(*map, "room", levels.notifications_room); !read) return read.failure();
  }
  return levels;
}

json::object write_power_levels(const PowerLevels& levels) {
  const PowerLevels defaults;
  json::object content;
  auto level = [&](std::string_view key, std::int64_t value, std::int64_t fallback) {
    // With a default of 50 for "ban", 50 writes nothing and 60 writes "ban": 60.
    if (value != fallback) content[key] = value;
  };
  auto level_map = [&](std::string_view key, const std::map<std::string, std::int64_t>& map) {
    // An empty map is left out whole, but entries are not compared with a default: a user at level
    // 0 is still written while `users_default` is 0.
    if (map.empty()) return;
    json::object out;
    for (const auto& [name, value] : map) out[name] = value;
    content[key] = std::move(out);
  };
  level("ban", levels.ban, defaults.ban);
  level_map("events", levels.events);
  level("events_default", levels.events_default, defaults.events_default);
  level("invite", levels.invite, defaults.invite);
  level("kick", levels.kick, defaults.kick);
  level("redact", levels.redact, defaults.redact);
  level("state_default", levels.state_default, defaults.state_default);
  level_map("users", levels.users);
  level("users_default", levels.users_default, defaults.users_default);
  // The object is made for this one level, so at the default no empty "notifications" is written.
  if (levels.notifications_room != defaults.notifications_room)
    content["notifications"] = json::object{{"room", levels.notifications_room}};
  return content;
}

}  // namespace tovan::matrix
