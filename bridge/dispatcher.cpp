#include "bridge/dispatcher.h"

#include <boost/json.hpp>

#include <functional>

#include "bridge/accounts/data_folders.h"
#include "bridge/accounts/restore.h"
#include "bridge/accounts/sign_in.h"
#include "bridge/avatar_fetch.h"
#include "bridge/live_sync.h"
#include "bridge/management/room_management.h"
#include "bridge/payloads.h"
#include "bridge/rooms/room_commands.h"
#include "bridge/rooms/room_creation.h"
#include "bridge/security/encryption_status.h"
#include "bridge/security/verification.h"
#include "bridge/sending/media_download.h"
#include "bridge/sending/reactions.h"
#include "bridge/sending/redaction.h"
#include "bridge/timeline/read_state.h"
#include "bridge/timeline/timeline_commands.h"
#include "matrix/client.h"
#include "matrix/encryption.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

using Handler = std::function<base::Result<json::value>(BridgeState&, BridgeRuntime&, json::value)>;

// How a command treats a running sync task.
enum class SyncPause {
  none,
  room_change,   // stop, clear the token, run, then sync once (warning on failure), restart
  metadata,      // stop, clear the token, run, restart; a failed restart fails the command
  keep_token,    // stop, run, restart; the token survives
};

struct Route {
  std::string_view name;
  Handler handler;
  SyncPause pause = SyncPause::none;
};

template <typename Work>
Handler on_runtime(Work work) {
  return [work](BridgeState& state, BridgeRuntime& runtime, json::value payload) {
    return run_to_completion(runtime.executor(), work(state, std::move(payload)));
  };
}

// What the relation map's lock answers to the timeline and the reaction commands when broken.
constexpr std::string_view kRelationsBrokenText = "poisoned lock: another task failed inside";

AvatarCachePath account_avatar_cache() { return account_avatar_cache_file; }

std::optional<std::string> cached_media_file(std::string_view uri, std::string_view name, std::string_view type,
                                             bool encrypted) {
  auto cache_dir = local_cache_dir();
  if (!cache_dir) return std::nullopt;
  return cached_media_path_string(process_media_folders(*cache_dir), uri, name, type, encrypted);
}

ScheduleAvatarFetch avatar_scheduler(BridgeState& state, BridgeRuntime& runtime) {
  // Called only while the command that received it runs, under the state lock.
  return [&state, executor = runtime.executor()](std::string key, bool fetch_room_keys, std::vector<std::string> uris) {
    schedule_avatar_fetch(state, executor, account_avatar_cache(), std::move(key), fetch_room_keys, std::move(uris));
  };
}

RoomCommandContext room_context(BridgeState& state, BridgeRuntime& runtime) {
  RoomCommandContext context;
  context.client = state.client;
  context.avatar_cache = account_avatar_cache();
  context.last_message_time = [latest = state.latest_activity](std::string_view room_id) -> std::optional<std::uint64_t> {
    auto guard = latest->lock();
    if (!guard) return std::nullopt;
    auto found = (*guard)->find(room_id);
    if (found == (*guard)->end()) return std::nullopt;
    return found->second;
  };
  context.schedule_avatar_fetch = avatar_scheduler(state, runtime);
  return context;
}

std::optional<std::string> own_user_id(const BridgeState& state) {
  if (!state.session) return std::nullopt;
  return state.session->user_id;
}

TimelineCommandContext timeline_context(BridgeState& state, BridgeRuntime& runtime) {
  TimelineCommandContext context;
  context.client = state.client;
  context.encryption = state.encryption;
  context.own_user_id = own_user_id(state);
  context.cached_avatar = [](std::string_view uri) { return cached_avatar_path(account_avatar_cache(), uri); };
  context.cached_media = [](std::string_view uri, std::string_view name, std::string_view type, bool encrypted) {
    return cached_media_file(uri, name, type, encrypted);
  };
  context.record_page_relations = [relations = state.relations](std::string_view room_id,
                                                                const std::vector<json::value>& events)
      -> base::Result<std::vector<json::value>> {
    auto map = relations->lock(kRelationsBrokenText);
    if (!map) return map.failure();
    for (const auto& event : events) record_event_relation(**map, room_id, event, false);
    return relations_for_room(**map, room_id);
  };
  context.relation_redacted = [relations = state.relations](std::string_view room_id,
                                                            std::string_view event_id) -> base::Result<bool> {
    auto map = relations->lock(kRelationsBrokenText);
    if (!map) return map.failure();
    return relation_set_contains(**map, room_id, event_id);
  };
  context.schedule_avatar_fetch = avatar_scheduler(state, runtime);
  return context;
}

RoomRelations room_relations(std::shared_ptr<SharedRelations> relations, std::string room_id) {
  RoomRelations access;
  access.record = [relations, room_id](const json::value& event, bool replace) -> base::Status {
    auto map = relations->lock(kRelationsBrokenText);
    if (!map) return map.failure();
    record_event_relation(**map, room_id, event, replace);
    return base::ok();
  };
  access.copy = [relations, room_id]() -> base::Result<std::vector<json::value>> {
    auto map = relations->lock(kRelationsBrokenText);
    if (!map) return map.failure();
    return relations_for_room(**map, room_id);
  };
  return access;
}

// Each handler reads its payload first; a payload that does not fit ends the command
// with the reader's text before anything else happens.
asio::awaitable<base::Result<json::value>> rooms_command(BridgeState& state, RoomCommandContext context) {
  // While the sync task runs it keeps the room list current; otherwise one sync first.
  if (!state.syncing)
    if (auto synced = co_await sync_once(state); !synced) co_return synced.failure();
  co_return co_await handle_rooms(context);
}

asio::awaitable<base::Result<json::value>> room_summaries_command(RoomCommandContext context, json::value payload) {
  auto read = read_room_summaries_payload(payload);
  if (!read) co_return read.failure();
  co_return co_await handle_room_summaries(context, read->room_ids);
}

asio::awaitable<base::Result<json::value>> room_info_command(RoomCommandContext context, json::value payload) {
  auto read = read_room_payload(payload);
  if (!read) co_return read.failure();
  co_return co_await handle_room_info(context, read->room_id);
}

asio::awaitable<base::Result<json::value>> members_command(RoomCommandContext context, json::value payload) {
  auto read = read_room_payload(payload);
  if (!read) co_return read.failure();
  co_return co_await handle_members(context, read->room_id);
}

asio::awaitable<base::Result<json::value>> timeline_command(TimelineCommandContext context, json::value payload) {
  auto read = read_timeline_payload(payload);
  if (!read) co_return read.failure();
  TimelineRequest request;
  request.room_id = std::move(read->room_id);
  request.limit = read->limit;
  request.event_id = std::move(read->event_id);
  request.from = std::move(read->from);
  request.paged = read->paged;
  co_return co_await handle_timeline(context, std::move(request));
}

asio::awaitable<base::Result<json::value>> redact_command(std::shared_ptr<matrix::Client> client, json::value payload) {
  auto read = read_event_action_payload(payload);
  if (!read) co_return read.failure();
  co_return co_await redact_room_event(std::move(client), std::move(read->room_id), std::move(read->event_id));
}

template <auto ReactionWork>
asio::awaitable<base::Result<json::value>> reaction_command(std::shared_ptr<matrix::Client> client,
                                                            std::shared_ptr<matrix::Encryption> encryption,
                                                            std::optional<std::string> own_user,
                                                            std::shared_ptr<SharedRelations> relations,
                                                            json::value payload) {
  auto read = read_reaction_payload(payload);
  if (!read) co_return read.failure();
  RoomRelations access = room_relations(std::move(relations), read->room_id);
  co_return co_await ReactionWork(std::move(client), std::move(encryption), std::move(own_user),
                                  std::move(read->room_id), std::move(read->event_id), std::move(read->emoji),
                                  std::move(access));
}

template <auto ReactionWork>
Handler reaction_route() {
  return [](BridgeState& s, BridgeRuntime& r, json::value payload) {
    return run_to_completion(r.executor(), reaction_command<ReactionWork>(s.client, s.encryption, own_user_id(s),
                                                                          s.relations, std::move(payload)));
  };
}

Handler room_route(asio::awaitable<base::Result<json::value>> (*work)(RoomCommandContext, json::value)) {
  return [work](BridgeState& s, BridgeRuntime& r, json::value payload) {
    return run_to_completion(r.executor(), work(room_context(s, r), std::move(payload)));
  };
}

// "timelinePage" is "timeline" with `paged` set, whatever the payload said.
Handler timeline_route(bool force_paged) {
  return [force_paged](BridgeState& s, BridgeRuntime& r, json::value payload) -> base::Result<json::value> {
    if (force_paged)
      if (auto set = set_payload_flag(payload, "paged", "TimelinePayload"); !set) return set.failure();
    return run_to_completion(r.executor(), timeline_command(timeline_context(s, r), std::move(payload)));
  };
}

base::Result<json::value> reset_session(BridgeState& state, BridgeRuntime&, json::value) {
  stop_sync_task(state);
  abort_background_tasks(state);
  state.encryption.reset();
  state.client.reset();
  state.session.reset();
  state.sync_token.reset();
  // Relations and verification flows belong to the account that is signing out.
  state.sas_verification.reset();
  state.verification_request.reset();
  state.typing_notices.reset();
  if (auto map = state.relations->lock()) **map = RelationMap{};
  {
    auto latest = state.latest_activity->lock("Account unavailable");
    if (!latest) return latest.failure();
    (*latest)->clear();
  }
  // Events a stopping task still pushes belong to the account that is gone.
  state.events->begin_account();
  if (auto cleared = state.events->clear(); !cleared) return cleared.failure();
  return json::value(nullptr);
}

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"login", on_runtime(handle_login)},
      {"restoreSession", on_runtime(handle_restore_session)},
      {"resetSession", reset_session},
      {"startSync", [](BridgeState& s, BridgeRuntime& r, json::value) { return handle_start_sync(s, r); }},
      {"stopSync",
       [](BridgeState& s, BridgeRuntime&, json::value) -> base::Result<json::value> {
         stop_sync_task(s);
         return json::value(json::object());
       }},
      {"rooms",
       [](BridgeState& s, BridgeRuntime& r, json::value) {
         return run_to_completion(r.executor(), rooms_command(s, room_context(s, r)));
       }},
      {"roomSummaries", room_route(room_summaries_command)},
      {"roomInfo", room_route(room_info_command)},
      {"members", room_route(members_command)},
      {"timeline", timeline_route(false)},
      {"timelinePage", timeline_route(true)},
      {"redactEvent",
       [](BridgeState& s, BridgeRuntime& r, json::value payload) {
         return run_to_completion(r.executor(), redact_command(s.client, std::move(payload)));
       }},
      {"sendReaction", reaction_route<send_reaction>()},
      {"removeReaction", reaction_route<remove_reaction>()},
      // Read before the sign-in check: a malformed payload is refused also while signed out.
      {"markRead",
       [](BridgeState& s, BridgeRuntime& r, json::value payload) {
         return run_to_completion(r.executor(), handle_mark_read(std::move(payload), s));
       }},
      {"inviteUser",
       [](BridgeState& s, BridgeRuntime& r, json::value payload) {
         return run_to_completion(r.executor(), handle_invite_user(s.client, std::move(payload)));
       }},
      {"pinEvent",
       [](BridgeState& s, BridgeRuntime& r, json::value payload) {
         return run_to_completion(r.executor(), handle_pin_event(s.client, std::move(payload)));
       }},
      // Runs beside the sync task; the m.direct it writes is kept at once, so a repeat finds the room.
      {"openOrCreateDirectRoom", on_runtime(handle_open_or_create_direct_room)},
      // Runs beside the sync task, with no time limit: the recovery takes as long as the library needs.
      {"restoreRecoveryKey",
       [](BridgeState& s, BridgeRuntime& r, json::value payload) {
         return run_to_completion(r.executor(), handle_restore_recovery_key(s, payload));
       }},
      {"joinRoom", nullptr, SyncPause::room_change},
      {"createRoom", nullptr, SyncPause::room_change},
      {"rejectInvitation", nullptr, SyncPause::room_change},
      {"metadataRoom", nullptr, SyncPause::metadata},
      {"metadataPage", nullptr, SyncPause::metadata},
      {"metadataWrite", nullptr, SyncPause::metadata},
      {"verificationStatus", nullptr, SyncPause::keep_token},
      // The verification flow works through the handles in its slot; the sync task goes on, and
      // moves the flow on meanwhile.
      {"requestVerification", on_runtime([](BridgeState& s, json::value) { return handle_request_verification(s); })},
      {"pollVerification", on_runtime([](BridgeState& s, json::value) { return handle_poll_verification(s); })},
      {"confirmVerification", on_runtime([](BridgeState& s, json::value) { return handle_confirm_verification(s); })},
      {"cancelVerification", on_runtime([](BridgeState& s, json::value) { return handle_cancel_verification(s); })},
  };
  return table;
}

void set_sync_warning(base::Result<json::value>& result, const std::string& text) {
  if (!result) return;
  if (!result->is_object()) *result = json::object();  // a join or create answers with an object
  result->get_object()["syncWarning"] = text;
}

base::Result<json::value> run_paused(const Route& route, BridgeState& state, BridgeRuntime& runtime,
                                     json::value payload) {
  const bool was_syncing = state.syncing;
  if (was_syncing) {
    stop_sync_task(state);
    if (route.pause != SyncPause::keep_token) state.sync_token.reset();
  }
  base::Result<json::value> result = route.handler ? route.handler(state, runtime, std::move(payload))
                                                   : run_feature_command(state, runtime, route.name, std::move(payload));
  if (result && route.pause == SyncPause::room_change) {
    if (auto synced = run_to_completion(runtime.executor(), sync_once(state)); !synced)
      set_sync_warning(result, synced.error());
  }
  if (!was_syncing) return result;
  if (auto& hook = dispatcher_test_hooks().before_sync_restart) hook(state);
  auto restarted = handle_start_sync(state, runtime);
  if (restarted || !result) return result;
  if (route.pause == SyncPause::room_change) {
    set_sync_warning(result, restarted.error());
    return result;
  }
  return restarted.failure();
}

}  // namespace

DispatcherTestHooks& dispatcher_test_hooks() {
  static DispatcherTestHooks hooks;
  return hooks;
}

base::Result<json::value> dispatch_bridge_command(BridgeState& state, std::string_view name, json::value payload) {
  std::unique_ptr<BridgeRuntime> runtime = std::move(state.runtime);
  if (!runtime) return base::fail("Bridge runtime is not available.");
  // The runtime goes back into the state on every outcome, an exception included.
  struct PutBack {
    BridgeState& state;
    std::unique_ptr<BridgeRuntime>& runtime;
    ~PutBack() { state.runtime = std::move(runtime); }
  } put_back{state, runtime};

  for (const Route& route : routes()) {
    if (route.name != name) continue;
    if (route.pause != SyncPause::none) return run_paused(route, state, *runtime, std::move(payload));
    return route.handler(state, *runtime, std::move(payload));
  }
  return run_feature_command(state, *runtime, name, std::move(payload));
}

}  // namespace tovan::bridge
