/*
 * Answers reader profiles at once from the room's stored members and the avatar cache, and starts
 * a background lookup for readers whose details are still wanted. A lookup owns all it needs in a
 * shared ReaderLookup, waits for a process-wide permit and pushes its result as an event for the
 * account that was current when it started. Keys in the bridge state stop repeated lookups; once a
 * request has passed its checks, stale keys and finished tasks are cleared before new ones are
 * added.
 */
#include "bridge/people/receipt_profiles.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "bridge/command_input.h"
#include "bridge/runtime.h"
#include "bridge/sending/joined_room.h"
#include "bridge/sending/media_transfer_limiter.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/identifiers.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// Marks these keys among those of other fetches in the same set; forget_stale_reader_keys depends
// on it to leave the others alone.
constexpr std::string_view kReaderKeyPrefix = "reader:";

// Lookups of every bridge in the process share these, so a busy room cannot flood the server.
FairSemaphore& reader_lookup_permits() {
  static FairSemaphore permits(kReaderLookupPermits);
  return permits;
}

std::uint64_t current_period() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Whole 30-second steps since the epoch: seconds 60 to 89 are period 2 and second 90 begins
  // period 3. The steps follow the clock, not the first request, so two calls a second apart can
  // fall in different periods.
  return seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds) / kReaderKeyPeriodSeconds;
}

base::Result<matrix::UserId> parse_reader_id(const json::value& element) {
  if (!element.is_string()) return base::fail("Invalid reader ID");
  return matrix::parse_user_id(element.get_string());
}

json::object reader_profile(const std::string& user_id, std::string display_name, json::value avatar_path) {
  return json::object{{"avatarPath", std::move(avatar_path)},
                      {"displayName", std::move(display_name)},
                      {"presence", "unknown"},
                      {"userId", user_id}};
}

// What one background lookup owns; it keeps nothing of the bridge's state.
struct ReaderLookup {
  std::string room_id;
  std::string request_id;
  matrix::UserId user;
  // False when the room has no stored member for the user; only then does the lookup ask the
  // server for a profile.
  bool member_stored = false;
  std::optional<std::string> member_avatar;
  json::object profile;  // as answered
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<EventQueue> events;
  // Read when the lookup is created, so the push names that account and not one that became
  // current later.
  std::uint64_t account = 0;
  AvatarCachePath cache;
};

// An empty result means that no permit or no server profile was had, and nothing is pushed. The
// permit stays in scope until the coroutine ends, so it covers both the profile request and the
// download.
asio::awaitable<std::optional<json::object>> resolve_reader_profile(std::shared_ptr<ReaderLookup> lookup) {
  auto permit = co_await reader_lookup_permits().acquire();
  if (!permit) co_return std::nullopt;
  json::object profile = lookup->profile;
  std::optional<std::string> avatar = lookup->member_avatar;
  if (!lookup->member_stored) {
    auto server = co_await matrix::fetch_user_profile(*lookup->client, lookup->user);
    if (!server) co_return std::nullopt;
    const json::value* name = server->if_contains("displayname");
    // A blank server name is passed over, which keeps the localpart already answered as the name.
    if (name && name->is_string() && !base::trim_white_space(name->get_string()).empty())
      profile["displayName"] = *name;
    const json::value* url = server->if_contains("avatar_url");
    avatar.reset();
    if (url && url->is_string()) avatar = std::string(url->get_string());
  }
  if (avatar) {
    auto path = co_await download_avatar(*lookup->client, lookup->cache, *avatar, kReaderAvatarSize, kReaderAvatarSize);
    // A failed download still gives an update, with a null path, so a name learned from the server
    // is not lost with the picture.
    profile["avatarPath"] = path ? json::value(*path) : json::value(nullptr);
  }
  co_return profile;
}

asio::awaitable<void> fetch_reader_profile(std::shared_ptr<ReaderLookup> lookup,
                                           std::shared_ptr<TaskHandle::Liveness> live) {
  auto resolved = co_await with_time_limit(resolve_reader_profile(lookup), kReaderLookupTimeLimit);
  if (!resolved || !*resolved) co_return;
  json::object update{{"member", std::move(**resolved)}, {"requestId", lookup->request_id}, {"roomId", lookup->room_id}};
  json::value event = json::object{{"kind", "syncDelta"}, {"readerProfileUpdates", json::array{std::move(update)}}};
  // The push goes through while_live, which ties it to the task handle's liveness.
  live->while_live([&] { lookup->events->push_event(std::move(event), lookup->account); });
}

}  // namespace

void forget_stale_reader_keys(std::set<std::string>& fetch_keys, std::string_view period_suffix) {
  // The suffix starts with ":" for a reason: with a bare "5", a stale key ending in ":15" would
  // count as current.
  std::erase_if(fetch_keys, [&](const std::string& key) {
    return key.starts_with(kReaderKeyPrefix) && !std::string_view(key).ends_with(period_suffix);
  });
}

base::Result<json::value> handle_receipt_profiles(BridgeState& state, asio::any_io_executor executor,
                                                  const AvatarCachePath& cache, const json::value& payload) {
  auto room_text = required_string(payload, "roomId");
  if (!room_text) return room_text.failure();
  const json::string* request_text = base::string_member(payload, "requestId");
  if (!request_text || request_text->empty() || request_text->size() > kMaxRequestIdBytes)
    return base::fail("requestId is required");
  const json::array* ids = base::array_member(payload, "userIds");
  // Counts entries before duplicates are dropped, so nine copies of one ID are refused.
  if (!ids || ids->size() > kMaxReaderIds) return base::fail("At most eight reader IDs are allowed");
  // All IDs are parsed before any state changes, so one bad ID rejects the whole request and
  // starts no lookup.
  std::vector<matrix::UserId> readers;
  for (const auto& element : *ids) {
    auto reader = parse_reader_id(element);
    if (!reader) return reader.failure();
    readers.push_back(std::move(*reader));
  }
  const std::string room_id(*room_text);
  const std::string request_id(*request_text);
  auto room = joined_room(state.client.get(), room_id);
  if (!room) return room.failure();
  if (auto signed_in = require_client(state); !signed_in) return signed_in.failure();

  // Read once for the whole call, so the keys made below carry the same period as the clean-up
  // even if the clock moves on meanwhile.
  const std::string period = std::to_string(current_period());
  forget_stale_reader_keys(state.avatar_fetch_keys, ":" + period);
  std::erase_if(state.tasks, [](const TaskHandle& task) { return task.finished(); });

  json::array answer;
  std::vector<std::string> seen;
  for (const auto& reader : readers) {
    const std::string& user_id = reader.text();
    if (std::find(seen.begin(), seen.end(), user_id) != seen.end()) continue;
    seen.push_back(user_id);

    // A failing store ends the command, but a reader who is merely not stored is an empty value
    // and goes on with the localpart as name.
    auto member = room->member(user_id);
    if (!member) return member.failure();
    std::string display_name(reader.localpart());
    std::optional<std::string> member_avatar;
    json::value avatar_path = nullptr;
    if (*member) {
      if ((*member)->display_name) display_name = *(*member)->display_name;
      member_avatar = (*member)->avatar_url;
      if (member_avatar)
        if (auto cached = cached_avatar_path(cache, *member_avatar)) avatar_path = *cached;
    }
    json::object profile = reader_profile(user_id, std::move(display_name), std::move(avatar_path));
    // Copied, because the same profile is moved into the lookup below as the base of its update.
    answer.push_back(profile);

    // Wanted: no cached picture, and either nothing known locally or a picture to fetch.
    const bool stored = member->has_value();
    if (!profile.at("avatarPath").is_null() || (stored && !member_avatar)) continue;
    // The period must stay last, since the clean-up compares the end of the key. The insert below
    // both tests and claims the key; a new request ID or the next period makes a new key and
    // allows another lookup.
    std::string key = std::string(kReaderKeyPrefix) + room_id + ":" + user_id + ":" +
                      member_avatar.value_or("profile") + ":" + request_id + ":" + period;
    if (!state.avatar_fetch_keys.insert(std::move(key)).second) continue;

    auto lookup = std::make_shared<ReaderLookup>(ReaderLookup{room_id, request_id, reader, stored, member_avatar,
                                                              std::move(profile), state.client, state.events,
                                                              state.events->current_account(), cache});
    // The lambda and the coroutine share the lookup, so it outlives this call.
    state.tasks.push_back(TaskHandle::spawn(executor, [lookup](std::shared_ptr<TaskHandle::Liveness> live) {
      return fetch_reader_profile(lookup, std::move(live));
    }));
  }
  return json::value(std::move(answer));
}

}  // namespace tovan::bridge
