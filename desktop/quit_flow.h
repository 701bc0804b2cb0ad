#pragma once
// Quitting waits for the page and the core to save: "prepare-quit" with a nonce, the page's
// finish_quit with that nonce, then the placement, the core's stop-and-save and the exit. A
// watchdog calls off an attempt the page does not answer within 10 seconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace tovan::desktop {

struct DesktopState;

inline constexpr int restart_exit_code = 2147483647;
inline constexpr std::chrono::seconds quit_watchdog_delay{10};

// An exit request reached the event loop (main thread). Returns true when the exit may go ahead.
bool handle_exit_requested(DesktopState& state, std::optional<int> code);

// The page's answer to "prepare-quit". Blocks (runs on a blocking worker). Null on success.
base::Status finish_quit(DesktopState& state, std::uint64_t nonce, bool cancel);

// The tray menu: "show" or "quit".
void handle_tray_menu(DesktopState& state, std::string_view item);

}  // namespace tovan::desktop
