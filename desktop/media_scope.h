#pragma once
// Local files the asset scheme may serve besides the embedded table: single files admitted by the
// host, each re-checked after resolving links at every request.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tovan::desktop {

class MediaScope {
 public:
  // Admits the file the path resolves to now; false when it does not resolve to a regular file.
  bool approve(const std::filesystem::path& path);
  // The resolved path to serve, or nullopt when the request does not resolve to an admitted file.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> approved_;  // canonical paths
};

// A byte range of a file of `size` bytes from a Range header ("bytes=a-b", "bytes=a-", "bytes=-n").
struct ByteRange {
  std::uint64_t first, last;  // inclusive
};
enum class RangeOutcome { whole, partial, unsatisfiable };
RangeOutcome parse_byte_range(std::string_view header, std::uint64_t size, ByteRange& range);

}  // namespace tovan::desktop
