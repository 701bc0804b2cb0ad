// The desktop's services as tests run them: quiet child processes, a PulseAudio server with a null
// sink on a private socket, and python3-dbusmock's notification daemon on the test's session bus,
// whose recorded Notify calls and emitted signals stand in for the user's popups and clicks.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovan::test {

// Starts `argv` (looked up on PATH) with its output thrown away: the mock logs every call, and a
// megabyte body would flood the test's output.
inline pid_t start_quietly(std::vector<std::string> argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  return pid;
}

inline void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// A PulseAudio server of the test's own, playing into the null sink "tovan" (its monitor is
// "tovan.monitor"), reachable only through `socket`; with `sink` false it has no output device at all.
inline std::vector<std::string> pulse_server_command(const std::string& socket, bool sink = true) {
  std::vector<std::string> command = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                      "-F", "/dev/null",
                                      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket};
  if (sink) command.push_back("--load=module-null-sink sink_name=tovan");
  return command;
}

inline std::vector<std::string> notification_mock_command(const std::string& capabilities) {
  return {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon",
          "-p", "{\"capabilities\": \"" + capabilities + "\"}"};
}

// Whether a notification server holds its name on `bus` now.
inline bool notification_server_present(GDBusConnection* bus) {
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner",
                                                 g_variant_new("(s)", "org.freedesktop.Notifications"), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (answer == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned != FALSE;
}

// GNOME's switch for this program's popups (its "enable" key) in the desktop settings this process
// uses; null when gsettings-desktop-schemas is missing. The caller unrefs it.
inline GSettings* gnome_notification_switch() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source == nullptr ? nullptr
                        : g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications.application", TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* settings =
      g_settings_new_full(schema, nullptr, "/org/gnome/desktop/notifications/application/io-tovanchat-desktop/");
  g_settings_schema_unref(schema);
  return settings;
}

// A call to the mock's own control interface; the answer is the caller's to unref (null on failure).
inline GVariant* notification_mock_call(GDBusConnection* bus, const char* method, GVariant* parameters) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.DBus.Mock", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     5000, nullptr, nullptr);
}

// The arguments of one Notify call the mock recorded.
struct NotifyCall {
  std::uint32_t number = 0;  // the mock numbers its popups 1, 2, ... in call order
  std::string icon, summary, body, desktop_entry;
  bool suppress_sound = false;
  std::vector<std::string> actions;
};

// Every Notify call so far, oldest first.
inline std::vector<NotifyCall> notify_calls(GDBusConnection* bus) {
  std::vector<NotifyCall> out;
  GVariant* answer = notification_mock_call(bus, "GetMethodCalls", g_variant_new("(s)", "Notify"));
  if (answer == nullptr) return out;
  GVariant* calls = g_variant_get_child_value(answer, 0);
  for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
    GVariant* call = g_variant_get_child_value(calls, i);
    GVariant* args = g_variant_get_child_value(call, 1);
    auto arg = [&](gsize n) {
      GVariant* boxed = g_variant_get_child_value(args, n);
      GVariant* value = g_variant_get_variant(boxed);
      g_variant_unref(boxed);
      return value;
    };
    auto text = [&](gsize n) {
      GVariant* v = arg(n);
      std::string s = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      return s;
    };
    NotifyCall n;
    n.number = static_cast<std::uint32_t>(i + 1);
    n.icon = text(2);
    n.summary = text(3);
    n.body = text(4);
    GVariant* actions = arg(5);
    for (gsize a = 0; a < g_variant_n_children(actions); ++a) {
      GVariant* item = g_variant_get_child_value(actions, a);
      n.actions.emplace_back(g_variant_get_string(item, nullptr));
      g_variant_unref(item);
    }
    g_variant_unref(actions);
    GVariant* hints = arg(6);
    if (GVariant* entry = g_variant_lookup_value(hints, "desktop-entry", G_VARIANT_TYPE_STRING)) {
      n.desktop_entry = g_variant_get_string(entry, nullptr);
      g_variant_unref(entry);
    }
    if (GVariant* quiet = g_variant_lookup_value(hints, "suppress-sound", G_VARIANT_TYPE_BOOLEAN)) {
      n.suppress_sound = g_variant_get_boolean(quiet) != FALSE;
      g_variant_unref(quiet);
    }
    g_variant_unref(hints);
    g_variant_unref(args);
    g_variant_unref(call);
    out.push_back(std::move(n));
  }
  g_variant_unref(calls);
  g_variant_unref(answer);
  return out;
}

// Has the mock emit one of the daemon's signals, as the desktop does on a click or a close.
inline bool emit_notification_signal(GDBusConnection* bus, const char* signal, const char* signature,
                                     const std::vector<GVariant*>& values) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  for (GVariant* v : values) g_variant_builder_add(&args, "v", v);
  GVariant* answer = notification_mock_call(
      bus, "EmitSignal", g_variant_new("(sssav)", "org.freedesktop.Notifications", signal, signature, &args));
  if (answer == nullptr) return false;
  g_variant_unref(answer);
  return true;
}

}  // namespace tovan::test
