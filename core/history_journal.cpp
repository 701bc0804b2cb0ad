#include "core/history_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "core/history.h"
#include "core/vault.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

constexpr std::string_view kHeaderPurpose = "history-journal";
constexpr std::size_t kLengthSize = 4;
// Larger entries are not written (a batch is far smaller) and not believed when read.
constexpr std::uint32_t kMaxEntry = 256 * 1024 * 1024;

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void step(std::string_view name) {
  if (step_hook()) step_hook()(name);
}

std::string entry_purpose(std::string_view base, std::uint64_t number) {
  return std::string(kHeaderPurpose) + " " + std::string(base) + " " + std::to_string(number);
}

std::filesystem::path journal_path(const AccountVault& vault) { return vault.folder / kHistoryJournalFile; }

void put_length(std::string& out, std::size_t size) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
}

std::uint32_t get_length(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

base::Result<std::string> sealed_entry(const AccountVault& vault, std::string_view plaintext,
                                       std::string_view purpose) {
  auto envelope = encrypt_envelope(vault, base::as_bytes(plaintext), purpose);
  if (!envelope) return envelope.failure();
  if (envelope->size() > kMaxEntry) return base::fail("History batch too large to save");
  std::string out;
  out.reserve(kLengthSize + envelope->size());
  put_length(out, envelope->size());
  out.append(reinterpret_cast<const char*>(envelope->data()), envelope->size());
  return out;
}

// Writes all of `bytes` at the file's end: the first half, a step, the rest, so
// that a test can end the process with half an entry written.
base::Status write_all(int fd, std::string_view bytes) {
  const std::size_t half = bytes.size() / 2;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t until = done < half ? half : bytes.size();
    const ssize_t wrote = ::write(fd, bytes.data() + done, until - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return base::fail(base::system_error_text(errno));
    done += static_cast<std::size_t>(wrote);
    if (done == half) step("append:half-written");
  }
  return base::ok();
}

// Appends `records` as the next entry (the header first when the journal is new).
base::Status append_entry(AccountVault& vault, const json::array& records) {
  std::string bytes;
  const bool fresh = vault.journal_entries == 0;
  if (fresh) {
    auto header = sealed_entry(vault, vault.history_base, kHeaderPurpose);
    if (!header) return header.failure();
    bytes = std::move(*header);
  }
  std::string text = base::write_compact(json::value(records));
  auto entry = sealed_entry(vault, text, entry_purpose(vault.history_base, vault.journal_entries + 1));
  base::secure_zero(text);
  if (!entry) return entry.failure();
  bytes += *entry;

  if (auto folder = base::ensure_private_directory(vault.folder); !folder) return folder;
  const int flags = O_WRONLY | O_CLOEXEC | O_APPEND | (fresh ? O_CREAT | O_TRUNC : 0);
  const int fd = ::open(journal_path(vault).c_str(), flags, 0600);
  if (fd < 0) return base::fail(base::system_error_text(errno));
  step("append:opened");
  base::Status written = write_all(fd, bytes);
  if (written) {
    step("append:written");
    if (::fsync(fd) != 0) written = base::fail(base::system_error_text(errno));
  }
  if (!written) {
    // Leave no partial entry for the next append to follow: what follows a
    // damaged entry is dropped at open.
    if (::ftruncate(fd, static_cast<off_t>(vault.journal_bytes)) != 0) vault.journal_must_fold = true;
    ::close(fd);
    return written;
  }
  ::close(fd);
  if (fresh) {
    if (auto synced = base::sync_folder(vault.folder); !synced) {
      vault.journal_must_fold = true;
      return synced;
    }
  }
  step("append:synced");
  vault.journal_bytes += bytes.size();
  ++vault.journal_entries;
  return base::ok();
}

}  // namespace

void set_history_journal_step_hook(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }

void merge_account_history(AccountVault& vault, const json::array& records) {
  if (!vault.history.is_object()) vault.history = json::object();
  vault.history.merge(records);
  for (const json::value& record : records) vault.history_unsaved.push_back(record);
}

const HistoryIndex& account_history_index(AccountVault& vault) {
  if (!vault.history.is_object()) vault.history = json::object();
  return vault.history.search_index();
}

base::Status fold_history_journal(AccountVault& vault) {
  // Until a fold succeeds, every save folds: what asked for this one (cursors,
  // a stop) may hold more than records.
  vault.journal_must_fold = true;
  std::string text = vault.history.write_text();
  auto envelope = encrypt_envelope(vault, base::as_bytes(text), "history");
  base::secure_zero(text);
  if (!envelope) return envelope.failure();
  step("fold:sealed");
  if (auto written = base::write_file_atomic(vault.folder / "history.bin", base::ByteView(*envelope)); !written) {
    return written;
  }
  step("fold:replaced");
  // history.bin now holds everything: the journal is done with, whether or not its
  // removal lasts (a journal over another history.bin is never replayed).
  vault.history_base = base::hex_encode(base::sha256(base::ByteView(*envelope)));
  vault.history_unsaved = json::array();
  vault.journal_entries = 0;
  vault.journal_bytes = 0;
  vault.journal_must_fold = false;
  if (::unlink(journal_path(vault).c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::system_error_text(errno));
  }
  step("fold:removed");
  (void)base::sync_folder(vault.folder);
  return base::ok();
}

base::Status save_account_history(AccountVault& vault, std::int64_t now_ms) {
  if (vault.history_unsaved.empty() && !vault.journal_must_fold) return base::ok();
  const bool past_bound = vault.journal_entries > 0 && (vault.journal_bytes >= kJournalFoldBytes ||
                                                        now_ms - vault.journal_started_ms >= kJournalFoldAgeMs);
  if (vault.journal_must_fold || past_bound) return fold_history_journal(vault);
  if (vault.journal_entries == 0) vault.journal_started_ms = now_ms;
  if (append_entry(vault, vault.history_unsaved)) {
    vault.history_unsaved = json::array();
    return base::ok();
  }
  // A journal that cannot take the entry (gone, unwritable, short of space) is
  // not appended to again: the whole file is written instead, now and until it works.
  vault.journal_must_fold = true;
  return fold_history_journal(vault);
}

base::Status replay_history_journal(AccountVault& vault, bool key_checked) {
  auto read = base::read_file_if_exists(journal_path(vault));
  if (!read) return read.failure();
  if (!*read) return base::ok();
  const std::string& bytes = **read;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = 0;
  std::uint64_t number = 0;
  bool damaged = false;
  bool stale = false;
  while (at < bytes.size()) {
    if (bytes.size() - at < kLengthSize) break;  // an append that never finished
    const std::uint32_t size = get_length(data + at);
    if (size > kMaxEntry) {
      damaged = true;
      break;
    }
    if (bytes.size() - at - kLengthSize < size) break;  // an append that never finished
    const base::ByteView envelope(data + at + kLengthSize, size);
    const std::string purpose = number == 0 ? std::string(kHeaderPurpose) : entry_purpose(vault.history_base, number);
    auto plaintext = decrypt_envelope(vault, envelope, purpose);
    if (!plaintext) {
      if (number == 0 && !key_checked) return plaintext.failure();
      damaged = true;
      break;
    }
    const std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
    if (number == 0) {
      // A journal over another history.bin was folded into it already.
      stale = text != vault.history_base;
      base::secure_zero(*plaintext);
      if (stale) break;
    } else {
      auto records = base::parse_json(text);
      base::secure_zero(*plaintext);
      if (!records || !records->is_array()) {
        damaged = true;
        break;
      }
      merge_account_history(vault, records->get_array());
    }
    at += kLengthSize + size;
    ++number;
  }
  if (damaged) vault.history_notice = std::string(kJournalDamaged);
  // Folded even when nothing was merged, so that the damage is reported once and
  // the next append starts a journal of its own.
  if (!fold_history_journal(vault)) vault.journal_must_fold = true;
  return base::ok();
}

}  // namespace tovan::core
