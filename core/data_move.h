#pragma once
// Moving the folders an older layout kept in the configuration folder ("encrypted-features",
// "login-journal") to the data folder. Runs at start, under the instance lock, before anything
// opens a vault or the journal.
//
// A folder found only at the old place is renamed into the data folder; across file systems it is
// copied into "<name>.incoming" (files through the atomic writer, folders 0700, everything synced),
// renamed into place, and only then is the old tree removed. A folder found in both places: the
// data folder's is used and the old one is left untouched. Links are never followed: a link in a
// tree or in a folder's place moves as the same link.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan::core {

// The folders that move, by name (the same name at both places).
std::vector<std::string_view> moved_data_folders();

// Test seams: always copy as across file systems; run between the copy and its rename into place.
struct DataMoveSeams {
  bool always_copy = false;
  std::function<void()> before_rename = {};
};

// The texts to report when every folder is in its place (one per folder found in both places, or
// moved but with its old copy left where it was, or moved without the move reaching the disk),
// or "Stored account files could not be moved to <folder>: <reason>; they were left in place" for
// the first folder that could not be moved; that folder is then as before at both places, and the
// next start tries again.
base::Result<std::vector<std::string>> move_old_data_folders(const std::filesystem::path& config_dir,
                                                             const std::filesystem::path& data_dir,
                                                             const DataMoveSeams& seams = {});

}  // namespace tovan::core
