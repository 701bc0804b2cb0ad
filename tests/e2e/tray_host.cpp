/*
 * Plays the desktop's tray for a test: it owns the watcher name on the session bus, records the
 * icons that programs register, and reads and clicks their menus over D-Bus. Two threads take
 * part. The host's thread runs a main loop in which the registration, property and name-owner
 * handlers change or read the icon list, while the test's thread makes blocking calls and takes
 * copies of that list under the mutex. A test first waits for the icon of a process, then passes
 * the item it got to the menu and bus queries. Failures of these steps reach the test as
 * std::runtime_error.
 */
#include "tests/e2e/tray_host.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tovan::test::e2e {
namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// Parsed at construction, and its first interface is the one exported. GDBus checks incoming calls
// against it, so the handlers can unpack arguments without testing their types; a changed
// signature here needs the same change in method_call.
constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// Takes over a reference the caller already holds and adds none, so it suits results that are
// handed over in full, such as call replies and child values.
Variant own(GVariant* value) { return Variant(value, &g_variant_unref); }

// Takes ownership of the error. The text is built before the error is freed because the message
// belongs to it; a null error gives "unknown failure".
[[noreturn]] void fail_with(const std::string& what, GError* error) {
  const std::string text = what + ": " + (error != nullptr ? error->message : "unknown failure");
  g_clear_error(&error);
  throw std::runtime_error(text);
}

// One top-level entry of a menu layout, with the properties the test looks at.
struct MenuEntry {
  // The number the program gave this entry; a click sends it back to say which entry is meant.
  int id = 0;
  std::string label;
  bool usable = true;  // visible, enabled and not a separator
};

}  // namespace

// Everything the host owns. GDBus and the thread keep its raw address, so it lives on the heap and
// must stay in place until the destructor has stopped the loop and removed the handlers.
struct TrayHost::State {
  // Null or zero in these handles means that the step was not reached, which is what the
  // destructor tests.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  guint owner_changes = 0;
  std::thread thread;

  // Guards `items`; the watcher's handlers add and drop entries on the host's thread.
  mutable std::mutex mutex;
  // Notified after an icon is added or dropped, so that a waiting test looks again before its
  // short timeout ends.
  mutable std::condition_variable changed;
  std::vector<TrayItem> items;  // oldest first

  // Also runs when the constructor gives up half-way, so every step checks what was made.
  ~State() {
    // Quitting from inside the loop, so a loop that has not started running yet still ends.
    if (thread.joinable()) {
      // The source is attached to the host's own context, so its callback runs inside that loop.
      // The join comes before anything is released: afterwards no handler can be running with a
      // pointer to this object.
      GSource* stop = g_idle_source_new();
      g_source_set_callback(
          stop,
          [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(stop, context);
      g_source_unref(stop);
      thread.join();
    }
    // The handlers are removed while the connection is still open. Closing it then makes the bus
    // release the watcher's name, so a later host can claim it.
    if (bus != nullptr) {
      if (owner_changes != 0) g_dbus_connection_signal_unsubscribe(bus, owner_changes);
      if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
  }

  // Blocks the calling thread for up to 10 seconds. Floating arguments are consumed by the call,
  // and a reply of another type than reply_type counts as an error, so callers can take the reply
  // apart by index without checking its shape. Throws with the interface, method, destination and
  // path in the text.
  Variant call(const std::string& destination, const std::string& path, const char* interface, const char* method,
               GVariant* arguments, const char* reply_type) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, destination.c_str(), path.c_str(), interface, method,
                                                  arguments, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                  10000, nullptr, &error);
    if (reply == nullptr) fail_with(std::string(interface) + "." + method + " on " + destination + path, error);
    return own(reply);
  }

  // Broadcasts from the watcher's path, since no destination is given. A failure to send is
  // ignored.
  void emit(const char* signal, GVariant* arguments) const {
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, signal, arguments, nullptr);
  }

  // Runs on the host's thread. Only icon registration changes anything; registering a host just
  // gets the empty reply that every method here ends with.
  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An icon names either its object path (on the caller's connection) or a bus name.
      TrayItem item = service[0] == '/' ? TrayItem{sender, service} : TrayItem{service, "/StatusNotifierItem"};
      {
        std::lock_guard lock(self->mutex);
        auto& items = self->items;
        // An icon that registers again is moved to the end instead of being listed twice, so the
        // list stays free of duplicates and its last entry is the latest registration.
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [&](const TrayItem& known) {
                                     return known.bus_name == item.bus_name && known.object_path == item.object_path;
                                   }),
                    items.end());
        items.push_back(item);
      }
      self->changed.notify_all();
      // Sent after the lock is released. The signal joins name and path into one string, such as
      // ":1.42/StatusNotifierItem", the same form the list property uses.
      self->emit("StatusNotifierItemRegistered", g_variant_new("(s)", (item.bus_name + item.object_path).c_str()));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Returns a new value for GDBus to take over, or null with the error set. The icon list is built
  // under the lock, because the test's thread may be copying it.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError** error, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder names;
      g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
      std::lock_guard lock(self->mutex);
      for (const auto& item : self->items) {
        g_variant_builder_add(&names, "s", (item.bus_name + item.object_path).c_str());
      }
      return g_variant_builder_end(&names);
    }
    // Answered as true even though no host has registered, so programs that ask first find a tray
    // present.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
  }

  // A connection that left the bus takes its icons with it.
  static void owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    // The bus reports every change of ownership here; only an empty new owner means that the name
    // is gone. A name that is new or passes to another connection leaves the list alone.
    if (*new_owner != '\0') return;
    std::vector<TrayItem> gone;
    {
      std::lock_guard lock(self->mutex);
      auto& items = self->items;
      // The stable partition keeps the remaining icons oldest first and gathers the departed ones
      // at the end, where they are copied out before being erased. One connection may have had
      // several icons, and each gets its own signal once the lock is free.
      auto first_gone = std::stable_partition(items.begin(), items.end(),
                                              [&](const TrayItem& item) { return item.bus_name != name; });
      gone.assign(first_gone, items.end());
      items.erase(first_gone, items.end());
    }
    for (const auto& item : gone) {
      self->emit("StatusNotifierItemUnregistered", g_variant_new("(s)", (item.bus_name + item.object_path).c_str()));
    }
    if (!gone.empty()) self->changed.notify_all();
  }

  // Asks the icon for its Menu property. The reply wraps the value twice, as a tuple holding a
  // variant, so two steps are needed to reach the path. A path of "/" is treated as having no
  // menu.
  std::string menu_path(const TrayItem& item) const {
    Variant answer = call(item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    Variant boxed = own(g_variant_get_child_value(answer.get(), 0));
    Variant path = own(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(path.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
      throw std::runtime_error("the tray icon's Menu is not an object path");
    }
    const std::string text = g_variant_get_string(path.get(), nullptr);
    if (text == "/") throw std::runtime_error("the tray icon exports no menu");
    return text;
  }

  // Asks for the layout below the root, id 0, at full depth (-1) and with all properties, which an
  // empty name list stands for. Of the reply, child 1 is the root node and child 2 of that is its
  // list of children; submenus further down are not read.
  std::vector<MenuEntry> top_level_entries(const TrayItem& item, const std::string& menu) const {
    GVariantBuilder no_names;
    g_variant_builder_init(&no_names, G_VARIANT_TYPE("as"));
    Variant answer = call(item.bus_name, menu, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(iias)", 0, -1, &no_names), "(u(ia{sv}av))");
    Variant root = own(g_variant_get_child_value(answer.get(), 1));
    Variant children = own(g_variant_get_child_value(root.get(), 2));
    std::vector<MenuEntry> entries;
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
      // Each child arrives boxed in a variant and holds its id, its properties and its own
      // children, in that order.
      Variant boxed = own(g_variant_get_child_value(children.get(), i));
      Variant child = own(g_variant_get_variant(boxed.get()));
      MenuEntry entry;
      Variant id = own(g_variant_get_child_value(child.get(), 0));
      entry.id = g_variant_get_int32(id.get());
      Variant properties = own(g_variant_get_child_value(child.get(), 1));
      GVariantDict dict;
      g_variant_dict_init(&dict, properties.get());
      const gchar* text = nullptr;
      if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.label = text;
      // Properties that are absent keep the defaults, because a failed lookup skips the test of
      // the flag. An entry with only the label "Quit" is therefore usable, while one with only the
      // type "separator" gets an empty label and is not.
      gboolean flag = TRUE;
      if (g_variant_dict_lookup(&dict, "visible", "b", &flag) && !flag) entry.usable = false;
      if (g_variant_dict_lookup(&dict, "enabled", "b", &flag) && !flag) entry.usable = false;
      if (g_variant_dict_lookup(&dict, "type", "&s", &text) && g_strcmp0(text, "separator") == 0) entry.usable = false;
      g_variant_dict_clear(&dict);
      entries.push_back(std::move(entry));
    }
    return entries;
  }
};

// If a step throws, state_ is already complete, so its destructor still runs and releases whatever
// was made up to then.
TrayHost::TrayHost() : state_(std::make_unique<State>()) {
  State& s = *state_;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) fail_with("no session bus", error);
  // A connection of its own, so nothing else in the process shares its handlers or its name.
  s.bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // Freed before the connection is checked, so the failing path releases it too.
  g_free(address);
  if (s.bus == nullptr) fail_with("cannot connect to the session bus", error);
  s.node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (s.node == nullptr) fail_with("the watcher's interface", error);

  // Handlers run on the host's own thread: they are bound to the context current when registered.
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  // Both the exported object and the signal subscription must be made between this push and the
  // pop below; otherwise their handlers would be bound to the constructing thread's context, which
  // the host's loop does not run.
  g_main_context_push_thread_default(s.context);
  static const GDBusInterfaceVTable vtable{&State::method_call, &State::get_property, nullptr, {}};
  s.registration = g_dbus_connection_register_object(s.bus, kWatcherPath, s.node->interfaces[0], &vtable, &s,
                                                     nullptr, &error);
  s.owner_changes = g_dbus_connection_signal_subscribe(s.bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                       "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &State::owner_changed, &s, nullptr);
  g_main_context_pop_thread_default(s.context);
  // Checked only after the pop, so a throw does not leave the caller's thread with the host's
  // context as its default.
  if (s.registration == 0) fail_with("cannot export the watcher", error);
  s.thread = std::thread([&s] {
    g_main_context_push_thread_default(s.context);
    g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.context);
  });

  // The name is claimed last, when the object is exported and its loop has a thread, so a program
  // that sees the name appear can register at once. Without queueing, a name that is already held
  // gives a different result immediately and construction fails, instead of the host waiting in
  // line behind a real desktop's watcher.
  constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1;
  Variant answer = s.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          g_variant_new("(su)", kWatcherName, kDoNotQueue), "(u)");
  guint32 result = 0;
  g_variant_get(answer.get(), "(u)", &result);
  if (result != kPrimaryOwner) throw std::runtime_error("another process holds the tray watcher's name");
}

TrayHost::~TrayHost() = default;

// Finds the icon by asking the bus which process owns each registered name. The newest icon is
// tried first, so if the process registered several, the latest is returned. The deadline is
// tested after a full pass, so even a limit of zero looks once.
TrayItem TrayHost::wait_for_item(pid_t pid, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<TrayItem> items;
    {
      // Works on a copy, because the bus calls below can block and the handlers need the mutex in
      // the meantime.
      std::unique_lock lock(state_->mutex);
      items = state_->items;
    }
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
      GError* error = nullptr;
      GVariant* owner = g_dbus_connection_call_sync(
          state_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetConnectionUnixProcessID", g_variant_new("(s)", item->bus_name.c_str()), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
      if (owner == nullptr) {
        g_clear_error(&error);  // it left the bus meanwhile
        continue;
      }
      guint32 owner_pid = 0;
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
      if (static_cast<pid_t>(owner_pid) == pid) return *item;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the program registered no tray icon (" + std::to_string(items.size()) +
                               " other icons known)");
    }
    std::unique_lock lock(state_->mutex);
    // A change that came between the copy and this wait has already been notified and would be
    // missed, so the wait is cut at 100 ms and the list is read again.
    state_->changed.wait_for(lock, std::chrono::milliseconds(100));
  }
}

// Asks the bus itself rather than the recorded list, so the answer does not depend on whether the
// host's thread has handled the departure yet.
bool TrayHost::on_bus(const TrayItem& item) const {
  Variant answer = state_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                                g_variant_new("(s)", item.bus_name.c_str()), "(b)");
  gboolean owned = FALSE;
  g_variant_get(answer.get(), "(b)", &owned);
  return owned != FALSE;
}

// Gives the labels in menu order and leaves nothing out: hidden and disabled entries are included,
// and an entry without a label, such as a plain separator, appears as an empty string.
std::vector<std::string> TrayHost::menu_labels(const TrayItem& item) const {
  std::vector<std::string> labels;
  for (const auto& entry : state_->top_level_entries(item, state_->menu_path(item))) labels.push_back(entry.label);
  return labels;
}

// Reads the menu afresh for each click, so the id sent belongs to the current layout. The label
// must match exactly, and an unusable entry is passed over in favour of a later usable one with
// the same label.
void TrayHost::click_menu_item(const TrayItem& item, const std::string& label) const {
  const std::string menu = state_->menu_path(item);
  for (const auto& entry : state_->top_level_entries(item, menu)) {
    if (entry.label != label || !entry.usable) continue;
    // The event carries the entry's id, the kind "clicked", an unused value of 0 and the current
    // time in seconds. The call returns when the program has replied to it.
    state_->call(item.bus_name, menu, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0),
                               static_cast<guint32>(std::time(nullptr))),
                 "()");
    return;
  }
  throw std::runtime_error("the tray menu has no usable item \"" + label + "\"");
}

}  // namespace tovan::test::e2e
