#include "desktop/platform/desktop_notifications.h"

#include <boost/json.hpp>
#include <gio/gio.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/loaded_library.h"
#include "base/lockable.h"
#include "core/sounds.h"
#include "core/wav_format.h"
#include "desktop/core_port.h"
#include "desktop/embedded_assets.h"
#include "desktop/host_shell.h"
#include "desktop/notification_text.h"
#include "desktop/startup.h"

namespace tovan::desktop::platform {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;
constexpr std::size_t kRecentLimit = 64;
constexpr auto kRecentAge = std::chrono::seconds(120);

struct RecentPopup {
  std::chrono::steady_clock::time_point shown_at;
  std::uint32_t id = 0;
  json::value payload;
};

// The panel of this desktop's notification settings, as an argument vector; empty when unknown.
std::vector<std::string> settings_panel() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string names = desktop != nullptr ? desktop : "";
  struct Panel {
    std::string_view desktop;
    std::vector<std::string> argv;
  };
  const std::vector<Panel> panels = {{"GNOME", {"gnome-control-center", "notifications"}},
                                     {"KDE", {"systemsettings", "kcm_notifications"}},
                                     {"XFCE", {"xfce4-notifyd-config"}}};
  std::size_t start = 0;
  while (start <= names.size()) {
    const std::size_t end = std::min(names.find(':', start), names.size());
    const std::string_view name = std::string_view(names).substr(start, end - start);
    for (const auto& panel : panels) {
      if (name != panel.desktop) continue;
      gchar* found = g_find_program_in_path(panel.argv[0].c_str());
      if (found == nullptr) return {};
      g_free(found);
      return panel.argv;
    }
    start = end + 1;
  }
  return {};
}

// GNOME's per-application switch: false when it is off for us, nullopt when there is none.
std::optional<bool> gnome_switch() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications.application", TRUE);
  if (schema == nullptr) return std::nullopt;
  std::optional<bool> enabled;
  if (g_settings_schema_has_key(schema, "enable")) {
    GSettings* settings =
        g_settings_new_full(schema, nullptr, "/org/gnome/desktop/notifications/application/io-tovanchat-desktop/");
    enabled = g_settings_get_boolean(settings, "enable") != FALSE;
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return enabled;
}

std::string error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  gchar* remote = g_dbus_error_get_remote_error(error);
  if (remote != nullptr) {
    g_free(remote);
    g_dbus_error_strip_remote_error(error);
  }
  std::string text = error->message;
  g_error_free(error);
  return text;
}

class DesktopNotifications final : public Notifications, public std::enable_shared_from_this<DesktopNotifications> {
 public:
  explicit DesktopNotifications(NotificationSetup setup) : setup_(std::move(setup)) {
    json::object status;
    status["platform"] = "linux";
    status["identity"] = kNotificationIdentity;
    status["registered"] = false;
    status["submitted"] = 0;
    status["failed"] = 0;
    status["lastError"] = nullptr;
    (void)status_.with([&](json::object& s) { s = std::move(status); });
  }

  ~DesktopNotifications() override {
    if (bus_ == nullptr) return;
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    g_object_unref(bus_);
  }

  void start() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      report(std::string(kPopupRefused) + error_text(error), false);
    } else {
      auto* weak = new std::weak_ptr<DesktopNotifications>(weak_from_this());
      const auto free_weak = [](gpointer data) { delete static_cast<std::weak_ptr<DesktopNotifications>*>(data); };
      // The bus matches the well-known name against its present owner: only the server's own
      // signals arrive here.
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus_, kBusName, kInterface, "ActionInvoked", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_signal,
          weak, free_weak));
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus_, kBusName, kInterface, "NotificationClosed", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &on_signal, new std::weak_ptr<DesktopNotifications>(weak_from_this()), free_weak));
    }
    auto registered = register_identity();
    if (!registered) {
      report(registered.error(), false);
      return;
    }
    (void)status_.with([](json::object& s) { s["registered"] = true; });
  }

  void show_message_notification(const json::array& items, std::uint64_t epoch) override {
    auto self = shared_from_this();
    json::array copy = items;
    on_main([self, copy = std::move(copy), epoch] {
      for (const auto& item : copy) {
        if (self->setup_.core->epoch() != epoch) return;
        json::object payload = item.is_object() ? item.get_object() : json::object();
        payload["epoch"] = epoch;
        self->show(json::value(std::move(payload)), nullptr);
        if (self->setup_.sounds) self->setup_.sounds->play_notification_sound();
      }
    });
  }

  void test_notification(Reply reply) override {
    json::object payload;
    payload["title"] = "Tovan Chat notification test";
    payload["body"] = "Check for this popup and your chosen sound.";
    payload["roomId"] = nullptr;
    payload["eventId"] = nullptr;
    payload["epoch"] = setup_.core->epoch();
    auto self = shared_from_this();
    show(json::value(std::move(payload)), [self, reply = std::move(reply)](base::Status shown) {
      if (!shown) return reply(shown.failure());
      if (self->setup_.sounds) self->setup_.sounds->play_notification_sound();
      reply(json::value(nullptr));
    });
  }

  void notification_status(Reply reply) override {
    auto copied = status_.with([](json::object& s) { return s; });
    json::object status = copied ? *copied : json::object{{"platform", "linux"}};
    status["settingsPanel"] = !settings_panel().empty();
    if (bus_ == nullptr) return reply(unavailable(std::move(status)));
    auto self = shared_from_this();
    call("GetServerInformation", nullptr, [self, status, reply](GVariant* answer, std::string) mutable {
      if (answer == nullptr) return reply(unavailable(std::move(status)));
      if (gnome_switch() == std::optional<bool>(false)) {
        status["setting"] = 1;
        status["blockedReason"] = kNotificationsTurnedOff;
      } else {
        status["setting"] = 0;
        status["blockedReason"] = nullptr;
      }
      reply(json::value(std::move(status)));
    });
  }

  void open_notification_settings(Reply reply) override {
    const auto panel = settings_panel();
    if (panel.empty()) return reply(base::fail("This desktop has no notification settings that Tovan Chat can open"));
    std::vector<gchar*> argv;
    for (const auto& part : panel) argv.push_back(const_cast<gchar*>(part.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
      std::string text = error->message;
      g_error_free(error);
      return reply(base::fail(text));
    }
    reply(json::value(nullptr));
  }

 private:
  using Answer = std::function<void(GVariant* answer, std::string error)>;

  static base::Result<json::value> unavailable(json::object status) {
    status["setting"] = nullptr;
    status["availabilityError"] = kNoNotificationService;
    status.erase("blockedReason");
    return json::value(std::move(status));
  }

  // Runs the work on the main loop's context: the bus's replies and signals arrive there.
  static void on_main(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // An asynchronous call to the server with the time-out; the answer (or null and the bus's text)
  // reaches `done` on the main loop. Main thread.
  void call(const char* method, GVariant* parameters, Answer done) {
    auto* boxed = new Answer(std::move(done));
    g_dbus_connection_call(
        bus_, kBusName, kObjectPath, kInterface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
          GError* error = nullptr;
          GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (value == nullptr) return (*answer)(nullptr, error_text(error));
          (*answer)(value, {});
          g_variant_unref(value);
        },
        boxed);
  }

  // Shows the payload's popup; `done` (may be empty) learns whether the server took it. Any thread.
  void show(json::value payload, std::function<void(base::Status)> done) {
    auto self = shared_from_this();
    on_main([self, payload = std::move(payload), done = std::move(done)]() mutable {
      self->show_on_main(std::move(payload), std::move(done));
    });
  }

  void show_on_main(json::value payload, std::function<void(base::Status)> done) {
    auto self = shared_from_this();
    auto fail = [self, done](std::string text) {
      self->report(text, true);
      if (done) done(base::fail(text));
    };
    if (bus_ == nullptr) return fail(std::string(kPopupRefused) + std::string(kNoNotificationService));
    const bool registered = status_.with([](json::object& s) { return s["registered"] == json::value(true); })
                                .value_or(false);
    if (!registered) {
      auto again = register_identity();
      if (!again) return fail(again.error());
      (void)status_.with([](json::object& s) { s["registered"] = true; });
    }
    // A desktop that blocks our popups would drop them unseen: none is sent, and the reason is told.
    if (gnome_switch() == std::optional<bool>(false)) return fail(std::string(kNotificationsTurnedOff));
    call("GetCapabilities", nullptr, [self, payload, done, fail](GVariant* answer, std::string error) mutable {
      if (answer == nullptr) return fail(std::string(kPopupRefused) + error);
      bool body_markup = false;
      GVariant* list = g_variant_get_child_value(answer, 0);
      gsize count = 0;
      const gchar** names = g_variant_get_strv(list, &count);
      for (gsize i = 0; i < count; ++i) body_markup = body_markup || std::strcmp(names[i], "body-markup") == 0;
      g_free(names);
      g_variant_unref(list);
      self->notify(std::move(payload), body_markup, std::move(done), std::move(fail));
    });
  }

  void notify(json::value payload, bool body_markup, std::function<void(base::Status)> done,
              std::function<void(std::string)> fail) {
    const PopupText text = popup_text(payload, body_markup);
    (void)status_.with([](json::object& s) { s["lastError"] = nullptr; });
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kNotificationIdentity.data()));
    // The program plays its own sound.
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Tovan Chat", 0u, icon_path_.c_str(), text.summary.c_str(),
                                         text.body.c_str(), &actions, &hints, -1);
    auto self = shared_from_this();
    call("Notify", parameters, [self, payload = std::move(payload), done, fail](GVariant* answer, std::string error) {
      if (answer == nullptr) return fail(std::string(kPopupRefused) + error);
      guint32 id = 0;
      g_variant_get(answer, "(u)", &id);
      self->remember(id, payload);
      (void)self->status_.with([](json::object& s) {
        const auto* n = s.if_contains("submitted");
        s["submitted"] = n != nullptr && n->is_uint64() ? n->get_uint64() + 1
                         : n != nullptr && n->is_int64() && n->get_int64() >= 0
                             ? static_cast<std::uint64_t>(n->get_int64()) + 1
                             : 1;
      });
      if (done) done({});
    });
  }

  void remember(std::uint32_t id, const json::value& payload) {
    (void)recent_.with([&](std::deque<RecentPopup>& recent) {
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(recent, [&](const RecentPopup& r) { return r.shown_at <= now && now - r.shown_at >= kRecentAge; });
      if (recent.size() >= kRecentLimit) recent.pop_front();
      recent.push_back({now, id, payload});
    });
  }

  void forget(std::uint32_t id) {
    (void)recent_.with([&](std::deque<RecentPopup>& recent) {
      std::erase_if(recent, [&](const RecentPopup& r) { return r.id == id; });
    });
  }

  void clicked(std::uint32_t id) {
    auto found = recent_.with([&](std::deque<RecentPopup>& recent) -> std::optional<json::value> {
      for (const auto& r : recent) {
        if (r.id == id) return r.payload;
      }
      return std::nullopt;
    });
    if (!found || !*found) return;
    const json::value& payload = **found;
    const auto* epoch = payload.as_object().if_contains("epoch");
    const bool current = epoch != nullptr && ((epoch->is_uint64() && epoch->get_uint64() == setup_.core->epoch()) ||
                                              (epoch->is_int64() && epoch->get_int64() >= 0 &&
                                               static_cast<std::uint64_t>(epoch->get_int64()) == setup_.core->epoch()));
    if (!current) return;
    setup_.shell.show_window(true, true);
    setup_.shell.emit("notification-open", payload);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer data) {
    auto self = static_cast<std::weak_ptr<DesktopNotifications>*>(data)->lock();
    if (!self) return;
    guint32 id = 0;
    if (std::strcmp(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      if (std::strcmp(action, "default") == 0) self->clicked(id);
    } else if (std::strcmp(signal, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      self->forget(id);
    }
  }

  void report(const std::string& text, bool emit) {
    (void)status_.with([&](json::object& s) {
      s["lastError"] = text;
      const auto* n = s.if_contains("failed");
      s["failed"] = n != nullptr && n->is_uint64() ? n->get_uint64() + 1
                    : n != nullptr && n->is_int64() && n->get_int64() >= 0
                        ? static_cast<std::uint64_t>(n->get_int64()) + 1
                        : 1;
    });
    if (emit) setup_.shell.emit("notification-error", json::value(text));
  }

  // The icon file, rewritten when it differs from the built-in picture, and a desktop entry for
  // our identity when the desktop's data folders hold none.
  base::Status register_identity() {
    auto asset = find_embedded_asset("/notification-icon.png");
    if (!asset) return base::fail("The notification icon is missing from the program");
    auto picture = decompress_asset(*asset);
    if (!picture) return picture.failure();
    std::error_code error;
    fs::create_directories(setup_.data_dir, error);
    if (error) return base::fail(error.message());
    const fs::path icon = setup_.data_dir / "notification-icon.png";
    auto present = base::read_file(icon, picture->size(), "differs");
    if (!present || *present != *picture) {
      auto written = base::write_file_atomic(icon, *picture);
      if (!written) return written;
    }
    icon_path_ = icon.string();
    return ensure_desktop_entry();
  }

  base::Status ensure_desktop_entry() {
    const std::string file_name = std::string(kNotificationIdentity) + ".desktop";
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
      if (fs::exists(fs::path(*dir) / "applications" / file_name)) return {};
    }
    const fs::path own = fs::path(g_get_user_data_dir()) / "applications" / file_name;
    std::error_code error;
    if (fs::exists(own, error)) return {};
    fs::create_directories(own.parent_path(), error);
    if (error) return base::fail(error.message());
    std::string entry = "[Desktop Entry]\nType=Application\nName=Tovan Chat\nExec=" +
                        quote_exec_argument(setup_.program.string()) + "\nIcon=" + icon_path_ +
                        "\nNoDisplay=true\nX-TovanChat-Generated=true\n";
    return base::write_file_atomic(own, entry);
  }

  NotificationSetup setup_;
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;
  std::string icon_path_;  // set by register_identity, main thread
  base::Lockable<std::deque<RecentPopup>> recent_{"Notification state unavailable"};
  base::Lockable<json::object> status_{"Notification status unavailable"};
};

}  // namespace

std::shared_ptr<Notifications> create_desktop_notifications(NotificationSetup setup) {
  auto notifications = std::make_shared<DesktopNotifications>(std::move(setup));
  notifications->start();
  return notifications;
}

base::Result<fs::path> sounds_dir_for(const fs::path& program) {
  if (!program.has_parent_path()) return base::fail("Missing executable directory");
  const fs::path folder = program.parent_path();
  std::error_code error;
  if (fs::is_directory(folder / "sounds", error)) return folder / "sounds";
  // The installed tree's share folder; used even when it is missing, and the player says so.
  return folder.parent_path() / "share" / "tovan-chat" / "sounds";
}

base::Result<fs::path> program_sounds_dir() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return base::fail(error.message());
  return sounds_dir_for(program);
}

namespace {

// The sound server's client library and the codecs it brings are loaded when a sound first plays,
// not at every start: most starts play none, and they cost the start about a megabyte resident.
struct SoundClient {
  decltype(&pa_simple_new) open = nullptr;
  decltype(&pa_simple_write) write = nullptr;
  decltype(&pa_simple_drain) drain = nullptr;
  decltype(&pa_simple_free) close = nullptr;
  decltype(&pa_strerror) describe = nullptr;
};

base::Result<const SoundClient*> sound_client() {
  static const base::Result<SoundClient> loaded = []() -> base::Result<SoundClient> {
    const auto library = base::LoadedLibrary::open("libpulse-simple.so.0");
    if (!library) return base::fail("No audio output: the sound server's client library is missing");
    SoundClient client;
    // pa_strerror is defined by the library it depends on, which the handle's lookup covers.
    if (!library->bind(client.open, "pa_simple_new") || !library->bind(client.write, "pa_simple_write") ||
        !library->bind(client.drain, "pa_simple_drain") || !library->bind(client.close, "pa_simple_free") ||
        !library->bind(client.describe, "pa_strerror")) {
      return base::fail("No audio output: the sound server's client library is incomplete");
    }
    return client;
  }();
  if (!loaded) return loaded.failure();
  return &*loaded;
}

}  // namespace

base::Status play_sound_bytes(const std::vector<std::uint8_t>& bytes) {
  auto layout = core::read_wav_layout(bytes.data(), bytes.size());
  if (!layout) return base::fail("Failed to decode audio");
  auto client = sound_client();
  if (!client) return client.failure();
  const SoundClient& pa = **client;
  pa_sample_spec spec{};
  spec.format = layout->bits_per_sample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
  spec.rate = layout->sample_rate;
  spec.channels = static_cast<std::uint8_t>(layout->channels);
  int error = 0;
  pa_simple* stream =
      pa.open(nullptr, "Tovan Chat", PA_STREAM_PLAYBACK, nullptr, "Notification sound", &spec, nullptr, nullptr, &error);
  // The server answered but has no sink to play into.
  if (stream == nullptr && error == PA_ERR_NOENTITY) return base::fail("No output device");
  if (stream == nullptr) return base::fail(std::string("No audio output: ") + pa.describe(error));
  const bool written = pa.write(stream, bytes.data() + layout->data_offset, layout->data_size, &error) >= 0 &&
                       pa.drain(stream, &error) >= 0;
  pa.close(stream);
  if (!written) return base::fail(std::string("No audio output: ") + pa.describe(error));
  return {};
}

}  // namespace tovan::desktop::platform
