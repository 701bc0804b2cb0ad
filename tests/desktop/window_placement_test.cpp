/*
 * Pins down the rules of window placements with plain values, without a real window or display:
 * which are valid, how they pass through JSON, how a saved one is fitted to the monitors present,
 * what is captured from a window's facts and what is finally applied. A fit matches the saved
 * monitor by name first and otherwise takes the nearest one, so the tests for monitor names belong
 * to the same path. Coordinates stay doubles until applied_geometry turns them into whole numbers.
 */
#include "desktop/window_placement.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"

namespace tovan::desktop {
namespace {

// The saved work area is 1920 × 1040 at the origin whatever monitor name or DPI is passed; a test
// that needs another one sets it on the result.
Placement at(double left, double top, double width, double height, std::string monitor = "A", double dpi = 96) {
  return Placement{left, top, width, height, std::move(monitor), 0, 0, 1920, 1040, dpi, false, 1};
}

MonitorArea monitor(std::string name, double left, double top, double width, double height, double dpi = 96,
                    bool primary = false) {
  return MonitorArea{std::move(name), left, top, width, height, dpi, primary};
}

TEST(PlacementValidity, Bounds) {
  struct Case {
    const char* what;
    Placement p;
    bool valid;
  };
  // Starts from a valid placement and changes one field, so a refusal can only come from that
  // field.
  auto with = [](auto change) {
    Placement p = at(10, 10, 1280, 840);
    change(p);
    return p;
  };
  static constexpr double inf = std::numeric_limits<double>::infinity();
  // The pairs around a limit show which side it belongs to: DPI 48 and 960, width 100 and a left
  // of one million are themselves still accepted.
  for (const auto& [what, p, valid] : std::initializer_list<Case>{
           {"plain", at(10, 10, 1280, 840), true},
           {"dpi 48", with([](Placement& p) { p.dpi = 48; }), true},
           {"dpi 960", with([](Placement& p) { p.dpi = 960; }), true},
           {"dpi 47.9", with([](Placement& p) { p.dpi = 47.9; }), false},
           {"dpi 961", with([](Placement& p) { p.dpi = 961; }), false},
           {"width 99", with([](Placement& p) { p.width = 99; }), false},
           {"width 100", with([](Placement& p) { p.width = 100; }), true},
           {"version 2", with([](Placement& p) { p.version = 2; }), false},
           {"left beyond a million", with([](Placement& p) { p.left = -1000000.5; }), false},
           {"left at a million", with([](Placement& p) { p.left = 1000000; }), true},
           {"infinite top", with([](Placement& p) { p.top = inf; }), false},
           {"no work area", with([](Placement& p) { p.work_height = 0; }), false}}) {
    EXPECT_EQ(placement_is_valid(p), valid) << what;
  }
}

TEST(PlacementJson, ObjectOrArrayOfTwelve) {
  const Placement p{1.5, 2, 1280, 840, "DP-1", 0, 0, 1920, 1040, 144, true, 1};
  auto written = placement_to_json(p);
  EXPECT_EQ(base::write_compact(written),
            R"({"dpi":144.0,"height":840.0,"left":1.5,"maximized":true,"monitor":"DP-1","top":2.0,"version":1,)"
            R"("width":1280.0,"workHeight":1040.0,"workLeft":0.0,"workTop":0.0,"workWidth":1920.0})");
  EXPECT_EQ(placement_from_json(written), p);
  // The array form has no keys, so its order carries the meaning: it is the order of the fields in
  // the initialiser of p above. Whole numbers such as 2 are accepted for the double fields.
  auto array = base::parse_json(R"([1.5, 2, 1280, 840, "DP-1", 0, 0, 1920, 1040, 144, true, 1])");
  EXPECT_EQ(placement_from_json(*array), p);
  // These are all well-formed JSON, so the parse result can be dereferenced and the refusal comes
  // from placement_from_json: eleven entries, missing members, a bare string, a number as monitor
  // name, and version 256.
  for (const char* bad : {R"([1.5, 2, 1280, 840, "DP-1", 0, 0, 1920, 1040, 144, true])",
                          R"({"left":1})", R"("text")",
                          R"([1.5, 2, 1280, 840, 7, 0, 0, 1920, 1040, 144, true, 1])",
                          R"([1.5, 2, 1280, 840, "DP-1", 0, 0, 1920, 1040, 144, true, 256])"}) {
    EXPECT_FALSE(placement_from_json(*base::parse_json(bad))) << bad;
  }
}

TEST(PlacementCoverage, UnionOfWorkAreas) {
  const std::vector<MonitorArea> side_by_side{monitor("A", 0, 0, 1920, 1040), monitor("B", 1920, 0, 1920, 1040)};
  // The window spans 1500 to 2500, so neither monitor holds it alone: 420 of its width lies on A
  // and 580 on B.
  EXPECT_TRUE(placement_is_covered(at(1500, 100, 1000, 800), side_by_side));
  EXPECT_FALSE(placement_is_covered(at(1500, 100, 1000, 1000), side_by_side));  // hangs below
  const std::vector<MonitorArea> stepped{monitor("A", 0, 0, 1920, 1040), monitor("B", 1920, 200, 1920, 1040)};
  EXPECT_FALSE(placement_is_covered(at(1500, 100, 1000, 800), stepped));  // gap above B
  const std::vector<MonitorArea> stacked{monitor("A", 0, 0, 1920, 1040), monitor("B", 0, 1040, 1920, 1040)};
  // From 900 to 1300 the window crosses the seam at 1040, so areas joined vertically count as one
  // as well.
  EXPECT_TRUE(placement_is_covered(at(100, 900, 800, 400), stacked));
}

TEST(PlacementDistance, SquaredToNearestPoint) {
  EXPECT_EQ(placement_distance(at(100, 100, 200, 200), monitor("A", 0, 0, 1920, 1040)), 0);
  // The distance runs from the window's centre, not its edge: 2000 + 100 = 2100 lies 180 past the
  // right edge at 1920, and the centre's height is within the area, so it adds nothing.
  EXPECT_EQ(placement_distance(at(2000, 100, 200, 200), monitor("A", 0, 0, 1920, 1040)), 180.0 * 180.0);
}

TEST(PlacementFit, KeepsAnUnchangedCoveredPlacement) {
  const Placement p = at(100, 50, 1280, 840);
  EXPECT_EQ(fit_window_placement(p, {monitor("A", 0, 0, 1920, 1040)}), p);
}

TEST(PlacementFit, MovesAWindowHangingOffItsOwnMonitorInside) {
  const Placement p = at(1500, 600, 1280, 840);
  auto fitted = fit_window_placement(p, {monitor("A", 0, 0, 1920, 1040)});
  ASSERT_TRUE(fitted);
  // 1500 + 1280 = 2780 passes the right edge and 600 + 840 = 1440 the bottom, so both coordinates
  // move back while the size, which fits, stays.
  EXPECT_EQ(fitted->left, 1920 - 1280);
  EXPECT_EQ(fitted->top, 1040 - 840);
  EXPECT_EQ(fitted->width, 1280);
}

TEST(PlacementFit, LandsOnTheNearestMonitorScaledByDpiWithFloors) {
  // Saved on a 96 DPI monitor that is gone; the nearest one has 192 DPI.
  Placement p = at(100, 100, 800, 500, "Gone");
  // The far monitor is listed first, so taking the first entry would fail. The window's centre at
  // 500,350 is inside "Near", at distance 0.
  auto fitted = fit_window_placement(p, {monitor("Far", 10000, 0, 1920, 1040), monitor("Near", 0, 0, 3840, 2080, 192)});
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->monitor, "Near");
  EXPECT_EQ(fitted->width, 2080);   // 800 × 2 = 1600, raised to the floor 1040 × 2
  EXPECT_EQ(fitted->height, 1360);  // 500 × 2 = 1000, raised to 680 × 2
  // 100 × 2 = 200, and 200 + 2080 still ends inside the 3840 wide work area, so nothing pulls it
  // back.
  EXPECT_EQ(fitted->left, 200);
  EXPECT_EQ(fitted->top, 200);
  // The result describes the new monitor, not the saved one; keeping 96 here would make a later
  // fit scale the size by 2 again.
  EXPECT_EQ(fitted->dpi, 192);
  EXPECT_EQ(fitted->work_width, 3840);
  // A work area smaller than the floor bounds the size.
  auto small = fit_window_placement(p, {monitor("Small", 0, 0, 1000, 600)});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 1000);
  EXPECT_EQ(small->height, 600);
  EXPECT_EQ(small->left, 0);
}

TEST(PlacementFit, EqualDistancesPreferThePrimaryMonitor) {
  Placement p = at(1820, 100, 200, 200, "Gone");  // centre on the shared edge
  // The centre, 1820 + 100 = 1920, is at distance 0 from both areas. The primary monitor is second
  // in the list, so list order cannot explain the result.
  auto fitted = fit_window_placement(p, {monitor("Left", 0, 0, 1920, 1040), monitor("Right", 1920, 0, 1920, 1040, 96, true)});
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->monitor, "Right");
}

TEST(MonitorNames, TwoOfOneModelDiffer) {
  struct Case {
    std::vector<MonitorIdentity> monitors;
    std::vector<std::string> names;
  };
  // Only names that occur more than once get their position added, and the order of the input is
  // kept. Empty names stay empty even when repeated.
  for (const auto& [monitors, names] : std::initializer_list<Case>{
           {{{"DELL U2720Q", 0, 0}, {"DELL U2720Q", 1920, 0}}, {"DELL U2720Q at 0,0", "DELL U2720Q at 1920,0"}},
           {{{"DELL U2720Q", 0, 0}, {"LG 27UL850", 1920, 0}}, {"DELL U2720Q", "LG 27UL850"}},
           {{{"Twin", 0, 0}, {"Other", 1920, 0}, {"Twin", -1280, -200}}, {"Twin at 0,0", "Other", "Twin at -1280,-200"}},
           {{{"", 0, 0}, {"", 1920, 0}}, {"", ""}},
           {{}, {}},
       }) {
    EXPECT_EQ(monitor_names(monitors), names) << names.size();
  }
}

TEST(PlacementFit, AWindowSavedOnTheSecondOfTwoTwinsReopensThere) {
  const std::vector<std::string> names = monitor_names({{"Twin", 0, 0}, {"Twin", 1920, 0}});
  const std::vector<MonitorArea> monitors{monitor(names[0], 0, 0, 1920, 1040), monitor(names[1], 1920, 0, 1920, 1040)};
  const Placement saved{2100, 100, 1280, 840, names[1], 1920, 0, 1920, 1040, 96, false, 1};
  EXPECT_EQ(fit_window_placement(saved, monitors), saved);
  // Saved under the bare model by an older build: no monitor has that name now, so the window goes
  // to the monitor nearest to where it was, not to the first twin.
  Placement older = saved;
  older.monitor = "Twin";
  auto fitted = fit_window_placement(older, monitors);
  ASSERT_TRUE(fitted);
  // The saved centre, 2100 + 640 = 2740, is inside the second area and 820 past the edge of the
  // first.
  EXPECT_EQ(fitted->monitor, names[1]);
  EXPECT_EQ(fitted->work_left, 1920);
  EXPECT_GE(fitted->left, 1920);
}

TEST(PlacementFit, NothingForInvalidPlacementsOrNoUsableMonitor) {
  Placement p = at(0, 0, 1280, 840);
  p.dpi = 961;
  EXPECT_FALSE(fit_window_placement(p, {monitor("A", 0, 0, 1920, 1040)}));
  // The monitor has the right name but reports 40 DPI, so it is not usable and no other is left.
  EXPECT_FALSE(fit_window_placement(at(0, 0, 1280, 840), {monitor("A", 0, 0, 1920, 1040, 40)}));
  EXPECT_FALSE(fit_window_placement(at(0, 0, 1280, 840), {}));
}

TEST(PlacementFit, MaximisedIsKept) {
  Placement p = at(5000, 0, 1280, 840, "Gone");
  p.maximized = true;
  auto fitted = fit_window_placement(p, {monitor("A", 0, 0, 1920, 1040)});
  ASSERT_TRUE(fitted);
  EXPECT_TRUE(fitted->maximized);
  // The flag must survive both steps: the fit that moves the window to another monitor and the
  // conversion to what is applied.
  EXPECT_TRUE(applied_geometry(*fitted).maximized);
}

TEST(PlacementCapture, StatesOfTheWindow) {
  const Placement previous = at(10, 10, 1280, 840);
  WindowFacts w;
  w.left = 300;
  w.top = 200;
  w.width = 1000;
  w.height = 700;
  w.monitor = monitor("A", 0, 0, 1920, 1040);
  auto normal = capture_window_placement(w, previous);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->left, 300);
  EXPECT_FALSE(normal->maximized);

  WindowFacts minimized = w;
  minimized.minimized = true;
  // The previous placement comes back whole; the minimised window's own coordinates are not used.
  EXPECT_EQ(capture_window_placement(minimized, previous), previous);

  WindowFacts maximized = w;
  maximized.maximized = true;
  auto kept = capture_window_placement(maximized, previous);
  ASSERT_TRUE(kept);
  // Only the flag is taken from the maximised window. The rectangle stays the previous one, left
  // 10 and not 300, so the normal size is not lost.
  EXPECT_EQ(kept->left, 10);
  EXPECT_TRUE(kept->maximized);
  // Without a previous placement there is no normal rectangle to keep, so nothing is captured.
  EXPECT_FALSE(capture_window_placement(maximized, std::nullopt));

  WindowFacts nowhere = w;
  // Without a monitor nothing is captured, even though a previous placement is at hand.
  nowhere.monitor.reset();
  EXPECT_FALSE(capture_window_placement(nowhere, previous));
}

TEST(PlacementApply, MinimumSizeScalesAndCoordinatesClamp) {
  Placement p = at(-3e9, 12.9, 1280.7, 840, "A", 144);
  p.work_width = 1000;
  auto g = applied_geometry(p);
  EXPECT_EQ(g.min_width, 1000u);  // 780 × 1.5 = 1170, bounded by the work area
  EXPECT_EQ(g.min_height, 780u);
  // Fractions are dropped, 1280.7 to 1280. The width is not cut to the work area of 1000 here;
  // that bound applies to the minimum size.
  EXPECT_EQ(g.width, 1280u);
  // -3e9 is below the 32-bit range, and converting such a double directly is undefined in C++, so
  // it has to be clamped first.
  EXPECT_EQ(g.left, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(g.top, 12);
}

}  // namespace
}  // namespace tovan::desktop
