// Rooms left one after another from "Room settings": each confirmation opens in view, each room leaves
// the sidebar within 2 s and stays out of it, while the sync, the page's own room list request and the
// next leave all run close together.

#include <chrono>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int kRooms = 10;

// Records, in page time, when Confirm is pressed for the room named in `next`, when that room's button
// leaves the sidebar, and every left room whose button shows again after it had gone.
constexpr char kSidebarWatch[] = R"js(
  const w = {next: null, confirmed: {}, gone: {}, reappeared: []};
  w.check = () => {
    const shown = new Set([...document.querySelectorAll('.room-button')].map((b) => b.getAttribute('aria-label')));
    const now = performance.now();
    for (const name of Object.keys(w.confirmed)) {
      if (!(name in w.gone)) {
        if (!shown.has(name)) w.gone[name] = now;
      } else if (shown.has(name) && !w.reappeared.includes(name)) {
        w.reappeared.push(name);
      }
    }
  };
  document.addEventListener('click', (event) => {
    const button = event.target.closest && event.target.closest('.room-editor button');
    if (button && button.textContent.trim() === 'Confirm' && w.next !== null) {
      w.confirmed[w.next] = performance.now();
      w.next = null;
    }
  }, true);
  new MutationObserver(w.check).observe(document.body, {childList: true, subtree: true, attributes: true, attributeFilter: ['aria-label']});
  window.__sidebarWatch = w;
  return true;
)js";

class LeftRoomsLeaveTheSidebar : public ProgramSession {
 protected:
  static std::string name_of(int index) { return "Short stay " + std::to_string(index + 1); }
  static void press(const std::string& label) {
    page().click(page().find_xpath("//div[contains(@class, 'room-editor')]//button[normalize-space()=" + js_string(label) +
                                   " and not(@disabled)]"));
  }
  // A script that is true when none of the first `count` rooms stands in the sidebar.
  static std::string none_of_the_first(int count) {
    json::array names;
    for (int i = 0; i < count; ++i) names.emplace_back(name_of(i));
    return "const names = " + json::serialize(names) +
           ";return ![...document.querySelectorAll('.room-button')].some((b) => names.includes(b.getAttribute('aria-label')));";
  }
};

TEST_F(LeftRoomsLeaveTheSidebar, SignInWithTenRooms) {
  for (int i = 0; i < kRooms; ++i) {
    must(create_room(server_, me_, json::object{{"name", name_of(i)}, {"preset", "private_chat"}}), "room " + name_of(i));
  }
  sign_in();
  json::array names;
  for (int i = 0; i < kRooms; ++i) names.emplace_back(name_of(i));
  page().wait_until("the ten rooms in the sidebar",
                    "const names = " + json::serialize(names) +
                        ";const shown = [...document.querySelectorAll('.room-button')].map((b) => b.getAttribute('aria-label'));"
                        "return names.every((n) => shown.includes(n));",
                    60s);
}

TEST_F(LeftRoomsLeaveTheSidebar, EachLeftRoomIsGoneWithinTwoSeconds) {
  // Watched in the page, so that the time counts from the press itself and not from the driver's round
  // trips, and so that a left room coming back even for a moment is seen.
  page().execute(kSidebarWatch);
  for (int i = 0; i < kRooms; ++i) {
    SCOPED_TRACE(name_of(i));
    open_room(name_of(i));
    page().click(page().find("button[aria-label=\"Room settings\"]"));
    page().wait_until("the settings of " + name_of(i),
                      "return [...document.querySelectorAll('.room-editor button')].some((b) => b.textContent.trim() === 'Leave room' && !b.disabled);",
                      30s);
    press("Leave room");
    // The press is at the foot of the settings: its confirmation is brought whole into the window.
    page().wait_until("the confirmation of " + name_of(i) + " in view",
                      "const c = document.querySelector('.room-editor .inline-confirm'); if (!c) return false;"
                      "const r = c.getBoundingClientRect(); return r.top >= -1 && r.bottom <= innerHeight + 1;",
                      5s);
    page().execute("window.__sidebarWatch.next = arguments[0]; return true;", json::array{name_of(i)});
    press("Confirm");
    page().wait_until(name_of(i) + " gone from the sidebar",
                      "const w = window.__sidebarWatch; w.check(); return " + js_string(name_of(i)) + " in w.gone;",
                      30s);
    const json::value times = page().execute(
        "const w = window.__sidebarWatch; return {confirmed: w.confirmed[arguments[0]] ?? null, gone: w.gone[arguments[0]]};",
        json::array{name_of(i)});
    ASSERT_TRUE(times.at("confirmed").is_number()) << "the press on Confirm was not seen: " << json::serialize(times);
    EXPECT_LE(times.at("gone").to_number<double>() - times.at("confirmed").to_number<double>(), 2000.0)
        << json::serialize(times);
    // The rooms left before stay out while this one goes.
    EXPECT_EQ(page().execute("return window.__sidebarWatch.reappeared;"), json::value(json::array{}));
  }
  // Nothing brings a left room back once the page has settled: the watch goes on meanwhile.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(page().execute("window.__sidebarWatch.check(); return window.__sidebarWatch.reappeared;"), json::value(json::array{}));
  EXPECT_EQ(page().execute(none_of_the_first(kRooms)), json::value(true));
  EXPECT_EQ(page().execute("return !!document.querySelector('.room-button[aria-label=\"Demo lounge\"]');"), json::value(true));
  open_room("Demo lounge");
  save_screenshot("sidebar.png");
}

}  // namespace
}  // namespace tovan::test::e2e
