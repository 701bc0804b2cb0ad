#pragma once
// Internal to the crypto machine: its in-memory state and the helpers that the
// machine's source files share. Not for use outside matrix/crypto/.

#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/secret.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/verification_flow.h"

namespace tovan::matrix::crypto::detail {

namespace json = boost::json;

// Record kinds in the CryptoRecordStore.
inline constexpr std::string_view kAccountKind = "account";
inline constexpr std::string_view kOlmSessionKind = "olm_session";
inline constexpr std::string_view kInboundKind = "inbound_group_session";
inline constexpr std::string_view kOutboundKind = "outbound_group_session";
inline constexpr std::string_view kMegolmIndexKind = "megolm_index";
inline constexpr std::string_view kOlmHashKind = "olm_message_hash";
inline constexpr std::string_view kRoomKind = "room";
inline constexpr std::string_view kUserKind = "user";
inline constexpr std::string_view kCrossSigningKind = "cross_signing";
inline constexpr std::string_view kBackupKind = "key_backup";
inline constexpr std::string_view kOwnTrustKind = "own_trust";
inline constexpr std::string_view kBackedUpKind = "backed_up_session";  // inbound key -> backup version
inline constexpr std::string_view kRecoverySetUpKind = "recovery_set_up";
inline constexpr std::string_view kRoomKeyBundleKind = "room_key_bundle";    // room id "\n" sender
inline constexpr std::string_view kBundleJoinKind = "room_key_bundle_join";  // room id

// A device that could not be given an Olm session is asked for again after this.
inline constexpr std::int64_t kClaimRetryMs = 5 * 60 * 1000;
// Sessions kept per device; the least recently used go first. Anyone who can
// claim our fallback key can start sessions, so their number is bounded.
inline constexpr std::size_t kMaxOlmSessionsPerDevice = 10;
// At most one new session per device and hour after unreadable messages.
inline constexpr std::int64_t kUnwedgeIntervalMs = 60 * 60 * 1000;

struct OlmSessionEntry {
  std::string sender_key;
  Session session;
  std::int64_t created_ms = 0;
  std::int64_t last_used_ms = 0;  // creation, then the last successful decryption
};

struct InboundEntry {
  std::string room_id;
  std::string session_id;
  std::string sender_key;       // Curve25519 key of the Olm channel that brought it
  std::string sender_user;      // empty when imported without a known sender
  std::string claimed_ed25519;
  bool imported = false;
  InboundGroupSession session;
  std::string shared_by = {};   // the inviter whose room key bundle brought it
};

// A room key bundle message from another user's device, kept from the sync
// that brought it until it was imported or refused.
struct BundleEntry {
  std::string room_id;
  std::string sender;
  std::string sender_device;
  std::string sender_curve25519;  // of the Olm channel it came through
  std::string sender_ed25519;
  std::string sealed_file;        // the EncryptedFile JSON, sealed; dropped once done
  std::int64_t received_ms = 0;
  RoomKeyBundleReport::State state = RoomKeyBundleReport::State::waiting;
  std::string reason;
  std::size_t imported = 0;
  bool devices_fetched_again = false;  // not stored: once per run, a device not listed asks the list again
};

// A room the own user joined on an invitation, and who sent it.
struct BundleJoin {
  std::string inviter;
  std::int64_t joined_ms = 0;
};

struct OutboundEntry {
  explicit OutboundEntry(OutboundGroupSession session_) : session(std::move(session_)) {}
  OutboundGroupSession session;
  std::string session_id;
  std::int64_t created_ms = 0;
  std::int64_t message_count = 0;
  bool shared_history = false;
  RoomEncryptionSettings settings;
  // user -> device -> Curve25519 key the room key went to
  std::map<std::string, std::map<std::string, std::string>> shared_with;
  // user -> devices that could not get the key (no Olm session possible)
  std::map<std::string, std::set<std::string>> withheld;
};

struct UserEntry {
  bool tracked = false;
  bool outdated = false;
  std::uint64_t generation = 0;       // bumped on every change notice
  std::uint64_t applied_query = 0;    // sequence of the newest query applied
  std::map<std::string, DeviceInfo> devices;
  std::string master_key;         // public Ed25519, verified structure
  std::string self_signing_key;   // public Ed25519, signed by the master key
  std::string user_signing_key;   // public Ed25519 (own user only)
  std::string master_json, self_signing_json, user_signing_json;
};

struct PendingRequest {
  enum class Kind { KeysUpload, KeysQuery, KeysClaim, RoomKeyShare, ToDevice, CrossSigningUpload, SignatureUpload,
                    VerificationSignature, BackupCheck, BackupUpload };
  PendingRequest() = default;
  explicit PendingRequest(Kind kind_) : kind(kind_) {}
  Kind kind = Kind::ToDevice;
  std::uint64_t sequence = 0;
  std::map<std::string, std::uint64_t> queried;  // user -> generation when asked
  std::string room_id;
  std::string session_id;
  std::vector<std::pair<std::string, std::string>> devices;  // (user, device)
  bool unwedge = false;  // a claim for a fresh session after unreadable messages
  std::vector<std::string> sessions;  // inbound keys in a backup upload
  std::string version;                // the backup version they went to
};

struct MachineState {
  MachineState(CryptoRecordStore& store_, base::SecretView pickle_key_, const base::Clock& clock_, Account account_)
      : store(store_), pickle_key(base::Secret::from_bytes(pickle_key_.reveal_bytes())), clock(clock_),
        account(std::move(account_)) {}

  CryptoRecordStore& store;
  base::Secret pickle_key;
  const base::Clock& clock;

  Account account;
  bool device_keys_uploaded = false;
  std::int64_t server_key_count = 0;
  bool fallback_needed = true;
  std::int64_t fallback_published_ms = 0;  // when the current fallback key was published
  bool old_fallback_kept = false;

  std::map<std::string, std::vector<OlmSessionEntry>> olm_sessions;  // by sender Curve25519 key
  std::map<std::string, InboundEntry> inbound;                       // by room id "\n" session id
  std::map<std::string, OutboundEntry> outbound;                     // by room id
  std::map<std::string, RoomCryptoInfo> rooms;
  std::map<std::string, UserEntry> users;
  std::map<std::string, PendingRequest> pending;
  std::map<std::pair<std::string, std::string>, std::int64_t> failed_claims;  // (user, device) -> when
  std::uint64_t next_sequence = 1;
  std::map<std::string, std::int64_t> unwedged_at;             // sender Curve25519 key -> when
  std::set<std::pair<std::string, std::string>> wedged;        // (user, Curve25519 key) needing a new session
  std::vector<OutgoingRequest> queued;                         // built while handling an answer

  // Cross-signing private keys held by this device.
  std::optional<SigningKey> master_key;
  std::optional<SigningKey> self_signing_key;
  std::optional<SigningKey> user_signing_key;
  bool device_signature_due = false;  // this device still needs the self-signing signature uploaded

  std::optional<PkDecryption> backup_key;
  std::string backup_version;
  // The backup's public key when its version is trusted here (its private key
  // held, or its description signed by the trusted master key); uploads go to it.
  std::string backup_public_key;
  // The server refused the version (replaced or deleted): no uploads until a
  // new backup key comes.
  bool backup_stopped = false;
  std::map<std::string, std::string> backed_up;  // inbound key -> version it is in

  // Verification flows with own devices, by transaction ID (not stored: a
  // restart ends them).
  std::map<std::string, VerificationFlow> verifications;
  // Stored: the account's master key as a finished flow proved it, and the own
  // devices verified by a flow ("<device id> <ed25519>").
  std::string trusted_master_key;
  std::set<std::string> verified_devices;

  // Secret sharing with own devices (not stored: a restart ends the requests).
  struct SecretRequest {
    std::string name;
    std::vector<std::string> sent_to;  // device IDs
  };
  std::map<std::string, SecretRequest> secret_requests;  // ours, by request ID
  struct SecretAnswer {
    std::string request_id;
    std::string device_id;
    std::string name;
    bool claim_sent = false;
  };
  std::vector<SecretAnswer> secret_answers;  // theirs, waiting for an Olm session
  // Backup keys received from a device, kept until the current backup's
  // public key confirms them (by BackupCheck request ID).
  std::map<std::string, base::Secret> backup_keys_to_check;

  // Room key bundles received (by room id "\n" sender) and the joins that
  // make them due (by room id).
  std::map<std::string, BundleEntry> bundles;
  std::map<std::string, BundleJoin> bundle_joins;

  std::string_view key() const { return pickle_key.reveal_text(); }
  std::int64_t now() const { return clock.now_ms(); }
};

// ---- shared helpers ----

std::string inbound_key(std::string_view room_id, std::string_view session_id);
// A room key bundle's key, in `bundles` and in the store: one per room and inviting user.
std::string bundle_key(std::string_view room_id, std::string_view sender);
using base::object_member;
using base::string_member;
using base::text_member;
std::string new_request_id();
std::vector<std::string> client_path(std::initializer_list<std::string_view> segments);

// The stored records, each kind's writer beside its reader (machine_records.cpp).
// A writer returns the store's failure; a reader takes one record's value.
base::Status save_account(MachineState& state, std::string_view user_id, std::string_view device_id);
// The machine's state around the stored account, which must be this device's.
base::Result<std::unique_ptr<MachineState>> read_account(std::string_view text, std::string_view user_id,
                                                         std::string_view device_id, CryptoRecordStore& store,
                                                         base::SecretView pickle_key, const base::Clock& clock);
base::Status save_olm_session(MachineState& state, const OlmSessionEntry& entry);
base::Result<OlmSessionEntry> read_olm_session(std::string_view text, std::string_view pickle_key);
base::Status save_inbound(MachineState& state, const InboundEntry& entry);
base::Result<InboundEntry> read_inbound(std::string_view text, std::string_view pickle_key);
base::Status save_outbound(MachineState& state, std::string_view room_id, const OutboundEntry& entry);
base::Result<OutboundEntry> read_outbound(std::string_view text, std::string_view pickle_key);
base::Status save_room(MachineState& state, std::string_view room_id);
base::Result<RoomCryptoInfo> read_room(std::string_view text);
base::Status save_user(MachineState& state, std::string_view user_id);
// A user's entry as stored, and the device keys it lists (checked again by the machine).
struct StoredUser {
  UserEntry entry;
  std::vector<std::pair<std::string, std::string>> device_keys;  // device ID, keys JSON
};
base::Result<StoredUser> read_user(std::string_view text);
base::Status save_bundle(MachineState& state, const BundleEntry& entry);
base::Result<BundleEntry> read_bundle(std::string_view text);
base::Status save_bundle_join(MachineState& state, std::string_view room_id, const BundleJoin& join);
base::Result<BundleJoin> read_bundle_join(std::string_view text);

// Olm encryption of one to-device event for one device, with the plaintext
// envelope (sender, recipient, keys). Needs an established session.
base::Result<json::object> olm_encrypt_for(MachineState& state, const CryptoMachine& machine,
                                           const DeviceInfo& device, std::string_view event_type,
                                           const json::object& content);

// Adds a session with a device and drops the least recently used beyond the bound.
base::Status add_olm_session(MachineState& state, OlmSessionEntry entry);

// The best session with a device (most recently used), or nullptr.
OlmSessionEntry* best_session(MachineState& state, std::string_view curve25519);

// Stores a room key received over Olm (or created by ourselves). Keeps an
// existing session that knows an earlier message index.
base::Status add_inbound_session(MachineState& state, InboundEntry entry);
// Stores a room key that came as an export (the key backup, an inviter's
// bundle), marked imported. A held copy that reaches back as far is kept,
// whoever it came from; a held key from its creator's own Olm channel keeps
// its known sender. Gives whether the key was taken.
base::Result<bool> take_imported_session(MachineState& state, InboundEntry entry);

bool history_is_shared(std::string_view history_visibility);

// Key material sealed under the pickle key (AES-256-GCM, the purpose bound in)
// for records that libolm does not pickle itself.
std::string seal_secret(const MachineState& state, std::string_view purpose, std::string_view plaintext);
base::Result<std::string> open_secret(const MachineState& state, std::string_view purpose, std::string_view sealed);

// Loading of the sealed records (cross-signing keys, backup key) at open.
base::Status load_cross_signing(MachineState& state);
base::Status load_backup_key(MachineState& state);
base::Status load_own_trust(MachineState& state);
base::Status load_room_key_bundles(MachineState& state);

// Seals the cross-signing keys held in the state into the store.
base::Status save_cross_signing(MachineState& state);
base::Status save_own_trust(MachineState& state);

}  // namespace tovan::matrix::crypto::detail
