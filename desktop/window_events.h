#pragma once
// What the host does when the main window moves, is resized, is closed or changes focus, and
// which window state it starts with.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/window_placement.h"

namespace tovan::desktop {

struct DesktopState;

inline constexpr auto placement_save_delay = std::chrono::milliseconds(300);

// The saved placement fitted onto the present monitors: nullopt when there is nothing to apply
// (no file, an invalid placement, no usable monitor); a text when the file cannot be used.
base::Result<std::optional<Placement>> load_window_placement(const std::filesystem::path& config_dir,
                                                             const std::vector<MonitorArea>& monitors);

// The placement as read from the file, for the first capture; nullopt on any failure.
std::optional<Placement> read_saved_placement(const std::filesystem::path& config_dir);

// A move or resize: the slot takes the new capture and the file is written 300 ms after the last one.
void remember_window_placement(DesktopState& state, const WindowFacts& window);
// Writes the slot if no later change happened since `generation`. Blocks.
void save_window_placement(DesktopState& state, std::uint64_t generation);

// Whether set-up shows the window: always, unless started with exactly "--startup" and
// "window-launch.json" says showWhenStartedWithWindows is false.
bool show_window_at_start(const std::vector<std::string>& arguments, const std::filesystem::path& config_dir);

}  // namespace tovan::desktop
