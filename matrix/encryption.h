#pragma once
// matrix::Encryption: end-to-end encryption for a Client with a store.
// The device's encryption state lives in crypto.sqlite3, plugged into the client's sync (to-device
// events, key counts, decryption of timeline events, key uploads after each sync); it gives the
// encrypted send path, decryption of fetched events, cross-signing at first sign-in and room keys
// from the server-side backup. Encrypted attachments go through matrix/media_content.h.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/verification.h"
#include "matrix/identifiers.h"

namespace tovan::matrix {

class Client;
struct EncryptionCore;

// A room event after decryption. An encrypted event that cannot be decrypted
// is kept as received and marked, never dropped.
struct DecryptedEvent {
  std::string json;            // the clear event when decrypted, else the event as received
  bool encrypted = false;      // it came as m.room.encrypted
  bool undecryptable = false;  // encrypted, and no key held for it (yet)
  std::string reason;          // why it is undecryptable
  // The store could not check the message (its database is damaged): the key is not known to be missing.
  bool store_damaged = false;
};

// The SAS exchange of a verification flow. Handles to one flow share its
// state, which the client's sync moves on as the other device answers; each
// keeps the client alive. Dropping a handle sends nothing.
class SasVerification {
 public:
  const std::string& flow_id() const { return flow_id_; }
  crypto::SasState state() const;
  // Both keys are exchanged and this device has not confirmed yet.
  bool can_be_presented() const;
  // Accepts an exchange that the other device started.
  boost::asio::awaitable<base::Status> accept();
  // The user saw the same string on both devices: sends this device's MAC
  // (the confirmation is recorded even when the send fails).
  boost::asio::awaitable<base::Status> confirm();
  // Cancels with m.user; nothing is sent for a flow that is over.
  boost::asio::awaitable<base::Status> cancel();

 private:
  friend class Encryption;
  friend class VerificationRequest;
  SasVerification(std::shared_ptr<Client> client, std::shared_ptr<EncryptionCore> core, std::string flow_id)
      : client_(std::move(client)), core_(std::move(core)), flow_id_(std::move(flow_id)) {}
  std::shared_ptr<Client> client_;
  std::shared_ptr<EncryptionCore> core_;
  std::string flow_id_;
};

// A request of this device to the account's other devices to verify it.
class VerificationRequest {
 public:
  // The transaction ID of the request's to-device messages.
  const std::string& flow_id() const { return flow_id_; }
  crypto::VerificationRequestState state() const;
  // The SAS exchange once one began on the request.
  std::optional<SasVerification> sas() const;
  // Starts the SAS exchange on a ready request; none (and nothing sent) when
  // the other device does not offer m.sas.v1.
  boost::asio::awaitable<base::Result<std::optional<SasVerification>>> start_sas();
  // Cancels with m.user; nothing is sent for a flow that is over.
  boost::asio::awaitable<base::Status> cancel();

 private:
  friend class Encryption;
  VerificationRequest(std::shared_ptr<Client> client, std::shared_ptr<EncryptionCore> core, std::string flow_id)
      : client_(std::move(client)), core_(std::move(core)), flow_id_(std::move(flow_id)) {}
  std::shared_ptr<Client> client_;
  std::shared_ptr<EncryptionCore> core_;
  std::string flow_id_;
};

// The account's recovery as this device sees it.
enum class RecoveryState {
  unknown,     // no sync recorded yet: the account data is not known
  enabled,     // a default secret storage key, and every secret kept under it is held here
  disabled,    // no default secret storage key
  incomplete,  // a default key, and some secret kept under it is missing here
};
// Refusals of enable_recovery.
inline constexpr std::string_view kBackupAlreadyExists =
    "A backup already exists on the homeserver and the method does not allow to overwrite it";
inline constexpr std::string_view kNoCrossSigningKeysForRecovery =
    "The account's cross-signing keys are not on this device";

// "Unknown", "Enabled", "Disabled", "Incomplete".
std::string_view recovery_state_word(RecoveryState state);

class Encryption {
 public:
  // First sign-in only: new encryption keys for the client's new device, kept in
  // its crypto.sqlite3; refused when the store already holds keys.
  static base::Result<std::shared_ptr<Encryption>> create_for_new_device(std::shared_ptr<Client> client);
  // Restore: the device's saved encryption state; never creates any.
  static base::Result<std::shared_ptr<Encryption>> open(std::shared_ptr<Client> client);
  ~Encryption();
  Encryption(const Encryption&) = delete;
  Encryption& operator=(const Encryption&) = delete;

  // After the first sign-in: uploads the device keys, fetches the account's own
  // keys and, when the account has no cross-signing identity yet and the server
  // takes one without interactive authentication, creates it and signs this device.
  boost::asio::awaitable<base::Status> set_up_new_device();
  // Sends the key uploads and device queries that are due (each sync does too).
  boost::asio::awaitable<base::Status> send_outgoing_requests();

  // Sends an event to a room, encrypted when the room is encrypted. The room's
  // encryption state is fetched first when unknown; a room whose state cannot be
  // learned, or whose room key cannot be shared, gets nothing.
  boost::asio::awaitable<base::Result<EventId>> send_room_event(const RoomId& room, std::string event_type,
                                                                boost::json::object content,
                                                                std::string transaction_id);

  // Whether the room's events are encrypted here: its state says so now, or said so once (a room
  // once seen encrypted stays encrypted, whatever later state claims). Asks the server for the
  // state when it is not known yet; a room whose state cannot be learned is a failure.
  boost::asio::awaitable<base::Result<bool>> room_is_encrypted(const RoomId& room);

  // Decrypts a timeline or fetched event (/messages, /context, /event); any
  // other event comes back unchanged.
  DecryptedEvent decrypt_room_event(std::string_view room_id, const boost::json::value& event);
  DecryptedEvent decrypt_room_event(std::string_view room_id, std::string_view event_json);
  // Called once, from the thread that decrypted, when a decryption (here or in the sync) first
  // finds the store damaged; at once when one already did before it was set.
  void on_store_damage(std::function<void()> report);

  // Key backup: takes the backup's private key (32 bytes) for the server's current
  // backup, then imports a room's keys from it; gives how many were new or better.
  boost::asio::awaitable<base::Status> use_backup_key(base::SecretView private_key);
  boost::asio::awaitable<base::Result<std::size_t>> import_room_keys_from_backup(std::string room_id);

  // Whether the server holds a key backup (GET room_keys/version; none is
  // M_NOT_FOUND, any other failure an error). A version other than the one
  // in use here stops this device's uploads.
  boost::asio::awaitable<base::Result<bool>> backup_exists_on_server();
  // True while this device holds a backup version whose key it trusts and
  // uploads its room keys to it (each sync sends what is due). No request.
  bool backups_enabled() const;

  // The backup this device reads and whose key it holds; none without one.
  std::optional<crypto::KeyBackupInfo> backup() const;

  // Recovery: from the recorded account data, no request made.
  RecoveryState recovery_state() const;
  // Opens the account's secret storage with a recovery key (text form) and
  // takes the cross-signing keys and the backup key kept there, each checked
  // against the published identity and the current backup. A key that cannot
  // be read is refused before any request; a wrong key, or a secret that does
  // not match, changes nothing.
  boost::asio::awaitable<base::Status> recover(base::SecretView recovery_key);

  // Sets recovery up without a passphrase: a new secret storage key holding
  // the cross-signing keys and the key of a new backup version, which this
  // device then fills. Gives the recovery key (text form). The new keys are
  // kept on this device before the first request, so a run that fails
  // part-way is finished by the next one with the same key; one that finds
  // another client's backup takes away the version it made and refuses.
  boost::asio::awaitable<base::Result<base::Secret>> enable_recovery();
  // A set-up that enable_recovery began here and has not finished; no request.
  base::Result<bool> recovery_set_up_unfinished() const;

  crypto::CrossSigningStatus cross_signing_status() const;
  std::vector<crypto::DeviceInfo> devices(std::string_view user_id) const;
  std::string device_curve25519_key() const;
  std::string device_ed25519_key() const;
  // What became of each room key bundle that an inviter's device sent to this one (MSC4268):
  // waiting, imported or refused with the reason. Bundles are taken by themselves: at a join
  // that accepts the sender's invitation (matrix::join_room) and after each sync.
  std::vector<crypto::RoomKeyBundleReport> room_key_bundle_reports() const;
  // Decrypted to-device events of the syncs so far (secrets), oldest first.
  std::vector<crypto::ToDeviceEvent> take_to_device_events();

  // The account's cross-signing identity as held here (no request is made);
  // none when the account has no published one.
  std::optional<crypto::OwnIdentity> own_identity() const;
  // Asks the account's other known devices to verify this one; answers once
  // the server took the messages.
  boost::asio::awaitable<base::Result<VerificationRequest>> request_verification(std::vector<std::string> methods);
  // This device as the device lists know it; none before it was listed.
  std::optional<crypto::OwnDeviceRecord> own_device() const;
  // Signs this device with the self-signing key held here and uploads the
  // signature; fails when the server does not take it.
  boost::asio::awaitable<base::Status> verify_own_device();

 private:
  Encryption(std::shared_ptr<Client> client, std::shared_ptr<EncryptionCore> core);
  boost::asio::awaitable<base::Status> send_requests(std::vector<crypto::OutgoingRequest> requests);
  boost::asio::awaitable<base::Status> send_until_settled();
  boost::asio::awaitable<base::Status> share_room_key(const RoomId& room);

  std::shared_ptr<Client> client_;
  std::shared_ptr<EncryptionCore> core_;
};

}  // namespace tovan::matrix
