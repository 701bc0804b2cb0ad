/*
 * Checks the action word, then the player, and runs the action; select returns its own result, the
 * others end in the player's current status. An unknown word is refused first, so it gets its own
 * text even without a player.
 */
#include "desktop/sound_settings_command.h"

#include <boost/json.hpp>

#include "core/sounds.h"
#include "desktop/desktop_state.h"
#include "desktop/host_shell.h"
#include "desktop/notifications.h"

namespace tovan::desktop {

base::Result<boost::json::value> sound_settings(DesktopState& state, const std::string& action,
                                                const std::optional<std::string>& file) {
  // The copied shared pointer keeps the player alive for the whole call.
  const std::shared_ptr<core::SoundPlayer> player = state.sounds;
  if (action != "list" && action != "select" && action != "preview" && action != "openFolder") {
    return base::fail("Unsupported sound action");
  }
  if (!player) return base::fail("Sounds folder is unavailable");
  if (action == "select") return player->select_sound(file);
  if (action == "preview") player->play_notification_sound();
  if (action == "openFolder") {
    auto opened = state.shell.open_uri(folder_uri(player->sounds_dir()));
    if (!opened) return opened.failure();
  }
  return player->sound_settings_status();
}

}  // namespace tovan::desktop
