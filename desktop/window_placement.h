#pragma once
// Where the main window reopens: the saved record, the monitors as the placement logic sees them,
// and the rules that keep a restored window fully visible on a suitable monitor.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovan::desktop {

// "window-placement.json": frame position, client size and the monitor it was on, in physical pixels.
struct Placement {
  double left = 0, top = 0, width = 0, height = 0;
  std::string monitor;
  double work_left = 0, work_top = 0, work_width = 0, work_height = 0;
  double dpi = 96;
  bool maximized = false;
  std::uint8_t version = 1;

  bool operator==(const Placement&) const = default;
};

// One monitor: its work area in physical pixels and 96 × its scale factor.
struct MonitorArea {
  std::string name;
  double left = 0, top = 0, width = 0, height = 0;
  double dpi = 96;
  bool primary = false;
};

// What the window system tells of one monitor for naming it: its model (empty when it has none) and
// the top-left corner of its whole area.
struct MonitorIdentity {
  std::string model;
  int left = 0, top = 0;
};
// The monitors' names, in list order. A monitor whose model no other monitor shares is named by its
// model alone; several of one model are each named "<model> at <left>,<top>", so that a window saved
// on one of them does not reopen on its twin. A saved bare model name then matches no monitor and
// leads to the nearest one. A monitor without a model keeps the empty name.
std::vector<std::string> monitor_names(const std::vector<MonitorIdentity>& monitors);

inline constexpr char window_placement_file[] = "window-placement.json";

boost::json::value placement_to_json(const Placement& placement);
// The twelve keys (others ignored), or an array of the twelve values in field order.
std::optional<Placement> placement_from_json(const boost::json::value& value);

bool placement_is_valid(const Placement& placement);
std::vector<MonitorArea> finite_monitor_areas(const std::vector<MonitorArea>& monitors);
// Squared distance from the window's centre to the nearest point of the monitor's work area.
double placement_distance(const Placement& placement, const MonitorArea& monitor);
// Whether the window rectangle lies inside the union of the monitors' work areas.
bool placement_is_covered(const Placement& placement, const std::vector<MonitorArea>& usable);
// The placement to apply, moved and scaled onto the best monitor when its own is gone or changed.
std::optional<Placement> fit_window_placement(const Placement& placement, const std::vector<MonitorArea>& monitors);

// What a window reports about itself when its placement is captured.
struct WindowFacts {
  bool minimized = false, fullscreen = false, maximized = false;
  double left = 0, top = 0, width = 0, height = 0;  // physical pixels
  std::optional<MonitorArea> monitor;               // the window's current monitor
};
std::optional<Placement> capture_window_placement(const WindowFacts& window, const std::optional<Placement>& previous);

// The geometry to apply for a fitted placement, in whole physical pixels.
struct AppliedGeometry {
  std::uint32_t min_width, min_height, width, height;
  std::int32_t left, top;
  bool maximized;
};
AppliedGeometry applied_geometry(const Placement& fitted);

}  // namespace tovan::desktop
