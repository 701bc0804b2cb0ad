// Whether a notification may alert the user now.

#include <boost/json.hpp>

#include "core/presentation.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// A non-negative integer member (no fraction, no exponent), else the fallback.
std::uint64_t minutes_or(const json::object* settings, std::string_view key, std::uint64_t fallback) {
  // Settings that are not an object arrive here as null and take the fallback like a missing
  // member.
  if (!settings) return fallback;
  const json::value* value = settings->if_contains(key);
  if (!value) return fallback;
  if (value->is_uint64()) return value->get_uint64();
  // The JSON parser stores integers that fit as int64, so ordinary values such as 1320 pass
  // through here; a negative one takes the fallback.
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return fallback;
}

}  // namespace

bool may_alert_now(std::string_view mode, bool mentioned, const json::value& settings, std::int64_t minute_of_day) {
  if (mode == "mute") return false;
  if (mode == "mentions" && !mentioned) return false;
  const json::object* fields = settings.if_object();
  const json::value* enabled = fields ? fields->if_contains("quietEnabled") : nullptr;
  if (!enabled || !enabled->is_bool() || !enabled->get_bool()) return true;
  const std::uint64_t start = minutes_or(fields, "quietStartMinutes", 1320);
  const std::uint64_t end = minutes_or(fields, "quietEndMinutes", 420);
  // Equal ends mean quiet all day, not an empty window.
  if (start == end) return false;
  const std::uint64_t minute = minute_of_day < 0 ? 0 : static_cast<std::uint64_t>(minute_of_day);
  // A window may cross midnight: with 1320 to 420, minute 1380 is quiet by the first test and 300
  // by the second, while 420 is not, as the end is exclusive.
  const bool quiet = start < end ? (start <= minute && minute < end) : (minute >= start || minute < end);
  return !quiet;
}

}  // namespace tovan::core
