/*
 * Wraps libolm's C objects in move-only C++ classes that own the memory block the object lives in
 * and clear it on destruction. An Account holds the device's keys and starts Sessions for
 * device-to-device messages; an OutboundGroupSession encrypts room messages, and its session_key
 * is what InboundGroupSession::create takes on the receiving side. SigningKey, PkEncryption and
 * PkDecryption stand apart from these. Bad input is reported back to the caller, while failures on
 * the wrappers' own data throw through require. Calls that advance a ratchet or change keys alter
 * only the object in memory, so a pickle taken earlier is stale afterwards.
 */
#include "matrix/crypto/olm_objects.h"

#include <olm/olm.h>
#include <olm/pk.h>

#include <boost/json.hpp>
#include <stdexcept>
#include <utility>

#include "base/crypto.h"

namespace tovan::matrix::crypto {
namespace json = boost::json;

namespace {

// olm_error() is the largest size_t, so a result has to pass this check before it is used as a
// length: a resize to it would throw.
bool failed(std::size_t result) { return result == olm_error(); }

// Puts the step before libolm's own error name, as in "Reading a room key failed:
// BAD_ACCOUNT_KEY". The reason is copied into the string, so the message outlives the object it
// was asked from.
std::string olm_failure(std::string_view what, const char* reason) {
  return std::string(what) + " failed: " + (reason ? reason : "unknown error");
}

// The block is plain zeroed bytes in which libolm builds its object. Freeing it runs no libolm
// cleanup, which is why the destructors below call the matching olm_clear function first.
std::unique_ptr<std::byte[]> allocate(std::size_t size) { return std::make_unique<std::byte[]>(size); }

// A programming error or exhausted randomness: nothing sensible to return.
void require(std::size_t result, const char* reason) {
  if (failed(result)) throw std::runtime_error(std::string("libolm: ") + (reason ? reason : "error"));
}

// Olm's JSON key listing {"curve25519": {"id": "key"}} as pending keys.
std::vector<PendingKey> keys_from_listing(const std::string& listing) {
  std::vector<PendingKey> keys;
  auto value = json::parse(listing);
  // Without a "curve25519" member, or with an empty one, the list stays empty.
  // unpublished_fallback_key relies on that to tell that there is no key.
  if (auto* curve = value.as_object().if_contains("curve25519")) {
    for (const auto& [id, key] : curve->as_object()) {
      keys.push_back({std::string(id), std::string(key.as_string())});
    }
  }
  return keys;
}

}  // namespace

// Throws when the random source fails, since keys made from the zero-filled string would be
// predictable. The caller owns the bytes and wipes them once libolm has used them.
std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  auto filled = base::fill_random({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  if (!filled) throw std::runtime_error("secure random source failed");
  return bytes;
}

// Overwrites secret bytes while the string still holds them; freeing a std::string leaves its old
// contents in memory.
void wipe(std::string& bytes) { base::secure_zero(bytes); }

// ---- Account ----

Account::Account() : memory_(allocate(olm_account_size())), account_(olm_account(memory_.get())) {}
// The heap block keeps its address when the unique_ptr moves, so the raw pointer into it stays
// valid. The source's pointer becomes null, which tells its destructor that there is nothing to
// clear.
Account::Account(Account&& other) noexcept
    : memory_(std::move(other.memory_)), account_(std::exchange(other.account_, nullptr)) {}
// Swapping hands the old account to the other object, whose destructor clears and frees it later.
// Moving an object onto itself changes nothing.
Account& Account::operator=(Account&& other) noexcept {
  std::swap(memory_, other.memory_);
  std::swap(account_, other.account_);
  return *this;
}
// The clearing runs in the body, before the member destructor frees the block. The pointer is null
// after a move.
Account::~Account() {
  if (account_) olm_clear_account(account_);
}

Account Account::create() {
  Account account;
  auto random = random_bytes(olm_create_account_random_length(account.account_));
  auto result = olm_create_account(account.account_, random.data(), random.size());
  // The wipe comes before the check because require may throw, and the key material would then be
  // left behind. The other functions that draw random bytes keep the same order.
  wipe(random);
  require(result, olm_account_last_error(account.account_));
  return account;
}

// A wrong pickle key or a damaged pickle is an ordinary failure here, not an exception, because
// both come from outside. The half-read account is dropped with the local object.
base::Result<Account> Account::unpickle(std::string_view pickle, std::string_view pickle_key) {
  Account account;
  // libolm decodes and decrypts the pickle in place, so it gets a copy and the caller's view stays
  // intact.
  std::string buffer(pickle);
  if (failed(olm_unpickle_account(account.account_, pickle_key.data(), pickle_key.size(), buffer.data(),
                                  buffer.size()))) {
    return base::fail(olm_failure("Reading the encryption account", olm_account_last_error(account.account_)));
  }
  return account;
}

// The text is encrypted under the pickle key and must be read back with the same one. The length
// is asked for right before use because it depends on how many keys the account holds.
std::string Account::pickle(std::string_view pickle_key) const {
  std::string out(olm_pickle_account_length(account_), '\0');
  require(olm_pickle_account(account_, pickle_key.data(), pickle_key.size(), out.data(), out.size()),
          olm_account_last_error(account_));
  return out;
}

// libolm returns both public keys as one JSON object, which is parsed again on each call. at()
// throws if a key is absent.
IdentityKeys Account::identity_keys() const {
  std::string out(olm_account_identity_keys_length(account_), '\0');
  require(olm_account_identity_keys(account_, out.data(), out.size()), olm_account_last_error(account_));
  auto value = json::parse(out).as_object();
  return {std::string(value.at("curve25519").as_string()), std::string(value.at("ed25519").as_string())};
}

// Signs the bytes exactly as given. JSON must already be in the form the verifier will rebuild, as
// nothing is normalised here.
std::string Account::sign(std::string_view message) const {
  std::string out(olm_account_signature_length(account_), '\0');
  require(olm_account_sign(account_, message.data(), message.size(), out.data(), out.size()),
          olm_account_last_error(account_));
  return out;
}

std::size_t Account::max_one_time_keys() const { return olm_account_max_number_of_one_time_keys(account_); }

// New keys join the unpublished ones until mark_keys_as_published is called. libolm discards the
// oldest keys once the total passes max_one_time_keys(), and a message that was started with a
// discarded key can no longer be read, so count should fit the room left.
void Account::generate_one_time_keys(std::size_t count) {
  if (count == 0) return;
  auto random = random_bytes(olm_account_generate_one_time_keys_random_length(account_, count));
  auto result = olm_account_generate_one_time_keys(account_, count, random.data(), random.size());
  wipe(random);
  require(result, olm_account_last_error(account_));
}

// Lists public keys not yet marked as published. Calling it twice without marking gives the same
// keys again, so an upload that failed can be repeated.
std::vector<PendingKey> Account::unpublished_one_time_keys() const {
  std::string out(olm_account_one_time_keys_length(account_), '\0');
  require(olm_account_one_time_keys(account_, out.data(), out.size()), olm_account_last_error(account_));
  return keys_from_listing(out);
}

// The previous fallback key is kept beside the new one, so messages already on their way to it can
// still be read until forget_old_fallback_key. Only one previous key is held: generating twice in
// a row loses the older one.
void Account::generate_fallback_key() {
  auto random = random_bytes(olm_account_generate_fallback_key_random_length(account_));
  auto result = olm_account_generate_fallback_key(account_, random.data(), random.size());
  wipe(random);
  require(result, olm_account_last_error(account_));
}

std::optional<PendingKey> Account::unpublished_fallback_key() const {
  std::string out(olm_account_unpublished_fallback_key_length(account_), '\0');
  auto written = olm_account_unpublished_fallback_key(account_, out.data(), out.size());
  require(written, olm_account_last_error(account_));
  // Cut to the written length before parsing, since unused NUL bytes at the end would make
  // json::parse throw.
  out.resize(written);
  auto keys = keys_from_listing(out);
  if (keys.empty()) return std::nullopt;
  return keys.front();
}

// Marks the one-time keys and the fallback key together, after which neither listing above returns
// them. Call it once the server has accepted the upload; a key generated between building the
// upload and this call would be marked without having been sent.
void Account::mark_keys_as_published() { olm_account_mark_keys_as_published(account_); }
// After this, messages that were started with the previous fallback key can no longer be opened.
void Account::forget_old_fallback_key() { olm_account_forget_old_fallback_key(account_); }

// Second half of accepting a prekey message: Session::create_inbound leaves the account untouched,
// and this drops the private key that the session was built from. The account has then changed and
// needs saving.
void Account::remove_one_time_keys(const Session& session) {
  // Failing here means the key was the fallback key or is already gone.
  olm_remove_one_time_keys(account_, session.raw());
}

// ---- Session ----

Session::Session() : memory_(allocate(olm_session_size())), session_(olm_session(memory_.get())) {}
// Same ownership scheme as Account: the block moves, its address stays, and the source is left
// with a null pointer.
Session::Session(Session&& other) noexcept
    : memory_(std::move(other.memory_)), session_(std::exchange(other.session_, nullptr)) {}
Session& Session::operator=(Session&& other) noexcept {
  std::swap(memory_, other.memory_);
  std::swap(session_, other.session_);
  return *this;
}
Session::~Session() {
  if (session_) olm_clear_session(session_);
}

// Starts a session towards a device from its identity key and a claimed one-time or fallback key.
// Those keys come from others, so malformed ones give a failed result. No message is exchanged
// yet; the first ones encrypted will be prekey messages.
base::Result<Session> Session::create_outbound(const Account& account, std::string_view their_identity_key,
                                               std::string_view their_one_time_key) {
  Session session;
  auto random = random_bytes(olm_create_outbound_session_random_length(session.session_));
  auto result = olm_create_outbound_session(session.session_, account.raw(), their_identity_key.data(),
                                            their_identity_key.size(), their_one_time_key.data(),
                                            their_one_time_key.size(), random.data(), random.size());
  wipe(random);
  if (failed(result)) {
    return base::fail(olm_failure("Creating an Olm session", olm_session_last_error(session.session_)));
  }
  return session;
}

// The session is accepted only if the message names the given identity key and a one-time key the
// account still holds. This does not decrypt the message: pass the same text to decrypt with type
// 0 afterwards.
base::Result<Session> Session::create_inbound(const Account& account, std::string_view their_identity_key,
                                              std::string_view prekey_message) {
  Session session;
  std::string buffer(prekey_message);
  if (failed(olm_create_inbound_session_from(session.session_, account.raw(), their_identity_key.data(),
                                             their_identity_key.size(), buffer.data(), buffer.size()))) {
    return base::fail(olm_failure("Creating an Olm session", olm_session_last_error(session.session_)));
  }
  return session;
}

base::Result<Session> Session::unpickle(std::string_view pickle, std::string_view pickle_key) {
  Session session;
  std::string buffer(pickle);
  if (failed(olm_unpickle_session(session.session_, pickle_key.data(), pickle_key.size(), buffer.data(),
                                  buffer.size()))) {
    return base::fail(olm_failure("Reading an Olm session", olm_session_last_error(session.session_)));
  }
  return session;
}

std::string Session::pickle(std::string_view pickle_key) const {
  std::string out(olm_pickle_session_length(session_), '\0');
  require(olm_pickle_session(session_, pickle_key.data(), pickle_key.size(), out.data(), out.size()),
          olm_session_last_error(session_));
  return out;
}

std::string Session::id() const {
  std::string out(olm_session_id_length(session_), '\0');
  require(olm_session_id(session_, out.data(), out.size()), olm_session_last_error(session_));
  return out;
}

// False until a message from the other side has been decrypted. Up to then encrypt gives type 0,
// because the other side may not have the session yet.
bool Session::has_received_message() const { return olm_session_has_received_message(session_) != 0; }

// libolm answers 1 for a match, 0 for none and olm_error() for a malformed message. Comparing with
// 1 makes the last two both false; a test for non-zero would take the error for a match.
bool Session::matches_inbound(std::string_view their_identity_key, std::string_view prekey_message) const {
  std::string buffer(prekey_message);
  return olm_matches_inbound_session_from(session_, their_identity_key.data(), their_identity_key.size(),
                                          buffer.data(), buffer.size()) == 1;
}

Session::Message Session::encrypt(std::string_view plaintext) {
  Message message;
  // Type, random length and message length describe the next message from the current ratchet
  // state, so they are read before olm_encrypt moves that state on.
  message.type = static_cast<int>(olm_encrypt_message_type(session_));
  // The length may be 0: fresh randomness is needed only when the message starts a new sending
  // chain.
  auto random = random_bytes(olm_encrypt_random_length(session_));
  message.body.resize(olm_encrypt_message_length(session_, plaintext.size()));
  auto result = olm_encrypt(session_, plaintext.data(), plaintext.size(), random.data(), random.size(),
                            message.body.data(), message.body.size());
  wipe(random);
  require(result, olm_session_last_error(session_));
  message.body.resize(result);
  return message;
}

// Type 0 is a prekey message and type 1 a normal one; others are refused before reaching libolm.
// Success advances the ratchet and uses up the message key, so the same message cannot be
// decrypted twice.
base::Result<std::string> Session::decrypt(int type, std::string_view body) {
  if (type != 0 && type != 1) return base::fail("Unknown Olm message type");
  std::string buffer(body);
  auto max = olm_decrypt_max_plaintext_length(session_, static_cast<std::size_t>(type), buffer.data(), buffer.size());
  if (failed(max)) return base::fail(olm_failure("Olm decryption", olm_session_last_error(session_)));
  // The length query above decoded the message in place and ruined the copy, so it is filled again
  // for the real decryption.
  buffer.assign(body);
  std::string plaintext(max, '\0');
  auto length = olm_decrypt(session_, static_cast<std::size_t>(type), buffer.data(), buffer.size(), plaintext.data(),
                            plaintext.size());
  if (failed(length)) return base::fail(olm_failure("Olm decryption", olm_session_last_error(session_)));
  // max counts the cipher padding. For example, 20 bytes of text fill 32 bytes of AES-CBC
  // ciphertext, so the buffer starts at 32 and is cut back to 20.
  plaintext.resize(length);
  return plaintext;
}

// ---- OutboundGroupSession ----

OutboundGroupSession::OutboundGroupSession()
    : memory_(allocate(olm_outbound_group_session_size())), session_(olm_outbound_group_session(memory_.get())) {}
OutboundGroupSession::OutboundGroupSession(OutboundGroupSession&& other) noexcept
    : memory_(std::move(other.memory_)), session_(std::exchange(other.session_, nullptr)) {}
OutboundGroupSession& OutboundGroupSession::operator=(OutboundGroupSession&& other) noexcept {
  std::swap(memory_, other.memory_);
  std::swap(session_, other.session_);
  return *this;
}
OutboundGroupSession::~OutboundGroupSession() {
  if (session_) olm_clear_outbound_group_session(session_);
}

// The random bytes become the starting ratchet and the signing key of the session, so whoever
// holds them could read and forge its messages. They are wiped once used.
OutboundGroupSession OutboundGroupSession::create() {
  OutboundGroupSession session;
  auto random = random_bytes(olm_init_outbound_group_session_random_length(session.session_));
  auto result = olm_init_outbound_group_session(session.session_, reinterpret_cast<std::uint8_t*>(random.data()),
                                                random.size());
  wipe(random);
  require(result, olm_outbound_group_session_last_error(session.session_));
  return session;
}

base::Result<OutboundGroupSession> OutboundGroupSession::unpickle(std::string_view pickle,
                                                                  std::string_view pickle_key) {
  OutboundGroupSession session;
  std::string buffer(pickle);
  if (failed(olm_unpickle_outbound_group_session(session.session_, pickle_key.data(), pickle_key.size(),
                                                 buffer.data(), buffer.size()))) {
    return base::fail(
        olm_failure("Reading a room key", olm_outbound_group_session_last_error(session.session_)));
  }
  return session;
}

std::string OutboundGroupSession::pickle(std::string_view pickle_key) const {
  std::string out(olm_pickle_outbound_group_session_length(session_), '\0');
  require(olm_pickle_outbound_group_session(session_, pickle_key.data(), pickle_key.size(), out.data(), out.size()),
          olm_outbound_group_session_last_error(session_));
  return out;
}

std::string OutboundGroupSession::id() const {
  std::string out(olm_outbound_group_session_id_length(session_), '\0');
  require(olm_outbound_group_session_id(session_, reinterpret_cast<std::uint8_t*>(out.data()), out.size()),
          olm_outbound_group_session_last_error(session_));
  return out;
}

// The index the next encrypt will use: 0 for a new session, 3 after three messages.
std::uint32_t OutboundGroupSession::message_index() const {
  return olm_outbound_group_session_message_index(session_);
}

// Gives the key at the current index, not from the start. Taken after three messages it opens
// index 3 onwards and none of 0 to 2, so take it before encrypting a message that the recipient
// must read.
std::string OutboundGroupSession::session_key() const {
  std::string out(olm_outbound_group_session_key_length(session_), '\0');
  require(olm_outbound_group_session_key(session_, reinterpret_cast<std::uint8_t*>(out.data()), out.size()),
          olm_outbound_group_session_last_error(session_));
  return out;
}

// Moves the ratchet forward by one message. If the session were restored from a pickle taken
// before this call, the next message would reuse the same index and key.
std::string OutboundGroupSession::encrypt(std::string_view plaintext) {
  std::string out(olm_group_encrypt_message_length(session_, plaintext.size()), '\0');
  auto length = olm_group_encrypt(session_, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                  plaintext.size(), reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  require(length, olm_outbound_group_session_last_error(session_));
  out.resize(length);
  return out;
}

// ---- InboundGroupSession ----

InboundGroupSession::InboundGroupSession()
    : memory_(allocate(olm_inbound_group_session_size())), session_(olm_inbound_group_session(memory_.get())) {}
InboundGroupSession::InboundGroupSession(InboundGroupSession&& other) noexcept
    : memory_(std::move(other.memory_)), session_(std::exchange(other.session_, nullptr)) {}
// The swapped-out room key is cleared when the other object is destroyed, not at the assignment
// itself.
InboundGroupSession& InboundGroupSession::operator=(InboundGroupSession&& other) noexcept {
  std::swap(memory_, other.memory_);
  std::swap(session_, other.session_);
  return *this;
}
InboundGroupSession::~InboundGroupSession() {
  if (session_) olm_clear_inbound_group_session(session_);
}

// Takes the text of OutboundGroupSession::session_key, which carries a signature by the session's
// own signing key. libolm checks it, so an altered key fails here.
base::Result<InboundGroupSession> InboundGroupSession::create(std::string_view session_key) {
  InboundGroupSession session;
  if (failed(olm_init_inbound_group_session(session.session_,
                                            reinterpret_cast<const std::uint8_t*>(session_key.data()),
                                            session_key.size()))) {
    return base::fail(olm_failure("Reading a room key", olm_inbound_group_session_last_error(session.session_)));
  }
  return session;
}

// Takes the format that export_at writes. It has no signature, unlike a session key, so success
// does not show that the key came from the session's creator. The two formats are not
// interchangeable.
base::Result<InboundGroupSession> InboundGroupSession::import(std::string_view exported_key) {
  InboundGroupSession session;
  if (failed(olm_import_inbound_group_session(session.session_,
                                              reinterpret_cast<const std::uint8_t*>(exported_key.data()),
                                              exported_key.size()))) {
    return base::fail(olm_failure("Importing a room key", olm_inbound_group_session_last_error(session.session_)));
  }
  return session;
}

base::Result<InboundGroupSession> InboundGroupSession::unpickle(std::string_view pickle,
                                                                std::string_view pickle_key) {
  InboundGroupSession session;
  std::string buffer(pickle);
  if (failed(olm_unpickle_inbound_group_session(session.session_, pickle_key.data(), pickle_key.size(),
                                                buffer.data(), buffer.size()))) {
    return base::fail(olm_failure("Reading a room key", olm_inbound_group_session_last_error(session.session_)));
  }
  return session;
}

std::string InboundGroupSession::pickle(std::string_view pickle_key) const {
  std::string out(olm_pickle_inbound_group_session_length(session_), '\0');
  require(olm_pickle_inbound_group_session(session_, pickle_key.data(), pickle_key.size(), out.data(), out.size()),
          olm_inbound_group_session_last_error(session_));
  return out;
}

std::string InboundGroupSession::id() const {
  std::string out(olm_inbound_group_session_id_length(session_), '\0');
  require(olm_inbound_group_session_id(session_, reinterpret_cast<std::uint8_t*>(out.data()), out.size()),
          olm_inbound_group_session_last_error(session_));
  return out;
}

// Messages below this index cannot be decrypted. Decrypting later messages does not raise it,
// since libolm keeps the earliest ratchet it was given.
std::uint32_t InboundGroupSession::first_known_index() const {
  return olm_inbound_group_session_first_known_index(session_);
}

// The exported key opens messages from index onwards. With a first known index of 5, export_at(7)
// gives a key that starts at 7, while export_at(4) fails because the ratchet cannot run backwards.
base::Result<std::string> InboundGroupSession::export_at(std::uint32_t index) const {
  std::string out(olm_export_inbound_group_session_length(session_), '\0');
  auto length =
      olm_export_inbound_group_session(session_, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), index);
  if (failed(length)) {
    return base::fail(olm_failure("Exporting a room key", olm_inbound_group_session_last_error(session_)));
  }
  out.resize(length);
  return out;
}

// The same ciphertext can be decrypted repeatedly and gives the same message_index. The session
// does not refuse repeats, so telling a replay from a second reading is up to the caller, with
// that index.
base::Result<InboundGroupSession::Plaintext> InboundGroupSession::decrypt(std::string_view ciphertext) {
  std::string buffer(ciphertext);
  auto max = olm_group_decrypt_max_plaintext_length(session_, reinterpret_cast<std::uint8_t*>(buffer.data()),
                                                    buffer.size());
  if (failed(max)) return base::fail(olm_failure("Megolm decryption", olm_inbound_group_session_last_error(session_)));
  // Restores the copy that the length query decoded in place.
  buffer.assign(ciphertext);
  Plaintext plaintext;
  plaintext.text.resize(max);
  auto length = olm_group_decrypt(session_, reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size(),
                                  reinterpret_cast<std::uint8_t*>(plaintext.text.data()), plaintext.text.size(),
                                  &plaintext.message_index);
  if (failed(length)) {
    return base::fail(olm_failure("Megolm decryption", olm_inbound_group_session_last_error(session_)));
  }
  plaintext.text.resize(length);
  return plaintext;
}

// ---- Utility ----

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  auto memory = allocate(olm_utility_size());
  OlmUtility* utility = olm_utility(memory.get());
  // libolm decodes the signature in place, so it works on a copy.
  std::string buffer(signature);
  auto result = olm_ed25519_verify(utility, public_key.data(), public_key.size(), message.data(), message.size(),
                                   buffer.data(), buffer.size());
  olm_clear_utility(utility);
  return !failed(result);
}

// ---- SigningKey ----

SigningKey::SigningKey() : memory_(allocate(olm_pk_signing_size())), signing_(olm_pk_signing(memory_.get())) {}
SigningKey::SigningKey(SigningKey&& other) noexcept
    : memory_(std::move(other.memory_)),
      signing_(std::exchange(other.signing_, nullptr)),
      seed_(std::move(other.seed_)),
      public_key_(std::move(other.public_key_)) {}
// The seed is swapped along with the libolm object, so the replaced key's seed is wiped by the
// other object's destructor.
SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  std::swap(memory_, other.memory_);
  std::swap(signing_, other.signing_);
  std::swap(seed_, other.seed_);
  std::swap(public_key_, other.public_key_);
  return *this;
}
SigningKey::~SigningKey() {
  if (signing_) olm_clear_pk_signing(signing_);
  wipe(seed_);
}

SigningKey SigningKey::generate() {
  auto seed = random_bytes(olm_pk_signing_seed_length());
  auto key = from_seed(seed);
  wipe(seed);
  // The seed was made with the right length, so a failure here is not the caller's input and is
  // thrown.
  if (!key) throw std::runtime_error("libolm: " + key.error());
  // The result is moved out because a SigningKey cannot be copied.
  return std::move(key).value();
}

// The seed is the private key as raw bytes, not base64. The same seed gives the same key pair, so
// keeping the seed is enough to restore it.
base::Result<SigningKey> SigningKey::from_seed(std::string_view seed) {
  // Checked first so that public_key_ and seed_ are filled only from a seed of the exact size.
  if (seed.size() != olm_pk_signing_seed_length()) return base::fail("A signing key seed has the wrong length");
  SigningKey key;
  key.seed_.assign(seed);
  key.public_key_.resize(olm_pk_signing_public_key_length());
  if (failed(olm_pk_signing_key_from_seed(key.signing_, key.public_key_.data(), key.public_key_.size(),
                                          key.seed_.data(), key.seed_.size()))) {
    return base::fail(olm_failure("Reading a signing key", olm_pk_signing_last_error(key.signing_)));
  }
  return key;
}

std::string SigningKey::sign(std::string_view message) const {
  std::string out(olm_pk_signature_length(), '\0');
  require(olm_pk_sign(signing_, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                      reinterpret_cast<std::uint8_t*>(out.data()), out.size()),
          olm_pk_signing_last_error(signing_));
  return out;
}

// ---- PkDecryption ----

PkDecryption::PkDecryption()
    : memory_(allocate(olm_pk_decryption_size())), decryption_(olm_pk_decryption(memory_.get())) {}
PkDecryption::PkDecryption(PkDecryption&& other) noexcept
    : memory_(std::move(other.memory_)),
      decryption_(std::exchange(other.decryption_, nullptr)),
      public_key_(std::move(other.public_key_)) {}
PkDecryption& PkDecryption::operator=(PkDecryption&& other) noexcept {
  std::swap(memory_, other.memory_);
  std::swap(decryption_, other.decryption_);
  std::swap(public_key_, other.public_key_);
  return *this;
}
PkDecryption::~PkDecryption() {
  if (decryption_) olm_clear_pk_decryption(decryption_);
}

// Takes the raw private key bytes and derives the public key from them. Any bytes of the right
// length are accepted, so comparing the derived public key with the backup's own is what shows
// that the key fits.
base::Result<PkDecryption> PkDecryption::from_private_key(std::string_view private_key) {
  if (private_key.size() != olm_pk_private_key_length()) return base::fail("The backup key has the wrong length");
  PkDecryption decryption;
  decryption.public_key_.resize(olm_pk_key_length());
  if (failed(olm_pk_key_from_private(decryption.decryption_, decryption.public_key_.data(),
                                     decryption.public_key_.size(), private_key.data(), private_key.size()))) {
    return base::fail(olm_failure("Reading the backup key", olm_pk_decryption_last_error(decryption.decryption_)));
  }
  return decryption;
}

// The three parts must come from one PkEncryption::encrypt call, as the shared secret is derived
// from this private key and that message's ephemeral key.
base::Result<std::string> PkDecryption::decrypt(std::string_view ephemeral_key, std::string_view mac,
                                                std::string_view ciphertext) {
  // Decoded and decrypted in place by libolm, hence the copy.
  std::string buffer(ciphertext);
  std::string plaintext(olm_pk_max_plaintext_length(decryption_, buffer.size()), '\0');
  auto length = olm_pk_decrypt(decryption_, ephemeral_key.data(), ephemeral_key.size(), mac.data(), mac.size(),
                               buffer.data(), buffer.size(), plaintext.data(), plaintext.size());
  if (failed(length)) return base::fail(olm_failure("Backup decryption", olm_pk_decryption_last_error(decryption_)));
  plaintext.resize(length);
  return plaintext;
}

// ---- PkEncryption ----

PkEncryption::PkEncryption()
    : memory_(allocate(olm_pk_encryption_size())), encryption_(olm_pk_encryption(memory_.get())) {}
PkEncryption::PkEncryption(PkEncryption&& other) noexcept
    : memory_(std::move(other.memory_)), encryption_(std::exchange(other.encryption_, nullptr)) {}
PkEncryption& PkEncryption::operator=(PkEncryption&& other) noexcept {
  std::swap(memory_, other.memory_);
  std::swap(encryption_, other.encryption_);
  return *this;
}
PkEncryption::~PkEncryption() {
  if (encryption_) olm_clear_pk_encryption(encryption_);
}

base::Result<PkEncryption> PkEncryption::for_public_key(std::string_view public_key) {
  PkEncryption encryption;
  // The length must match exactly: 32 key bytes are 43 characters of unpadded base64, so a padded
  // key of 44 is refused without calling libolm.
  if (public_key.size() != olm_pk_key_length() ||
      failed(olm_pk_encryption_set_recipient_key(encryption.encryption_, public_key.data(), public_key.size()))) {
    return base::fail("The backup public key is invalid");
  }
  return encryption;
}

// Draws a new ephemeral key per call, so encrypting the same text twice gives different output.
// The ciphertext, MAC and ephemeral key have to be stored together, since decryption needs all
// three.
PkEncryption::Message PkEncryption::encrypt(std::string_view plaintext) {
  Message message;
  message.ciphertext.resize(olm_pk_ciphertext_length(encryption_, plaintext.size()));
  message.mac.resize(olm_pk_mac_length(encryption_));
  message.ephemeral_key.resize(olm_pk_key_length());
  auto random = random_bytes(olm_pk_encrypt_random_length(encryption_));
  auto result = olm_pk_encrypt(encryption_, plaintext.data(), plaintext.size(), message.ciphertext.data(),
                               message.ciphertext.size(), message.mac.data(), message.mac.size(),
                               message.ephemeral_key.data(), message.ephemeral_key.size(), random.data(),
                               random.size());
  wipe(random);
  require(result, olm_pk_encryption_last_error(encryption_));
  return message;
}

}  // namespace tovan::matrix::crypto
