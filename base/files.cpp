/*
 * Reads and writes whole files through POSIX calls and turns errno values into failure texts. A
 * write goes to a randomly named file in the target's own folder, is synced and then renamed over
 * the target, so a reader finds either the old contents or the new. A process killed midway leaves
 * its temporary file behind, and remove_stale_temporary_files deletes such files by their names.
 * The code that makes these names and the code that recognises them must change together.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/crypto.h"

namespace tovan::base {
namespace {

namespace fs = std::filesystem;

// Closes the descriptor when the scope ends, unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error of close itself.
  int close() {
    int result = ::close(fd_);
    // Set even when close failed, so that the destructor does not close a number the system may
    // have given to another file since.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// A write may take fewer bytes than asked, so the loop moves on by what was accepted. A signal
// before any byte was written just repeats the call.
Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return ok();
}

// The atomic writer's temporary files: this prefix and as many letters or digits, so that an open
// can tell a write a kill cut short from anything else in the folder.
constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr std::size_t kTemporaryRandomLength = 6;

Result<std::string> temporary_name() {
  static constexpr char kCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t random[kTemporaryRandomLength];
  if (auto filled = fill_random(random); !filled) return filled.failure();
  std::string name(kTemporaryPrefix);
  // Maps a random byte to one of the 62 characters: 200 % 62 = 14 gives "O". Uniqueness does not
  // rest on this; the writer opens with O_EXCL and draws again on a clash.
  for (auto r : random) name += kCharacters[r % 62];
  return name;
}

// Opens a descriptor on `path` (a folder, a file) read-only, or -1.
int open_read_only(const fs::path& path, int extra_flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<std::string> read_descriptor(int fd, std::size_t max_bytes, std::string_view too_large_text) {
  std::string out;
  struct stat info {};
  // The reported size only allows an early refusal and one allocation. The loop below still
  // enforces the limit, as the file may grow or report size 0.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    auto expected = static_cast<std::size_t>(info.st_size);
    if (expected > max_bytes) return fail(std::string(too_large_text));
    out.reserve(expected);
  }
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (got == 0) break;
    // Subtracting avoids an overflow when max_bytes is the largest size_t, and out never exceeds
    // max_bytes. With a limit of 100000, after 65536 bytes a read of 40000 is over the remaining
    // 34464 and fails.
    if (static_cast<std::size_t>(got) > max_bytes - out.size()) {
      return fail(std::string(too_large_text));
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

}  // namespace

std::string system_error_text(int error_number) {
  return std::generic_category().message(error_number);
}

// Searches for the text rather than comparing it, because write_file_atomic puts a prefix before
// the system's words when the rename fails. Other failures and successes pass through unchanged.
Status as_store_write(Status written) {
  if (!written && written.error().find(system_error_text(ENOSPC)) != std::string::npos)
    return fail(std::string(kStoreFullText));
  return written;
}

namespace {

// The names temporary_name gives.
bool is_temporary_name(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryRandomLength || !name.starts_with(kTemporaryPrefix)) return false;
  return std::all_of(name.begin() + kTemporaryPrefix.size(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

// Call this only while no write is under way in the folder, since the temporary file of a running
// write looks the same as a stale one. A missing folder counts as success.
Status remove_stale_temporary_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? ok() : fail(ec.message());
  bool removed = false;
  for (const auto& entry : entries) {
    if (!is_temporary_name(entry.path().filename().string())) continue;
    std::error_code kind_ec;
    if (!fs::is_regular_file(entry.symlink_status(kind_ec))) continue;  // never a link's target
    if (::unlink(entry.path().c_str()) != 0) return fail(system_error_text(errno));
    removed = true;
  }
  // One sync after the loop covers all the removals.
  if (removed) return sync_folder(folder);
  return ok();
}

// Creates missing parents first: for /a/b/c with only /a present it makes /a/b, then /a/b/c. Mode
// 0700 applies to the folders made here; existing ones keep theirs.
Status ensure_private_directory(const fs::path& folder) {
  if (folder.empty()) return ok();
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return ok();
    return fail(system_error_text(ENOTDIR));
  }
  if (errno != ENOENT) return fail(system_error_text(errno));
  fs::path parent = folder.parent_path();
  // The parent of "/" is "/" itself and that of a bare relative name is empty; both end the
  // recursion.
  if (!parent.empty() && parent != folder) {
    if (auto made = ensure_private_directory(parent); !made) return made;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error_text(errno));
  return ok();
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(target, as_bytes(bytes));
}

Status write_file_atomic(const fs::path& target, ByteView bytes) {
  fs::path folder = target.parent_path();
  if (folder.empty() || !target.has_filename()) return fail("Missing file parent");
  if (auto made = ensure_private_directory(folder); !made) return made;

  fs::path temporary;
  int fd = -1;
  // O_EXCL makes open fail on a name already in use, so an existing file is never overwritten;
  // each retry draws a new name.
  for (int attempt = 0; attempt < 65536 && fd < 0; ++attempt) {
    auto name = temporary_name();
    if (!name) return name.failure();
    temporary = folder / *name;
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return fail(system_error_text(errno));
  }
  if (fd < 0) return fail("too many temporary files exist");

  FileDescriptor file(fd);
  // The caller builds the text before this runs, so close and unlink cannot change the errno it
  // describes.
  const auto give_up = [&](std::string text) {
    file.close();
    ::unlink(temporary.c_str());
    return fail(std::move(text));
  };
  if (auto written = write_all(file.get(), bytes.data(), bytes.size()); !written) {
    return give_up(written.error());
  }
  // The contents must reach the disk before the rename does, or a crash could leave the target's
  // name on an incomplete file.
  if (::fsync(file.get()) != 0) return give_up(system_error_text(errno));
  if (file.close() != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return fail(system_error_text(error));
  }
  // Replaces an existing target in one step. This works only within one file system, which is why
  // the temporary file sits in the same folder.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return fail("failed to persist temporary file: " + system_error_text(error));
  }
  // The rename itself reaches the disk only with the folder's entry.
  (void)sync_folder(folder);
  return ok();
}

Status sync_folder(const fs::path& folder) {
  const int fd = open_read_only(folder, O_DIRECTORY);
  if (fd < 0) return fail(system_error_text(errno));
  FileDescriptor descriptor(fd);
  if (::fsync(descriptor.get()) != 0) return fail(system_error_text(errno));
  return ok();
}

Result<std::string> read_file(const fs::path& path) {
  // The largest size_t serves as no limit, so the empty text is not expected to appear.
  return read_file(path, static_cast<std::size_t>(-1), "");
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes,
                              std::string_view too_large_text) {
  int fd = open_read_only(path, 0);
  if (fd < 0) return fail(system_error_text(errno));
  FileDescriptor file(fd);
  return read_descriptor(file.get(), max_bytes, too_large_text);
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  int fd = open_read_only(path, 0);
  if (fd < 0) {
    // Only a missing file or path gives the empty optional. A file that exists with no contents
    // gives an empty string, and other errors, such as denied access, are failures.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(system_error_text(errno));
  }
  FileDescriptor file(fd);
  auto contents = read_descriptor(file.get(), static_cast<std::size_t>(-1), "");
  if (!contents) return contents.failure();
  return std::optional<std::string>(std::move(*contents));
}

}  // namespace tovan::base
