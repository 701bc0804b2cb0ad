#include "core/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include <cerrno>
#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/history_journal.h"

namespace tovan::core {
namespace {

// Binds keys and envelopes to this program's vault format. Both values must
// stay the same in every build that shares files.
constexpr std::string_view kVaultLabel = "TovanChat.FeatureVault.v1";
constexpr std::string_view kKeyInfo = "vaultkey";
static_assert(kVaultLabel.size() == 25);
static_assert(kKeyInfo.size() == 8);

constexpr std::uint8_t kEnvelopeVersion = 0x01;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 1 + kNonceSize + kTagSize;  // 29

constexpr std::string_view kAuthenticationFailed =
    "Vault authentication failed; check the original account/device and passphrase. Files preserved.";
constexpr std::string_view kIdentityReused = "Staged attachment identity was reused";
constexpr std::string_view kTooLarge = "Persistent attachments are limited to 100 MB each";

// Zeroes a plaintext buffer when it goes out of scope, whatever the path.
struct Wipe {
  base::Bytes& bytes;
  ~Wipe() { base::secure_zero(bytes); }
};
struct WipeText {
  std::string& text;
  ~WipeText() { base::secure_zero(text); }
};

std::string associated_data(const AccountVault& vault, std::string_view purpose) {
  std::string data = vault.context;
  data.push_back('\0');
  data.append(purpose);
  return data;
}

// An object whose `version` is the integer 1 (1.0 is a different value).
bool has_version_one(const boost::json::value& document) {
  const auto* object = document.if_object();
  const auto* version = object != nullptr ? object->if_contains("version") : nullptr;
  if (version == nullptr) return false;
  auto number = base::read_int64(*version);
  return number && *number == 1;
}

// Opens one document file; nullopt when it does not exist. `digest` receives
// the hex SHA-256 of the file's bytes.
base::Result<std::optional<boost::json::value>> open_document(const AccountVault& vault,
                                                              std::string_view file_name,
                                                              std::string_view purpose,
                                                              std::string* digest = nullptr) {
  auto envelope = base::read_file_if_exists(vault.folder / file_name);
  if (!envelope) return envelope.failure();
  if (!*envelope) return std::optional<boost::json::value>();
  if (digest) *digest = base::hex_encode(base::sha256(std::string_view(**envelope)));
  auto plaintext = decrypt_envelope(vault, base::as_bytes(**envelope), purpose);
  if (!plaintext) return plaintext.failure();
  Wipe wipe{*plaintext};
  auto document = base::parse_json(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!document) return base::fail("Invalid encrypted JSON; original preserved");
  if (!has_version_one(*document)) return base::fail("Unsupported feature vault version; original preserved");
  return std::optional<boost::json::value>(std::move(*document));
}

// Encrypts staged data and writes it; answers the data's length.
base::Result<std::size_t> store_staged(const AccountVault& vault, const base::Uuid& id, base::ByteView data) {
  auto envelope = encrypt_envelope(vault, data, id.to_simple());
  if (!envelope) return envelope.failure();
  auto written = base::write_file_atomic(staged_attachment_path(vault, id), base::ByteView(*envelope));
  if (!written) return written.failure();
  return data.size();
}

// An existing staged file may be reused only for exactly the same content.
base::Result<std::size_t> reuse_staged(const AccountVault& vault, const base::Uuid& id, base::ByteView data) {
  auto stored = read_staged_attachment(vault, id);
  if (!stored) return stored.failure();
  Wipe wipe{*stored};
  if (!base::constant_time_equal(*stored, data)) return base::fail(std::string(kIdentityReused));
  return data.size();
}

// Reads a source file's content, at most `limit` + 1 bytes (one more shows
// that it grew past the limit). The plaintext lives in one buffer that is
// zeroed before it is given up, also when it has to grow.
base::Result<base::Bytes> read_source(const std::filesystem::path& source, std::size_t expected,
                                      std::size_t limit) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::system_error_text(errno));
  base::Bytes content(std::min(expected, limit) + 1);
  std::size_t filled = 0;
  int error = 0;
  while (filled <= limit) {
    if (filled == content.size()) {
      base::Bytes larger(std::min(content.size() * 2, limit + 1));
      std::copy(content.begin(), content.end(), larger.begin());
      base::secure_zero(content);
      content.swap(larger);
    }
    const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      break;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (error != 0 || filled > limit) {
    base::secure_zero(content);
    if (error != 0) return base::fail(base::system_error_text(error));
    return base::fail("Attachment grew beyond the size limit");
  }
  content.resize(filled);  // shrinking keeps the same buffer
  return content;
}

bool file_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

boost::json::value default_feature_vault() {
  return boost::json::object{{"version", 1},        {"drafts", boost::json::object()},
                             {"draftEmoji", boost::json::object()}, {"outbox", boost::json::object()},
                             {"saved", boost::json::array()},        {"settings", boost::json::object()},
                             {"notificationModes", boost::json::object()},
                             {"emojiUsage", boost::json::object()}};
}

boost::json::value default_history_file() {
  return boost::json::object{{"version", 1},
                             {"history", boost::json::object()},
                             {"relations", boost::json::object()},
                             {"cursors", boost::json::object()},
                             {"completeRooms", boost::json::array()}};
}

base::Result<AccountVault> open_account_vault(const std::filesystem::path& parent,
                                              std::string_view account_context,
                                              base::SecretView store_passphrase) {
  if (base::trim_white_space(store_passphrase.reveal_text()).empty()) {
    return base::fail("The existing account store passphrase is required");
  }
  AccountVault vault;
  vault.context = std::string(kVaultLabel);
  vault.context.push_back('\0');
  vault.context.append(account_context);
  // HKDF-SHA-256: the context is the salt, the passphrase (untrimmed) the
  // input keying material.
  auto key = base::hkdf_sha256(store_passphrase.reveal_bytes(), base::as_bytes(vault.context),
                               base::as_bytes(kKeyInfo), 32);
  if (!key) return key.failure();
  vault.key = base::Secret::take(*key);
  vault.folder = parent / base::hex_encode(base::sha256(account_context));
  vault.features = default_feature_vault();
  vault.history = default_history_file();

  auto features = open_document(vault, "vault.bin", "vault");
  if (!features) return features.failure();
  if (*features) vault.features = std::move(**features);
  auto history = open_document(vault, "history.bin", "history", &vault.history_base);
  if (!history) return history.failure();
  if (*history) vault.history = std::move(**history);
  // What was collected after history.bin was last written.
  if (auto replayed = replay_history_journal(vault, *features || *history); !replayed) return replayed.failure();
  // Once the documents opened (a refused open changes nothing): writes a kill cut short.
  (void)base::remove_stale_temporary_files(vault.folder);
  return vault;
}

base::Result<base::Bytes> encrypt_envelope(const AccountVault& vault, base::ByteView plaintext,
                                           std::string_view purpose) {
  if (vault.key.size() != 32) return base::fail("Invalid vault key");
  base::Bytes envelope(kHeaderSize);
  envelope[0] = kEnvelopeVersion;
  auto nonce = std::span<std::uint8_t>(envelope).subspan(1, kNonceSize);
  if (!base::fill_random(nonce)) return base::fail("Vault encryption failed");
  const auto aad = associated_data(vault, purpose);
  auto sealed = base::aes256_gcm_encrypt(vault.key.reveal_bytes(), nonce, plaintext, base::as_bytes(aad));
  if (!sealed || sealed->size() != plaintext.size() + kTagSize) return base::fail("Vault encryption failed");
  // The cipher appends its tag; the envelope keeps it in front of the ciphertext.
  std::copy(sealed->end() - kTagSize, sealed->end(), envelope.begin() + 1 + kNonceSize);
  envelope.insert(envelope.end(), sealed->begin(), sealed->end() - kTagSize);
  return envelope;
}

base::Result<base::Bytes> decrypt_envelope(const AccountVault& vault, base::ByteView envelope,
                                           std::string_view purpose) {
  if (envelope.size() < kHeaderSize || envelope[0] != kEnvelopeVersion) {
    return base::fail("Invalid vault envelope; original preserved");
  }
  if (vault.key.size() != 32) return base::fail("Invalid vault key");
  const auto nonce = envelope.subspan(1, kNonceSize);
  const auto tag = envelope.subspan(1 + kNonceSize, kTagSize);
  const auto ciphertext = envelope.subspan(kHeaderSize);
  base::Bytes sealed;
  sealed.reserve(ciphertext.size() + tag.size());
  Wipe wipe{sealed};  // a copy of the encrypted bytes, wiped like the caller's
  sealed.assign(ciphertext.begin(), ciphertext.end());
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  const auto aad = associated_data(vault, purpose);
  auto plaintext = base::aes256_gcm_decrypt(vault.key.reveal_bytes(), nonce, sealed, base::as_bytes(aad));
  if (!plaintext) return base::fail(std::string(kAuthenticationFailed));
  return plaintext;
}

base::Status write_encrypted_json(const AccountVault& vault, std::string_view file_name,
                                  std::string_view purpose, const boost::json::value& document) {
  std::string text = base::write_compact(document);
  WipeText wipe{text};
  auto envelope = encrypt_envelope(vault, base::as_bytes(text), purpose);
  if (!envelope) return envelope.failure();
  return base::as_store_write(base::write_file_atomic(vault.folder / file_name, base::ByteView(*envelope)));
}

std::filesystem::path staged_attachment_path(const AccountVault& vault, const base::Uuid& id) {
  return vault.folder / (id.to_simple() + ".attachment");
}

base::Result<std::size_t> write_staged_attachment(const AccountVault& vault, const base::Uuid& id,
                                                  base::ByteView data) {
  if (data.size() > kMaxStagedAttachmentBytes) return base::fail(std::string(kTooLarge));
  if (file_exists(staged_attachment_path(vault, id))) return reuse_staged(vault, id, data);
  return store_staged(vault, id, data);
}

base::Result<std::size_t> copy_staged_attachment(const AccountVault& vault, const base::Uuid& id,
                                                 const std::filesystem::path& source) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return base::fail(base::system_error_text(errno));
  if (static_cast<std::uint64_t>(info.st_size) > kMaxStagedAttachmentBytes) {
    return base::fail(std::string(kTooLarge));
  }
  auto content = read_source(source, static_cast<std::size_t>(info.st_size), kMaxStagedAttachmentBytes);
  if (!content) return content.failure();
  Wipe wipe{*content};
  // A repeated identity is accepted only for the very same content: equal
  // length alone would let a different file pass as already staged.
  if (file_exists(staged_attachment_path(vault, id))) return reuse_staged(vault, id, *content);
  return store_staged(vault, id, *content);
}

base::Result<base::Bytes> read_staged_attachment(const AccountVault& vault, const base::Uuid& id) {
  auto envelope = base::read_file(staged_attachment_path(vault, id));
  if (!envelope) return envelope.failure();
  return decrypt_envelope(vault, base::as_bytes(*envelope), id.to_simple());
}

base::Result<base::Bytes> load_staged_attachment(const AccountVault& vault, const base::Uuid& id,
                                                 std::size_t max_plaintext) {
  const int fd = ::open(staged_attachment_path(vault, id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail("Staged attachment is no longer available");
  // The envelope adds 29 bytes; one byte beyond that shows the file is too big.
  const std::size_t cap = max_plaintext + kHeaderSize + 1;
  // The bytes are read straight into one buffer, which is wiped before it is freed; when the
  // file turns out larger than it said, the buffer moves and the old one is wiped first.
  base::Bytes envelope;
  Wipe wipe{envelope};
  struct stat info {};
  const std::size_t said = ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  envelope.reserve(std::min(cap, said + 1));
  bool read_failed = false;
  while (envelope.size() < cap) {
    if (envelope.size() == envelope.capacity()) {
      base::Bytes larger;
      larger.reserve(std::min(cap, std::max<std::size_t>(envelope.capacity() * 2, 65536)));
      larger.assign(envelope.begin(), envelope.end());
      base::secure_zero(envelope);
      envelope.swap(larger);
    }
    const std::size_t at = envelope.size();
    const std::size_t want = std::min(envelope.capacity(), cap) - at;
    envelope.resize(at + want);  // within the capacity: nothing moves
    const ssize_t got = ::read(fd, envelope.data() + at, want);
    envelope.resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read_failed = true;
      break;
    }
    if (got == 0) break;
  }
  ::close(fd);
  if (read_failed) return base::fail("Could not read staged attachment");
  if (envelope.size() > max_plaintext + kHeaderSize) return base::fail("Attachment exceeds the preview size limit");
  return decrypt_envelope(vault, envelope, id.to_simple());
}

base::Sha256Digest sha256_digest(base::ByteView bytes) { return base::sha256(bytes); }

}  // namespace tovan::core
