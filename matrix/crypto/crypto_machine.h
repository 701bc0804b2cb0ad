#pragma once
// The end-to-end encryption state of one device, as a state machine with no I/O
// of its own: sync changes and server responses go in, descriptions of the
// requests to make come out. Every change is written through a CryptoRecordStore;
// key material in it is pickled under the caller's pickle key.
//
// How the sync side drives it, all calls from one task at a time:
//   - each /sync: receive_sync_changes (to-device events, device lists, key
//     counts), update_room for encrypted rooms whose members or settings
//     changed, decrypt_room_event for each m.room.encrypted timeline event
//     (and for fetched events), then outgoing_requests;
//   - every request handed out is sent and its answer given to
//     receive_response (or request_failed);
//   - sending to a room: prepare_room_send until it gives no request, then
//     encrypt_room_event.
// Not thread safe: the owner serialises calls.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/secret.h"
#include "matrix/crypto/record_store.h"
#include "matrix/crypto/attachments.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/crypto/room_key_bundle.h"

namespace tovan::matrix::crypto {

namespace detail {
struct MachineState;
struct VerificationFlow;
struct PendingRequest;
}
struct OwnIdentity;
struct OwnDeviceRecord;
struct VerificationRequestState;
struct SasState;

inline constexpr std::string_view kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr std::string_view kMegolmAlgorithm = "m.megolm.v1.aes-sha2";

// One request for the transport. `path` holds the unencoded segments after the
// host ({"_matrix", "client", "v3", "keys", "upload"}); the transport encodes
// each. The response (or the failure) goes back with the same `id`.
struct OutgoingRequest {
  std::string id;
  std::string method;
  std::vector<std::string> path;
  std::string body;  // compact JSON text; empty for GET
  std::vector<std::pair<std::string, std::string>> query = {};  // unencoded name/value pairs
};

// The crypto-relevant parts of one /sync response.
struct SyncChanges {
  const boost::json::array* to_device_events = nullptr;        // raw events, in order; may be absent
  std::vector<std::string> changed_users;                      // device_lists.changed
  std::vector<std::string> left_users;                         // device_lists.left
  // A sync without a position: every tracked device list may have changed unseen.
  bool from_start = false;
  std::optional<std::int64_t> one_time_key_count;              // device_one_time_keys_count.signed_curve25519
  std::optional<std::vector<std::string>> unused_fallback_key_types;
};

// Reads SyncChanges out of a /sync response object; the result points into it.
SyncChanges sync_changes_from_response(const boost::json::value& response);

// A to-device event after Olm decryption (or a plain one as received).
struct ToDeviceEvent {
  std::string sender;
  std::string type;
  std::string content_json;        // compact JSON of the content
  std::string sender_curve25519;   // empty for a plain event
  std::string sender_ed25519;      // the Ed25519 key the sender claimed inside the encryption
  bool encrypted = false;
  bool sender_device_known = false;  // a tracked device of the sender has exactly these keys
  std::string sender_device_id = {};  // from the sender's device keys inside the encryption, once checked
};

struct SyncOutcome {
  std::vector<ToDeviceEvent> to_device;    // decrypted and plain events, in order
  std::vector<std::string> refused;        // why each refused encrypted event was dropped
  std::vector<std::string> new_room_keys;  // "<room id> <session id>" of room keys received
};

// Encryption settings of a room (m.room.encryption content) and what decides
// who receives its room keys.
struct RoomEncryptionSettings {
  std::string algorithm = std::string(kMegolmAlgorithm);
  std::int64_t rotation_period_ms = 604800000;
  std::int64_t rotation_period_msgs = 100;
};

struct RoomCryptoInfo {
  std::optional<RoomEncryptionSettings> encryption;  // none: not (known to be) encrypted
  std::string history_visibility = "shared";
  std::vector<std::string> joined;
  std::vector<std::string> invited;
};

// The result of decrypting one room event. An event that cannot be decrypted
// is not an error: it is marked, with the reason, and the caller keeps it.
struct RoomEventDecryption {
  bool decrypted = false;
  std::string event_json;      // the event with its clear type and content when decrypted, else as received
  std::string reason;          // why it is undecryptable
  bool store_damaged = false;  // the store could not check the message's index: its database is damaged
  std::string session_id;
  std::string sender_curve25519;  // of the room key's Olm channel
  std::string sender_ed25519;     // claimed by the room key's sender
  bool sender_device_verified = false;  // the key's sender device is known with these keys
};

// A device of a tracked user, after its signature checks.
struct DeviceInfo {
  std::string user_id;
  std::string device_id;
  std::string curve25519;
  std::string ed25519;
  std::vector<std::string> algorithms;
  bool cross_signed = false;  // signed by the owner's self-signing key
  std::string keys_json;      // the signed device keys as received
};

// The account's cross-signing identity as this device sees it.
struct CrossSigningStatus {
  bool has_master = false;           // private keys held on this device
  bool has_self_signing = false;
  bool has_user_signing = false;
  bool identity_published = false;   // the account has a master key on the server
  bool device_signed = false;        // this device carries the account's self-signing signature
};

// A server-side key backup that this device can read.
struct KeyBackupInfo {
  std::string version;
  std::string public_key;
};

class CryptoMachine {
 public:
  // First sign-in: a new account; fails when the store already has one.
  static base::Result<std::unique_ptr<CryptoMachine>> create(std::string_view user_id, std::string_view device_id,
                                                             CryptoRecordStore& store, base::SecretView pickle_key,
                                                             const base::Clock& clock);
  // Restore: reads the stored state; never creates an account.
  static base::Result<std::unique_ptr<CryptoMachine>> open(std::string_view user_id, std::string_view device_id,
                                                           CryptoRecordStore& store, base::SecretView pickle_key,
                                                           const base::Clock& clock);
  ~CryptoMachine();
  CryptoMachine(const CryptoMachine&) = delete;
  CryptoMachine& operator=(const CryptoMachine&) = delete;

  const std::string& user_id() const { return user_id_; }
  const std::string& device_id() const { return device_id_; }
  const IdentityKeys& identity_keys() const { return identity_; }
  // The device keys object, signed by the device.
  std::string signed_device_keys_json() const;

  // ---- inputs ----
  base::Result<SyncOutcome> receive_sync_changes(const SyncChanges& changes);
  // Room state that decides encryption, rotation and key recipients. Members of
  // encrypted rooms become tracked users.
  base::Status update_room(std::string_view room_id, const RoomCryptoInfo& info);
  base::Status update_tracked_users(const std::vector<std::string>& users);
  base::Status receive_response(std::string_view request_id, const boost::json::value& response);
  // A request that did not succeed: its effects are dropped so it is asked again.
  // `errcode` is the server's Matrix error code when it answered with one.
  void request_failed(std::string_view request_id, std::string_view errcode = {});

  // ---- outputs ----
  // Key upload and device-list queries that are due now.
  base::Result<std::vector<OutgoingRequest>> outgoing_requests();

  // ---- rooms ----
  bool is_room_encrypted(std::string_view room_id) const;
  // What must happen before the room's next event can be encrypted: device
  // queries, then one-time-key claims, then the room key over to-device. An
  // empty list means the room key is with every recipient device.
  base::Result<std::vector<OutgoingRequest>> prepare_room_send(std::string_view room_id);
  // m.room.encrypted content for an event; the room key must have been shared.
  base::Result<std::string> encrypt_room_event(std::string_view room_id, std::string_view event_type,
                                               const boost::json::object& content);
  // Decrypts a timeline or fetched event of the room.
  RoomEventDecryption decrypt_room_event(std::string_view room_id, const boost::json::value& event);
  // Whether any decryption so far found the store damaged (it stays so: the database does not mend).
  bool store_damage_seen() const { return store_damage_seen_; }

  // ---- to-device ----
  // Encrypts one to-device event for the devices (sessions must exist; see
  // prepare_room_send for claiming). Devices without a session are skipped.
  base::Result<OutgoingRequest> encrypt_to_device(std::string_view event_type, const boost::json::object& content,
                                                  const std::vector<std::pair<std::string, std::string>>& devices);

  // ---- cross-signing ----
  CrossSigningStatus cross_signing_status() const;
  // True once the account's own keys were fetched and it has no master key.
  bool needs_cross_signing_bootstrap() const;
  // Creates master, self-signing and user-signing keys, kept sealed in the
  // store, and gives their upload. Once that succeeds, outgoing_requests()
  // carries the signature of this device by the self-signing key; if it
  // fails (request_failed), the new keys are dropped.
  base::Result<OutgoingRequest> bootstrap_cross_signing();

  // ---- key backup ----
  OutgoingRequest backup_version_request();
  // Takes the backup private key (32 bytes) for the backup described by a
  // GET room_keys/version answer; the key must match its public key.
  base::Status use_backup_key(std::string_view private_key, const boost::json::value& version_info);
  std::optional<KeyBackupInfo> backup() const;
  // GET room_keys/keys/{room} for the backup in use; its answer goes to
  // import_backup_room_keys.
  base::Result<OutgoingRequest> backup_room_keys_request(std::string_view room_id);
  // Imports the room keys of one room from a backup answer ({"sessions": {...}});
  // gives how many were new or better than the ones held.
  base::Result<std::size_t> import_backup_room_keys(std::string_view room_id, const boost::json::value& response);
  // True while a backup version is trusted here and room keys are uploaded to it.
  bool backups_enabled() const;
  // The server's current backup (a GET room_keys/version answer), or none
  // (M_NOT_FOUND). Another version than ours stops uploads; a version whose
  // description the trusted master key signed is taken for uploads.
  base::Status backup_version_seen(const boost::json::value* version_info);
  // The next batch of room keys not yet in the backup in use (PUT
  // room_keys/keys); none when all are in or uploads are off. Room keys of
  // a failed batch are offered again.
  base::Result<std::optional<OutgoingRequest>> backup_upload_request();
  // How many held room keys are not yet in the backup in use.
  std::size_t room_keys_not_backed_up() const;

  // ---- recovery set-up (key_backup.cpp) ----
  struct RecoverySetUp {
    std::string key_id;            // of the new secret storage key
    base::Secret storage_key;      // 32 bytes
    base::Secret backup_private;   // 32 bytes
    std::string backup_public;
    std::string version;           // once the backup version was created
  };
  // The unfinished set-up of this device, or a new one (new secret storage
  // and backup keys), sealed in the store before it is given out.
  base::Result<RecoverySetUp> recovery_set_up();
  // The version created for the set-up, kept before anything else is sent.
  base::Status recovery_set_up_version(std::string_view version);
  base::Status drop_recovery_set_up();
  // Whether a set-up begun on this device is kept, unfinished (a store read only).
  base::Result<bool> has_unfinished_recovery_set_up() const;
  // auth_data for a new backup version: the public key, signed by the held
  // master key and by this device.
  base::Result<std::string> backup_auth_data(std::string_view public_key);
  // The value to keep in secret storage for a secret held here.
  base::Result<base::Secret> secret_value(std::string_view name) const;
  // The set-up is done: its backup is used and the record goes.
  base::Status finish_recovery_set_up(const boost::json::value& version_info);

  // ---- plain to-device ----
  // PUT sendToDevice of one event type; `messages` is user -> device -> content.
  OutgoingRequest to_device_request(std::string_view event_type, const boost::json::object& messages);

  // ---- verification with own devices (verification.cpp, types in verification.h) ----
  // The account's identity as held here; none when it has no published one.
  std::optional<OwnIdentity> own_identity() const;
  // This device in the own device list; none before it was listed.
  std::optional<OwnDeviceRecord> own_device_record() const;
  // A new flow: m.key.verification.request to every other known own device.
  // Gives the flow ID and the request to send; forget_verification undoes it
  // when the send fails.
  base::Result<std::pair<std::string, OutgoingRequest>> request_verification(const std::vector<std::string>& methods);
  void forget_verification(std::string_view flow_id);
  std::optional<VerificationRequestState> verification_request_state(std::string_view flow_id) const;
  // None until a SAS exchange began on the flow.
  std::optional<SasState> sas_state(std::string_view flow_id) const;
  // Starts the SAS exchange on a ready flow; none when the other device did not offer m.sas.v1.
  base::Result<std::optional<OutgoingRequest>> start_sas(std::string_view flow_id);
  // A start or accept that could not be sent is taken back, so that the flow
  // does not wait for an answer to a message the other device never got.
  void sas_step_not_sent(std::string_view flow_id);
  // Accepts an exchange that the other device started.
  base::Result<OutgoingRequest> accept_sas(std::string_view flow_id);
  // The user saw matching strings: our MAC, and done when theirs is in already.
  base::Result<std::vector<OutgoingRequest>> confirm_sas(std::string_view flow_id);
  // Ends the flow; none to send when it was over already.
  base::Result<std::optional<OutgoingRequest>> cancel_verification(std::string_view flow_id, std::string_view code);
  // Signs this device with the held self-signing key for upload; the answer
  // fails when the server lists a failure for the device.
  base::Result<OutgoingRequest> verify_own_device_request();

  // ---- secrets (secret_sharing.cpp) ----
  // Whether this device holds the secret of that name (m.cross_signing.master,
  // m.cross_signing.self_signing, m.cross_signing.user_signing, m.megolm_backup.v1).
  bool holds_secret(std::string_view name) const;
  // Takes secrets opened from secret storage (name -> value as stored: the
  // unpadded base64 of the seed or key). Each must match what is published:
  // the own identity's public keys as the last key query gave them, the backup
  // key the public key of `backup_version_info` (a GET room_keys/version
  // answer, needed only with a backup key). All are refused when one does not
  // match; otherwise they are sealed in the store, the identity is trusted and
  // the backup is used.
  base::Status import_secrets(const std::map<std::string, base::Secret>& secrets,
                              const boost::json::value* backup_version_info);

  // ---- room key bundles (room_key_bundle.cpp) ----
  // The own user joined a room on an invitation that `inviter` sent: a bundle
  // of that user's for the room is due for import now, and so is one that
  // arrives within kRoomKeyBundleWindowMs of the join. The room's bundles from
  // anyone else are refused, now and when they arrive.
  base::Status room_joined_by_invitation(std::string_view room_id, std::string_view inviter);
  // Rooms whose bundle is due, and the inviter whose bundle it is.
  std::vector<std::pair<std::string, std::string>> room_key_bundles_due() const;
  // How to fetch the room's due bundle, once its sending device passed the
  // checks: a device of the inviter with the keys that the Olm message came
  // from, signed by the inviter's self-signing key as last fetched. None
  // while the inviter's device list is still to be fetched. A refusal is kept
  // in the bundle's report and given as the failure.
  base::Result<std::optional<AttachmentKey>> room_key_bundle_download(std::string_view room_id);
  // Imports the room's due bundle, downloaded and decrypted: the sessions of
  // that room only, kept as imported keys that the inviter shared. Gives how
  // many were new or better than the ones held. A bundle that cannot be read
  // imports nothing and is refused.
  base::Result<std::size_t> import_room_key_bundle(std::string_view room_id, std::string_view bundle_json);
  // The room's due bundle could not be had (download, hash, decryption).
  base::Status room_key_bundle_failed(std::string_view room_id, std::string_view reason);
  std::vector<RoomKeyBundleReport> room_key_bundle_reports() const;

  // ---- devices ----
  std::vector<DeviceInfo> devices(std::string_view user_id) const;
  bool is_user_tracked(std::string_view user_id) const;
  bool is_user_outdated(std::string_view user_id) const;

 private:
  CryptoMachine(std::string user_id, std::string device_id, std::unique_ptr<detail::MachineState> state);
  base::Status load();
  base::Status receive_sync_changes_in(const SyncChanges& changes, SyncOutcome& outcome);
  // The account, Olm sessions and room keys as stored, in place of those in memory.
  base::Status reload_sessions();
  base::Result<ToDeviceEvent> decrypt_to_device(const boost::json::object& event, SyncOutcome& outcome);
  base::Status receive_room_key(const ToDeviceEvent& event, const boost::json::object& content,
                                SyncOutcome& outcome);
  base::Status receive_room_key_bundle(const ToDeviceEvent& event, const boost::json::object& content);
  base::Status apply_keys_query(std::uint64_t sequence, const std::map<std::string, std::uint64_t>& queried,
                                const boost::json::object& response);
  base::Status apply_keys_claim(const std::vector<std::pair<std::string, std::string>>& devices,
                                const boost::json::object& response);
  OutgoingRequest keys_query_request(const std::vector<std::string>& users);
  OutgoingRequest keys_claim_request(const std::vector<std::pair<std::string, std::string>>& devices);
  std::optional<DeviceInfo> read_device(std::string_view user_id, std::string_view device_id,
                                        const boost::json::object& keys) const;
  base::Status cross_signing_uploaded();
  void cross_signing_failed();
  std::optional<OutgoingRequest> device_signature_request();
  base::Status device_signature_uploaded(const boost::json::object& response);
  base::Status rotate_if_needed(std::string_view room_id, const std::set<std::string>& recipients);
  std::set<std::string> room_key_recipients(std::string_view room_id) const;
  void receive_verification_event(const ToDeviceEvent& event);
  void expire_verifications();
  base::Status verification_signature_uploaded(const std::vector<std::pair<std::string, std::string>>& devices,
                                               const boost::json::object& response);
  std::optional<OutgoingRequest> finish_verification(detail::VerificationFlow& flow);
  std::optional<OutgoingRequest> flow_message(detail::VerificationFlow& flow, std::string_view type,
                                              boost::json::object content);
  std::optional<OutgoingRequest> cancel_flow(detail::VerificationFlow& flow, std::string_view code);
  bool master_trusted_here(std::string_view published_master) const;
  std::optional<OutgoingRequest> our_mac(detail::VerificationFlow& flow);
  void check_their_mac(detail::VerificationFlow& flow, const boost::json::object& content);
  void take_their_start(detail::VerificationFlow& flow, const boost::json::object& content);
  void take_sas_bytes(detail::VerificationFlow& flow);
  base::Status check_secret(std::string_view name, std::string_view value) const;
  void ask_for_missing_secrets(std::string_view device_id);
  void receive_secret_event(const ToDeviceEvent& event);
  void receive_secret_send(const ToDeviceEvent& event, const boost::json::object& content);
  void receive_secret_request(const boost::json::object& content);
  std::vector<OutgoingRequest> secret_answers_due();
  base::Status backup_checked(std::string_view request_id, const boost::json::value& response);
  base::Status backup_uploaded(const detail::PendingRequest& pending);
  void backup_upload_refused(std::string_view version, std::string_view errcode);
  base::Result<std::string> held_secret_value(std::string_view name) const;

  std::string user_id_;
  std::string device_id_;
  IdentityKeys identity_;
  std::unique_ptr<detail::MachineState> state_;
  bool store_damage_seen_ = false;
};

}  // namespace tovan::matrix::crypto
