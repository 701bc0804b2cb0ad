/*
 * Joins a Matrix client to the crypto machine that holds the keys, encrypts and decrypts: the
 * machine makes requests and takes in answers, and the code here carries both over the client's
 * API. Application calls and the client's sync share one EncryptionCore, whose mutex is taken for
 * a machine step, released for the network wait and taken again for the answer. The two factories
 * put a machine into the core before the Encryption constructor registers the sync handler.
 * Sending a room event runs from the encryption state through key sharing to encryption; backup,
 * recovery and verification are built from the same steps.
 */
#include "matrix/encryption.h"

#include <boost/json.hpp>

#include <functional>
#include <mutex>
#include <utility>

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "matrix/account_data.h"
#include "matrix/endpoints/account_data.h"
#include "matrix/client.h"
#include "matrix/crypto/attachments.h"
#include "matrix/crypto/database_record_store.h"
#include "matrix/crypto/recovery_key.h"
#include "matrix/crypto/secret_storage.h"
#include "matrix/crypto/sync_handler.h"
#include "matrix/media.h"
#include "matrix/mxc.h"
#include "matrix/room.h"
#include "matrix/room_writes.h"
#include "matrix/store.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {

// The encryption state shared by the Encryption handle and the handler the
// client's sync calls. `mutex` serialises every use of the machine; it is never
// held across a wait.
struct EncryptionCore {
  explicit EncryptionCore(std::shared_ptr<CryptoStore> database) : records(std::move(database)) {}
  // Declared before the handler, so it is destroyed after the machine that was created over it.
  crypto::DatabaseRecordStore records;
  std::mutex mutex;
  // Null from construction until create_for_new_device or open has made the machine. Nothing may
  // call machine() before that, which is why the core is handed to the sync handler only
  // afterwards.
  std::unique_ptr<crypto::CryptoSyncHandler> handler;  // guarded by mutex
  crypto::CryptoMachine& machine() { return handler->machine(); }
  std::function<void()> store_damage_report;  // guarded by mutex; emptied when it has run
  // Under the lock: the report to run once the lock is released, when it is due.
  std::function<void()> take_due_store_damage_report() {
    // Reads the machine, so the caller must hold the mutex. An empty function means there is
    // nothing to run, either because no report is registered or because no damage has been seen.
    if (!store_damage_report || !machine().store_damage_seen()) return {};
    // Taking the report out of the field is what makes it run once: the next call finds the field
    // empty, until on_store_damage registers another.
    return std::exchange(store_damage_report, nullptr);
  }
};

namespace {

// Called with the mutex released. The report is the application's code and may call back into
// Encryption, which would deadlock on the non-recursive mutex if it were still held.
void run_report(const std::function<void()>& report) {
  if (report) report();
}

constexpr std::string_view kBackupAlgorithmName = "m.megolm_backup.v1.curve25519-aes-sha2";
constexpr std::string_view kKeyBackupSettingType = "m.key_backup";
// Where the key that seals the stored Olm and Megolm pickles lives: inside the
// passphrase-encrypted crypto database, made at first sign-in.
constexpr Slot kPickleKeySlot{"", "encryption", "", "pickle_key"};
// prepare_room_send takes a few rounds (queries, claims, the key itself); more
// means the server keeps answering in a way that moves nothing forward.
constexpr int kMaxShareRounds = 16;
// Key upload, own device query, signature upload and query again, with room to spare.
constexpr int kMaxSetUpRounds = 8;

struct DeviceIdentity {
  std::string user_id;
  std::string device_id;
};

// Both factories go through this check first. It also establishes that the client has a crypto
// store, so they can use the pointer from crypto_store() without testing it again.
base::Result<DeviceIdentity> signed_in_device(const Client& client) {
  auto user = client.user_id();
  auto device = client.device_id();
  if (!user || !device) return base::fail("the client is not signed in");
  if (!client.crypto_store()) return base::fail("the client has no store");
  return DeviceIdentity{*user, *device};
}

using base::text_member;

// Gives nothing for an absent event, a failed store read, unreadable JSON and a missing or
// non-object content alike; the caller cannot tell these apart and treats them all as no setting.
std::optional<json::object> state_content(const Room& room, std::string_view type) {
  auto event = room.state_event(type, "");
  if (!event || !*event) return std::nullopt;
  auto parsed = base::parse_json(**event);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::value* content = parsed->as_object().if_contains("content");
  if (!content || !content->is_object()) return std::nullopt;
  return content->as_object();
}

// A member that is absent or of the wrong type leaves the default of RoomEncryptionSettings in
// place, so one bad member does not discard the others.
crypto::RoomEncryptionSettings settings_from(const json::object& content) {
  crypto::RoomEncryptionSettings settings;
  if (auto algorithm = text_member(content, "algorithm"); !algorithm.empty()) settings.algorithm = std::string(algorithm);
  // Only a JSON integer that fits a signed 64-bit value is taken: 100 is used, while 100.5, the
  // string "100" and a number beyond the signed range are passed over.
  if (const json::value* ms = content.if_contains("rotation_period_ms"); ms && ms->is_int64())
    settings.rotation_period_ms = ms->as_int64();
  if (const json::value* msgs = content.if_contains("rotation_period_msgs"); msgs && msgs->is_int64())
    settings.rotation_period_msgs = msgs->as_int64();
  return settings;
}

// What decides the room's encryption and the recipients of its room key.
crypto::RoomCryptoInfo room_crypto_info(const Room& room, const std::vector<RoomMember>& members) {
  crypto::RoomCryptoInfo info;
  // Without readable settings in the store, the machine keeps the ones it had.
  if (auto encryption = state_content(room, "m.room.encryption")) info.encryption = settings_from(*encryption);
  if (auto visibility = state_content(room, "m.room.history_visibility")) {
    if (auto text = text_member(*visibility, "history_visibility"); !text.empty())
      info.history_visibility = std::string(text);
  }
  // Other memberships go into neither list. With A joined, B invited and C having left, joined
  // holds A, invited holds B, and C is not among the candidates for the room key.
  for (const auto& member : members) {
    if (member.membership == "join") info.joined.push_back(member.user_id);
    if (member.membership == "invite") info.invited.push_back(member.user_id);
  }
  return info;
}

// Meant for an answer that is not ok. The substitute text covers a failure that came without one,
// so the user does not see an empty error.
std::string request_error(const ApiOutcome& answer) {
  return answer.error.empty() ? std::string("the server's answer could not be read") : answer.error;
}

// Declared ahead of its definition because the sync handler's coroutines below await it.
asio::awaitable<void> import_room_key_bundles(Client& client, EncryptionCore& core,
                                              std::vector<std::pair<std::string, std::string>> due);

// The machine behind the client's sync, one call at a time. Before handing out
// the requests of a sync it learns of encrypted rooms it has not seen yet, so
// that their members' devices are tracked from then on.
class LockedSyncHandler final : public EncryptionHandler {
 public:
  // The client receives this object through set_encryption_handler, so a strong pointer back to it
  // could keep both alive for good. Each use locks the weak pointer and does nothing when the
  // client is gone.
  LockedSyncHandler(std::shared_ptr<EncryptionCore> core, std::weak_ptr<Client> client)
      : core_(std::move(core)), client_(std::move(client)) {}
  base::Status receive_sync_changes(const EncryptionSyncChanges& changes) override {
    std::lock_guard lock(core_->mutex);
    return core_->handler->receive_sync_changes(changes);
  }
  std::optional<std::string> decrypt_room_event(std::string_view room_id, std::string_view event_json) override {
    std::optional<std::string> decrypted;
    std::function<void()> report;
    {
      std::lock_guard lock(core_->mutex);
      decrypted = core_->handler->decrypt_room_event(room_id, event_json);
      // Looked at while the lock is still held, directly after the decryption that may have come
      // upon the damage, and run only after the lock is released.
      report = core_->take_due_store_damage_report();
    }
    run_report(report);
    return decrypted;
  }
  std::vector<std::string> take_new_room_key_rooms() override {
    std::lock_guard lock(core_->mutex);
    return core_->handler->take_new_room_key_rooms();
  }
  std::vector<OutgoingRequest> outgoing_requests() override {
    // Takes the mutex itself, so it has to come before the lock below. It also has to come before
    // the requests are collected, or the device queries for newly seen rooms would miss this
    // batch.
    note_new_encrypted_rooms();
    std::lock_guard lock(core_->mutex);
    return core_->handler->outgoing_requests();
  }
  base::Status mark_request_sent(std::string_view id, long status, std::string_view body) override {
    std::lock_guard lock(core_->mutex);
    return core_->handler->mark_request_sent(id, status, body);
  }
  // The arguments are taken by value because the coroutine still needs them after a wait, when the
  // caller's strings may be gone.
  asio::awaitable<void> room_joined(std::string room_id, std::string inviter) override {
    auto client = client_.lock();
    if (!client) co_return;
    std::vector<std::pair<std::string, std::string>> due;
    {
      std::lock_guard lock(core_->mutex);
      // Kept first, so that a bundle arriving later finds the join.
      if (!core_->machine().room_joined_by_invitation(room_id, inviter)) co_return;
      // The machine lists the due bundles of all rooms; only those of the room just joined are
      // imported here. The others are left for after_sync.
      for (auto& entry : core_->machine().room_key_bundles_due())
        if (entry.first == room_id) due.push_back(std::move(entry));
    }
    if (!due.empty()) co_await import_room_key_bundles(*client, *core_, std::move(due));
  }
  asio::awaitable<void> after_sync() override {
    std::vector<std::pair<std::string, std::string>> due;
    {
      std::lock_guard lock(core_->mutex);
      // The list is copied out under the lock because each import waits for the network and takes
      // the lock again for its own steps.
      due = core_->machine().room_key_bundles_due();
    }
    if (due.empty()) co_return;
    if (auto client = client_.lock()) co_await import_room_key_bundles(*client, *core_, std::move(due));
  }

 private:
  // Must be called without the mutex. For each joined room it takes the lock twice, once to ask
  // whether the machine knows the room and once to update it, so that the member list is read from
  // the client with the lock free.
  void note_new_encrypted_rooms() {
    auto client = client_.lock();
    if (!client) return;
    for (const Room& room : client->rooms(Membership::joined)) {
      if (room.encryption_state() != EncryptionState::encrypted) continue;
      {
        std::lock_guard lock(core_->mutex);
        // Rooms the machine already knows are skipped, which spares reading their member lists on
        // every sync. Later changes to such a room reach the machine through share_room_key.
        if (core_->machine().is_room_encrypted(room.room_id())) continue;
      }
      auto members = room.members(true);
      if (!members) continue;  // tried again after the next sync
      auto info = room_crypto_info(room, *members);
      std::lock_guard lock(core_->mutex);
      (void)core_->machine().update_room(room.room_id(), info);
    }
  }

  std::shared_ptr<EncryptionCore> core_;
  std::weak_ptr<Client> client_;
};

// Sends the machine's requests in order and gives it each answer.
asio::awaitable<base::Status> send_machine_requests(Client& client, EncryptionCore& core,
                                                    std::vector<crypto::OutgoingRequest> requests) {
  // After a failure the rest are given back unsent, so the machine offers them again.
  auto give_back = [&](std::size_t from, std::string_view errcode = {}) {
    std::lock_guard lock(core.mutex);
    // Only the request that failed carries the server's error code. If the second of three is
    // refused, the first has already been answered, the second is given back with the code and the
    // third with an empty one.
    for (std::size_t i = from; i < requests.size(); ++i)
      core.machine().request_failed(requests[i].id, i == from ? errcode : std::string_view());
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    ApiCall call;
    call.method = request.method;
    call.path = request.path;
    call.query = request.query;
    // A request without a body leaves call.body as ApiCall sets it up, since an empty text would
    // not parse as JSON.
    if (!request.body.empty()) {
      auto body = base::parse_json(request.body);
      if (!body) {
        // Nothing has been sent for this request yet, so it is given back together with those
        // after it.
        give_back(i);
        co_return base::fail("an encryption request could not be written");
      }
      call.body = std::move(*body);
    }
    // No lock is held here. The coroutine may resume on another thread, and a std::mutex must be
    // unlocked by the thread that locked it; a held lock would also block sync and decryption for
    // the length of the request.
    auto answer = co_await client.api().call(std::move(call));
    if (!answer.ok) {
      give_back(i, answer.errcode);
      co_return base::fail(request_error(answer));
    }
    base::Status received = base::ok();
    {
      std::lock_guard lock(core.mutex);
      received = core.machine().receive_response(request.id, answer.body);
    }
    if (!received) {
      // Starts one further on than the other failures: this request did reach the server and its
      // answer was handed over, so only the ones behind it count as unsent.
      give_back(i + 1);
      co_return received;
    }
  }
  co_return base::ok();
}

// The device list of a bundle's inviter, fetched when it is not known yet
// (the inviter may share no other encrypted room with the own user).
asio::awaitable<void> fetch_inviter_devices(Client& client, EncryptionCore& core, const std::string& inviter) {
  // Each round tracks the inviter, stops when the device list is current and otherwise sends what
  // the machine has waiting, which may include requests for other purposes. Failures end it
  // silently; the caller then asks the machine again and acts on its answer.
  for (int round = 0; round < kMaxSetUpRounds; ++round) {
    base::Result<std::vector<crypto::OutgoingRequest>> requests = std::vector<crypto::OutgoingRequest>{};
    {
      std::lock_guard lock(core.mutex);
      auto& machine = core.machine();
      // Tracking comes first so that a user the machine has not met is on record before it is
      // asked whether the list is outdated.
      if (!machine.update_tracked_users({inviter})) co_return;
      if (!machine.is_user_outdated(inviter)) co_return;
      requests = machine.outgoing_requests();
    }
    if (!requests || requests->empty()) co_return;  // a query in flight: the next sync finishes it
    if (!co_await send_machine_requests(client, core, std::move(*requests))) co_return;
  }
}

// Downloads, checks and imports the due bundle of one room. Whatever goes
// wrong is kept as the bundle's report and imports nothing; the join or sync
// that asked goes on. A bundle left waiting (its inviter's devices not
// fetched yet, or a stop before the import) is taken again after a sync.
asio::awaitable<void> import_room_key_bundle(Client& client, EncryptionCore& core, const std::string& room_id,
                                             const std::string& inviter) {
  // Has three states: a failure, a success without a key (the machine is still waiting for
  // something) and a success with a key. It starts as the second so that the loop below runs at
  // least once.
  base::Result<std::optional<crypto::AttachmentKey>> key = std::optional<crypto::AttachmentKey>();
  // A second round when the machine asks for the inviter's device list again.
  for (int round = 0; round < 2 && key && !*key; ++round) {
    // The fetch takes the lock itself and waits, so it must be finished before the lock below is
    // taken. That lock ends with the round, before the next fetch.
    co_await fetch_inviter_devices(client, core, inviter);
    std::lock_guard lock(core.mutex);
    key = core.machine().room_key_bundle_download(room_id);
  }
  // Reached with a failure, or with no key after two rounds. Both leave without recording a report
  // here.
  if (!key || !*key) co_return;
  // Takes the mutex, so it may only be called where the lock is not held. The reason is recorded
  // with the machine and can be read back through room_key_bundle_reports.
  auto failed = [&](std::string reason) {
    std::lock_guard lock(core.mutex);
    (void)core.machine().room_key_bundle_failed(room_id, reason);
  };
  auto uri = parse_mxc_uri((*key)->url);
  if (!uri) co_return failed("The room key bundle's file has no valid content URI");
  MediaLimits limits;
  // The limit is applied to the download itself, so an oversized file does not have to be held in
  // memory before it is refused.
  limits.max_bytes = crypto::kMaxRoomKeyBundleBytes;
  auto downloaded = co_await download_media(client.api(), *uri, limits);
  if (!downloaded) {
    // The download reports its failure only as text, so this case is recognised by comparing with
    // the text that stands for it, and is replaced by one that names the bundle and its limit.
    if (downloaded.error() == response_too_large_text())
      co_return failed("The room key bundle is larger than 32 MiB");
    co_return failed("The room key bundle could not be downloaded: " + downloaded.error());
  }
  // Decryption works in place and needs a buffer of its own type, hence the copy. The first buffer
  // is wiped as soon as it has been copied.
  base::Bytes data(downloaded->bytes.begin(), downloaded->bytes.end());
  base::secure_zero(downloaded->bytes);
  if (auto opened = crypto::decrypt_attachment_in_place(**key, data); !opened) {
    co_return failed("The room key bundle could not be decrypted: " + opened.error());
  }
  // From here the decrypted room keys exist twice, in data and in text. Each copy is wiped after
  // its last use; a new copy or an early return between these steps would need its own wipe.
  std::string text(data.begin(), data.end());
  base::secure_zero(data);
  base::Result<std::size_t> imported = base::fail("");
  {
    std::lock_guard lock(core.mutex);
    imported = core.machine().import_room_key_bundle(room_id, text);
  }
  // Runs whether or not the import succeeded, since the text holds room keys either way.
  base::secure_zero(text);
  // Cached events these keys open are stored decrypted and named in the next
  // sync's answer; a failure there leaves them for the next key.
  if (imported && *imported > 0) (void)client.decrypt_cached_events_again(room_id);
}

asio::awaitable<void> import_room_key_bundles(Client& client, EncryptionCore& core,
                                              std::vector<std::pair<std::string, std::string>> due) {
  // One bundle after the other, each finished before the next begins. The references point into
  // the coroutine's own copy of the list, so they stay valid across the waits.
  for (const auto& [room_id, inviter] : due) co_await import_room_key_bundle(client, core, room_id, inviter);
}

}  // namespace

// The core must already hold its machine: registering the handler lets the client's sync call in
// from this moment on.
Encryption::Encryption(std::shared_ptr<Client> client, std::shared_ptr<EncryptionCore> core)
    : client_(std::move(client)), core_(std::move(core)) {
  client_->set_encryption_handler(std::make_shared<LockedSyncHandler>(core_, client_));
}

// The handler is not taken back from the client here. It shares ownership of the core, so the core
// and its machine last as long as the client keeps the handler.
Encryption::~Encryption() = default;

// For a device that has no keys yet. An existing pickle key makes it fail rather than start over,
// because a new key could not open the pickles sealed under the old one.
base::Result<std::shared_ptr<Encryption>> Encryption::create_for_new_device(std::shared_ptr<Client> client) {
  if (!client) return base::fail("the client is missing");
  auto device = signed_in_device(*client);
  if (!device) return device.failure();
  auto database = client->crypto_store();
  auto existing = database->get(kPickleKeySlot);
  if (!existing) return existing.failure();
  if (*existing) {
    // Only the presence of the key mattered, so the copy that was read is wiped before leaving.
    base::secure_zero(**existing);
    return base::fail("This device already has encryption keys");
  }
  auto random = base::random_bytes(32);
  if (!random) return random.failure();
  // The key is kept and used as text: 32 random bytes are 256 bits, which gives 43 base64
  // characters without padding. The raw bytes are wiped once encoded.
  std::string key_text = base::encode_base64_unpadded(*random);
  base::secure_zero(*random);
  base::Secret pickle_key = base::Secret::take(key_text);

  // The key is kept before the account that it seals; a failed creation takes it away again.
  if (auto s = database->put(kPickleKeySlot, pickle_key.reveal_text()); !s) return s.failure();
  // The core has to exist before the machine because the machine is created over the record store
  // inside it. It is still private to this function, so its handler can be set without the lock.
  auto core = std::make_shared<EncryptionCore>(database);
  auto machine = crypto::CryptoMachine::create(device->user_id, device->device_id, core->records, pickle_key,
                                               base::system_clock());
  if (!machine) {
    (void)database->remove(kPickleKeySlot);
    return machine.failure();
  }
  core->handler = std::make_unique<crypto::CryptoSyncHandler>(std::move(*machine));
  return std::shared_ptr<Encryption>(new Encryption(std::move(client), std::move(core)));
}

// The counterpart of create_for_new_device for a device that already has keys. It writes no pickle
// key: a missing one is an error, since a fresh key could not unseal what is stored.
base::Result<std::shared_ptr<Encryption>> Encryption::open(std::shared_ptr<Client> client) {
  if (!client) return base::fail("the client is missing");
  auto device = signed_in_device(*client);
  if (!device) return device.failure();
  auto database = client->crypto_store();
  auto stored = database->get(kPickleKeySlot);
  if (!stored) return stored.failure();
  if (!*stored) return base::fail("This device has no stored encryption keys");
  base::Secret pickle_key = base::Secret::take(**stored);
  auto core = std::make_shared<EncryptionCore>(database);
  auto machine = crypto::CryptoMachine::open(device->user_id, device->device_id, core->records, pickle_key,
                                             base::system_clock());
  if (!machine) return machine.failure();
  core->handler = std::make_unique<crypto::CryptoSyncHandler>(std::move(*machine));
  return std::shared_ptr<Encryption>(new Encryption(std::move(client), std::move(core)));
}

asio::awaitable<base::Status> Encryption::send_requests(std::vector<crypto::OutgoingRequest> requests) {
  co_return co_await send_machine_requests(*client_, *core_, std::move(requests));
}

// Sends one batch only. Answers may lead the machine to make further requests; send_until_settled
// is the form that goes on until there are none.
asio::awaitable<base::Status> Encryption::send_outgoing_requests() {
  base::Result<std::vector<crypto::OutgoingRequest>> requests = std::vector<crypto::OutgoingRequest>{};
  {
    std::lock_guard lock(core_->mutex);
    requests = core_->machine().outgoing_requests();
  }
  if (!requests) co_return requests.failure();
  co_return co_await send_requests(std::move(*requests));
}

asio::awaitable<base::Status> Encryption::send_until_settled() {
  // Asks the machine anew each round because the answers to one batch decide what the next
  // contains. Using up all 8 rounds still ends in success, unlike in share_room_key, so success
  // does not prove that nothing is left.
  for (int round = 0; round < kMaxSetUpRounds; ++round) {
    base::Result<std::vector<crypto::OutgoingRequest>> requests = std::vector<crypto::OutgoingRequest>{};
    {
      std::lock_guard lock(core_->mutex);
      requests = core_->machine().outgoing_requests();
    }
    if (!requests) co_return requests.failure();
    if (requests->empty()) co_return base::ok();
    if (auto s = co_await send_requests(std::move(*requests)); !s) co_return s;
  }
  co_return base::ok();
}

asio::awaitable<base::Status> Encryption::set_up_new_device() {
  // Device keys and one-time keys first, then the own device list: only that
  // tells whether the account already has a cross-signing identity.
  if (auto s = co_await send_until_settled(); !s) co_return s;
  // The failure is only a starting value, needed because the result is assigned inside the locked
  // block and read after it. The same pattern recurs below.
  base::Result<crypto::OutgoingRequest> upload = base::fail("");
  {
    std::lock_guard lock(core_->mutex);
    // Asked only after the own device list has been fetched. When the machine sees no need for a
    // new identity, the device's keys are uploaded and the set-up is complete.
    if (!core_->machine().needs_cross_signing_bootstrap()) co_return base::ok();
    upload = core_->machine().bootstrap_cross_signing();
  }
  if (!upload) co_return upload.failure();
  const std::string id = upload->id;
  // Sent by hand rather than through send_machine_requests, which would report a refusal as an
  // error. Here a refusal must not fail the sign-in.
  ApiCall call;
  call.method = upload->method;
  call.path = upload->path;
  call.query = upload->query;
  auto body = base::parse_json(upload->body);
  if (!body) co_return base::fail("an encryption request could not be written");
  call.body = std::move(*body);
  auto answer = co_await client_->api().call(std::move(call));
  {
    std::lock_guard lock(core_->mutex);
    if (!answer.ok) {
      // The server wants interactive authentication (or refused): the identity is
      // made later, with the user's consent; the device works without it.
      core_->machine().request_failed(id);
      co_return base::ok();
    }
    if (auto s = core_->machine().receive_response(id, answer.body); !s) co_return s;
  }
  // The signature of this device by the new self-signing key, then the own
  // keys again so that this device sees the identity it made.
  co_return co_await send_until_settled();
}

// Brings the machine's view of the room up to date and then repeats prepare and send until the
// machine asks for nothing more. An empty list is the only way to succeed.
asio::awaitable<base::Status> Encryption::share_room_key(const RoomId& room_id) {
  auto room = client_->room(room_id.text());
  if (!room) co_return base::fail("the room is not known to this client");
  // Loaded before anything is prepared, because the recipients of the room key come from this
  // list. A failure stops the send rather than sharing with an incomplete set of members.
  auto members = co_await room->load_members();
  if (!members) co_return members.failure();
  const crypto::RoomCryptoInfo info = room_crypto_info(*room, *members);
  {
    std::lock_guard lock(core_->mutex);
    // Must come before prepare_room_send, which is given only the room ID and has to find the
    // current members and settings in the machine.
    if (auto s = core_->machine().update_room(room_id.text(), info); !s) co_return s;
  }
  for (int round = 0; round < kMaxShareRounds; ++round) {
    base::Result<std::vector<crypto::OutgoingRequest>> requests = std::vector<crypto::OutgoingRequest>{};
    {
      std::lock_guard lock(core_->mutex);
      // If the first call yields device queries, the second key claims, the third the key messages
      // and the fourth nothing, three batches are sent and the fourth round returns. Sixteen
      // batches without an empty list are reported as a failure.
      requests = core_->machine().prepare_room_send(room_id.text());
    }
    if (!requests) co_return requests.failure();
    if (requests->empty()) co_return base::ok();
    if (auto s = co_await send_requests(std::move(*requests)); !s)
      co_return base::fail("the room key could not be shared: " + s.error());
  }
  co_return base::fail("the room key could not be shared");
}

asio::awaitable<base::Result<EventId>> Encryption::send_room_event(const RoomId& room_id, std::string event_type,
                                                                  json::object content,
                                                                  std::string transaction_id) {
  auto room = client_->room(room_id.text());
  if (!room) co_return base::fail("the room is not known to this client");
  auto state = co_await room->request_encryption_state();
  if (!state) co_return state.failure();
  // An unknown state is refused: taking it for unencrypted could send the message in clear to an
  // encrypted room.
  if (*state == EncryptionState::unknown) co_return base::fail("the room's encryption state is unknown");
  bool known_encrypted = false;
  {
    std::lock_guard lock(core_->mutex);
    known_encrypted = core_->machine().is_room_encrypted(room_id.text());
  }
  // A room once seen encrypted stays encrypted, whatever later state claims.
  if (*state == EncryptionState::unencrypted && !known_encrypted)
    co_return co_await send_message_event(client_->api(), room_id, event_type, content, transaction_id);

  // Runs before every encrypted send, so that members or devices added since the last message are
  // considered. When the machine has nothing to send, this makes no key requests.
  if (auto s = co_await share_room_key(room_id); !s) co_return s.failure();
  base::Result<std::string> encrypted = base::fail("");
  {
    std::lock_guard lock(core_->mutex);
    // The real event type goes into the encryption; the server is given m.room.encrypted as the
    // type in the send below.
    encrypted = core_->machine().encrypt_room_event(room_id.text(), event_type, content);
  }
  if (!encrypted) co_return encrypted.failure();
  auto parsed = base::parse_json(*encrypted);
  if (!parsed || !parsed->is_object()) co_return base::fail("the encrypted event could not be written");
  co_return co_await send_message_event(client_->api(), room_id, "m.room.encrypted", parsed->as_object(),
                                        transaction_id);
}

// Reaches the same decision as send_room_event: either the room state or the machine's own record
// is enough to call the room encrypted. The two must be changed together, or the answer would no
// longer tell how a message will be sent.
asio::awaitable<base::Result<bool>> Encryption::room_is_encrypted(const RoomId& room_id) {
  auto room = client_->room(room_id.text());
  if (!room) co_return base::fail("the room is not known to this client");
  auto state = co_await room->request_encryption_state();
  if (!state) co_return state.failure();
  if (*state == EncryptionState::unknown) co_return base::fail("the room's encryption state is unknown");
  if (*state == EncryptionState::encrypted) co_return true;
  bool seen_encrypted = false;
  {
    std::lock_guard lock(core_->mutex);
    seen_encrypted = core_->machine().is_room_encrypted(room_id.text());
  }
  co_return seen_encrypted;
}

DecryptedEvent Encryption::decrypt_room_event(std::string_view room_id, const json::value& event) {
  DecryptedEvent out;
  const json::object* object = event.if_object();
  // Anything but an m.room.encrypted event is returned as it is, with encrypted left unset, so a
  // caller can pass every event of a timeline through here.
  if (!object || text_member(*object, "type") != "m.room.encrypted") {
    out.json = base::write_compact(event);
    return out;
  }
  out.encrypted = true;
  crypto::RoomEventDecryption result;
  std::function<void()> report;
  {
    std::lock_guard lock(core_->mutex);
    result = core_->machine().decrypt_room_event(room_id, event);
    // Fetched under the same lock as the decryption, then run after it, before the result is
    // filled in and returned.
    report = core_->take_due_store_damage_report();
  }
  run_report(report);
  out.json = std::move(result.event_json);
  // When the machine supplies no text, the caller gets the encrypted event itself, so json holds
  // an event even if nothing could be decrypted.
  if (out.json.empty()) out.json = base::write_compact(event);
  out.undecryptable = !result.decrypted;
  out.reason = std::move(result.reason);
  out.store_damaged = result.store_damaged;
  return out;
}

void Encryption::on_store_damage(std::function<void()> report) {
  std::function<void()> due;
  {
    std::lock_guard lock(core_->mutex);
    // Replaces a report registered earlier. If damage was seen before this call, for example while
    // the machine was being opened, the new report is due at once and runs on the caller's thread
    // before this returns.
    core_->store_damage_report = std::move(report);
    due = core_->take_due_store_damage_report();
  }
  run_report(due);
}

DecryptedEvent Encryption::decrypt_room_event(std::string_view room_id, std::string_view event_json) {
  auto parsed = base::parse_json(event_json);
  // Text that is not JSON is handed back unchanged and not marked as encrypted, so the caller
  // still has something to show or keep.
  if (!parsed) return DecryptedEvent{std::string(event_json), false, false, {}};
  return decrypt_room_event(room_id, *parsed);
}

// The private key is read only after the server has answered, so the secret behind the view must
// stay alive until this completes. The machine receives the key and the backup's description
// together.
asio::awaitable<base::Status> Encryption::use_backup_key(base::SecretView private_key) {
  crypto::OutgoingRequest request;
  {
    std::lock_guard lock(core_->mutex);
    request = core_->machine().backup_version_request();
  }
  ApiCall call;
  call.method = request.method;
  call.path = request.path;
  call.query = request.query;
  auto answer = co_await client_->api().call(std::move(call));
  if (!answer.ok) co_return base::fail(request_error(answer));
  std::lock_guard lock(core_->mutex);
  co_return core_->machine().use_backup_key(private_key.reveal_text(), answer.body);
}

// Fetches the keys of one room from the backup and gives the number imported. The room ID is held
// by value because it is needed again after the wait.
asio::awaitable<base::Result<std::size_t>> Encryption::import_room_keys_from_backup(std::string room_id) {
  base::Result<crypto::OutgoingRequest> request = base::fail("");
  {
    std::lock_guard lock(core_->mutex);
    request = core_->machine().backup_room_keys_request(room_id);
  }
  if (!request) co_return request.failure();
  ApiCall call;
  call.method = request->method;
  call.path = request->path;
  call.query = request->query;
  auto answer = co_await client_->api().call(std::move(call));
  if (!answer.ok) co_return base::fail(request_error(answer));
  base::Result<std::size_t> imported = base::fail("");
  {
    std::lock_guard lock(core_->mutex);
    imported = core_->machine().import_backup_room_keys(room_id, answer.body);
  }
  // Cached events these keys open are stored decrypted; a failure there leaves them
  // for the next key and does not undo the import.
  if (imported && *imported > 0) (void)client_->decrypt_cached_events_again(room_id);
  co_return imported;
}

asio::awaitable<base::Result<bool>> Encryption::backup_exists_on_server() {
  ApiCall call;
  call.method = "GET";
  call.path = {"_matrix", "client", "v3", "room_keys", "version"};
  auto answer = co_await client_->api().call(std::move(call));
  // M_NOT_FOUND is a proper answer, namely that there is no backup. So a normal answer gives true,
  // M_NOT_FOUND gives false and reaches the machine as a null pointer, and any other error fails
  // without telling the machine anything.
  if (!answer.ok && answer.errcode != "M_NOT_FOUND") co_return base::fail(request_error(answer));
  std::lock_guard lock(core_->mutex);
  // What the server holds now also decides whether uploads go on.
  if (auto seen = core_->machine().backup_version_seen(answer.ok ? &answer.body : nullptr); !seen) {
    co_return seen.failure();
  }
  co_return answer.ok;
}

bool Encryption::backups_enabled() const {
  std::lock_guard lock(core_->mutex);
  return core_->machine().backups_enabled();
}

std::optional<crypto::KeyBackupInfo> Encryption::backup() const {
  std::lock_guard lock(core_->mutex);
  return core_->machine().backup();
}

// ---- recovery ----

std::string_view recovery_state_word(RecoveryState state) {
  switch (state) {
    case RecoveryState::unknown: return "Unknown";
    case RecoveryState::enabled: return "Enabled";
    case RecoveryState::disabled: return "Disabled";
    case RecoveryState::incomplete: return "Incomplete";
  }
  // Reached only by a value outside the four enumerators. Without a default label above, the
  // compiler can warn when a new state is added and not handled.
  return "Unknown";
}

namespace {

// The ID of the account's default secret storage key; empty without one.
std::string default_key_id(const json::object& content) { return std::string(text_member(content, "key")); }

// The encrypted data of a secret under one key, from its account data content.
const json::object* encrypted_under(const json::object& content, std::string_view key_id) {
  // Expects {"encrypted": {"<key ID>": {...}}} and returns the inner object for the given key. The
  // pointer leads into content, so it is valid only while content lives; null means the secret is
  // not stored under this key.
  const json::value* encrypted = content.if_contains("encrypted");
  if (!encrypted || !encrypted->is_object()) return nullptr;
  const json::value* data = encrypted->as_object().if_contains(key_id);
  return data && data->is_object() ? &data->as_object() : nullptr;
}

// Reads the client's recorded copy, without a request. A failed read looks the same as missing
// data here, so recovery_state checks for the failure separately beforehand.
std::optional<json::object> recorded_account_data(const Client& client, std::string_view type) {
  auto text = client.account_data(type);
  if (!text || !*text) return std::nullopt;
  auto parsed = base::parse_json(**text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

}  // namespace

base::Result<bool> Encryption::recovery_set_up_unfinished() const {
  std::lock_guard lock(core_->mutex);
  return core_->machine().has_unfinished_recovery_set_up();
}

RecoveryState Encryption::recovery_state() const {
  // Before the first sync the recorded account data says nothing yet; without this check its
  // absence would be read as recovery being disabled.
  if (!client_->sync_position()) return RecoveryState::unknown;
  // Tests only whether the read worked. A failed read is unknown, while a read that finds no
  // default key is disabled.
  if (!client_->account_data(crypto::kDefaultKeyType)) return RecoveryState::unknown;
  auto default_key = recorded_account_data(*client_, crypto::kDefaultKeyType);
  const auto key_id = default_key ? default_key_id(*default_key) : std::string();
  if (key_id.empty()) return RecoveryState::disabled;
  // The store is read before the machine's lock is taken, never under it.
  std::vector<std::string_view> kept;
  for (auto name : crypto::kKnownSecrets) {
    auto content = recorded_account_data(*client_, name);
    // Counts only secrets stored under the current default key. One encrypted solely under an
    // older key cannot be opened with the current recovery key and does not affect the state.
    if (content && encrypted_under(*content, key_id)) kept.push_back(name);
  }
  std::lock_guard lock(core_->mutex);
  for (auto name : kept) {
    // One secret that is stored but not held by this device decides the answer: with two kept and
    // one held, the state is incomplete.
    if (!core_->machine().holds_secret(name)) return RecoveryState::incomplete;
  }
  return RecoveryState::enabled;
}

// Imports nothing until all checks have passed: the key is decoded, compared with the account's
// key description and used to decrypt every stored secret before the machine is given any of them.
asio::awaitable<base::Status> Encryption::recover(base::SecretView recovery_key) {
  // A key that cannot be one is refused before the server hears of it.
  auto key = crypto::decode_recovery_key(recovery_key.reveal_text());
  if (!key) co_return key.failure();
  auto own_user = parse_user_id(client_->user_id().value_or(""));
  if (!own_user) co_return own_user.failure();
  auto& api = client_->api();

  // Fetched from the server rather than read from the recorded copy as in recovery_state, which
  // could still name a key that another client has since replaced.
  auto default_key = co_await fetch_global_account_data(api, *own_user, crypto::kDefaultKeyType);
  if (!default_key) co_return default_key.failure();
  const auto key_id = *default_key ? default_key_id(**default_key) : std::string();
  if (key_id.empty()) co_return base::fail("The account has no secret storage");
  auto description =
      co_await fetch_global_account_data(api, *own_user, std::string(crypto::kKeyDescriptionPrefix) + key_id);
  if (!description) co_return description.failure();
  if (!*description) co_return base::fail("The account's secret storage key is missing");
  // Tells a well-formed but wrong recovery key apart from damaged secrets: it is refused here,
  // before a secret is decrypted with it.
  if (auto checked = crypto::check_secret_storage_key(**description, *key); !checked) co_return checked;

  std::map<std::string, base::Secret> secrets;
  for (auto name : crypto::kKnownSecrets) {
    auto content = co_await fetch_global_account_data(api, *own_user, name);
    if (!content) co_return content.failure();
    // A secret that is absent, or stored only under another key, is passed over. One that is
    // stored under this key but does not decrypt ends the whole recovery.
    if (!*content) continue;
    const json::object* data = encrypted_under(**content, key_id);
    if (!data) continue;
    auto value = crypto::decrypt_secret(*key, name, *data);
    if (!value) co_return value.failure();
    secrets.emplace(std::string(name), std::move(*value));
  }
  if (secrets.empty()) co_return base::fail("The account's secret storage holds no keys for this device");

  // The published identity the keys must match: the own device list brought up to date.
  if (auto settled = co_await send_until_settled(); !settled) co_return settled;
  // Stays empty unless a backup key was recovered and the server has a backup; import_secrets is
  // then given a null pointer.
  std::optional<json::value> version_info;
  if (secrets.count(std::string(crypto::kBackupKeySecret))) {
    ApiCall call;
    call.method = "GET";
    call.path = {"_matrix", "client", "v3", "room_keys", "version"};
    auto answer = co_await api.call(std::move(call));
    if (answer.ok) {
      version_info = std::move(answer.body);
    } else if (answer.errcode == "M_NOT_FOUND") {
      // No backup on the server any more: its old key has nothing to read.
      secrets.erase(std::string(crypto::kBackupKeySecret));
    } else {
      co_return base::fail(request_error(answer));
    }
  }
  std::lock_guard lock(core_->mutex);
  co_return core_->machine().import_secrets(secrets, version_info ? &*version_info : nullptr);
}

// Can be called again after a failure at any step. The machine keeps the set-up, so a repeat uses
// the same keys, writes the same account data again and takes up a backup version already made.
// The recovery key is returned only at the very end.
asio::awaitable<base::Result<base::Secret>> Encryption::enable_recovery() {
  auto own_user = parse_user_id(client_->user_id().value_or(""));
  if (!own_user) co_return own_user.failure();
  auto& api = client_->api();
  base::Result<crypto::CryptoMachine::RecoverySetUp> set_up = base::fail("");
  {
    std::lock_guard lock(core_->mutex);
    auto status = core_->machine().cross_signing_status();
    // All three private keys must be on this device, because the loop below takes its secrets from
    // the machine. Checking first avoids creating a set-up that could not be completed.
    if (!status.has_master || !status.has_self_signing || !status.has_user_signing) {
      co_return base::fail(std::string(kNoCrossSigningKeysForRecovery));
    }
    // The new keys are kept before the server hears of them, so that a failure
    // at any later step resumes with the same recovery key.
    set_up = core_->machine().recovery_set_up();
  }
  if (!set_up) co_return set_up.failure();

  ApiCall check;
  check.method = "GET";
  check.path = {"_matrix", "client", "v3", "room_keys", "version"};
  auto current = co_await api.call(std::move(check));
  // Done before anything is written to the account, so a server that cannot be asked leaves it
  // untouched. M_NOT_FOUND goes on as the case with no backup.
  if (!current.ok && current.errcode != "M_NOT_FOUND") co_return base::fail(request_error(current));
  if (current.ok) {
    const json::object* info = current.body.if_object();
    const json::value* auth_data = info ? info->if_contains("auth_data") : nullptr;
    // The public key tells whose backup it is. No backup leads to a new one, the same key means
    // this set-up made it and it is reused, and a different or unreadable key is treated as
    // another client's.
    const bool ours = auth_data && auth_data->is_object() &&
                      text_member(auth_data->as_object(), "public_key") == set_up->backup_public;
    if (!ours) {
      // Another client's backup: never overwritten. A version this set-up made
      // earlier goes, and the set-up with it.
      if (!set_up->version.empty()) {
        ApiCall remove;
        remove.method = "DELETE";
        remove.path = {"_matrix", "client", "v3", "room_keys", "version", set_up->version};
        auto removed = co_await api.call(std::move(remove));
        // A version that is already gone is as good as deleted. Any other error leaves before the
        // set-up is dropped, so its version number is still recorded for the next attempt.
        if (!removed.ok && removed.errcode != "M_NOT_FOUND") co_return base::fail(request_error(removed));
      }
      std::lock_guard lock(core_->mutex);
      if (auto dropped = core_->machine().drop_recovery_set_up(); !dropped) co_return dropped.failure();
      co_return base::fail(std::string(kBackupAlreadyExists));
    }
    // Our own version, made before a failure: its answer may never have come.
    set_up->version = std::string(text_member(*info, "version"));
    std::lock_guard lock(core_->mutex);
    if (auto kept = core_->machine().recovery_set_up_version(set_up->version); !kept) co_return kept.failure();
  } else {
    // A version made earlier is gone from the server: a new one is made.
    set_up->version.clear();
  }

  const std::string key_type = std::string(crypto::kKeyDescriptionPrefix) + set_up->key_id;
  // The key's description goes up before the secrets encrypted under it, so that no stored secret
  // refers to a key ID the account does not describe yet.
  if (auto s = co_await set_global_account_data(api, *own_user, key_type,
                                                crypto::describe_secret_storage_key(set_up->storage_key));
      !s) {
    co_return s.failure();
  }
  for (auto name : crypto::kKnownSecrets) {
    base::Result<base::Secret> value = base::fail("");
    // The backup key comes from the set-up itself, while the other secrets are held by the
    // machine. It is encoded as base64 text first, since a secret is stored as text.
    if (name == crypto::kBackupKeySecret) {
      std::string encoded = base::encode_base64_unpadded(set_up->backup_private.reveal_bytes());
      value = base::Secret::take(encoded);
    } else {
      std::lock_guard lock(core_->mutex);
      value = core_->machine().secret_value(name);
    }
    if (!value) co_return value.failure();
    json::object encrypted;
    // The key ID is the member name that encrypted_under looks for when the secret is read back.
    // The content is written whole, so entries under other key IDs are not carried over.
    encrypted[set_up->key_id] = crypto::encrypt_secret(set_up->storage_key, name, *value);
    json::object content;
    content["encrypted"] = std::move(encrypted);
    if (auto s = co_await set_global_account_data(api, *own_user, name, content); !s) co_return s.failure();
  }

  json::value version_info;
  // Empty when the server has no backup. A version taken over from an earlier attempt skips the
  // creation, so repeating the call does not leave a second backup behind.
  if (set_up->version.empty()) {
    base::Result<std::string> auth_data = base::fail("");
    {
      std::lock_guard lock(core_->mutex);
      auth_data = core_->machine().backup_auth_data(set_up->backup_public);
    }
    if (!auth_data) co_return auth_data.failure();
    auto parsed = base::parse_json(*auth_data);
    if (!parsed) co_return base::fail("the backup description could not be written");
    ApiCall create;
    create.method = "POST";
    create.path = {"_matrix", "client", "v3", "room_keys", "version"};
    json::object create_body;
    create_body["algorithm"] = kBackupAlgorithmName;
    // Copied, not moved, because the same description is needed again for version_info after the
    // request.
    create_body["auth_data"] = *parsed;
    create.body = std::move(create_body);
    auto created = co_await api.call(std::move(create));
    if (!created.ok) co_return base::fail(request_error(created));
    const json::object* body = created.body.if_object();
    set_up->version = body ? std::string(text_member(*body, "version")) : std::string();
    // Without a version number the backup could be neither recorded nor addressed later, so an
    // answer that lacks one counts as a failure.
    if (set_up->version.empty()) co_return base::fail("the server's answer could not be read");
    std::lock_guard lock(core_->mutex);
    // Recorded as soon as the server has named it, before the remaining account data is written,
    // so that a later failure still knows which version belongs to this set-up. The lock lasts to
    // the end of this block, which contains no further wait.
    if (auto kept = core_->machine().recovery_set_up_version(set_up->version); !kept) co_return kept.failure();
    // Rebuilt in the form the server gives when asked for the current version, with algorithm,
    // version and auth_data, so that finishing works the same for a new backup and a reused one.
    json::object made;
    made["algorithm"] = kBackupAlgorithmName;
    made["version"] = set_up->version;
    made["auth_data"] = std::move(*parsed);
    version_info = std::move(made);
  } else {
    version_info = std::move(current.body);
  }

  json::object default_key;
  // Written only after the description, the secrets and the backup exist. Clients start from this
  // entry, so one that finds it can also find what it leads to.
  default_key["key"] = set_up->key_id;
  if (auto s = co_await set_global_account_data(api, *own_user, crypto::kDefaultKeyType, default_key); !s) {
    co_return s.failure();
  }
  json::object backup_setting;
  backup_setting["enabled"] = true;
  if (auto s = co_await set_global_account_data(api, *own_user, kKeyBackupSettingType, backup_setting); !s) {
    co_return s.failure();
  }
  {
    std::lock_guard lock(core_->mutex);
    // Comes after every server step. Until this succeeds the machine still regards the set-up as
    // unfinished, which recovery_set_up_unfinished reports and a repeated call resumes.
    if (auto done = core_->machine().finish_recovery_set_up(version_info); !done) co_return done.failure();
  }
  co_return crypto::encode_recovery_key(set_up->storage_key);
}

// Like the other plain getters here, returns a copy taken under the lock. It is a snapshot: a sync
// running at the same time can change the machine directly afterwards.
crypto::CrossSigningStatus Encryption::cross_signing_status() const {
  std::lock_guard lock(core_->mutex);
  return core_->machine().cross_signing_status();
}

std::vector<crypto::DeviceInfo> Encryption::devices(std::string_view user_id) const {
  std::lock_guard lock(core_->mutex);
  return core_->machine().devices(user_id);
}

std::string Encryption::device_curve25519_key() const {
  std::lock_guard lock(core_->mutex);
  return core_->machine().identity_keys().curve25519;
}

std::string Encryption::device_ed25519_key() const {
  std::lock_guard lock(core_->mutex);
  return core_->machine().identity_keys().ed25519;
}

std::vector<crypto::RoomKeyBundleReport> Encryption::room_key_bundle_reports() const {
  std::lock_guard lock(core_->mutex);
  return core_->machine().room_key_bundle_reports();
}

std::vector<crypto::ToDeviceEvent> Encryption::take_to_device_events() {
  std::lock_guard lock(core_->mutex);
  // Taken from the sync handler, not from the machine, since to-device events arrive with the
  // sync.
  return core_->handler->take_to_device_events();
}


// ---- verification with the account's other devices ----

namespace {

// A flow that the machine dropped (long finished, or before a restart) reads as timed out.
crypto::VerificationCancel dropped_flow() {
  return {"m.timeout", std::string(crypto::verification_cancel_reason("m.timeout")), false};
}

// Shared by both cancel methods. The machine marks the cancellation first and may have no message
// for the other side; that counts as success and nothing is sent.
asio::awaitable<base::Status> send_cancel(Client& client, EncryptionCore& core, const std::string& flow_id) {
  base::Result<std::optional<crypto::OutgoingRequest>> cancel = std::optional<crypto::OutgoingRequest>();
  {
    std::lock_guard lock(core.mutex);
    cancel = core.machine().cancel_verification(flow_id, "m.user");
  }
  if (!cancel) co_return cancel.failure();
  if (!*cancel) co_return base::ok();
  std::vector<crypto::OutgoingRequest> requests;
  requests.push_back(std::move(**cancel));
  co_return co_await send_machine_requests(client, core, std::move(requests));
}

}  // namespace

// A flow the machine no longer knows is given as cancelled instead of as an error, so a caller
// that polls the state reaches an end.
crypto::SasState SasVerification::state() const {
  std::lock_guard lock(core_->mutex);
  if (auto state = core_->machine().sas_state(flow_id_)) return std::move(*state);
  crypto::SasState out;
  out.phase = crypto::SasPhase::cancelled;
  out.cancel = dropped_flow();
  return out;
}

// Takes its own snapshot through state(). A caller that needs this together with other parts of
// the state should read them from one state() result.
bool SasVerification::can_be_presented() const { return state().can_be_presented; }

asio::awaitable<base::Status> SasVerification::accept() {
  base::Result<crypto::OutgoingRequest> accept = base::fail("");
  {
    std::lock_guard lock(core_->mutex);
    accept = core_->machine().accept_sas(flow_id_);
  }
  if (!accept) co_return accept.failure();
  std::vector<crypto::OutgoingRequest> requests;
  requests.push_back(std::move(*accept));
  auto sent = co_await send_machine_requests(*client_, *core_, std::move(requests));
  // send_machine_requests has already given the request back; this also tells the flow that its
  // step did not go out, since accept_sas ran before the message was sent.
  if (!sent) {
    std::lock_guard lock(core_->mutex);
    core_->machine().sas_step_not_sent(flow_id_);
  }
  co_return sent;
}

// The machine may have several messages for the other device. They go out in order, and if one
// fails the rest are given back unsent.
asio::awaitable<base::Status> SasVerification::confirm() {
  base::Result<std::vector<crypto::OutgoingRequest>> messages = std::vector<crypto::OutgoingRequest>{};
  {
    std::lock_guard lock(core_->mutex);
    messages = core_->machine().confirm_sas(flow_id_);
  }
  if (!messages) co_return messages.failure();
  co_return co_await send_machine_requests(*client_, *core_, std::move(*messages));
}

asio::awaitable<base::Status> SasVerification::cancel() { co_return co_await send_cancel(*client_, *core_, flow_id_); }

crypto::VerificationRequestState VerificationRequest::state() const {
  std::lock_guard lock(core_->mutex);
  if (auto state = core_->machine().verification_request_state(flow_id_)) return std::move(*state);
  crypto::VerificationRequestState out;
  out.phase = crypto::VerificationRequestPhase::cancelled;
  out.cancel = dropped_flow();
  return out;
}

// Empty until the machine has a SAS for this flow, whichever side began it. The returned object
// shares the client and the core, so it can outlive this request.
std::optional<SasVerification> VerificationRequest::sas() const {
  std::lock_guard lock(core_->mutex);
  if (!core_->machine().sas_state(flow_id_)) return std::nullopt;
  return SasVerification(client_, core_, flow_id_);
}

// Has three outcomes: a failure, success without a value when the machine has nothing to start,
// and a verification object once the start message has been sent.
asio::awaitable<base::Result<std::optional<SasVerification>>> VerificationRequest::start_sas() {
  base::Result<std::optional<crypto::OutgoingRequest>> start = std::optional<crypto::OutgoingRequest>();
  {
    std::lock_guard lock(core_->mutex);
    start = core_->machine().start_sas(flow_id_);
  }
  if (!start) co_return start.failure();
  if (!*start) co_return std::optional<SasVerification>();
  std::vector<crypto::OutgoingRequest> requests;
  requests.push_back(std::move(**start));
  if (auto sent = co_await send_machine_requests(*client_, *core_, std::move(requests)); !sent) {
    std::lock_guard lock(core_->mutex);
    // Needed besides the request being given back: the flow was already moved on by start_sas and
    // has to learn that the other device was not told.
    core_->machine().sas_step_not_sent(flow_id_);
    co_return sent.failure();
  }
  co_return std::optional<SasVerification>(SasVerification(client_, core_, flow_id_));
}

asio::awaitable<base::Status> VerificationRequest::cancel() {
  co_return co_await send_cancel(*client_, *core_, flow_id_);
}

std::optional<crypto::OwnIdentity> Encryption::own_identity() const {
  std::lock_guard lock(core_->mutex);
  return core_->machine().own_identity();
}

asio::awaitable<base::Result<VerificationRequest>> Encryption::request_verification(std::vector<std::string> methods) {
  base::Result<std::pair<std::string, crypto::OutgoingRequest>> request = base::fail("");
  {
    std::lock_guard lock(core_->mutex);
    request = core_->machine().request_verification(methods);
  }
  if (!request) co_return request.failure();
  // The flow ID is kept apart because the request is moved out of the same pair below, and the ID
  // is needed for both the failure and the result.
  const std::string flow_id = request->first;
  std::vector<crypto::OutgoingRequest> requests;
  requests.push_back(std::move(request->second));
  if (auto sent = co_await send_machine_requests(*client_, *core_, std::move(requests)); !sent) {
    std::lock_guard lock(core_->mutex);
    // The other devices did not receive the request, so the flow is removed rather than left
    // waiting for a reply that cannot come.
    core_->machine().forget_verification(flow_id);
    co_return sent.failure();
  }
  co_return VerificationRequest(client_, core_, flow_id);
}

std::optional<crypto::OwnDeviceRecord> Encryption::own_device() const {
  std::lock_guard lock(core_->mutex);
  return core_->machine().own_device_record();
}

// Sends the single request the machine builds for this device. Its answer goes back to the machine
// in send_machine_requests, so there is nothing to apply here.
asio::awaitable<base::Status> Encryption::verify_own_device() {
  base::Result<crypto::OutgoingRequest> request = base::fail("");
  {
    std::lock_guard lock(core_->mutex);
    request = core_->machine().verify_own_device_request();
  }
  if (!request) co_return request.failure();
  std::vector<crypto::OutgoingRequest> requests;
  requests.push_back(std::move(*request));
  co_return co_await send_machine_requests(*client_, *core_, std::move(requests));
}

}  // namespace tovan::matrix
