/*
 * Keeps one validated WAV in memory and plays it on a detached thread. The constructor starts that
 * thread and loads the stored choice, which select_sound later replaces; both get their bytes from
 * resolve_sound_file, where the path, file and format checks are made. play_notification_sound
 * passes the cached bytes through the single slot of Shared, and the `playing` flag, claimed by
 * the caller and given back by the thread, keeps a second sound out. The thread holds Shared
 * through its own pointer, so it can finish a sound after the player is gone.
 */
#include "core/sounds.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "base/unicode.h"
#include "core/catalog.h"
#include "core/config_files.h"
#include "core/wav_format.h"

namespace tovan::core {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSelectionFile = "notification-sound.json";
constexpr std::string_view kDefaultSound = "Calm.wav";

std::string os_text(int error) { return std::strerror(error); }

// Accepts a single path component only, so that the name cannot lead out of the folder by itself:
// `a/b.wav`, `..` and `C:x.wav` are refused, `Calm.wav` passes.
bool name_is_plain(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // A NUL is refused because the system calls would take the name as ending there.
    if (c == '\0' || c == '/' || c == '\\') return false;
  }
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The text after the last "."; a name whose only "." is its first character has none.
bool has_wav_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.size() != 3) return false;
  // Setting bit 0x20 turns an ASCII capital into its small letter, so `WAV` and `Wav` match too.
  return (extension[0] | 0x20) == 'w' && (extension[1] | 0x20) == 'a' && (extension[2] | 0x20) == 'v';
}

// Compares whole path components rather than text: for the folder `/a/sounds`, `/a/sounds/x.wav`
// is inside but `/a/sounds2/x.wav` is not. The folder itself does not count as inside. Both paths
// must be canonical, since links and `..` are not resolved here.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

// Closes the descriptor on every return path of resolve_sound_file. Copying is off because two
// owners would close the same number twice; a negative value from a failed open is held but not
// closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// The queue of capacity 1 and what the playback thread shares with the player.
struct SoundPlayer::Shared {
  std::mutex mutex;
  std::condition_variable ready;
  SoundBytes slot;      // guarded by `mutex`
  bool closed = false;  // guarded by `mutex`
  // True from a caller's claim until the thread has finished, so the slot is empty whenever a new
  // sound is put into it.
  std::atomic<bool> playing{false};
  base::Lockable<std::optional<std::string>> last_error{"Sound status unavailable"};
  // Set before the thread starts and left alone afterwards, which is why the thread reads it
  // without the mutex.
  PlayFunction play;
};

SoundPlayer::SoundPlayer(fs::path sounds_dir, fs::path config_dir, PlayFunction play)
    : sounds_dir_(std::move(sounds_dir)), config_dir_(std::move(config_dir)), shared_(std::make_shared<Shared>()) {
  shared_->play = std::move(play);
  // The thread captures Shared by value and not `this`: being detached, it may outlive the player.
  std::thread([shared = shared_] {
    for (;;) {
      SoundBytes sound;
      {
        std::unique_lock<std::mutex> lock(shared->mutex);
        // The condition is tested under the mutex, so a sound handed over before the wait begins
        // is not missed and a spurious wake-up does nothing.
        shared->ready.wait(lock, [&] { return shared->closed || shared->slot != nullptr; });
        // A sound already in the slot at closing time is still played; the thread ends on the next
        // round.
        if (shared->slot == nullptr) return;  // closed and empty
        sound = std::move(shared->slot);
      }
      base::Status played = base::fail("Failed to decode audio");
      // An exception leaving the thread function would terminate the program, so it is recorded as
      // a failure instead.
      try {
        played = shared->play(*sound);
      } catch (...) {
        played = base::fail("Failed to decode audio");
      }
      sound.reset();
      (void)shared->last_error.with([&](std::optional<std::string>& error) {
        error = played ? std::nullopt : std::optional<std::string>(played.error());
      });
      // Cleared after success and failure alike; if it stayed set, every later request would be
      // dropped.
      shared->playing.store(false);
    }
  }).detach();

  std::string name;
  auto stored = read_config_json(config_dir_, kSelectionFile);
  if (!stored) {
    (void)shared_->last_error.with([&](std::optional<std::string>& error) { error = stored.error(); });
    return;
  }
  // No stored value means the default sound, while a stored object whose `fileName` is null or not
  // a string means silence, without an error.
  if (!stored->has_value()) {
    name = std::string(kDefaultSound);
  } else {
    const auto* object = (**stored).if_object();
    const auto* member = object != nullptr ? object->if_contains("fileName") : nullptr;
    if (member == nullptr || !member->is_string()) return;
    name = std::string(member->get_string());
  }
  auto bytes = resolve_sound_file(name);
  // On failure neither the bytes nor the name is set, so the status shows no selection next to the
  // error.
  if (!bytes) {
    (void)shared_->last_error.with([&](std::optional<std::string>& error) { error = bytes.error(); });
    return;
  }
  (void)cached_sound_.with([&](SoundBytes& cached) { cached = *bytes; });
  (void)selected_name_.with([&](std::optional<std::string>& selected) { selected = name; });
}

// Signals the thread without joining it, so destruction does not wait for audio that is still
// playing.
SoundPlayer::~SoundPlayer() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->ready.notify_all();
}

void SoundPlayer::play_notification_sound() {
  // Copies the shared pointer, so a select_sound running meanwhile cannot take the bytes away.
  auto cached = cached_sound_.with([](SoundBytes& bytes) { return bytes; });
  if (!cached || *cached == nullptr) return;
  // The exchange lets exactly one of several simultaneous callers through; the others' requests
  // are dropped, not queued.
  if (shared_->playing.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->closed) {
      // The claim has to be returned here, as no sound reaches the thread that would otherwise
      // clear it.
      shared_->playing.store(false);
      return;
    }
    shared_->slot = std::move(*cached);
  }
  shared_->ready.notify_one();
}

base::Result<json::value> SoundPlayer::sound_settings_status() {
  std::error_code error;
  fs::directory_iterator it(sounds_dir_, error);
  if (error) return base::fail(os_text(error.value()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    // The entry itself, not what a link leads to.
    const auto status = it->symlink_status(entry_error);
    if (entry_error || !fs::is_regular_file(status)) continue;
    std::string name = it->path().filename().string();
    // JSON text must be UTF-8, so a file name in other bytes cannot be offered.
    if (!has_wav_extension(name) || !base::is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return compare_case_insensitive(a, b); });

  auto selected = selected_name_.with([](std::optional<std::string>& name) { return name; });
  if (!selected) return selected.failure();
  auto last_error = shared_->last_error.with([](std::optional<std::string>& text) { return text; });
  if (!last_error) return last_error.failure();

  json::object status;
  status["error"] = *last_error ? json::value(**last_error) : json::value(nullptr);
  json::array files;
  for (auto& name : names) files.emplace_back(name);
  status["files"] = std::move(files);
  status["playing"] = shared_->playing.load();
  status["selected"] = *selected ? json::value(**selected) : json::value(nullptr);
  return json::value(std::move(status));
}

// Works in the order check, disk, memory: a refused file or a failed write returns before the
// cached sound and the name are touched. With nullopt the bytes stay null, which is what silences
// play_notification_sound.
base::Result<json::value> SoundPlayer::select_sound(const std::optional<std::string>& file) {
  SoundBytes bytes;
  if (file) {
    auto resolved = resolve_sound_file(*file);
    if (!resolved) return resolved.failure();
    bytes = *resolved;
  }
  json::object stored;
  stored["fileName"] = file ? json::value(*file) : json::value(nullptr);
  auto written = write_config_json(config_dir_, kSelectionFile, stored);
  if (!written) return written.failure();
  auto cached = cached_sound_.with([&](SoundBytes& cached_bytes) { cached_bytes = bytes; });
  if (!cached) return cached.failure();
  auto named = selected_name_.with([&](std::optional<std::string>& name) { name = file; });
  if (!named) return named.failure();
  auto cleared = shared_->last_error.with([](std::optional<std::string>& text) { text.reset(); });
  if (!cleared) return cleared.failure();
  return sound_settings_status();
}

base::Result<SoundBytes> SoundPlayer::resolve_sound_file(std::string_view name) const {
  const std::string choose = "Choose a WAV filename from the sounds folder";
  if (!name_is_plain(name)) return base::fail(choose);
  if (!ends_with(base::to_lower(name), ".wav")) return base::fail(choose);
  std::error_code error;
  // Both paths are resolved through their links before they are compared, so a link in the folder
  // that leads outside it is refused.
  const fs::path folder = fs::canonical(sounds_dir_, error);
  if (error) return base::fail("Sounds folder is unavailable");
  const fs::path file = fs::canonical(folder / fs::path(std::string(name)), error);
  if (error) return base::fail("Selected sound is missing");
  if (!lies_inside(file, folder)) return base::fail("Sound must be inside the sounds folder");

  // Opened without blocking and checked on the opened file: a FIFO or device never stalls the
  // caller, and a file that grows after the check is still read only to the limit.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return base::fail(os_text(errno));
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0) return base::fail(os_text(errno));
  // Opening a directory for reading succeeds, so it has to be told apart here.
  if (S_ISDIR(facts.st_mode)) return base::fail(os_text(EISDIR));
  if (!S_ISREG(facts.st_mode)) return base::fail("Selected sound is not a regular file");
  if (static_cast<std::uint64_t>(facts.st_size) > kMaxSoundBytes) return base::fail("WAV files must be at most 4 MiB");

  // One byte more than the limit, so that a file which grew past it fills the extra byte and is
  // refused below instead of being cut short unnoticed.
  std::vector<std::uint8_t> bytes(kMaxSoundBytes + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      // A signal interrupted the read before any data came; it is simply repeated.
      if (errno == EINTR) continue;
      return base::fail(os_text(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxSoundBytes) return base::fail("WAV files must be at most 4 MiB");
  bytes.resize(filled);
  // The bytes stay cached for as long as the sound is selected, so the unused part of the large
  // buffer is given back.
  bytes.shrink_to_fit();
  auto valid = validate_wav(bytes.data(), bytes.size());
  if (!valid) return valid.failure();
  return SoundBytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

}  // namespace tovan::core
