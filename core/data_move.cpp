#include "core/data_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/unicode.h"
#include "core/account_lifecycle.h"

namespace fs = std::filesystem;

namespace tovan::core {
namespace {

std::string shown(const fs::path& path) { return base::decode_utf8_lossy(path.native()); }

std::string move_failed_text(const fs::path& target, std::string_view reason) {
  return "Stored account files could not be moved to " + shown(target) + ": " + std::string(reason) +
         "; they were left in place";
}

// Whether anything (a link counts as itself) is at the path; errors other than absence fail.
base::Result<bool> present(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return base::fail(base::system_error_text(errno));
}

base::Status remove_tree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);  // removes links as links, never descends through them
  if (error) return base::fail(base::system_error_text(error.value()));
  return base::ok();
}

// What a move reports once the folder is in its new place: nothing, or where the old copy stayed.
using MoveReport = std::optional<std::string>;

// The new place is on disk; the old tree goes now. Should that fail, the move still counts and
// the report says where the old copy stayed (the next start then finds both and uses the new).
MoveReport remove_old_copy(const fs::path& old_place, const fs::path& new_place, base::Status removed) {
  if (removed) removed = base::sync_folder(old_place.parent_path());
  if (removed) return std::nullopt;
  return "Stored account files were moved to " + shown(new_place) +
         "; the old copy could not be removed and stayed in " + shown(old_place) + ": " + removed.error();
}

// A failed copy's half is removed; should that fail too, the next start removes it before it moves.
base::Status discard_copy(const fs::path& incoming, base::Status copy_failure) {
  if (auto removed = remove_tree(incoming); !removed) {
    return base::fail(copy_failure.error() + " (" + shown(incoming) + " could not be removed: " + removed.error() +
                      ")");
  }
  return copy_failure;
}

// Copies the tree at `from` (a folder, not a link) to the new folder `to`, then syncs `to`.
base::Status copy_tree(const fs::path& from, const fs::path& to) {
  if (::mkdir(to.c_str(), 0700) != 0) return base::fail(base::system_error_text(errno));
  std::error_code error;
  fs::directory_iterator it(from, error);
  if (error) return base::fail(base::system_error_text(error.value()));
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return base::fail(base::system_error_text(error.value()));
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) return base::fail(base::system_error_text(errno));
    if (S_ISDIR(info.st_mode)) {
      if (auto copied = copy_tree(source, target); !copied) return copied;
    } else if (S_ISLNK(info.st_mode)) {
      fs::copy_symlink(source, target, error);
      if (error) return base::fail(base::system_error_text(error.value()));
    } else if (S_ISREG(info.st_mode)) {
      auto bytes = base::read_file(source);
      if (!bytes) return bytes.failure();
      if (auto written = base::write_file_atomic(target, *bytes); !written) return written;
    } else {
      return base::fail(shown(source) + " is not a file or folder");
    }
  }
  if (error) return base::fail(base::system_error_text(error.value()));
  return base::sync_folder(to);
}

base::Result<MoveReport> move_across(const fs::path& old_place, const fs::path& new_place,
                                     const DataMoveSeams& seams) {
  const fs::path incoming = new_place.parent_path() / (new_place.filename().native() + ".incoming");
  auto copied = copy_tree(old_place, incoming);
  if (copied) copied = base::sync_folder(new_place.parent_path());
  if (!copied) return discard_copy(incoming, std::move(copied)).failure();
  if (seams.before_rename) seams.before_rename();
  if (::rename(incoming.c_str(), new_place.c_str()) != 0) {
    return discard_copy(incoming, base::fail(base::system_error_text(errno))).failure();
  }
  // Only once the copy is in place and on disk does the old tree go; until then it is the one
  // whole copy that a power cut cannot take.
  if (auto synced = base::sync_folder(new_place.parent_path()); !synced) {
    return remove_old_copy(old_place, new_place, std::move(synced));
  }
  return remove_old_copy(old_place, new_place, remove_tree(old_place));
}

// A link in a folder's place moves as the same link, never as what it points at.
base::Result<MoveReport> move_link_across(const fs::path& old_place, const fs::path& new_place) {
  std::error_code error;
  const fs::path text = fs::read_symlink(old_place, error);
  if (error) return base::fail(base::system_error_text(error.value()));
  fs::create_symlink(text, new_place, error);
  if (error) return base::fail(base::system_error_text(error.value()));
  if (auto synced = base::sync_folder(new_place.parent_path()); !synced) {
    // The new link may not outlast a power cut: it is taken back, and the next start tries again.
    // Should it not go, both places hold the same link and the old one is reported as left.
    fs::remove(new_place, error);
    if (error) return remove_old_copy(old_place, new_place, std::move(synced));
    return synced.failure();
  }
  fs::remove(old_place, error);
  return remove_old_copy(old_place, new_place,
                         error ? base::fail(base::system_error_text(error.value())) : base::ok());
}

// Moves one folder; answers the text to report when it was found in both places.
base::Result<std::optional<std::string>> move_one(const fs::path& config_dir, const fs::path& data_dir,
                                                  std::string_view name, const DataMoveSeams& seams) {
  const fs::path old_place = config_dir / name;
  const fs::path new_place = data_dir / name;
  const fs::path incoming = data_dir / (std::string(name) + ".incoming");
  const auto failed = [&](std::string_view reason) { return base::fail(move_failed_text(new_place, reason)); };

  auto old_present = present(old_place);
  if (!old_present) return failed(old_present.error());
  auto new_present = present(new_place);
  if (!new_present) return failed(new_present.error());
  // What a move cut short left behind is never used: the old tree is still whole.
  if (auto leftover = present(incoming); leftover && *leftover) {
    if (auto removed = remove_tree(incoming); !removed) return failed(removed.error());
  }
  if (!*old_present) return std::optional<std::string>();
  if (*new_present) {
    return std::optional<std::string>("Stored account files were found in both " + shown(old_place) + " and " +
                                      shown(new_place) + "; " + shown(new_place) + " is used and " +
                                      shown(old_place) + " was left untouched");
  }
  struct stat info {};
  if (::lstat(old_place.c_str(), &info) != 0) return failed(base::system_error_text(errno));
  const bool link = S_ISLNK(info.st_mode);
  if (!S_ISDIR(info.st_mode) && !link) return failed(shown(old_place) + " is not a folder");

  if (auto made = base::ensure_private_directory(data_dir); !made) return failed(made.error());
  if (!seams.always_copy) {
    if (::rename(old_place.c_str(), new_place.c_str()) == 0) {
      // A rename is atomic: should a sync fail, a power cut leaves the folder whole at one place or
      // the other, and the next start moves it again. The move counts; the report says why.
      auto synced = base::sync_folder(data_dir);
      if (synced) synced = base::sync_folder(config_dir);
      if (synced) return std::optional<std::string>();
      return std::optional<std::string>("Stored account files were moved to " + shown(new_place) +
                                        ", but the move could not be written to disk: " + synced.error());
    }
    if (errno != EXDEV) return failed(base::system_error_text(errno));
  }
  auto moved = link ? move_link_across(old_place, new_place) : move_across(old_place, new_place, seams);
  if (!moved) return failed(moved.error());
  return std::move(*moved);
}

}  // namespace

std::vector<std::string_view> moved_data_folders() { return {kFeatureVaultFolder, kLoginJournalFolder}; }

base::Result<std::vector<std::string>> move_old_data_folders(const fs::path& config_dir, const fs::path& data_dir,
                                                             const DataMoveSeams& seams) {
  std::vector<std::string> reports;
  for (std::string_view name : moved_data_folders()) {
    auto moved = move_one(config_dir, data_dir, name, seams);
    if (!moved) return moved.failure();
    if (*moved) reports.push_back(std::move(**moved));
  }
  return reports;
}

}  // namespace tovan::core
