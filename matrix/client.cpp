/*
 * Runs a signed-in account on top of the API handle and two optional stores, one for state and one
 * for keys. Login and restored sessions both end in `restore_session`, which ties the stores to
 * one device before it installs the tokens. `sync` fetches an answer, records it in one
 * transaction, publishes room updates and then sends the encryption handler's requests; the lookup
 * methods read what it recorded. Shared fields in the core are guarded by its `mutex`, while
 * `sync_mutex` keeps recording and renewed decryption apart. Where both are needed, `sync_mutex`
 * is taken first.
 */
#include "matrix/client.h"

#include <boost/json.hpp>

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "matrix/detail/client_core.h"
#include "matrix/detail/room_record.h"
#include "matrix/detail/sync_engine.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

// 512 MiB, against the 16 MiB default of an `ApiCall`, because a first sync can carry the whole
// account.
constexpr std::size_t kSyncResponseLimit = 512u << 20;
// Added to the long-poll time, since the server may use all of that before it answers: a 30 s poll
// gets 60 s in all.
constexpr std::chrono::milliseconds kSyncMargin{30'000};

using base::text_member;

// Takes the `content` member out of a stored event. A missing event, unreadable JSON and an event
// without `content` all give an empty string.
std::string content_text(const std::optional<std::string>& event_text) {
  if (!event_text) return {};
  auto parsed = base::parse_json(*event_text);
  if (!parsed || !parsed->is_object()) return {};
  const json::value* content = parsed->as_object().if_contains("content");
  return content ? base::write_compact(*content) : std::string();
}

}  // namespace

// Compares whole strings, so "v1.1" is not found in a list that holds only "v1.11".
bool ServerVersions::supports(std::string_view version) const {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

// The callback is stored inside the core's own `Api`, so it holds the core weakly; a shared
// pointer here would keep the core alive for good.
Client::Client(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {
  std::weak_ptr<ClientCore> weak = core_;
  core_->api.on_tokens_refreshed([weak](const AccessTokens& tokens) {
    auto core = weak.lock();
    if (!core) return;
    std::function<void(const Session&)> callback;
    Session session;
    {
      // Only copies are taken under the lock. The user's callback runs after it is released and
      // may call `user_id()` or replace itself.
      std::lock_guard lock(core->mutex);
      callback = core->tokens_refreshed;
      session.user_id = core->user_id.value_or("");
      session.device_id = core->device_id.value_or("");
    }
    if (!callback) return;
    session.access_token = base::Secret::from_text(tokens.access_token);
    if (tokens.refresh_token) session.refresh_token = base::Secret::from_text(*tokens.refresh_token);
    callback(session);
  });
}

// The core is handed to each `Room` and may outlive the client, so the update channel is closed
// here rather than left to the core's end.
Client::~Client() { core_->updates.close(); }

// Gives a client without stores: `sync` and `account_data` fail on it, and the room list is empty.
base::Result<std::shared_ptr<Client>> Client::create(std::string homeserver_url) {
  if (homeserver_url.empty()) return base::fail("Homeserver URL is invalid.");
  return std::shared_ptr<Client>(new Client(std::make_shared<ClientCore>(std::move(homeserver_url))));
}

base::Result<std::shared_ptr<Client>> Client::open(std::string homeserver_url, const std::filesystem::path& folder,
                                                   base::SecretView passphrase, PassphraseOrigin origin,
                                                   std::shared_ptr<CryptoStore> crypto) {
  if (homeserver_url.empty()) return base::fail("Homeserver URL is invalid.");
  std::error_code ec;
  // The `error_code` overload turns a file system error into a refusal instead of an exception.
  // The folder itself is not created here.
  if (!std::filesystem::is_directory(folder, ec)) return base::fail("the account store folder does not exist");
  // The databases that exist are opened (and so their passphrase checked) before a
  // missing one is created: a wrong passphrase never leaves a new file behind.
  std::shared_ptr<StateStore> state;
  // A key store passed in by the caller is used as it is, and the key database in `folder` is then
  // not opened.
  if (!crypto && std::filesystem::exists(folder / kCryptoDatabaseFile, ec)) {
    auto opened = CryptoStore::open(folder, passphrase, origin);
    if (!opened) return opened.failure();
    crypto = std::move(*opened);
  }
  if (std::filesystem::exists(folder / kStateDatabaseFile, ec)) {
    auto opened = StateStore::open(folder, passphrase, origin);
    if (!opened) return opened.failure();
    state = std::move(*opened);
  }
  // Both checks for existing files are done by now. With only a state database in the folder, that
  // one has already accepted the passphrase before the key database is created.
  if (!crypto) {
    auto created = CryptoStore::open_or_create(folder, passphrase, origin);
    if (!created) return created.failure();
    crypto = std::move(*created);
  }
  if (!state) {
    auto created = StateStore::open_or_create(folder, passphrase, origin);
    if (!created) return created.failure();
    state = std::move(*created);
  }
  auto core = std::make_shared<ClientCore>(std::move(homeserver_url));
  core->crypto = std::move(crypto);
  core->state = std::move(state);
  return std::shared_ptr<Client>(new Client(std::move(core)));
}

const std::string& Client::homeserver() const { return core_->api.homeserver(); }

asio::awaitable<base::Result<Session>> Client::login_password(std::string user, base::SecretView password,
                                                              std::string initial_device_display_name) {
  // The body is written as text by hand so that it can travel as `secret_body`, which `Api::call`
  // wipes. `append_json_string` writes each value as a JSON string, so quotes in a name or
  // password do not break the body.
  std::string body = R"({"identifier":{"type":"m.id.user","user":)";
  base::append_json_string(body, user);
  body += R"(},"initial_device_display_name":)";
  base::append_json_string(body, initial_device_display_name);
  body += R"(,"password":)";
  base::append_json_string(body, password.reveal_text());
  body += R"(,"type":"m.login.password"})";

  ApiCall call;
  call.method = "POST";
  call.path = {"_matrix", "client", "v3", "login"};
  call.authenticated = false;
  call.secret_body = std::move(body);
  // A moved-from string has unspecified contents, so whatever it still holds is cleared too.
  base::secure_zero(body);
  auto outcome = co_await core_->api.call(std::move(call));
  if (!outcome.ok) co_return base::fail(outcome.error);
  const json::object* obj = outcome.body.if_object();
  if (!obj) co_return base::fail("the server's login response could not be read");
  Session session;
  session.user_id = std::string(text_member(*obj, "user_id"));
  session.device_id = std::string(text_member(*obj, "device_id"));
  std::string_view access = text_member(*obj, "access_token");
  // All three are needed by `restore_session`; a refresh token is optional, as not every server
  // issues one.
  if (session.user_id.empty() || session.device_id.empty() || access.empty())
    co_return base::fail("the server's login response could not be read");
  session.access_token = base::Secret::from_text(access);
  if (const json::value* refresh = obj->if_contains("refresh_token"); refresh && refresh->is_string())
    session.refresh_token = base::Secret::from_text(refresh->as_string());
  // Goes the same way as a restored session, so the device check and the saving apply to a fresh
  // login too.
  if (auto s = restore_session(session); !s) co_return s.failure();
  co_return session;
}

// The order matters: the stores are checked and written first, the tokens and IDs set last. A
// store that refuses the session therefore leaves the client with its previous tokens.
base::Status Client::restore_session(const Session& session) {
  if (session.user_id.empty() || session.device_id.empty() || session.access_token.empty())
    return base::fail("the session is incomplete");
  if (core_->crypto) {
    auto saved = core_->crypto->load_device();
    if (!saved) return saved.failure();
    // The first session claims an empty key store for its user and device. After that only the
    // same pair is accepted, because the keys belong to that one device.
    if (*saved) {
      if ((*saved)->user_id != session.user_id || (*saved)->device_id != session.device_id)
        return base::fail("the store belongs to another device");
    } else if (auto s = core_->crypto->save_device({session.user_id, session.device_id}); !s) {
      return s;
    }
  }
  if (core_->state) {
    // Holds the IDs only, no tokens. The members are written in a fixed order, so comparing the
    // text is enough to skip a write when nothing changed.
    json::object record{{"device_id", session.device_id}, {"user_id", session.user_id}};
    const std::string text = base::write_compact(record);
    const Slot slot{"", stored::kSession, "", "session"};
    auto saved = core_->state->get(slot);
    if (!saved) return saved.failure();
    if (*saved != text)
      if (auto s = core_->state->put(slot, text); !s) return s;
  }
  AccessTokens tokens;
  tokens.access_token = std::string(session.access_token.reveal_text());
  if (session.refresh_token) tokens.refresh_token = std::string(session.refresh_token->reveal_text());
  core_->api.set_tokens(std::move(tokens));
  std::lock_guard lock(core_->mutex);
  core_->user_id = session.user_id;
  core_->device_id = session.device_id;
  return base::ok();
}

// The tokens are dropped only after the server has agreed, so a failed logout can be tried again
// with them.
asio::awaitable<base::Status> Client::logout() {
  ApiCall call;
  call.method = "POST";
  call.path = {"_matrix", "client", "v3", "logout"};
  call.body = json::object();
  auto outcome = co_await core_->api.call(std::move(call));
  if (!outcome.ok) co_return base::fail(outcome.error);
  core_->api.set_tokens({});
  co_return base::ok();
}

// Empty until `restore_session` has succeeded once. A copy is returned because the field may
// change as soon as the lock is released.
std::optional<std::string> Client::user_id() const {
  std::lock_guard lock(core_->mutex);
  return core_->user_id;
}

std::optional<std::string> Client::device_id() const {
  std::lock_guard lock(core_->mutex);
  return core_->device_id;
}

// Replaces the earlier callback. The hook set up in the constructor looks it up at each refresh,
// so it can be set at any time.
void Client::on_tokens_refreshed(std::function<void(const Session&)> callback) {
  std::lock_guard lock(core_->mutex);
  core_->tokens_refreshed = std::move(callback);
}

namespace {

// The elapsed time must be strictly below `age`, so an age of 0 turns the cache off. The caller
// must hold the core's mutex, as the arguments are shared fields.
bool fresh(const auto& cached, std::chrono::steady_clock::time_point at, std::chrono::steady_clock::duration age) {
  return cached && std::chrono::steady_clock::now() - at < age;
}

}  // namespace

// The age is compared at lookup, not when an answer is stored, so a change also applies to
// versions and capabilities already cached.
void Client::set_server_info_max_age(std::chrono::milliseconds age) {
  std::lock_guard lock(core_->mutex);
  core_->server_info_max_age = age;
}

// The lock is not held during the request, so two callers may both ask the server; the later
// answer then stays in the cache. Failures are not cached.
asio::awaitable<base::Result<ServerVersions>> Client::versions(Cached cached) {
  {
    std::lock_guard lock(core_->mutex);
    if (cached == Cached::use && fresh(core_->versions, core_->versions_at, core_->server_info_max_age)) co_return *core_->versions;
  }
  ApiCall call;
  call.path = {"_matrix", "client", "versions"};
  // This endpoint also answers without a token, so it can be asked before login; a token is sent
  // when there is one.
  call.authenticated = core_->api.has_access_token();
  auto outcome = co_await core_->api.call(std::move(call));
  if (!outcome.ok) co_return base::fail(outcome.error);
  const json::object* obj = outcome.body.if_object();
  const json::value* list = obj ? obj->if_contains("versions") : nullptr;
  if (!list || !list->is_array()) co_return base::fail("the server's versions response could not be read");
  ServerVersions versions;
  // Entries of the wrong type are skipped, so one odd value does not make the whole answer
  // unusable.
  for (const auto& v : list->as_array())
    if (v.is_string()) versions.versions.emplace_back(v.as_string());
  if (const json::value* features = obj->if_contains("unstable_features"); features && features->is_object())
    for (const auto& [name, on] : features->as_object())
      if (on.is_bool()) versions.unstable_features[std::string(name)] = on.as_bool();
  std::lock_guard lock(core_->mutex);
  core_->versions = versions;
  core_->versions_at = std::chrono::steady_clock::now();
  co_return versions;
}

// Caches like `versions`, but keeps only the inner `capabilities` object, as JSON text.
asio::awaitable<base::Result<ServerCapabilities>> Client::capabilities(Cached cached) {
  {
    std::lock_guard lock(core_->mutex);
    if (cached == Cached::use && fresh(core_->capabilities, core_->capabilities_at, core_->server_info_max_age)) co_return *core_->capabilities;
  }
  ApiCall call;
  call.path = {"_matrix", "client", "v3", "capabilities"};
  auto outcome = co_await core_->api.call(std::move(call));
  if (!outcome.ok) co_return base::fail(outcome.error);
  const json::object* obj = outcome.body.if_object();
  const json::value* caps = obj ? obj->if_contains("capabilities") : nullptr;
  if (!caps || !caps->is_object()) co_return base::fail("the server's capabilities response could not be read");
  ServerCapabilities capabilities{base::write_compact(*caps)};
  std::lock_guard lock(core_->mutex);
  core_->capabilities = capabilities;
  core_->capabilities_at = std::chrono::steady_clock::now();
  co_return capabilities;
}

// Read failures and a missing position both give nullopt, and `sync` then asks without `since`,
// which is a full first sync.
std::optional<std::string> Client::sync_position() const {
  if (!core_->state) return std::nullopt;
  auto position = core_->state->get({"", stored::kSync, "", "position"});
  if (!position || !*position) return std::nullopt;
  if (!core_->crypto) return **position;
  // Never ahead of the room keys the crypto database holds.
  auto resume = core_->crypto->resume_position(*position);
  if (!resume) return std::nullopt;
  return *resume;
}

// Switches nothing on; it only tells whether there is a state store to hold events.
base::Status Client::enable_event_cache() {
  if (!core_->state) return base::fail("the client has no store");
  return base::ok();
}

asio::awaitable<base::Result<SyncResponse>> Client::sync(SyncSettings settings) {
  if (!core_->state) co_return base::fail("the client has no store");
  const std::string own_user = core_->own_user_id();
  if (own_user.empty()) co_return base::fail("the client is not signed in");

  // A position given by the caller goes before the stored one. An empty string counts as none,
  // here and in the first-sync flag passed to the recording.
  std::optional<std::string> since = settings.since ? settings.since : sync_position();
  ApiCall call;
  call.path = {"_matrix", "client", "v3", "sync"};
  if (since && !since->empty()) call.query.emplace_back("since", *since);
  call.query.emplace_back("timeout", std::to_string(settings.timeout.count()));
  if (settings.full_state) call.query.emplace_back("full_state", "true");
  call.timeout = settings.request_timeout.value_or(settings.timeout + kSyncMargin);
  call.max_response_bytes = kSyncResponseLimit;
  call.text_answer = true;
  auto outcome = co_await core_->api.call(std::move(call));
  if (!outcome.ok) co_return base::fail(outcome.error);

  // The local shared pointer keeps the handler alive across the waits below, even if
  // `set_encryption_handler` replaces it meanwhile. The recording gets a raw pointer that relies
  // on this.
  std::shared_ptr<EncryptionHandler> encryption;
  {
    std::lock_guard lock(core_->mutex);
    encryption = core_->encryption;
  }
  std::optional<RecordedSync> recorded;
  std::vector<std::string> reopened;  // rooms whose cached events new keys opened
  {
    // Held for the recording only; the scope ends before the next `co_await`, so a suspended sync
    // does not block `decrypt_cached_events_again`.
    std::lock_guard serial(core_->sync_mutex);
    SyncRecording context{own_user, encryption.get(), core_->crypto.get(), !since || since->empty()};
    std::vector<std::string> key_rooms;
    {
      std::lock_guard lock(core_->mutex);
      // Takes over the rooms that an earlier failed recording left behind.
      key_rooms.swap(core_->rooms_to_reopen);
    }
    // Recording and renewed decryption share one transaction, so an error in either fails the
    // whole step.
    auto status = core_->state->transaction([&](EncryptedDatabase& db) -> base::Status {
      auto result = record_sync_text(db, outcome.text, context);
      if (!result) return result.failure();
      recorded = std::move(*result);
      // Keys that arrived with this response may open events cached before it.
      if (encryption) {
        for (const std::string& room : recorded->key_rooms)
          if (std::find(key_rooms.begin(), key_rooms.end(), room) == key_rooms.end()) key_rooms.push_back(room);
        // This call hands the rooms over, so from here on `key_rooms` is what remembers them if
        // the transaction fails.
        for (std::string& room : encryption->take_new_room_key_rooms())
          if (std::find(key_rooms.begin(), key_rooms.end(), room) == key_rooms.end()) key_rooms.push_back(std::move(room));
        for (const std::string& room : key_rooms) {
          auto opened = matrix::decrypt_cached_events_again(db, room, *encryption);
          if (!opened) return opened.failure();
          if (*opened > 0) reopened.push_back(room);
        }
      }
      return base::ok();
    });
    // Puts the rooms back for the next sync. Without this, their cached events would stay closed
    // although the keys have arrived.
    if (!status) {
      std::lock_guard lock(core_->mutex);
      for (auto& room : key_rooms) core_->rooms_to_reopen.push_back(std::move(room));
      co_return status.failure();
    }
  }
  {
    std::lock_guard lock(core_->mutex);
    // Adds rooms opened outside a sync by `decrypt_cached_events_again`, leaving out those already
    // found above so that each is reported once.
    for (auto& room : core_->rooms_with_new_keys)
      if (std::find(reopened.begin(), reopened.end(), room) == reopened.end()) reopened.push_back(std::move(room));
    core_->rooms_with_new_keys.clear();
  }
  for (const std::string& room : reopened) {
    recorded->updates.push_back(RoomUpdate{room, kTimelineChanged});
    recorded->response.rooms_with_new_keys.push_back(room);
  }
  // Published only after the transaction succeeded and `sync_mutex` was released, so a subscriber
  // that reads the store finds the new data.
  for (const auto& update : recorded->updates) core_->updates.publish(update);

  if (encryption) {
    std::vector<OutgoingRequest> requests = encryption->outgoing_requests();
    // A sync that is cancelled (or whose coroutine is destroyed) while it sends
    // these gives the unanswered ones back, so the machine offers them again
    // instead of keeping them in flight for good.
    struct GiveBack {
      EncryptionHandler& handler;
      const std::vector<OutgoingRequest>& requests;
      std::size_t answered = 0;
      ~GiveBack() {
        // With three requests and a cancellation while the second is under way, `answered` is 1,
        // so the second and third are given back with status 0.
        for (std::size_t i = answered; i < requests.size(); ++i)
          (void)handler.mark_request_sent(requests[i].id, 0, "the request was cancelled");
      }
    } give_back{*encryption, requests};
    for (auto& request : requests) {
      ApiCall out;
      out.method = request.method;
      out.path = request.path;
      out.query = request.query;
      auto body = base::parse_json(request.body);
      if (body) out.body = std::move(*body);
      auto answer = co_await core_->api.call(std::move(out));
      // An answer from the server, even an error, is passed on as its JSON. Only when none arrived
      // (status 0) does the handler get the error text.
      std::string text = answer.ok || answer.status ? base::write_compact(answer.body) : answer.error;
      // Counted before the handler is told, so `GiveBack` cannot report the same request a second
      // time.
      ++give_back.answered;
      (void)encryption->mark_request_sent(request.id, answer.status, text);
    }
    // Room keys that this sync's messages made due (a bundle for a room joined
    // lately): the events they open are named in this answer already.
    co_await encryption->after_sync();
    // Collected again because `after_sync` may have opened more events. Rooms already named were
    // published above and are skipped.
    std::vector<std::string> opened;
    {
      std::lock_guard lock(core_->mutex);
      opened.swap(core_->rooms_with_new_keys);
    }
    for (auto& room : opened) {
      auto& named = recorded->response.rooms_with_new_keys;
      if (std::find(named.begin(), named.end(), room) != named.end()) continue;
      core_->updates.publish(RoomUpdate{room, kTimelineChanged});
      named.push_back(std::move(room));
    }
  }
  co_return std::move(recorded->response);
}

// Does nothing without an encryption handler. The pointer is copied out first so that the mutex is
// not held across the wait.
asio::awaitable<void> Client::room_joined(std::string room_id, std::string inviter) {
  std::shared_ptr<EncryptionHandler> encryption;
  {
    std::lock_guard lock(core_->mutex);
    encryption = core_->encryption;
  }
  if (encryption) co_await encryption->room_joined(std::move(room_id), std::move(inviter));
}

// Without a handler there is nothing to decrypt with, which counts as success. Opened events are
// not published here; the room is queued for a sync to report.
base::Status Client::decrypt_cached_events_again(std::string_view room_id) {
  if (!core_->state) return base::fail("the client has no store");
  std::shared_ptr<EncryptionHandler> encryption;
  {
    std::lock_guard lock(core_->mutex);
    encryption = core_->encryption;
  }
  if (!encryption) return base::ok();
  std::size_t opened = 0;
  std::lock_guard serial(core_->sync_mutex);
  auto status = core_->state->transaction([&](EncryptedDatabase& db) -> base::Status {
    // Qualified, because this member function would otherwise hide the free function of the same
    // name.
    auto count = matrix::decrypt_cached_events_again(db, room_id, *encryption);
    if (!count) return count.failure();
    opened = *count;
    return base::ok();
  });
  if (!status) return status;
  if (opened > 0) {
    std::lock_guard lock(core_->mutex);
    // Queued at most once, however often the room is decrypted again before a sync takes the list.
    if (std::find(core_->rooms_with_new_keys.begin(), core_->rooms_with_new_keys.end(), room_id) ==
        core_->rooms_with_new_keys.end())
      core_->rooms_with_new_keys.emplace_back(room_id);
  }
  return base::ok();
}

RoomUpdateReceiver Client::subscribe_room_updates() { return core_->updates.subscribe(); }

// Turns a read failure into an empty list; a caller that must tell the two apart uses
// `list_rooms`.
std::vector<Room> Client::rooms() const {
  auto listed = list_rooms();
  return listed ? std::move(*listed) : std::vector<Room>();
}

std::vector<Room> Client::rooms(Membership membership) const {
  auto listed = list_rooms(membership);
  return listed ? std::move(*listed) : std::vector<Room>();
}

// Filters the full list, so the order by room ID is kept.
base::Result<std::vector<Room>> Client::list_rooms(Membership membership) const {
  auto all = list_rooms();
  if (!all) return all.failure();
  std::vector<Room> out;
  for (auto& room : *all)
    if (room.membership() == membership) out.push_back(std::move(room));
  return out;
}

// A client without a store has an empty list, not an error. Records that cannot be read are left
// out instead of failing the whole list.
base::Result<std::vector<Room>> Client::list_rooms() const {
  std::vector<Room> out;
  if (!core_->state) return out;
  auto records = core_->state->list("", stored::kRoom);
  if (!records) return records.failure();
  std::vector<std::string> ids;
  for (const auto& text : *records) {
    auto record = stored::RoomRecord::from_json(text);
    if (record) ids.push_back(record->room_id);
  }
  // Sorted by ID so that callers get the same order whatever order the store lists its records in.
  std::sort(ids.begin(), ids.end());
  for (auto& id : ids) out.emplace_back(core_, std::move(id));
  return out;
}


// Nullopt covers a missing store, a read failure and an unknown room alike.
std::optional<Room> Client::room(std::string_view room_id) const {
  if (!core_->state) return std::nullopt;
  auto record = core_->state->get({"", stored::kRoom, "", room_id});
  if (!record || !*record) return std::nullopt;
  return Room(core_, std::string(room_id));
}

// Three answers are possible: a failure when the store is missing or cannot be read, an empty
// optional when no such event is stored, and otherwise the event's `content` as JSON text.
base::Result<std::optional<std::string>> Client::account_data(std::string_view type) const {
  if (!core_->state) return base::fail("the client has no store");
  auto event = core_->state->get({"", stored::kAccountData, "", type});
  if (!event) return event.failure();
  if (!*event) return std::optional<std::string>();
  return std::optional<std::string>(content_text(*event));
}

// Gives the stored text whole, unlike `account_data`, which cuts it down to `content`.
base::Result<std::optional<std::string>> Client::presence(std::string_view user_id) const {
  if (!core_->state) return base::fail("the client has no store");
  return core_->state->get({"", stored::kPresence, "", user_id});
}

std::optional<std::string> Client::push_rules() const {
  auto rules = account_data("m.push_rules");
  if (!rules || !*rules) return std::nullopt;
  return **rules;
}

// A sync already past its own copy of the pointer finishes with the old handler; later ones use
// the new one.
void Client::set_encryption_handler(std::shared_ptr<EncryptionHandler> handler) {
  std::lock_guard lock(core_->mutex);
  core_->encryption = std::move(handler);
}

bool Client::lost_recent_keys() const { return core_->crypto && core_->crypto->lost_recent_keys(); }

// An empty list means nothing was lost. An empty optional means keys were lost but the rooms
// cannot be named, because the affected syncs are unknown or there is no state store, so callers
// must not treat the two alike.
base::Result<std::optional<std::vector<std::string>>> Client::rooms_with_lost_keys() const {
  using Rooms = std::optional<std::vector<std::string>>;
  if (!core_->crypto || !core_->crypto->lost_recent_keys()) return Rooms(std::vector<std::string>());
  const auto lost = core_->crypto->lost_syncs();
  if (!lost || !core_->state) return Rooms();
  Rooms rooms;
  auto status = core_->state->read([&](EncryptedDatabase& db) -> base::Status {
    auto found = room_key_rooms(db, *lost);
    if (!found) return found.failure();
    rooms = std::move(*found);
    return base::ok();
  });
  if (!status) return status.failure();
  return rooms;
}

// Null for a client made by `create`.
std::shared_ptr<CryptoStore> Client::crypto_store() const { return core_->crypto; }

// The reference points into the core and must not be used once the core is gone.
Api& Client::api() { return core_->api; }

}  // namespace tovan::matrix
