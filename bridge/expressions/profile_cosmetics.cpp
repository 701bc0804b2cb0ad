/*
 * Reads, saves and looks up a cosmetics record kept as one field of a Matrix user profile. A get
 * hands out a revision computed from the stored value; a save must bring it back as
 * "expectedRevision" and goes ahead only if a new read of the field gives the same one. A lookup
 * answers at once with an empty object, and its results follow through the event queue, one event
 * per user, as background tasks that share a limited number of permits finish.
 */
#include "bridge/expressions/profile_cosmetics.h"

#include <boost/json.hpp>

#include <string>

#include "bridge/bridge_state.h"
#include "bridge/event_queue.h"
#include "bridge/expressions/cosmetics_record.h"
#include "bridge/management/room_state.h"
#include "bridge/runtime.h"
#include "bridge/sending/media_transfer_limiter.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/identifiers.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

constexpr std::size_t kLargestRequestId = 64;
constexpr std::string_view kNoProfileFields =
    "Your server does not allow custom profile fields. Shared cosmetics need Matrix 1.16+ profile support.";

// Process-wide, like the lookups it bounds; never closed.
FairSemaphore& cosmetics_lookup_permits() {
  // A function-local static is built on the first call and shared by all later ones, so lookups
  // for different clients wait on the same permits.
  static FairSemaphore permits(kCosmeticsLookupPermits);
  return permits;
}

void apply_test_hooks(matrix::Client& client) {
  if (auto age = cosmetics_test_hooks().server_info_max_age) client.set_server_info_max_age(*age);
}

// A missing key and a stored null both come out as null, so they also give the same revision.
json::value field_or_null(const json::object& profile, std::string_view key) {
  const json::value* value = profile.if_contains(key);
  return value ? *value : json::value(nullptr);
}

// The own user ID and the target the payload names (the own user when it names none).
struct Target {
  std::string own;
  matrix::UserId user;
};

// A "userId" that is absent or not a string, such as 5, falls back to the own user. A string that
// does not parse as a user ID is a failure, not a fallback.
base::Result<Target> target_of(matrix::Client& client, const json::value& payload) {
  auto own = client.user_id();
  if (!own) return base::fail("Not signed in");
  const json::object* fields = payload.if_object();
  const json::value* named = fields ? fields->if_contains("userId") : nullptr;
  auto user = matrix::parse_user_id(named && named->is_string() ? std::string_view(named->get_string())
                                                                : std::string_view(*own));
  if (!user) return user.failure();
  return Target{*own, std::move(*user)};
}

// Both keys are always present: callers pass a null "cosmetics" beside an error, and a null
// "error" beside a result. The request ID is echoed so that the receiver can match the event to
// its lookup.
json::value lookup_event(const std::string& request_id, const std::string& user_id, json::value cosmetics,
                         json::value error) {
  json::object entry{{"cosmetics", std::move(cosmetics)},
                     {"error", std::move(error)},
                     {"requestId", request_id},
                     {"userId", user_id}};
  return json::object{{"kind", "syncDelta"}, {"cosmeticUpdates", json::array{std::move(entry)}}};
}

struct LookupJob {
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<EventQueue> events;
  // Read when the lookup is queued, not when it ends, so the event is pushed under the account
  // that was current at the request.
  std::uint64_t account = 0;
  std::string request_id;
  matrix::UserId user;
};

// The parameters are taken by value so that they live in this coroutine's own frame; the
// references given to the fetch then stay valid while it runs.
asio::awaitable<base::Result<json::object>> fetch_profile_fields(std::shared_ptr<matrix::Client> client,
                                                                 matrix::UserId user) {
  co_return co_await matrix::fetch_user_profile(*client, user);
}

asio::awaitable<void> fetch_profile_cosmetics(std::shared_ptr<LookupJob> job,
                                              std::shared_ptr<TaskHandle::Liveness> live) {
  // The wait for a permit is not limited; the request is, from the moment it may start.
  auto permit = co_await cosmetics_lookup_permits().acquire();
  if (!permit) co_return;
  auto fields = co_await with_time_limit(fetch_profile_fields(job->client, job->user), kCosmeticsLookupTimeLimit);
  json::value event;
  // There are two layers here: the outer one is empty when the time limit ran out, the inner one
  // holds the request's own failure. Hence the profile itself is **fields. Each of these outcomes
  // yields one event.
  if (!fields) {
    event = lookup_event(job->request_id, job->user.text(), nullptr, "Profile request timed out");
  } else if (!*fields) {
    event = lookup_event(job->request_id, job->user.text(), nullptr, json::string(fields->error()));
  } else {
    auto cosmetics = normalize_profile_cosmetics(field_or_null(**fields, kCosmeticsField));
    event = cosmetics ? lookup_event(job->request_id, job->user.text(), std::move(*cosmetics), nullptr)
                      : lookup_event(job->request_id, job->user.text(), nullptr, json::string(cosmetics.error()));
  }
  live->while_live([&] { job->events->push_event(std::move(event), job->account); });
}

}  // namespace

CosmeticsTestHooks& cosmetics_test_hooks() {
  static CosmeticsTestHooks hooks;
  return hooks;
}

asio::awaitable<base::Result<json::value>> handle_cosmetics_get(std::shared_ptr<matrix::Client> client,
                                                               const json::value& payload) {
  apply_test_hooks(*client);
  auto target = target_of(*client, payload);
  if (!target) co_return target.failure();
  auto profile = co_await matrix::fetch_user_profile(*client, target->user);
  if (!profile) co_return profile.failure();
  const json::value stored = field_or_null(*profile, kCosmeticsField);

  bool can_edit = false;
  json::value capability_error = nullptr;
  // For another user no capability request is made, and the answer keeps false and null. For the
  // own user, a failed capability check does not fail the get; its text goes into
  // "capabilityError" and the profile is still returned.
  if (target->user.text() == target->own) {
    auto allowed = co_await matrix::may_set_own_profile_field(*client, kCosmeticsField);
    if (allowed)
      can_edit = *allowed;
    else
      capability_error = json::string(allowed.error());
  }
  auto cosmetics = normalize_profile_cosmetics(stored);
  if (!cosmetics) co_return cosmetics.failure();
  // The revision comes from the raw stored value, not the normalized one, because a save compares
  // against the raw value too. Mixing the two would refuse saves whenever normalizing changed
  // something.
  co_return json::value(json::object{
      {"avatarMxcUri", field_or_null(*profile, "avatar_url")},
      {"canEdit", can_edit},
      {"capabilityError", std::move(capability_error)},
      {"cosmetics", std::move(*cosmetics)},
      {"displayName", field_or_null(*profile, "displayname")},
      {"revision", content_revision(stored)},
  });
}

asio::awaitable<base::Result<json::value>> handle_cosmetics_save(std::shared_ptr<matrix::Client> client,
                                                                const json::value& payload) {
  apply_test_hooks(*client);
  auto target = target_of(*client, payload);
  if (!target) co_return target.failure();
  if (target->user.text() != target->own) co_return base::fail("You can only change your own profile.");
  // The refresh comes before the permission question, so that the answer does not rest on
  // capabilities cached earlier.
  if (auto refreshed = co_await client->capabilities(matrix::Client::Cached::refresh); !refreshed)
    co_return refreshed.failure();
  auto allowed = co_await matrix::may_set_own_profile_field(*client, kCosmeticsField);
  if (!allowed) co_return allowed.failure();
  if (!*allowed) co_return base::fail(std::string(kNoProfileFields));
  auto expected = require_string_field(payload, "expectedRevision");
  if (!expected) co_return expected.failure();

  // Read as late as possible, so the comparison covers the time the refresh took.
  auto profile = co_await matrix::fetch_user_profile(*client, target->user);
  if (!profile) co_return profile.failure();
  const json::value stored = field_or_null(*profile, kCosmeticsField);
  // When nothing is stored, the expected revision is that of null, which is what a get or a reset
  // returned for the absent field.
  if (content_revision(stored) != *expected)
    co_return base::fail("Your profile cosmetics changed elsewhere. Reload before saving.");

  const json::object& fields = payload.as_object();  // require_string_field found a field in it
  // Only a boolean true resets; false or the text "true" goes on to the ordinary save. A reset
  // wins over any "cosmetics" in the same payload.
  if (const json::value* reset = fields.if_contains("reset"); reset && reset->is_bool() && reset->get_bool()) {
    if (auto removed = co_await matrix::delete_profile_field(*client, kCosmeticsField); !removed)
      co_return removed.failure();
    co_return json::value(json::object{{"revision", content_revision(json::value(nullptr))}});
  }

  const json::value* sent = fields.if_contains("cosmetics");
  const json::value nothing(nullptr);
  // An absent "cosmetics" is checked as null. This check has to refuse null and anything else that
  // is not an object, since the merge below dereferences the pointer and takes its object without
  // testing.
  if (auto valid = validate_profile_cosmetics(sent ? *sent : nothing); !valid) co_return valid.failure();
  // The merge is shallow: stored {"a": 1, "b": 2} with sent {"b": 3} gives {"a": 1, "b": 3}, and a
  // nested object is replaced whole. A stored value that is not an object counts as empty.
  json::object record = stored.is_object() ? stored.get_object() : json::object();
  for (const auto& [key, value] : sent->get_object()) record[key] = value;
  // Erased after the merge, so the key is dropped whether it came from the stored record or from
  // the payload.
  record.erase("pronouns");
  json::value merged(std::move(record));
  // Stored keys the payload lacks are kept: a bad stored value there must not be written back.
  if (auto valid = validate_profile_cosmetics(merged); !valid) co_return valid.failure();
  if (auto written = co_await matrix::set_profile_field(*client, kCosmeticsField, merged); !written)
    co_return written.failure();
  // Computed from the value just written, so the caller can save again without another get.
  co_return json::value(json::object{{"revision", content_revision(merged)}});
}

base::Result<json::value> handle_cosmetics_lookup(BridgeState& state, std::shared_ptr<matrix::Client> client,
                                                  const json::value& payload, asio::any_io_executor executor) {
  auto request_id = require_string_field(payload, "requestId");
  if (!request_id) return request_id.failure();
  if (request_id->empty() || request_id->size() > kLargestRequestId) return base::fail("Invalid profile request ID");
  const json::value* users = payload.as_object().if_contains("userIds");
  // An empty array passes and starts nothing; a missing or non-array value gets the same refusal
  // as a list that is too long.
  if (users == nullptr || !users->is_array() || users->get_array().size() > kCosmeticsLookupBatch)
    return base::fail("Look up at most eight profiles");
  // Finished handles are dropped on each lookup, which keeps the task list from growing with every
  // past request.
  std::erase_if(state.tasks, [](const TaskHandle& task) { return task.finished(); });
  for (const json::value& entry : users->get_array()) {
    if (!entry.is_string()) return base::fail("Invalid profile ID");
    auto user = matrix::parse_user_id(entry.get_string());
    if (!user) return user.failure();
    auto job = std::make_shared<LookupJob>(LookupJob{client, state.events, state.events->current_account(),
                                                     std::string(*request_id), std::move(*user)});
    // The lambda is not a coroutine itself: it passes the job by value into one, whose frame then
    // keeps the client and queue alive after this handler has returned.
    state.tasks.push_back(TaskHandle::spawn(executor, [job](std::shared_ptr<TaskHandle::Liveness> live) {
      return fetch_profile_cosmetics(job, std::move(live));
    }));
  }
  return json::value(json::object());
}

}  // namespace tovan::bridge
