#include "bridge/accounts/housekeeping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/unicode.h"
#include "bridge/accounts/data_folders.h"

namespace fs = std::filesystem;

namespace tovan::bridge {

void list_cache_files(const fs::path& folder, std::vector<CacheFile>& list) {
  std::error_code error;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return;
    const fs::path path = it->path();
    std::error_code status_error;
    // The entry itself, never what a link points at.
    fs::file_status status = fs::symlink_status(path, status_error);
    if (!status_error && fs::is_directory(status)) {
      list_cache_files(path, list);
      continue;
    }
    CacheFile file{path, 0, 0};
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
      file.size = static_cast<std::uint64_t>(info.st_size);
      file.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec;
    }
    list.push_back(std::move(file));
  }
}

void remove_temporary_media(const fs::path& cache_dir) {
  std::error_code error;
  fs::directory_iterator it(base::cache_roots(cache_dir).temp, error);
  if (error) return;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return;
    std::string name = base::decode_utf8_lossy(it->path().filename().native());
    if (name.size() <= 5 || name.rfind("media-", 0) != 0) continue;
    std::error_code status_error;
    fs::file_status status = fs::symlink_status(it->path(), status_error);
    if (status_error) continue;
    std::error_code remove_error;
    if (fs::is_directory(status)) {
      // remove_all removes links inside as links and never descends through them.
      fs::remove_all(it->path(), remove_error);
    } else if (fs::is_symlink(status)) {
      fs::remove(it->path(), remove_error);
    }
  }
}

void prune_cache(const fs::path& cache_dir, std::int64_t now) {
  std::vector<CacheFile> files;
  list_cache_files(base::cache_roots(cache_dir).cache, files);
  for (const auto& file : files) {
    std::int64_t age = file.modified > now ? 0 : now - file.modified;
    if (age > kCacheMaxAgeNanoseconds) {
      std::error_code error;
      fs::remove(file.path, error);
    }
  }
  std::erase_if(files, [](const CacheFile& file) {
    struct stat info {};
    return ::lstat(file.path.c_str(), &info) != 0;
  });
  std::stable_sort(files.begin(), files.end(),
                   [](const CacheFile& a, const CacheFile& b) { return a.modified < b.modified; });
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.size;
  for (const auto& file : files) {
    if (total <= kCacheSizeLimit) break;
    std::error_code error;
    if (fs::remove(file.path, error) && !error) total -= std::min(total, file.size);
  }
}

namespace {

std::function<void(const fs::path&)>& old_cache_walk_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// A folder named `name` in the folder `parent`, opened only when it is a folder itself: a link in
// its place (or one swapped in since it was seen) fails to open; -1 then. `at` names it for the seam.
int open_folder_at(int parent, const char* name, const fs::path& at) {
  if (old_cache_walk_hook()) old_cache_walk_hook()(at);
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes everything in the open folder, depth first, by descriptor: names are resolved only
// relative to the folder already opened, so nothing reached through a link (at any depth, or
// swapped in while the walk runs) is ever opened or removed, only the link itself.
void remove_folder_contents(int folder, const fs::path& at) {
  std::vector<std::string> names;
  {
    const int listed = ::dup(folder);
    if (listed < 0) return;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
      ::close(listed);
      return;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const auto& name : names) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
    const int child = open_folder_at(folder, name.c_str(), at / name);
    if (child < 0) {
      // Turned into a link or a file since it was a folder: it goes as what it is now.
      ::unlinkat(folder, name.c_str(), 0);
      continue;
    }
    remove_folder_contents(child, at / name);
    ::close(child);
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
}

bool same_file(int fd, const fs::path& path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

}  // namespace

void set_old_cache_walk_hook(std::function<void(const fs::path& step)> hook) { old_cache_walk_hook() = std::move(hook); }

void remove_old_cache_folders(const fs::path& old_home, const fs::path& cache_dir) {
  if (!old_home.is_absolute()) return;
  const base::CacheRoots roots = base::cache_roots(cache_dir);
  // The cache home itself is the user's setting; below it the page's sandbox may have written
  // anything, so from here on nothing is resolved by path.
  const int home = ::open(old_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) return;
  const fs::path app_at = kAppFolder;
  // A link in the folder's place is not the program's folder and stays.
  const int app = open_folder_at(home, kAppFolder, app_at);
  if (app < 0) {
    ::close(home);
    return;
  }
  for (const auto& [name, root] : {std::pair<const char*, const fs::path&>{"cache", roots.cache}, {"temp", roots.temp}}) {
    const int old = open_folder_at(app, name, app_at / name);
    if (old < 0) {
      // A link in the folder's place goes as a link (removing a name never follows it); a file
      // there is not the program's and stays.
      struct stat entry {};
      if (::fstatat(app, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) ::unlinkat(app, name, 0);
      continue;
    }
    // A cache home that is also the data home holds the present roots.
    if (!same_file(old, root)) {
      remove_folder_contents(old, app_at / name);
      ::unlinkat(app, name, AT_REMOVEDIR);
    }
    ::close(old);
  }
  ::close(app);
  // Only an empty folder goes: removing a directory by name never follows a link.
  ::unlinkat(home, kAppFolder, AT_REMOVEDIR);
  ::close(home);
}

void run_cache_housekeeping(const fs::path& old_home, const fs::path& cache_dir) {
  remove_old_cache_folders(old_home, cache_dir);
  remove_temporary_media(cache_dir);
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  prune_cache(cache_dir, now.count());
}

}  // namespace tovan::bridge
