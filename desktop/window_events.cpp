#include "desktop/window_events.h"

#include <boost/json.hpp>

#include <chrono>

#include "core/config_files.h"
#include "desktop/desktop_state.h"
#include "desktop/host_shell.h"
#include "desktop/startup.h"

namespace tovan::desktop {

namespace json = boost::json;

base::Result<std::optional<Placement>> load_window_placement(const std::filesystem::path& config_dir,
                                                             const std::vector<MonitorArea>& monitors) {
  auto stored = core::read_config_json(config_dir, window_placement_file);
  if (!stored) return stored.failure();
  if (!*stored) return std::optional<Placement>();
  auto placement = placement_from_json(**stored);
  if (!placement) return base::fail("Saved window placement is invalid; default position retained");
  return fit_window_placement(*placement, monitors);
}

std::optional<Placement> read_saved_placement(const std::filesystem::path& config_dir) {
  auto stored = core::read_config_json(config_dir, window_placement_file);
  if (!stored || !*stored) return std::nullopt;
  return placement_from_json(**stored);
}

void remember_window_placement(DesktopState& state, const WindowFacts& window) {
  if (auto slot = state.placement.lock()) **slot = capture_window_placement(window, **slot);
  const std::uint64_t generation = state.placement_generation.fetch_add(1) + 1;
  state.shell.run_after(placement_save_delay, [&state, generation] {
    state.shell.run_blocking([&state, generation] { save_window_placement(state, generation); });
  });
}

void save_window_placement(DesktopState& state, std::uint64_t generation) {
  if (state.placement_generation.load() != generation) return;
  std::optional<Placement> placement;
  {
    auto slot = state.placement.lock();
    if (!slot) return;
    placement = **slot;
  }
  if (!placement) return;
  auto written = core::write_config_json(state.core->config_dir(), window_placement_file, placement_to_json(*placement));
  if (!written) {
    state.shell.emit("storage-error", json::value("Window position could not be saved: " + written.error()));
  }
}

bool show_window_at_start(const std::vector<std::string>& arguments, const std::filesystem::path& config_dir) {
  bool startup = false;
  for (const auto& a : arguments) startup = startup || a == startup_argument;
  if (!startup) return true;
  auto stored = core::read_config_json(config_dir, launch_preferences_file);
  if (!stored || !*stored) return true;
  const auto* o = (*stored)->if_object();
  if (o == nullptr) return true;
  const auto* show = o->if_contains("showWhenStartedWithWindows");
  return !(show != nullptr && show->is_bool() && !show->get_bool());
}

}  // namespace tovan::desktop
