#pragma once
// Cache housekeeping at bridge creation: leftover temporary media folders go,
// then the cache is pruned by age (30 days) and by total size (512 MiB). The
// cache and temp folders an earlier layout kept in the cache home go whole: the
// page's sandbox could write there, so nothing in them is carried over.
// Symbolic links are never followed: a link is listed and removed as a link,
// so nothing outside the cache root is touched and a link loop cannot recurse.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace tovan::bridge {

struct CacheFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // last write, nanoseconds since 1970 (of a link: the link's own)
};

inline constexpr std::uint64_t kCacheSizeLimit = 536'870'912;
inline constexpr std::int64_t kCacheMaxAgeNanoseconds = 2'592'000LL * 1'000'000'000LL;

// Appends every file (and link) below the folder, depth first; fails silently.
void list_cache_files(const std::filesystem::path& folder, std::vector<CacheFile>& list);

// Removes every "media-*" folder in korvane/temp of the cache folder.
void remove_temporary_media(const std::filesystem::path& cache_dir);
// Prunes korvane/cache of the cache folder by age, then by size, as of `now` (ns since 1970).
void prune_cache(const std::filesystem::path& cache_dir, std::int64_t now);
// Removes korvane/cache and korvane/temp of `old_home` (an absolute path), where an earlier layout
// kept them, unless they are the cache folder's own roots; then korvane there when that is left empty.
// The page's sandbox can write in the cache home: the walk opens each folder by descriptor without
// following links, so a link at any depth, or one swapped in during the walk, is removed as a link
// or (in korvane's place) left alone, and nothing it points at is touched.
void remove_old_cache_folders(const std::filesystem::path& old_home, const std::filesystem::path& cache_dir);
// Tests only: called with each folder's path below the cache home just before the walk opens it.
void set_old_cache_walk_hook(std::function<void(const std::filesystem::path& step)> hook);
// All three steps, as of the current time.
void run_cache_housekeeping(const std::filesystem::path& old_home, const std::filesystem::path& cache_dir);

}  // namespace tovan::bridge
