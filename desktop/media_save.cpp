/*
 * Saves a cached media file to a place the user picks in the system dialog. save_media checks the
 * source, suggests a cleaned name, waits for the choice and then calls replace_with_copy, which
 * writes a temporary file beside the target and renames it into place. Until that rename an
 * existing target keeps its old contents, and a failed step removes the temporary file. The dialog
 * blocks, so save_media must run on a blocking worker, not the main thread.
 */
#include "desktop/media_save.h"

#include <boost/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/unicode.h"
#include "desktop/attachment_commands.h"
#include "desktop/desktop_state.h"
#include "desktop/host_shell.h"
#include "desktop/media_access.h"

namespace tovan::desktop {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLongestName = 255;  // bytes, as file systems allow

// Characters that are invisible or reorder what the user reads: C0 and C1 controls, and the
// bidirectional marks, embeddings, overrides and isolates.
bool hidden_character(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// The mode a new file gets from this process's umask, read without changing it.
mode_t umask_mode() {
  // Stays in use when the status file cannot be read or has no such line. The umask call is
  // avoided because it can only report the mask by setting a new one for the whole process. A mask
  // of 0077, read as octal, gives mode 0600; 022 gives 0644.
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      break;
    }
  }
  return 0666 & ~mask;
}

// Owns one file descriptor and closes it on scope exit.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // The member becomes -1 before the call, so the destructor cannot close the same number twice,
  // even when this close reports an error.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

base::Status copy_contents(int from, int to) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::system_error_text(errno));
    }
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      // A write may take fewer bytes than asked, so the loop goes on from `done` until the whole
      // block is out.
      const ssize_t wrote = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::system_error_text(errno));
      }
      done += wrote;
    }
  }
}

// A new file in `folder` that did not exist before (O_EXCL), mode 0600.
base::Result<std::pair<int, fs::path>> new_temporary_file(const fs::path& folder) {
  // Only a name that is already taken leads to another try; any other error ends the search at
  // once. The caller owns the returned descriptor and must remove the file if it is not renamed.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto random = base::random_bytes(6);
    if (!random) return random.failure();
    const fs::path candidate = folder / (".tovan-save-" + base::hex_encode(*random));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair<int, fs::path>(fd, candidate);
    if (errno != EEXIST) return base::fail(base::system_error_text(errno));
  }
  return base::fail(base::system_error_text(EEXIST));
}

}  // namespace

std::string suggested_save_name(std::string_view name) {
  const std::string fallback = "attachment";
  if (!base::is_valid_utf8(name)) return fallback;
  const auto slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string kept;
  for (char32_t c : base::utf8_to_scalars(last)) {
    // A right-to-left override could make "photo", the mark and "gnp.exe" read as "photoexe.png".
    // Dropping it shows the real ending.
    if (hidden_character(c)) continue;
    // Leading dots go, so "../.profile" suggests "profile", and a name of dots alone falls back to
    // "attachment".
    if (c == U'.' && kept.empty()) continue;
    std::string one;
    base::append_utf8(one, c);
    // Stops at a whole character: with 254 bytes kept, a two-byte character would make 256 and is
    // left out rather than split.
    if (kept.size() + one.size() > kLongestName) break;
    kept += one;
  }
  if (kept.empty()) return fallback;
  return kept;
}

base::Status replace_with_copy(const fs::path& source, const fs::path& target) {
  Descriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (from.get() < 0) return base::fail(base::system_error_text(errno));
  // The temporary file must share the target's folder, because rename does not work across file
  // systems. A bare file name has an empty parent, which means the current folder.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  auto made = new_temporary_file(folder);
  if (!made) return made.failure();
  Descriptor to(made->first);
  const fs::path temporary = made->second;
  // Takes the error number by value, so the unlink cannot overwrite errno before its text is made.
  auto fail = [&](int error_number) {
    ::unlink(temporary.c_str());
    return base::fail(base::system_error_text(error_number));
  };
  if (auto copied = copy_contents(from.get(), to.get()); !copied) {
    ::unlink(temporary.c_str());
    return copied;
  }
  // The file was created with 0600; this gives it the mode an ordinary new file would have.
  if (::fchmod(to.get(), umask_mode() & ~mode_t{0111}) != 0) return fail(errno);
  // Flushed before the rename, or a power cut could leave the target's name on a file whose
  // contents never reached the disk.
  if (::fsync(to.get()) != 0) return fail(errno);
  // Closed by hand because some file systems report a write error only here, and the destructor
  // would drop it.
  if (to.close() != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself outlives a power cut only once the folder is flushed; the copy is whole already.
  (void)base::sync_folder(folder);
  return {};
}

base::Result<json::value> save_media(DesktopState& state, std::string_view path, std::string_view name) {
  auto cache_dir = desktop_cache_dir();
  if (!cache_dir) return cache_dir.failure();
  auto source = checked_media_file(*cache_dir, path, "Media is no longer available");
  if (!source) return source.failure();
  auto chosen = state.shell.choose_save_location(suggested_save_name(name));
  // A cancelled dialog is not an error: the page gets false.
  if (!chosen) return json::value(false);
  fs::path target;
  if (chosen->is_url) {
    auto local = file_url_path(chosen->text);
    if (!local) return base::fail("Unsupported save location");
    target = std::move(*local);
  } else {
    target = chosen->text;
  }
  // The answer names the place, so the page can say where the file went.
  const json::value saved_at = base::is_valid_utf8(target.native()) ? json::value(target.string()) : json::value(true);
  std::error_code error;
  if (fs::exists(target, error)) {
    // Choosing the cached file itself, even through a link, counts as saved and nothing is
    // written.
    const fs::path real = fs::canonical(target, error);
    if (!error && real == *source) return saved_at;
  }
  auto saved = replace_with_copy(*source, target);
  if (!saved) return base::fail("Could not save attachment: " + saved.error());
  return saved_at;
}

}  // namespace tovan::desktop
