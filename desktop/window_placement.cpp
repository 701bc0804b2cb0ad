#include "desktop/window_placement.h"

#include <boost/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tovan::desktop {

namespace json = boost::json;

namespace {

constexpr double coordinate_bound = 1'000'000;

bool bounded(double v) { return std::isfinite(v) && std::fabs(v) <= coordinate_bound; }
bool dpi_ok(double dpi) { return dpi >= 48 && dpi <= 960; }

std::optional<double> number(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

// IEEE 754 totalOrder for the values the sweep sees (no NaN reaches it).
bool total_less(double a, double b) {
  auto key = [](double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits - 1 : bits;
  };
  return key(a) < key(b);
}

std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::int32_t clamp_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::trunc(v));
}

}  // namespace

json::value placement_to_json(const Placement& p) {
  json::object o;
  o["dpi"] = p.dpi;
  o["height"] = p.height;
  o["left"] = p.left;
  o["maximized"] = p.maximized;
  o["monitor"] = p.monitor;
  o["top"] = p.top;
  o["version"] = p.version;
  o["width"] = p.width;
  o["workHeight"] = p.work_height;
  o["workLeft"] = p.work_left;
  o["workTop"] = p.work_top;
  o["workWidth"] = p.work_width;
  return o;
}

std::optional<Placement> placement_from_json(const json::value& value) {
  static constexpr const char* keys[] = {"left",     "top",       "width",     "height",     "monitor", "workLeft",
                                         "workTop",  "workWidth", "workHeight", "dpi",       "maximized", "version"};
  const json::value* fields[12];
  if (const auto* o = value.if_object()) {
    for (int i = 0; i < 12; ++i) {
      fields[i] = o->if_contains(keys[i]);
      if (fields[i] == nullptr) return std::nullopt;
    }
  } else if (const auto* a = value.if_array()) {
    if (a->size() != 12) return std::nullopt;
    for (int i = 0; i < 12; ++i) fields[i] = &(*a)[i];
  } else {
    return std::nullopt;
  }
  Placement p;
  double* floats[] = {&p.left, &p.top, &p.width, &p.height, nullptr, &p.work_left,
                      &p.work_top, &p.work_width, &p.work_height, &p.dpi};
  for (int i = 0; i < 10; ++i) {
    if (i == 4) continue;
    auto n = number(*fields[i]);
    if (!n) return std::nullopt;
    *floats[i] = *n;
  }
  if (!fields[4]->is_string() || !fields[10]->is_bool()) return std::nullopt;
  p.monitor = std::string(fields[4]->get_string());
  p.maximized = fields[10]->get_bool();
  const auto& v = *fields[11];
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 255) {
    p.version = static_cast<std::uint8_t>(v.get_int64());
  } else if (v.is_uint64() && v.get_uint64() <= 255) {
    p.version = static_cast<std::uint8_t>(v.get_uint64());
  } else {
    return std::nullopt;
  }
  return p;
}

bool placement_is_valid(const Placement& p) {
  if (p.version != 1) return false;
  for (double v : {p.left, p.top, p.width, p.height, p.work_left, p.work_top, p.work_width, p.work_height, p.dpi}) {
    if (!bounded(v)) return false;
  }
  return p.width >= 100 && p.height >= 100 && p.work_width > 0 && p.work_height > 0 && dpi_ok(p.dpi);
}

std::vector<MonitorArea> finite_monitor_areas(const std::vector<MonitorArea>& monitors) {
  std::vector<MonitorArea> usable;
  for (const auto& m : monitors) {
    if (bounded(m.left) && bounded(m.top) && bounded(m.width) && bounded(m.height) && bounded(m.dpi) &&
        m.width > 0 && m.height > 0 && dpi_ok(m.dpi)) {
      usable.push_back(m);
    }
  }
  return usable;
}

double placement_distance(const Placement& p, const MonitorArea& m) {
  const double cx = p.left + p.width / 2, cy = p.top + p.height / 2;
  const double nx = std::clamp(cx, m.left, m.left + m.width);
  const double ny = std::clamp(cy, m.top, m.top + m.height);
  return (cx - nx) * (cx - nx) + (cy - ny) * (cy - ny);
}

bool placement_is_covered(const Placement& p, const std::vector<MonitorArea>& usable) {
  const double left = p.left, right = p.left + p.width, top = p.top, bottom = p.top + p.height;
  std::vector<double> xs{left, right};
  for (const auto& m : usable) {
    xs.push_back(std::clamp(m.left, left, right));
    xs.push_back(std::clamp(m.left + m.width, left, right));
  }
  std::sort(xs.begin(), xs.end(), total_less);
  xs.erase(std::unique(xs.begin(), xs.end(), [](double a, double b) { return a == b; }), xs.end());
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    const double xa = xs[i], xb = xs[i + 1];
    if (!(xa < xb)) continue;
    std::vector<const MonitorArea*> spanning;
    for (const auto& m : usable) {
      if (m.left <= xa && xb <= m.left + m.width) spanning.push_back(&m);
    }
    std::stable_sort(spanning.begin(), spanning.end(),
                     [](const MonitorArea* a, const MonitorArea* b) { return total_less(a->top, b->top); });
    double reach = top;
    for (const auto* m : spanning) {
      if (m->top > reach) break;
      reach = std::max(reach, m->top + m->height);
    }
    if (reach < bottom) return false;
  }
  return true;
}

std::optional<Placement> fit_window_placement(const Placement& p, const std::vector<MonitorArea>& monitors) {
  if (!placement_is_valid(p)) return std::nullopt;
  const auto usable = finite_monitor_areas(monitors);
  if (usable.empty()) return std::nullopt;
  const MonitorArea* target = nullptr;
  for (const auto& m : usable) {
    if (m.name == p.monitor) {
      target = &m;
      break;
    }
  }
  if (target == nullptr) {
    double best = 0;
    for (const auto& m : usable) {
      const double d = placement_distance(p, m);
      if (target == nullptr || d < best || (d == best && m.primary && !target->primary)) {
        target = &m;
        best = d;
      }
    }
  }
  const MonitorArea& m = *target;
  if (m.name == p.monitor && m.left == p.work_left && m.top == p.work_top && m.width == p.work_width &&
      m.height == p.work_height && m.dpi == p.dpi && placement_is_covered(p, usable)) {
    return p;
  }
  const double r = m.dpi / p.dpi;
  const double floor_w = std::min(1040 * m.dpi / 96, m.width);
  const double floor_h = std::min(680 * m.dpi / 96, m.height);
  Placement out;
  out.width = std::min(std::max(p.width * r, floor_w), m.width);
  out.height = std::min(std::max(p.height * r, floor_h), m.height);
  out.left = std::min(std::max((p.left - p.work_left) * r + m.left, m.left), m.left + m.width - out.width);
  out.top = std::min(std::max((p.top - p.work_top) * r + m.top, m.top), m.top + m.height - out.height);
  out.monitor = m.name;
  out.work_left = m.left;
  out.work_top = m.top;
  out.work_width = m.width;
  out.work_height = m.height;
  out.dpi = m.dpi;
  out.maximized = p.maximized;
  out.version = 1;
  return out;
}

std::optional<Placement> capture_window_placement(const WindowFacts& w, const std::optional<Placement>& previous) {
  if (w.minimized || w.fullscreen) return previous;
  if (w.maximized) {
    if (!previous) return std::nullopt;
    Placement p = *previous;
    p.maximized = true;
    return p;
  }
  if (!w.monitor) return std::nullopt;
  Placement p;
  p.left = w.left;
  p.top = w.top;
  p.width = w.width;
  p.height = w.height;
  p.monitor = w.monitor->name;
  p.work_left = w.monitor->left;
  p.work_top = w.monitor->top;
  p.work_width = w.monitor->width;
  p.work_height = w.monitor->height;
  p.dpi = w.monitor->dpi;
  p.maximized = false;
  p.version = 1;
  if (!placement_is_valid(p)) return std::nullopt;
  return p;
}

AppliedGeometry applied_geometry(const Placement& f) {
  return AppliedGeometry{clamp_u32(std::min(780 * f.dpi / 96, f.work_width)),
                         clamp_u32(std::min(520 * f.dpi / 96, f.work_height)),
                         clamp_u32(f.width),
                         clamp_u32(f.height),
                         clamp_i32(f.left),
                         clamp_i32(f.top),
                         f.maximized};
}

std::vector<std::string> monitor_names(const std::vector<MonitorIdentity>& monitors) {
  std::vector<std::string> names;
  names.reserve(monitors.size());
  for (const MonitorIdentity& monitor : monitors) {
    const auto same_model = std::count_if(monitors.begin(), monitors.end(),
                                          [&](const MonitorIdentity& other) { return other.model == monitor.model; });
    if (monitor.model.empty() || same_model == 1) {
      names.push_back(monitor.model);
    } else {
      names.push_back(monitor.model + " at " + std::to_string(monitor.left) + "," + std::to_string(monitor.top));
    }
  }
  return names;
}

}  // namespace tovan::desktop
