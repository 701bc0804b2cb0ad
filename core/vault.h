#pragma once
// The feature vault: an account's encrypted documents (vault.bin, history.bin)
// and staged attachments, all in one envelope format: AES-256-GCM under a key
// derived from the store passphrase, bound to the account context and to the
// file's purpose by the associated data.

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/uuid.h"
#include "core/history_store.h"

namespace tovan::core {

// The opened vault of one account. Callers serialise changes to one account's
// documents and files (the Account's vault lock, the journal's lock).
struct AccountVault {
  std::string context;           // vault label, NUL, account context
  std::filesystem::path folder;  // <parent>/<hex SHA-256 of the account context>
  boost::json::value features;   // FeatureVault
  HistoryStore history;          // HistoryFile, in its in-memory form
  base::Secret key;              // 32 bytes

  // Saving the history (core/history_journal.h): the hex SHA-256 of history.bin as
  // last read or written (empty when there is none), the records merged since
  // the last save, and the journal's state.
  std::string history_base;
  boost::json::array history_unsaved;
  std::uint64_t journal_entries = 0;
  std::uint64_t journal_bytes = 0;
  std::int64_t journal_started_ms = 0;
  bool journal_must_fold = false;
  // A damaged journal's report, until it is given.
  std::optional<std::string> history_notice;
};

// The documents used when their file does not exist yet.
boost::json::value default_feature_vault();
boost::json::value default_history_file();

// Opens, never creates: absent files give the default documents, and a file
// that fails any step is left as it was.
base::Result<AccountVault> open_account_vault(const std::filesystem::path& parent,
                                              std::string_view account_context,
                                              base::SecretView store_passphrase);

// Writes the document as compact JSON in an envelope, replacing the file.
base::Status write_encrypted_json(const AccountVault& vault, std::string_view file_name,
                                  std::string_view purpose, const boost::json::value& document);

base::Result<base::Bytes> encrypt_envelope(const AccountVault& vault, base::ByteView plaintext,
                                           std::string_view purpose);
base::Result<base::Bytes> decrypt_envelope(const AccountVault& vault, base::ByteView envelope,
                                           std::string_view purpose);

// Staged attachments: "{32 hex digits}.attachment" in the vault folder, the 32
// digits also being the envelope's purpose. Limit: 104,857,600 bytes each.
inline constexpr std::size_t kMaxStagedAttachmentBytes = 104'857'600;
std::filesystem::path staged_attachment_path(const AccountVault& vault, const base::Uuid& id);
// Stages pasted data; staging the same data again returns its length without
// writing.
base::Result<std::size_t> write_staged_attachment(const AccountVault& vault, const base::Uuid& id,
                                                  base::ByteView data);
// Stages a file's content; the same rule for a repeated identity.
base::Result<std::size_t> copy_staged_attachment(const AccountVault& vault, const base::Uuid& id,
                                                 const std::filesystem::path& source);
// The whole staged plaintext.
base::Result<base::Bytes> read_staged_attachment(const AccountVault& vault, const base::Uuid& id);
// As read_staged_attachment, refusing plaintext above `max_plaintext` bytes
// without reading the file past that size.
base::Result<base::Bytes> load_staged_attachment(const AccountVault& vault, const base::Uuid& id,
                                                 std::size_t max_plaintext);

base::Sha256Digest sha256_digest(base::ByteView bytes);

}  // namespace tovan::core
