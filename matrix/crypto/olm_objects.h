#pragma once
// Owning wrappers around the libolm objects: accounts, Olm sessions, Megolm
// sessions and the public-key helpers. Each wrapper wipes and frees its object,
// turns libolm failures into base::Result texts and pickles under a caller key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct OlmAccount;
struct OlmSession;
struct OlmUtility;
struct OlmOutboundGroupSession;
struct OlmInboundGroupSession;
struct OlmPkSigning;
struct OlmPkDecryption;
struct OlmPkEncryption;

namespace tovan::matrix::crypto {

// Unpadded base64 public keys of a device.
struct IdentityKeys {
  std::string curve25519;
  std::string ed25519;
};

// A one-time or fallback key waiting to be published: its key ID and base64 key.
struct PendingKey {
  std::string key_id;
  std::string key;
};

// Fresh bytes from the system's secure random source.
std::string random_bytes(std::size_t count);

class Session;

class Account {
 public:
  static Account create();
  static base::Result<Account> unpickle(std::string_view pickle, std::string_view pickle_key);
  Account(Account&&) noexcept;
  Account& operator=(Account&&) noexcept;
  ~Account();

  std::string pickle(std::string_view pickle_key) const;
  IdentityKeys identity_keys() const;
  // Unpadded base64 Ed25519 signature of the bytes.
  std::string sign(std::string_view message) const;

  std::size_t max_one_time_keys() const;
  void generate_one_time_keys(std::size_t count);
  std::vector<PendingKey> unpublished_one_time_keys() const;
  void generate_fallback_key();
  std::optional<PendingKey> unpublished_fallback_key() const;
  void mark_keys_as_published();
  void forget_old_fallback_key();
  // Drops the one-time key that an inbound session was created from.
  void remove_one_time_keys(const Session& session);

  OlmAccount* raw() const { return account_; }

 private:
  Account();
  std::unique_ptr<std::byte[]> memory_;
  OlmAccount* account_ = nullptr;
};

// A pairwise Olm session with one other device.
class Session {
 public:
  static base::Result<Session> create_outbound(const Account& account, std::string_view their_identity_key,
                                               std::string_view their_one_time_key);
  // From a pre-key message; the one-time key is not removed here.
  static base::Result<Session> create_inbound(const Account& account, std::string_view their_identity_key,
                                              std::string_view prekey_message);
  static base::Result<Session> unpickle(std::string_view pickle, std::string_view pickle_key);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  std::string pickle(std::string_view pickle_key) const;
  std::string id() const;
  bool has_received_message() const;
  // Whether a pre-key message belongs to this session.
  bool matches_inbound(std::string_view their_identity_key, std::string_view prekey_message) const;

  struct Message {
    int type = 0;  // 0 pre-key, 1 normal
    std::string body;
  };
  Message encrypt(std::string_view plaintext);
  base::Result<std::string> decrypt(int type, std::string_view body);

  OlmSession* raw() const { return session_; }

 private:
  Session();
  std::unique_ptr<std::byte[]> memory_;
  OlmSession* session_ = nullptr;
};

class OutboundGroupSession {
 public:
  static OutboundGroupSession create();
  static base::Result<OutboundGroupSession> unpickle(std::string_view pickle, std::string_view pickle_key);
  OutboundGroupSession(OutboundGroupSession&&) noexcept;
  OutboundGroupSession& operator=(OutboundGroupSession&&) noexcept;
  ~OutboundGroupSession();

  std::string pickle(std::string_view pickle_key) const;
  std::string id() const;
  std::uint32_t message_index() const;
  // The session key at the current index, for sharing over Olm.
  std::string session_key() const;
  std::string encrypt(std::string_view plaintext);

 private:
  OutboundGroupSession();
  std::unique_ptr<std::byte[]> memory_;
  OlmOutboundGroupSession* session_ = nullptr;
};

class InboundGroupSession {
 public:
  // From an m.room_key session key (signed by the sender).
  static base::Result<InboundGroupSession> create(std::string_view session_key);
  // From an exported key (backup, forwarded key): unsigned.
  static base::Result<InboundGroupSession> import(std::string_view exported_key);
  static base::Result<InboundGroupSession> unpickle(std::string_view pickle, std::string_view pickle_key);
  InboundGroupSession(InboundGroupSession&&) noexcept;
  InboundGroupSession& operator=(InboundGroupSession&&) noexcept;
  ~InboundGroupSession();

  std::string pickle(std::string_view pickle_key) const;
  std::string id() const;
  std::uint32_t first_known_index() const;
  base::Result<std::string> export_at(std::uint32_t index) const;

  struct Plaintext {
    std::string text;
    std::uint32_t message_index = 0;
  };
  base::Result<Plaintext> decrypt(std::string_view ciphertext);

 private:
  InboundGroupSession();
  std::unique_ptr<std::byte[]> memory_;
  OlmInboundGroupSession* session_ = nullptr;
};

// Checks an unpadded base64 Ed25519 signature of the bytes against a public key.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// An Ed25519 key pair kept as its 32-byte seed (cross-signing keys).
class SigningKey {
 public:
  static SigningKey generate();
  static base::Result<SigningKey> from_seed(std::string_view seed);
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  const std::string& public_key() const { return public_key_; }
  const std::string& seed() const { return seed_; }
  std::string sign(std::string_view message) const;

 private:
  SigningKey();
  std::unique_ptr<std::byte[]> memory_;
  OlmPkSigning* signing_ = nullptr;
  std::string seed_;
  std::string public_key_;
};

// A Curve25519 private key that opens messages for its public key (key backup).
class PkDecryption {
 public:
  static base::Result<PkDecryption> from_private_key(std::string_view private_key);
  PkDecryption(PkDecryption&&) noexcept;
  PkDecryption& operator=(PkDecryption&&) noexcept;
  ~PkDecryption();

  const std::string& public_key() const { return public_key_; }
  base::Result<std::string> decrypt(std::string_view ephemeral_key, std::string_view mac,
                                    std::string_view ciphertext);

 private:
  PkDecryption();
  std::unique_ptr<std::byte[]> memory_;
  OlmPkDecryption* decryption_ = nullptr;
  std::string public_key_;
};

// Encrypts for a Curve25519 public key (key backup uploads).
class PkEncryption {
 public:
  static base::Result<PkEncryption> for_public_key(std::string_view public_key);
  PkEncryption(PkEncryption&&) noexcept;
  PkEncryption& operator=(PkEncryption&&) noexcept;
  ~PkEncryption();

  struct Message {
    std::string ciphertext;  // unpadded base64
    std::string mac;
    std::string ephemeral_key;
  };
  Message encrypt(std::string_view plaintext);

 private:
  PkEncryption();
  std::unique_ptr<std::byte[]> memory_;
  OlmPkEncryption* encryption_ = nullptr;
};

// Wipes a string's bytes before it is released.
void wipe(std::string& bytes);

}  // namespace tovan::matrix::crypto
