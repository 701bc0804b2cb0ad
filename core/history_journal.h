#pragma once
// Writing the account history without rewriting it: each collected batch is
// appended as one sealed entry to history.journal beside history.bin (one
// fsync), and the journal is folded into history.bin (replaced whole, as
// always) when it passes its size or age bound, at stop, quit and sign-out,
// and at open when one is found.
//
// The file: a header entry, then one entry per append, each a 4-byte
// little-endian length and a vault envelope. The header's plaintext is the
// hex SHA-256 of the history.bin it continues (empty when there is none), so a
// journal left by a fold that ended after writing history.bin is known as
// already folded; each later entry is sealed under that text and its number,
// so entries cannot be moved, repeated or carried to another journal.
// The caller holds the account's vault lock.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace tovan::core {

struct AccountVault;

inline constexpr std::string_view kHistoryJournalFile = "history.journal";
// Fold bounds: the journal's size, and the time since its first entry.
inline constexpr std::uint64_t kJournalFoldBytes = 4 * 1024 * 1024;
inline constexpr std::int64_t kJournalFoldAgeMs = 10 * 60 * 1000;
// The report of a damaged journal, given once.
inline constexpr std::string_view kJournalDamaged =
    "Part of the message history saved since the last start failed its check and was dropped";

// Merges records into the vault's history (and its index when one is built),
// and into the records that the next save must write.
void merge_account_history(AccountVault& vault, const boost::json::array& records);

// The index of the vault's history, built at first use.
class HistoryIndex;
const HistoryIndex& account_history_index(AccountVault& vault);

// Saves what was merged since the last save: appends it to the journal, or folds
// when the journal is past a bound or cannot be appended to. `now_ms` dates the
// journal's first entry.
base::Status save_account_history(AccountVault& vault, std::int64_t now_ms);

// Writes history.bin whole from the document and removes the journal.
base::Status fold_history_journal(AccountVault& vault);

// At open, after history.bin was read (its bytes hashed into the vault): merges
// the journal's entries in order up to the first that fails its check (which is
// reported once through the vault's notice), then folds. A fold that fails here
// leaves the journal to the next save, which folds. `key_checked`: another vault
// file opened with the key; without one, a journal whose first entry fails its
// check fails the open (the key may be the wrong one) and is left as it is.
base::Status replay_history_journal(AccountVault& vault, bool key_checked);

// Tests only: called with the name of each step of an append and a fold.
void set_history_journal_step_hook(std::function<void(std::string_view step)> hook);

}  // namespace tovan::core
