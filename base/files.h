#pragma once
// File access. Every persistent file is written through write_file_atomic so
// that a crash leaves either the old or the new content, never a mix.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tovan::base {

// Replaces `target` as a whole: creates missing parent folders (0700), writes
// to a new ".tmpXXXXXX" file (O_EXCL, 0600) in the same folder, fsyncs it,
// renames it over the target and fsyncs the folder. On failure the temporary
// file is removed and the target is untouched. Texts: "Missing file parent",
// "too many temporary files exist", "failed to persist temporary file: <why>",
// otherwise the system's description.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
Status write_file_atomic(const std::filesystem::path& target, ByteView bytes);

// Reads a whole file; the system's description on failure. With a limit, a
// larger file fails with `too_large_text` without being read past the limit.
Result<std::string> read_file(const std::filesystem::path& path);
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                              std::string_view too_large_text);

// Like read_file, but a missing file (or missing folder) gives nullopt.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Creates the folder and missing parents with mode 0700 (existing folders
// keep their mode). The system's description on failure.
Status ensure_private_directory(const std::filesystem::path& folder);

// Flushes a folder's entries (a rename or a removal in it) to the disk.
Status sync_folder(const std::filesystem::path& folder);

// The text of an errno value ("No such file or directory").
std::string system_error_text(int error_number);

// What a write to one of the program's stores reports when the disk holding it is full.
inline constexpr std::string_view kStoreFullText =
    "the disk holding the store is full: nothing more can be saved until space is freed";

// A store's write status: the failure as it is, or kStoreFullText where the
// system said the disk is full, so that one cause reads the same everywhere.
Status as_store_write(Status written);

// Removes what a write_file_atomic cut short (a kill during the write or the
// rename) left in `folder`: regular files named as its temporary files are,
// ".tmp" and six letters or digits, and nothing else. For a folder no other
// writer uses at that moment (a store's, at open).
Status remove_stale_temporary_files(const std::filesystem::path& folder);

}  // namespace tovan::base
