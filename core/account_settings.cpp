/*
 * Checks, changes and reports the small values in the vault's features document. Each handler
 * passes a lambda to with_current_vault and works on the vault it is given. The three that change
 * something edit the document in memory first and then write it whole, so a failed write is
 * reported while the edit stays in memory. The diagnostics only read, and the settings check needs
 * neither vault nor account, so it can run before anything else.
 */
#include "core/account_settings.h"

#include <boost/json.hpp>

#include <cstdint>
#include <limits>

#include "base/json.h"
#include "core/account.h"
#include "core/application.h"
#include "core/current_vault.h"
#include "core/history_commands.h"
#include "core/presentation.h"
#include "core/vault.h"

#ifndef TOVAN_APPLICATION_VERSION
#error "TOVAN_APPLICATION_VERSION comes from the project's version"
#endif

namespace tovan::core {
namespace {

namespace json = boost::json;

#if defined(__x86_64__)
// Chosen when compiling, so the diagnostics name the architecture of the build.
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#else
constexpr std::string_view kArchitecture = "unknown";
#endif

// A whole minute of the day as the interface writes it: an integer, never 600.0 or 6e2.
bool minute_of_day(const json::value* value) {
  // The range is 0 to 1439: 23:59 is 23 * 60 + 59 = 1439 and passes, 1440 does not.
  if (value == nullptr) return false;
  if (value->is_int64()) return value->get_int64() >= 0 && value->get_int64() < 1440;
  // Boost.JSON keeps signed and unsigned integers as separate kinds, and a value set from an
  // unsigned number in code arrives here.
  if (value->is_uint64()) return value->get_uint64() < 1440;
  return false;
}

// Writes the same file under the same name as the save at sync stop, so both replace one document.
base::Status write_features(const AccountVault& vault) {
  return write_encrypted_json(vault, "vault.bin", "vault", vault.features);
}

// The handlers change the document's members; a document of another kind is not one they can change.
json::object* features_of(AccountVault& vault) { return vault.features.if_object(); }

constexpr std::string_view kUnavailable = "Account vault unavailable";

}  // namespace

base::Status check_personal_settings(const json::value& settings) {
  const json::object* fields = settings.if_object();
  // Settings that are not an object, a missing bound and a bound out of range share one message.
  // The bounds are not compared with each other: 1320 to 420, from 22:00 to 07:00 across midnight,
  // passes.
  if (fields == nullptr || !minute_of_day(fields->if_contains("quietStartMinutes")) ||
      !minute_of_day(fields->if_contains("quietEndMinutes"))) {
    return base::fail("Invalid quiet hours");
  }
  for (std::string_view key : {"quietEnabled", "sendTyping", "publicReceipts"}) {
    const json::value* value = fields->if_contains(key);
    // A number or text such as 1 or "true" is refused, and each switch must be present.
    if (value == nullptr || !value->is_bool()) return base::fail("Invalid personal setting");
  }
  return base::ok();
}

// Does not check the settings itself; check_personal_settings must have passed before.
base::Result<json::value> save_personal_settings(Application& app, Account& account, const json::value& settings) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    json::object* features = features_of(vault);
    if (features == nullptr) return base::fail(std::string(kUnavailable));
    (*features)["settings"] = settings;
    // A failed write keeps the settings in memory: the next write of the vault takes them along.
    if (auto written = write_features(vault); !written) return written.failure();
    return settings;
  });
}

base::Result<json::value> readiness_flags(Application& app, Account& account, const json::value& payload) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    json::object* features = features_of(vault);
    if (features == nullptr) return base::fail(std::string(kUnavailable));
    // A payload of another kind changes no flag, but the write below still runs.
    if (const json::object* given = payload.if_object()) {
      for (std::string_view key : {"readinessDismissed", "recoveryKeyStoredSafely", "notificationTestConfirmed"}) {
        const json::value* value = given->if_contains(key);
        // false is stored as well, so a flag can be taken back. A missing or non-bool member keeps
        // the stored value.
        if (value != nullptr && value->is_bool()) (*features)[key] = value->get_bool();
      }
    }
    if (auto written = write_features(vault); !written) return written.failure();
    return json::value(nullptr);
  });
}

base::Result<json::value> collect_diagnostics(Application& app, Account& account) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    const HistoryCounts counts = history_counts(vault);
    std::uint64_t pending = 0;
    // Without an outbox object the count stays 0.
    if (const json::object* outbox = base::object_member(vault.features, "outbox")) {
      for (const auto& entry : *outbox) {
        const json::string* state = base::string_member(entry.value(), "state");
        // An entry without a readable state counts as pending: "sent", "failed" and no state give
        // 2.
        if (state == nullptr || *state != "sent") ++pending;
      }
    }
    return json::value(json::object{
        {"applicationVersion", TOVAN_APPLICATION_VERSION},
        {"architecture", kArchitecture},
        {"completeRooms", counts.complete_rooms},
        {"historySavePending", app.history_save_pending.load()},
        {"indexedMessages", counts.indexed_messages},
        {"pendingDeliveries", pending},
        {"platform", "linux"},
    });
  });
}

base::Result<json::value> record_emoji_usage(Application& app, Account& account, const json::value& payload) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    const json::string* emoji = base::string_member(payload, "emoji");
    if (emoji == nullptr) return base::fail("emoji is required");
    // The size is in bytes of UTF-8, not characters: 2048 bytes pass, 2049 do not.
    if (emoji->size() > kEmojiKeyLimit) return base::fail("Invalid emoji");
    json::object* features = features_of(vault);
    if (features == nullptr) return base::fail(std::string(kUnavailable));

    const json::object* usage = base::object_member(*features, "emojiUsage");
    const json::value* old = usage != nullptr ? usage->if_contains(*emoji) : nullptr;
    // Works on a copy, so a refused image further down leaves the stored entry as it was. Members
    // not set here, such as an earlier image, carry over.
    json::object entry = old != nullptr && old->is_object() ? old->get_object() : json::object();

    // The value for a first use, and also when the stored count is negative or not an integer.
    std::uint64_t count = 1;
    if (const json::value* stored = entry.if_contains("count")) {
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      // Stops at the maximum, where adding one would wrap to 0.
      if (stored->is_uint64()) count = stored->get_uint64() == kMax ? kMax : stored->get_uint64() + 1;
      // A small count parsed from text is signed, so 7 read back from the file becomes 8 here.
      // Even the largest signed value plus one fits the unsigned type.
      if (stored->is_int64() && stored->get_int64() >= 0) count = static_cast<std::uint64_t>(stored->get_int64()) + 1;
    }
    entry["count"] = count;
    const std::int64_t now = app.clock.now_ms();
    // A clock before 1970 gives 0 instead of wrapping to a huge unsigned number.
    entry["lastUsed"] = static_cast<std::uint64_t>(now < 0 ? 0 : now);

    const json::value* image = base::member(payload, "image");
    // An image that is missing or not an object is no error; the use is counted and the earlier
    // image and pack stay.
    if (image != nullptr && image->is_object()) {
      const json::string* mxc = base::string_member(*image, "mxcUri");
      if (mxc == nullptr || !is_valid_mxc_uri(*mxc)) return base::fail("Invalid custom emoji reference");
      entry["image"] = *image;
      entry["pack"] = base::member_or_null(payload, "pack");
    }

    // operator[] adds a null when the member is missing, so the check below also creates the
    // object on first use. The insertion can move the document's members, so the pointers taken
    // from it above must not be used after this.
    json::value& stored_usage = (*features)["emojiUsage"];
    // Only a damaged vault holds another kind here; the usage starts over rather than failing every use.
    if (!stored_usage.is_object()) stored_usage = json::object();
    // Replaces the entry of this emoji only.
    stored_usage.get_object()[*emoji] = std::move(entry);
    if (auto written = write_features(vault); !written) return written.failure();
    return json::value(nullptr);
  });
}

}  // namespace tovan::core
