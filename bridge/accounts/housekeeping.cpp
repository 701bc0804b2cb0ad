#include "bridge/accounts/housekeeping.h"

#include <sys/stat.h>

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

void remove_old_cache_folders(const fs::path& old_home, const fs::path& cache_dir) {
  if (!old_home.is_absolute()) return;
  const base::CacheRoots roots = base::cache_roots(cache_dir);
  for (const auto& [name, root] : {std::pair<const char*, const fs::path&>{"cache", roots.cache}, {"temp", roots.temp}}) {
    const fs::path old = old_home / kAppFolder / name;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(old, error);
    if (error) continue;
    // A cache home that is also the data home holds the present roots.
    if (fs::equivalent(old, root, error) && !error) continue;
    // remove_all removes links inside as links and never descends through them; a link in
    // the folder's place goes as a link.
    if (fs::is_directory(status)) {
      fs::remove_all(old, error);
    } else if (fs::is_symlink(status)) {
      fs::remove(old, error);
    }
  }
  // Only an empty folder goes; a link in its place is not the program's folder and stays.
  const fs::path folder = old_home / kAppFolder;
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(folder, error)) && !error && fs::is_empty(folder, error) && !error) {
    fs::remove(folder, error);
  }
}

void run_cache_housekeeping(const fs::path& old_home, const fs::path& cache_dir) {
  remove_old_cache_folders(old_home, cache_dir);
  remove_temporary_media(cache_dir);
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  prune_cache(cache_dir, now.count());
}

}  // namespace tovan::bridge
