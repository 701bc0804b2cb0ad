#pragma once
// Popups through the desktop's notification server (org.freedesktop.Notifications on the session
// bus), with asynchronous calls so that a slow or absent server never holds the main loop.

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "desktop/notifications.h"

namespace tovan::core {
class SoundPlayer;
}

namespace tovan::desktop {
class CorePort;
class HostShell;
}

namespace tovan::desktop::platform {

struct NotificationSetup {
  HostShell& shell;
  std::shared_ptr<CorePort> core;
  std::shared_ptr<core::SoundPlayer> sounds;  // may be none: no sound
  // Where notification-icon.png is kept (the local data folder).
  std::filesystem::path data_dir;
  // The running program, for the desktop entry written when the desktop knows none.
  std::filesystem::path program;
};

// Connects to the session bus and registers the icon and desktop entry; a failure is kept in the
// status, never fatal. Main thread.
std::shared_ptr<Notifications> create_desktop_notifications(NotificationSetup setup);

// The folder of sounds for the program at this path: the folder `sounds` beside it when that is a
// folder, else share/tovan-chat/sounds of its tree; "Missing executable directory" for a path
// without a folder.
base::Result<std::filesystem::path> sounds_dir_for(const std::filesystem::path& program);
// The same for the running program.
base::Result<std::filesystem::path> program_sounds_dir();

// Plays a validated WAV through the sound server's default output and waits for its end.
base::Status play_sound_bytes(const std::vector<std::uint8_t>& bytes);

}  // namespace tovan::desktop::platform
