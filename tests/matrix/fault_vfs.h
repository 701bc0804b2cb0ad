#pragma once
// A file layer under SQLite for fault tests, installed as the default for the
// life of the object. It passes everything to the platform's own layer and:
// - remembers, per file, the bytes as of its last sync, so that a test can build
//   the folder a power cut would leave (every write since the last sync lost);
// - calls `on_commit_point` after each commit record reaches a log and before
//   each sync, the moments at which such a folder is worth taking;
// - can refuse to let the files grow beyond a total size (a full disk).

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tovan::matrix::testing {

class FaultVfs {
 public:
  explicit FaultVfs(std::filesystem::path folder) : folder_(std::move(folder)) {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = "tovan-fault";
    vfs_.pAppData = this;
    vfs_.xOpen = &FaultVfs::open;
    vfs_.xDelete = &FaultVfs::remove;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FaultVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // Each file's bytes as of its last sync (none: the file never reached the disk).
  struct Image {
    std::map<std::string, std::optional<std::string>> durable;  // by file name
    std::map<std::string, std::string> current;
  };
  std::function<void(const std::string& why)> on_commit_point;

  // Writes that would take the folder's files beyond this many bytes fail as on a full disk.
  void limit_space(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(mutex_);
    limit_ = bytes;
  }

  Image image() {
    std::lock_guard lock(mutex_);
    Image out;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      const std::string name = entry.path().filename();
      out.current[name] = read_file(entry.path());
      auto known = durable_.find(entry.path().string());
      out.durable[name] = std::nullopt;
      if (known != durable_.end()) out.durable[name] = known->second;
    }
    return out;
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buffer[65536];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
      std::fclose(f);
    }
    return bytes;
  }

 private:
  struct File {
    sqlite3_file base;
    FaultVfs* owner;
    std::string* path;
    bool log;
    bool commit_pending;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  bool watched(const std::string& path) const {
    return path.rfind(folder_.string() + "/", 0) == 0 && path.find("-shm") == std::string::npos;
  }

  std::uint64_t used_bytes() const {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) total += entry.file_size(ec);
    return total;
  }
  bool would_overflow(sqlite3_file* real, sqlite3_int64 end) {
    std::lock_guard lock(mutex_);
    if (!limit_) return false;
    sqlite3_int64 size = 0;
    real->pMethods->xFileSize(real, &size);
    return end > size && used_bytes() + static_cast<std::uint64_t>(end - size) > *limit_;
  }

  static File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* owner = static_cast<FaultVfs*>(vfs->pAppData);
    File* f = self(file);
    std::memset(f, 0, sizeof(File));
    int rc = owner->real_->xOpen(owner->real_, name, f->real(), flags, out_flags);
    if (rc != SQLITE_OK) {
      f->base.pMethods = nullptr;
      return rc;
    }
    f->owner = owner;
    f->path = new std::string(name ? name : "");
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    {
      std::lock_guard lock(owner->mutex_);
      // A file already there when first opened counts as being on the disk.
      if (owner->watched(*f->path) && !owner->durable_.count(*f->path) && std::filesystem::exists(*f->path)) {
        std::string bytes = read_file(*f->path);
        if (!bytes.empty() || !f->log) owner->durable_[*f->path] = std::move(bytes);
      }
    }
    const int version = f->real()->pMethods->iVersion;
    owner->methods_.iVersion = version;
    file->pMethods = &owner->methods_;
    return SQLITE_OK;
  }

  static int remove(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    auto* owner = static_cast<FaultVfs*>(vfs->pAppData);
    {
      std::lock_guard lock(owner->mutex_);
      owner->durable_.erase(name);
    }
    return owner->real_->xDelete(owner->real_, name, sync_dir);
  }

  static int close(sqlite3_file* file) {
    File* f = self(file);
    int rc = f->real()->pMethods->xClose(f->real());
    delete f->path;
    return rc;
  }
  static int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return self(file)->real()->pMethods->xRead(self(file)->real(), buffer, amount, offset);
  }
  static int write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    File* f = self(file);
    FaultVfs* owner = f->owner;
    if (owner->watched(*f->path) && owner->would_overflow(f->real(), offset + amount)) return SQLITE_FULL;
    int rc = f->real()->pMethods->xWrite(f->real(), buffer, amount, offset);
    if (rc != SQLITE_OK || !f->log || !owner->watched(*f->path)) return rc;
    // A log frame's header names, for the last frame of a commit, the database's size.
    if (amount == 24 && offset >= 32) {
      const auto* b = static_cast<const unsigned char*>(buffer);
      f->commit_pending = (b[4] | b[5] | b[6] | b[7]) != 0;
    } else if (f->commit_pending) {
      f->commit_pending = false;
      if (owner->on_commit_point) owner->on_commit_point("commit " + std::filesystem::path(*f->path).filename().string());
    }
    return rc;
  }
  static int truncate(sqlite3_file* file, sqlite3_int64 size) {
    File* f = self(file);
    if (f->owner->watched(*f->path) && f->owner->would_overflow(f->real(), size)) return SQLITE_FULL;
    return f->real()->pMethods->xTruncate(f->real(), size);
  }
  static int sync(sqlite3_file* file, int flags) {
    File* f = self(file);
    FaultVfs* owner = f->owner;
    const bool watched = owner->watched(*f->path);
    if (watched && owner->on_commit_point)
      owner->on_commit_point("sync " + std::filesystem::path(*f->path).filename().string());
    int rc = f->real()->pMethods->xSync(f->real(), flags);
    if (rc == SQLITE_OK && watched) {
      std::lock_guard lock(owner->mutex_);
      owner->durable_[*f->path] = read_file(*f->path);
    }
    return rc;
  }
  static int file_size(sqlite3_file* file, sqlite3_int64* size) {
    return self(file)->real()->pMethods->xFileSize(self(file)->real(), size);
  }
  static int lock(sqlite3_file* file, int level) { return self(file)->real()->pMethods->xLock(self(file)->real(), level); }
  static int unlock(sqlite3_file* file, int level) {
    return self(file)->real()->pMethods->xUnlock(self(file)->real(), level);
  }
  static int check_lock(sqlite3_file* file, int* out) {
    return self(file)->real()->pMethods->xCheckReservedLock(self(file)->real(), out);
  }
  static int file_control(sqlite3_file* file, int op, void* arg) {
    return self(file)->real()->pMethods->xFileControl(self(file)->real(), op, arg);
  }
  static int sector_size(sqlite3_file* file) { return self(file)->real()->pMethods->xSectorSize(self(file)->real()); }
  static int device_characteristics(sqlite3_file* file) {
    return self(file)->real()->pMethods->xDeviceCharacteristics(self(file)->real());
  }
  static int shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    File* f = self(file);
    FaultVfs* owner = f->owner;
    {
      // A new region of the shared memory is a file that grows, too.
      std::lock_guard lock(owner->mutex_);
      if (extend && owner->limit_ && owner->used_bytes() + static_cast<std::uint64_t>(size) > *owner->limit_ &&
          owner->shm_regions_[*f->path] <= region) {
        return SQLITE_IOERR_SHMSIZE;
      }
    }
    int rc = f->real()->pMethods->xShmMap(f->real(), region, size, extend, out);
    if (rc == SQLITE_OK && *out) {
      std::lock_guard lock(owner->mutex_);
      owner->shm_regions_[*f->path] = std::max(owner->shm_regions_[*f->path], region + 1);
    }
    return rc;
  }
  static int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return self(file)->real()->pMethods->xShmLock(self(file)->real(), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* file) { self(file)->real()->pMethods->xShmBarrier(self(file)->real()); }
  static int shm_unmap(sqlite3_file* file, int delete_flag) {
    return self(file)->real()->pMethods->xShmUnmap(self(file)->real(), delete_flag);
  }
  static int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    *out = nullptr;  // no memory mapping: every read goes through read()
    (void)file, (void)offset, (void)amount;
    return SQLITE_OK;
  }
  static int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
    (void)file, (void)offset, (void)p;
    return SQLITE_OK;
  }

  std::filesystem::path folder_;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::mutex mutex_;
  std::map<std::string, std::string> durable_;
  std::map<std::string, int> shm_regions_;
  std::optional<std::uint64_t> limit_;
  sqlite3_io_methods methods_{3,           &close,      &read,       &write,      &truncate,   &sync,
                              &file_size,  &lock,       &unlock,     &check_lock, &file_control,
                              &sector_size, &device_characteristics, &shm_map, &shm_lock, &shm_barrier,
                              &shm_unmap,  &fetch,      &unfetch};
};

}  // namespace tovan::matrix::testing
