#pragma once
// The notification sound: the user's choice among the WAV files of the sounds folder, kept
// validated in memory, remembered in notification-sound.json and played on a thread of its own,
// one sound at a time, so that no caller waits for audio.

#include <boost/json/fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lockable.h"
#include "base/result.h"
#include "core/wav_format.h"

namespace tovan::core {

// A validated WAV file, shared by the player and the playback thread.
using SoundBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
// Plays the bytes to the end on the default output; its text on failure.
using PlayFunction = std::function<base::Status(const std::vector<std::uint8_t>&)>;

class SoundPlayer {
 public:
  // Reads notification-sound.json once and loads the choice; failures end up in the status. Only a
  // playback thread that cannot start makes it fail (std::system_error).
  SoundPlayer(std::filesystem::path sounds_dir, std::filesystem::path config_dir, PlayFunction play);
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  // Hands the selected sound to the playback thread unless nothing is selected or one is playing.
  void play_notification_sound();
  // {error, files, playing, selected}, or the folder's or a lock's text.
  base::Result<boost::json::value> sound_settings_status();
  // Validates and stores the choice (nullopt: no sound); the previous one stays on failure.
  base::Result<boost::json::value> select_sound(const std::optional<std::string>& file);
  // The checked bytes of a file directly inside the sounds folder.
  base::Result<SoundBytes> resolve_sound_file(std::string_view name) const;

  const std::filesystem::path& sounds_dir() const { return sounds_dir_; }

 private:
  struct Shared;

  std::filesystem::path sounds_dir_;
  std::filesystem::path config_dir_;
  std::shared_ptr<Shared> shared_;  // the queue, `playing` and `last_error`, also held by the thread
  base::Lockable<SoundBytes> cached_sound_{"Sound cache unavailable"};
  base::Lockable<std::optional<std::string>> selected_name_{"Sound selection unavailable"};
};

}  // namespace tovan::core
