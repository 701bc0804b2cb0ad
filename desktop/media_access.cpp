/*
 * Decides which files the page may have the host open or show. A path is resolved to its canonical
 * form first and only then compared with the canonical cache roots, so ".." parts and symbolic
 * links are judged by where they lead. approve_media passes the checked path on to the shell's
 * asset scheme.
 */
#include "desktop/media_access.h"

#include <boost/json.hpp>

#include <algorithm>
#include <system_error>

#include "base/unicode.h"
#include "base/user_folders.h"
#include "desktop/desktop_state.h"
#include "desktop/host_shell.h"

namespace tovan::desktop {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr char kAccessDenied[] = "Media file access denied";

// Whether `path` lies inside `root`, compared component by component (so "/a/cache2" is not in "/a/cache").
bool inside(const fs::path& path, const fs::path& root) {
  // With root "/a/cache", the path "/a/cache2/x" agrees on "/" and "a" and fails at "cache2". A
  // path equal to the root passes here; the regular-file test in checked_media_file turns that
  // folder away.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

base::Result<fs::path> desktop_data_dir() {
  auto home = base::user_data_home();
  if (!home) return base::fail("Local data directory unavailable");
  return *home / base::kAppFolder;
}

base::Result<fs::path> desktop_cache_dir() {
  auto home = base::cache_roots_home();
  if (!home) return base::fail("Local cache directory unavailable");
  return *home;
}

base::Result<fs::path> checked_media_file(const fs::path& cache_dir, std::string_view path,
                                          std::string_view unavailable_text) {
  std::error_code error;
  if (path.empty()) return base::fail(std::string(unavailable_text));
  const fs::path real = fs::canonical(fs::path(path), error);
  if (error) return base::fail(std::string(unavailable_text));
  bool allowed = false;
  const base::CacheRoots roots = base::cache_roots(cache_dir);
  for (const fs::path* folder : {&roots.cache, &roots.temp}) {
    std::error_code root_error;
    // A root that does not exist cannot be resolved and simply admits nothing; the other root
    // still counts.
    const fs::path root = fs::canonical(*folder, root_error);
    if (!root_error && inside(real, root)) allowed = true;
  }
  if (!allowed) return base::fail(kAccessDenied);
  const fs::file_status status = fs::symlink_status(real, error);
  if (error || !fs::is_regular_file(status)) return base::fail(kAccessDenied);
  return real;
}

base::Result<json::value> approve_media(DesktopState& state, std::string_view path) {
  auto cache_dir = desktop_cache_dir();
  if (!cache_dir) return cache_dir.failure();
  auto real = checked_media_file(*cache_dir, path, "Media is no longer available");
  if (!real) return real.failure();
  auto admitted = state.shell.admit_media(*real);
  if (!admitted) return admitted.failure();
  // JSON text is UTF-8 while a Linux path may hold other bytes, hence the lossy decoding.
  return json::value(base::decode_utf8_lossy(real->native()));
}

}  // namespace tovan::desktop
