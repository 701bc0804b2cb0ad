/*
 * Gives a test a directory of its own under the system's temporary directory, with helpers that
 * read and write whole files as bytes, read mode bits and list a tree. The directory lives exactly
 * as long as its TestFolder object; the helpers are free functions that take any path.
 */
#pragma once
// A fresh folder per test, removed afterwards.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <vector>
#include <string>

#include "base/uuid.h"

namespace tovan::testing {

class TestFolder {
 public:
  TestFolder()
      : path_(std::filesystem::temp_directory_path() / ("tovan-test-" + base::create_uuid_v4()->to_simple())) {
    std::filesystem::create_directories(path_);
  }
  ~TestFolder() {
    // The error_code overload reports a failed removal here instead of throwing, which in a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, while the other object still uses it.
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const std::filesystem::path& path) {
  // Zeroed first, so a path that cannot be examined gives mode 0.
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return info.st_mode & 07777;
}

// Every file and folder below `root`, relative to it.
inline std::vector<std::string> entries_below(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    names.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tovan::testing
