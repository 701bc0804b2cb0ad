#pragma once
// A notification area for the end-to-end test. Xvfb has none, so the program's tray icon would
// fall back to an X tray that nothing shows; this host takes the status-notifier watcher's name on
// the session bus, so the icon registers here and exports its menu, and the test works that menu
// over D-Bus the way a desktop panel does.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tovan::test::e2e {

// One registered tray icon: the bus connection that owns it and its object there.
struct TrayItem {
  std::string bus_name;
  std::string object_path;
};

class TrayHost {
 public:
  // Owns the watcher's name on the session bus; throws when another process holds it.
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // The icon registered by process `pid` (its newest), waited for up to `limit`; throws after.
  TrayItem wait_for_item(pid_t pid, std::chrono::milliseconds limit) const;
  // Whether the connection that registered the icon is still on the bus.
  bool on_bus(const TrayItem& item) const;
  // The labels of the icon's top-level menu items, in menu order.
  std::vector<std::string> menu_labels(const TrayItem& item) const;
  // Clicks the enabled, visible top-level menu item with this label; throws when there is none.
  void click_menu_item(const TrayItem& item, const std::string& label) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovan::test::e2e
