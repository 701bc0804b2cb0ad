/*
 * Unpacks an update archive into a hidden folder, makes it durable and switches a per-user copy to
 * it, and also finds such a copy and restarts it. install_update_package runs the sequence: unpack
 * checks and writes each entry through folder descriptors, sync_tree flushes the folders, a rename
 * gives the tree its version name, and a second rename replaces the `current` link. That order
 * matters, since `current` must not name a folder that is incomplete or not yet on disk. The
 * methods share no state but the loaded archive library; what lasts between runs is the folder
 * tree itself.
 */
#include "core/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "base/loaded_library.h"

namespace tovan::core {
namespace fs = std::filesystem;
namespace {

// Shared by install_update_package, which creates such folders, and clean_interrupted_installs,
// which removes them. The leading dot keeps them apart from versions, as usable_version_name
// refuses a name that starts with one.
constexpr std::string_view kIncomingPrefix = ".incoming-";

// Sole owner of a file descriptor, with -1 for none. Declaring the moves rules out copies, so no
// descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // After the swap the old descriptor sits in `other` and is closed when that object ends.
  // open_parent relies on this to let go of each folder as it steps into the next.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The unpacker loads when a package is first installed: linked, it and its libraries would sit in
// every start for a step that runs once a release.
struct ArchiveLibrary {
  // decltype takes each signature from the libarchive headers without calling the function, so the
  // pointers keep their exact types and no link to the library arises.
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
  decltype(&archive_read_support_filter_gzip) support_gzip = nullptr;
  decltype(&archive_read_support_format_tar) support_tar = nullptr;
  decltype(&archive_read_open_memory) open_memory = nullptr;
  decltype(&archive_read_next_header) next_header = nullptr;
  decltype(&archive_read_data) read_data = nullptr;
  decltype(&archive_entry_pathname) pathname = nullptr;
  decltype(&archive_entry_hardlink) hardlink = nullptr;
  decltype(&archive_entry_symlink) symlink = nullptr;
  decltype(&archive_entry_filetype) filetype = nullptr;
  decltype(&archive_entry_mode) mode = nullptr;
  decltype(&archive_entry_size_is_set) size_is_set = nullptr;
  decltype(&archive_entry_size) size = nullptr;
};

// The static is filled once, on the first call, and keeps a failure as well as a success: a
// library found missing stays missing until the program restarts. The pointer returned is valid
// for the rest of the process.
base::Result<const ArchiveLibrary*> archive_library() {
  static const base::Result<ArchiveLibrary> loaded = []() -> base::Result<ArchiveLibrary> {
    const auto library = base::LoadedLibrary::open("libarchive.so.13");
    if (!library) return base::fail("cannot read the package: the archive library (libarchive) is missing");
    ArchiveLibrary lib;
    if (!library->bind(lib.read_new, "archive_read_new") || !library->bind(lib.read_free, "archive_read_free") ||
        !library->bind(lib.support_gzip, "archive_read_support_filter_gzip") ||
        !library->bind(lib.support_tar, "archive_read_support_format_tar") ||
        !library->bind(lib.open_memory, "archive_read_open_memory") ||
        !library->bind(lib.next_header, "archive_read_next_header") ||
        !library->bind(lib.read_data, "archive_read_data") || !library->bind(lib.pathname, "archive_entry_pathname") ||
        !library->bind(lib.hardlink, "archive_entry_hardlink") || !library->bind(lib.symlink, "archive_entry_symlink") ||
        !library->bind(lib.filetype, "archive_entry_filetype") || !library->bind(lib.mode, "archive_entry_mode") ||
        !library->bind(lib.size_is_set, "archive_entry_size_is_set") ||
        !library->bind(lib.size, "archive_entry_size")) {
      return base::fail("cannot read the package: the archive library (libarchive) is incomplete");
    }
    return lib;
  }();
  if (!loaded) return loaded.failure();
  return &*loaded;
}

// Frees the archive handle on every return path of unpack. `a` is null when the library could not
// create one, so it must be checked before use; the library table is only referenced and must
// outlive the reader.
struct ArchiveReader {
  explicit ArchiveReader(const ArchiveLibrary& library) : lib(library), a(library.read_new()) {}
  ~ArchiveReader() {
    if (a != nullptr) lib.read_free(a);
  }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  const ArchiveLibrary& lib;
  archive* a;
};

// Adds the text of errno as it stands at the call, giving for example "cannot create bin:
// Permission denied".
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// A version names a folder: plain characters only, so no offered text can point elsewhere.
bool usable_version_name(std::string_view version) {
  // Refusing a leading dot rules out "." and ".." as well as hidden names. A slash is not among
  // the plain characters below, so the name is a single path component.
  if (version.empty() || version.size() > 128 || version.front() == '.') return false;
  for (const char c : version) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                       c == '-' || c == '+' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// Sixteen hex digits; the seventeenth char stays zero and is left out of the string. A clash is
// not retried: mkdir and symlink fail on a name that exists.
std::string random_suffix() {
  std::random_device device;
  std::array<char, 17> text{};
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i + 1 < text.size(); ++i) text[i] = kDigits[device() % 16];
  return std::string(text.data(), text.size() - 1);
}

// Syncing a file does not by itself make its name durable; the folder holding the name needs its
// own fsync, after a create or a rename alike.
bool sync_directory(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

// The parts of an entry's name, or nothing when the name is absolute or climbs out.
std::optional<std::vector<std::string>> name_parts(std::string_view name) {
  // "./bin//tovan-chat" gives {"bin", "tovan-chat"}, while "./" gives an empty list, which unpack
  // takes for the package's top folder. An empty name is refused here, so the two cases stay
  // distinct.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// A link may only climb with leading "..", and never above the new tree: resolved from the link's
// own (real) folder, it then stays inside whatever links it passes later.
bool link_stays_inside(std::string_view target, std::size_t depth) {
  // `depth` is the number of folders above the link. For a link at lib/a/x the depth is 2:
  // "../../bin/y" climbs twice and passes, "../../../y" climbs three times and fails.
  if (target.empty() || target.front() == '/') return false;
  std::size_t climbs = 0;
  bool descended = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find('/', start), target.size());
    const std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      // In "a/../b" the folder a may itself be a link, and ".." would then climb from wherever
      // that link leads, which counting parts cannot show.
      if (descended) return false;
      ++climbs;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    start = end + 1;
  }
  return climbs <= depth;
}

// Opens (creating when missing) the folder holding an entry, never passing through a link.
base::Result<Fd> open_parent(int root, const std::vector<std::string>& parts) {
  // The walk owns and closes its own descriptor, so the caller's root stays open. For a name with
  // a single part the loop does not run and this duplicate is the result.
  Fd current(::dup(root));
  if (!current) return base::fail(errno_text("cannot open the new folder"));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // A folder that exists already is fine, whether from its own entry or an earlier file's path.
    // One made here keeps mode 0700 unless the package also lists it, when unpack sets the listed
    // mode.
    if (::mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(errno_text("cannot create " + parts[i]));
    }
    // Each step opens one name relative to the folder already held and refuses links. If the
    // package first makes "a" a link and then names "a/x", the open fails and nothing is written
    // through the link.
    Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return base::fail("the package puts an entry under " + parts[i] + ", which is not a folder");
    current = std::move(next);
  }
  return current;
}

// A write may take fewer bytes than asked for or be interrupted by a signal, so the loop goes on
// from the first byte not yet written.
base::Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text("cannot write the new version"));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Writes the entries below `root` in archive order and stops at the first one that breaks a rule.
// What was written until then stays, so the caller has to remove the folder on failure.
base::Status unpack(int root, base::ByteView package, std::uint64_t size_limit) {
  const auto library = archive_library();
  if (!library) return library.failure();
  const ArchiveLibrary* lib = *library;
  ArchiveReader reader(*lib);
  if (reader.a == nullptr) return base::fail("cannot read the package");
  lib->support_gzip(reader.a);
  lib->support_tar(reader.a);
  if (lib->open_memory(reader.a, package.data(), package.size()) != ARCHIVE_OK) {
    return base::fail("the package is not a gzip tar archive");
  }
  std::size_t entries = 0;
  std::uint64_t unpacked = 0;
  std::vector<char> buffer(65536);
  for (;;) {
    archive_entry* entry = nullptr;
    const int read = lib->next_header(reader.a, &entry);
    if (read == ARCHIVE_EOF) break;
    // Warnings from libarchive also differ from ARCHIVE_OK, so an entry it could read only in part
    // ends the install too.
    if (read != ARCHIVE_OK) return base::fail("the package is damaged");
    // Folders, links and the top folder's own entry all count: entry 10,000 passes and the next
    // one fails.
    if (++entries > kInstallEntryLimit) return base::fail("the package has more than 10,000 entries");
    const char* raw_name = lib->pathname(entry);
    // A missing name becomes an empty one, which name_parts refuses.
    const std::string name = raw_name == nullptr ? std::string() : std::string(raw_name);
    auto parts = name_parts(name);
    if (!parts) return base::fail("the package names a path outside its folder: " + name);
    // A hard link's target is a second path that name_parts has not checked.
    if (lib->hardlink(entry) != nullptr) return base::fail("the package holds a hard link: " + name);
    const mode_t type = lib->filetype(entry);
    const mode_t permissions = lib->mode(entry) & 07777;
    // Tested before the mask below, so a set-id entry stops the install instead of quietly losing
    // the bit.
    if ((permissions & (S_ISUID | S_ISGID)) != 0) return base::fail("the package holds a set-id file: " + name);
    // Sticky and group or other write bits have no place in a per-user copy.
    const mode_t mode = permissions & 0777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // the package's own top folder
      return base::fail("the package holds an unnamed entry");
    }
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return base::fail("the package holds a special file: " + name);
    }
    auto parent = open_parent(root, *parts);
    if (!parent) return parent.failure();
    const std::string& leaf = parts->back();
    if (type == AE_IFDIR) {
      // A folder may be listed twice or after its contents. The open that follows, with O_NOFOLLOW
      // and O_DIRECTORY, tells such a folder from a file or link of the same name.
      if (::mkdirat(parent->get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::fail(errno_text("cannot create " + name));
      }
      Fd folder(::openat(parent->get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder) return base::fail("the package names " + name + " both as a folder and as something else");
      // The owner's bits are forced on so that later entries can be created inside: a listed 0555
      // becomes 0755. fchmod is not subject to the umask, unlike the mode given to mkdirat.
      if (::fchmod(folder.get(), mode | S_IRWXU) != 0) return base::fail(errno_text("cannot set the mode of " + name));
    } else if (type == AE_IFLNK) {
      const char* target = lib->symlink(entry);
      // The last part is the link's own name, so one less than the number of parts is its depth in
      // the tree.
      if (target == nullptr || !link_stays_inside(target, parts->size() - 1)) {
        return base::fail("the package holds a link leading outside its folder: " + name);
      }
      if (::symlinkat(target, parent->get(), leaf.c_str()) != 0) return base::fail(errno_text("cannot create " + name));
    } else {
      // A declared size over the remaining allowance is refused before the file is created. The
      // subtraction cannot wrap, because `unpacked` grows only by amounts that fit in the
      // remainder; a negative size counts as 0.
      if (lib->size_is_set(entry) != 0 &&
          static_cast<std::uint64_t>(std::max<la_int64_t>(lib->size(entry), 0)) > size_limit - unpacked) {
        return base::fail("the package unpacks to more than " + std::to_string(size_limit >> 20) + " MiB");
      }
      // O_EXCL makes a repeated file name an error and keeps the open from writing to an existing
      // file or through a link made by an earlier entry.
      Fd file(::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file) return base::fail(errno_text("cannot create " + name));
      for (;;) {
        const la_ssize_t got = lib->read_data(reader.a, buffer.data(), buffer.size());
        if (got < 0) return base::fail("the package is damaged");
        if (got == 0) break;
        // Counts the bytes that really come out, whatever size the header gave or left out. With
        // the default limit of 536870912 the message says 512 MiB.
        if (static_cast<std::uint64_t>(got) > size_limit - unpacked) {
          return base::fail("the package unpacks to more than " + std::to_string(size_limit >> 20) + " MiB");
        }
        unpacked += static_cast<std::uint64_t>(got);
        auto written = write_all(file.get(), buffer.data(), static_cast<std::size_t>(got));
        if (!written) return written;
      }
      if (::fchmod(file.get(), mode) != 0) return base::fail(errno_text("cannot set the mode of " + name));
      if (::fsync(file.get()) != 0) return base::fail(errno_text("cannot write the new version"));
    }
  }
  // Neither bin nor the program may be a link here, and the owner must be able to execute the
  // program, so `current` is not switched to a package that lacks it.
  Fd bin(::openat(root, "bin", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat program {};
  if (!bin || ::fstatat(bin.get(), "tovan-chat", &program, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(program.st_mode) ||
      (program.st_mode & S_IXUSR) == 0) {
    return base::fail("the package has no program " + std::string(kProgramInPackage));
  }
  return {};
}

// Only folders are synced, as unpack has already synced each regular file. The iterator does not
// visit `top` itself, so that comes last; links to folders are skipped.
base::Status sync_tree(const fs::path& top) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error) && !sync_directory(it->path())) {
      return base::fail(errno_text("cannot sync the new version"));
    }
  }
  if (error) return base::fail("cannot sync the new version: " + error.message());
  if (!sync_directory(top)) return base::fail(errno_text("cannot sync the new version"));
  return {};
}

}  // namespace

std::optional<InstallLayout> find_install_layout(const fs::path& exe) {
  std::error_code error;
  // Resolving links first lets a start through the launcher or `current` count as well. From
  // /r/versions/1.4.0/bin/tovan-chat the steps below yield version 1.4.0 and root /r.
  const fs::path program = fs::canonical(exe, error);
  if (error || program.filename() != "tovan-chat" || program.parent_path().filename() != "bin") return std::nullopt;
  const fs::path version_folder = program.parent_path().parent_path();
  const fs::path versions = version_folder.parent_path();
  if (versions.filename() != "versions") return std::nullopt;
  const std::string version = version_folder.filename().string();
  if (!usable_version_name(version)) return std::nullopt;
  const fs::path root = versions.parent_path();
  // Once an install has switched `current`, a process still running from the older folder no
  // longer matches and gets no layout.
  const fs::path current = fs::canonical(root / "current", error);
  if (error || current != version_folder) return std::nullopt;
  if (::access(versions.c_str(), W_OK) != 0) return std::nullopt;
  return InstallLayout{root, version};
}

fs::path restart_program_path(const fs::path& exe) {
  std::error_code error;
  const fs::path program = fs::canonical(exe, error);
  if (error || program.filename() != "tovan-chat" || program.parent_path().filename() != "bin") return exe;
  const fs::path versions = program.parent_path().parent_path().parent_path();
  if (versions.filename() != "versions") return exe;
  // The path goes through the `current` link and is left unresolved, so after an install it leads
  // to the new version although `exe` lies in the old one. A link that leads nowhere fails the
  // exists test and gives `exe` back.
  const fs::path next = versions.parent_path() / "current" / "bin" / "tovan-chat";
  return fs::exists(next, error) ? next : exe;
}

// execv keeps the process id and the environment, and `argv` must end with a null pointer.
void exec_restart(const fs::path& running_exe, char** argv) {
  const fs::path program = restart_program_path(running_exe);
  ::execv(program.c_str(), argv);
}

// Must not run while an install is unpacking, since its folder bears the same prefix. A missing
// `versions` folder or one that cannot be removed is passed over silently.
void clean_interrupted_installs(const fs::path& root) {
  std::error_code error;
  const fs::path versions = root / "versions";
  for (fs::directory_iterator it(versions, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kIncomingPrefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

base::Status install_update_package(const InstallLayout& layout, base::ByteView package, std::string_view version,
                                    const InstallHooks& hooks) {
  if (!usable_version_name(version)) return base::fail("the offered version cannot name a folder");
  const fs::path versions = layout.root / "versions";
  const fs::path current = layout.root / "current";
  std::error_code error;
  // Reads the link's own text without following it, so a `current` that leads nowhere is still
  // accepted, while one that is not a link is an error. "versions/1.4.0" gives 1.4.0 as the
  // previous version.
  const fs::path before = fs::read_symlink(current, error);
  if (error) return base::fail("cannot read " + current.string() + ": " + error.message());
  const std::string previous = before.filename().string();
  // The target folder is emptied further down; without this test, installing the current version
  // again would delete the folder `current` names.
  if (previous == version) return base::fail("version " + std::string(version) + " is the one installed");

  // Lying inside `versions`, the folder can be renamed to its final name within one file system,
  // in one step and without a copy.
  const fs::path incoming = versions / (std::string(kIncomingPrefix) + random_suffix());
  if (::mkdir(incoming.c_str(), 0700) != 0) return base::fail(errno_text("cannot create " + incoming.string()));
  // The failure is built before the call, so its errno text is settled before the removal can
  // change errno.
  const auto discard = [&](base::Status failed) {
    std::error_code ignored;
    fs::remove_all(incoming, ignored);
    return failed;
  };
  {
    Fd root(::open(incoming.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return discard(base::fail(errno_text("cannot open " + incoming.string())));
    auto unpacked = unpack(root.get(), package, hooks.size_limit);
    if (!unpacked) return discard(unpacked);
  }
  if (auto synced = sync_tree(incoming); !synced) return discard(synced);
  if (hooks.before_switch) hooks.before_switch();

  const fs::path target = versions / std::string(version);
  // A folder of this version that is not running is the rest of an earlier attempt.
  fs::remove_all(target, error);
  if (error) return discard(base::fail("cannot replace " + target.string() + ": " + error.message()));
  if (::rename(incoming.c_str(), target.c_str()) != 0) return discard(base::fail(errno_text("cannot place the new version")));
  // The new folder's name must be on disk before `current` refers to it, or a crash could leave
  // the link pointing at nothing.
  if (!sync_directory(versions)) {
    fs::remove_all(target, error);
    return base::fail(errno_text("cannot sync " + versions.string()));
  }

  // symlink cannot replace an existing name, so the link is made under a spare one and renamed
  // over `current`. Anyone opening `current` finds the old version or the new one, with no gap
  // between.
  const fs::path link = layout.root / (".current-" + random_suffix());
  // Relative to the root, as in "versions/1.5.0", so the link still holds if the whole copy is
  // moved.
  const fs::path link_target = fs::path("versions") / std::string(version);
  if (::symlink(link_target.c_str(), link.c_str()) != 0 || ::rename(link.c_str(), current.c_str()) != 0) {
    // Taken before the two removals, which may change errno.
    const std::string text = errno_text("cannot switch to the new version");
    fs::remove(link, error);
    fs::remove_all(target, error);
    return base::fail(text);
  }
  (void)sync_directory(layout.root);

  // The previous version stays for going back by hand; anything older goes.
  for (fs::directory_iterator it(versions, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // With 1.3.0, 1.4.0 and a fresh 1.5.0 present, only 1.3.0 goes. The switch is already done, so
    // a folder that cannot be removed does not fail the install.
    if (name.starts_with('.') || name == version || name == previous) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  return {};
}

}  // namespace tovan::core
