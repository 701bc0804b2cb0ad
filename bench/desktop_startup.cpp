// Start-up cost of the real program: the time from starting the process to the page's first paint,
// and the resident memory of the program and its web processes once the page shows; with a saved
// account also the time until the room list shows its rooms, and the memory then. Each start runs
// once with the page in WebKit's sandbox and once without, and the ratio of the two is reported.
// Between them a bare GTK 3 + WebKitGTK window showing a tiny page from a custom scheme starts in
// the same way; the program's figures are also given over that window's first paint.
//
// Every start runs on its own virtual display and its own session bus, with its own unlocked
// gnome-keyring whose files live in the run's home folder. Without an account each start gets a
// fresh folder. With an account, a throw-away homeserver is started once, a user with a few rooms
// and messages is set up on it, the account is signed in once through the core (saved to that
// keyring and the vault), and then every measured start restores it from the same folder.
//
//   desktop_startup [runs] [--no-account | --account]   (the driver; needs Xvfb, dbus-run-session,
//                                                        gnome-keyring-daemon and the test homeserver)
//   desktop_startup --child [rooms]       one measured start (waits for that many rooms when > 0)
//   desktop_startup --baseline            one start of the bare window
//   desktop_startup --prepare             the one sign-in (user from the environment, password on stdin)
//   desktop_startup --restore-only        the core's restore alone, timed (no window)

#include <boost/json.hpp>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/secret.h"
#include "bridge/bridge.h"
#include "core/account_commands.h"
#include "core/application.h"
#include "core/config_files.h"
#include "desktop/platform/desktop_app.h"
#include "desktop/platform/program_core.h"
#include "desktop/platform/secret_service_store.h"
#include "tests/support/homeserver.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr int kRooms = 3;
constexpr int kMessagesPerRoom = 20;

long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The process and every process below it (the web content and network processes).
long tree_resident_kib(int pid) {
  long total = resident_kib(pid);
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    int child = 0;
    while (children >> child) total += tree_resident_kib(child);
  }
  return total;
}

// Calls `body` again in a few milliseconds (the page is polled from the main loop).
void again_soon(const std::shared_ptr<std::function<void()>>& body) {
  g_timeout_add(5, +[](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  }, body.get());
}

struct Measurement {
  std::string first_paint;  // {at, source}
  double sidebar_at = 0;    // epoch milliseconds; 0 without an account
  double rooms_at = 0;
};

// Waits a second for the page to settle, prints the figures and ends the program.
void report_and_end(tovan::desktop::platform::DesktopApp& app, Measurement measurement) {
  auto* pending = new std::pair<tovan::desktop::platform::DesktopApp*, Measurement>(&app, std::move(measurement));
  g_timeout_add(1000, +[](gpointer data) -> gboolean {
    auto* pair = static_cast<std::pair<tovan::desktop::platform::DesktopApp*, Measurement>*>(data);
    std::printf("{\"firstPaint\": %s, \"sidebarShown\": %.3f, \"roomsShown\": %.3f, \"residentKiB\": %ld, "
                "\"hostResidentKiB\": %ld}\n",
                pair->second.first_paint.c_str(), pair->second.sidebar_at, pair->second.rooms_at, tree_resident_kib(::getpid()),
                resident_kib(::getpid()));
    std::fflush(stdout);
    pair->first->end(0);
    delete pair;
    return G_SOURCE_REMOVE;
  }, pending);
}

int child(char* program, int rooms) {
  char* argv[] = {program, nullptr};
  tovan::desktop::platform::RunHooks hooks;
  hooks.make_core = tovan::desktop::platform::create_program_core;
  hooks.after_setup = [rooms](tovan::desktop::platform::DesktopApp& app) {
    auto measurement = std::make_shared<Measurement>();
    auto rooms_poll = std::make_shared<std::function<void()>>();
    *rooms_poll = [&app, rooms, measurement, rooms_poll] {
      // The room list shows once its rows for the account's rooms are in the page.
      app.evaluate(
          // The sidebar shows once the account is restored, before the rooms are known.
          "if (!window.startupSidebarAt && document.querySelector('.sidebar')) window.startupSidebarAt = Date.now();"
          "const rows = document.querySelectorAll('.room-list li.room-row:not(.invitation-row)');"
          "if (rows.length < " + std::to_string(rooms) + ") return null;"
          "return {rooms: Date.now(), sidebar: window.startupSidebarAt || Date.now()};",
          [&app, measurement, rooms_poll](tovan::base::Result<std::string> result) {
            if (!result || *result == "null") return again_soon(rooms_poll);
            auto shown = tovan::base::parse_json(*result);
            if (!shown || !shown->is_object()) return again_soon(rooms_poll);
            measurement->rooms_at = shown->at("rooms").to_number<double>();
            measurement->sidebar_at = shown->at("sidebar").to_number<double>();
            report_and_end(app, *measurement);
          });
    };
    auto paint_poll = std::make_shared<std::function<void()>>();
    *paint_poll = [&app, rooms, measurement, paint_poll, rooms_poll] {
      // The first contentful paint as the engine records it, once the interface has mounted.
      app.evaluate(
          "const app = document.querySelector('#app');"
          "if (!app || app.children.length === 0) return null;"
          "const paint = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');"
          "if (paint) return {at: performance.timeOrigin + paint.startTime, source: 'paint'};"
          "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
          "return {at: Date.now(), source: 'frame'};",
          [&app, rooms, measurement, paint_poll, rooms_poll](tovan::base::Result<std::string> result) {
            if (!result || *result == "null") return again_soon(paint_poll);
            measurement->first_paint = *result;
            if (rooms > 0) return (*rooms_poll)();
            report_and_end(app, *measurement);
          });
    };
    (*paint_poll)();
  };
  return tovan::desktop::platform::run_desktop(1, argv, hooks);
}

// The bare window: GTK 3 and WebKitGTK with a tiny page from a custom scheme, sandboxed as the
// program's page is, polled for its first paint in the same way.
int baseline() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(
      context, "bench",
      +[](WebKitURISchemeRequest* request, gpointer) {
        static const char page[] = "<!doctype html><html><body><p>Start</p></body></html>";
        GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
        webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
        g_object_unref(stream);
      },
      nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
  struct Poll {
    WebKitWebView* view;
    std::string figures;
  };
  static Poll poll{WEBKIT_WEB_VIEW(view), {}};
  static const std::string script =
      "const paint = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');"
      "if (paint) return {at: performance.timeOrigin + paint.startTime, source: 'paint'};"
      "if (!document.body || !document.body.firstChild) return null;"
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "return {at: Date.now(), source: 'frame'};";
  static void (*ask)() = nullptr;
  ask = [] {
    webkit_web_view_call_async_javascript_function(
        poll.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer) {
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
          char* text = value != nullptr ? jsc_value_to_json(value, 0) : nullptr;
          const std::string answer = text != nullptr ? text : "null";
          g_free(text);
          if (value != nullptr) g_object_unref(value);
          if (answer == "null") {
            g_timeout_add(5, +[](gpointer) -> gboolean {
              ask();
              return G_SOURCE_REMOVE;
            }, nullptr);
            return;
          }
          poll.figures = answer;
          g_timeout_add(1000, +[](gpointer) -> gboolean {
            std::printf("{\"firstPaint\": %s, \"sidebarShown\": 0, \"roomsShown\": 0, \"residentKiB\": %ld, "
                        "\"hostResidentKiB\": %ld}\n",
                        poll.figures.c_str(), tree_resident_kib(::getpid()), resident_kib(::getpid()));
            std::fflush(stdout);
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          }, nullptr);
        },
        nullptr);
  };
  ask();
  gtk_main();
  return 0;
}

// Signs the account in through the core as the sign-in page does, lets it sync until the room
// summaries hold every room, then stops and saves as quit does.
int prepare() {
  // Only ever the run's own keyring (the driver's session script sets this), never a user's.
  if (std::getenv("TOVAN_TEST_KEYRING") == nullptr) {
    std::fprintf(stderr, "--prepare runs only inside the measurement's own keyring session\n");
    return 1;
  }
  const char* homeserver = std::getenv("TOVAN_BENCH_HOMESERVER");
  const char* user = std::getenv("TOVAN_BENCH_USER");
  const char* rooms_text = std::getenv("TOVAN_BENCH_ROOMS");
  if (homeserver == nullptr || user == nullptr || rooms_text == nullptr) return 1;
  const std::size_t rooms = std::strtoul(rooms_text, nullptr, 10);
  std::string line;
  std::getline(std::cin, line);
  const auto password = tovan::base::Secret::take(line);

  auto config = tovan::core::config_dir();
  if (!config) return std::fprintf(stderr, "%s\n", config.error().c_str()), 1;
  auto data = tovan::core::data_dir();
  if (!data) return std::fprintf(stderr, "%s\n", data.error().c_str()), 1;
  auto app = tovan::core::create_application(*config, *data, std::make_shared<tovan::desktop::platform::SecretServiceStore>(),
                                             tovan::bridge::create_bridge);
  if (!app) return std::fprintf(stderr, "%s\n", app.error().c_str()), 1;
  auto signed_in = tovan::core::sign_in_account(**app, homeserver, user, password);
  if (!signed_in) return std::fprintf(stderr, "sign-in: %s\n", signed_in.error().c_str()), 1;

  bool listed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!listed && std::chrono::steady_clock::now() < deadline) {
    auto batch = tovan::core::next_events(**app);
    if (!batch) return std::fprintf(stderr, "events: %s\n", batch.error().c_str()), 1;
    // The first sync may come with the sign-in itself; the bridge's room list is what the page asks for.
    auto listed_rooms = (*app)->bridge->command("rooms", json::object());
    if (listed_rooms && listed_rooms->is_array() && listed_rooms->as_array().size() >= rooms) listed = true;
  }
  if (!listed) std::fprintf(stderr, "the room list did not fill in a minute\n");
  auto saved = tovan::core::stop_sync_and_save(**app);
  if (!saved) return std::fprintf(stderr, "save: %s\n", saved.error().c_str()), 1;
  return listed ? 0 : 1;
}

// The core's part of a restoring start, without the window and the page: creating the core and
// restoring the saved account (keyring, vault, the bridge's session), each timed.
int restore_only() {
  if (std::getenv("TOVAN_TEST_KEYRING") == nullptr) return 1;
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  auto config = tovan::core::config_dir();
  if (!config) return 1;
  auto data = tovan::core::data_dir();
  if (!data) return std::fprintf(stderr, "%s\n", data.error().c_str()), 1;
  auto app = tovan::core::create_application(*config, *data, std::make_shared<tovan::desktop::platform::SecretServiceStore>(),
                                             tovan::bridge::create_bridge);
  if (!app) return std::fprintf(stderr, "%s\n", app.error().c_str()), 1;
  const auto created = Clock::now();
  auto restored = tovan::core::restore_saved_account(**app);
  const auto done = Clock::now();
  if (!restored || !restored->contains("account") || restored->at("account").is_null()) {
    return std::fprintf(stderr, "no account restored: %s\n", restored ? "" : restored.error().c_str()), 1;
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("{\"createMs\": %.1f, \"restoreMs\": %.1f}\n", ms(created - began), ms(done - created));
  std::fflush(stdout);
  (void)tovan::core::stop_sync_and_save(**app);
  return 0;
}

// Runs inside the start's own session bus: an unlocked keyring with its files in the run's folder
// (kept between starts), then the command. The keyring's start is not counted: it runs already in
// a user's session.
constexpr const char* kInsideSession = R"(set -u
printf 'startup-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -ge 200 ]; then echo "the Secret Service did not start" >&2; break; fi
  sleep 0.05
done
export TOVAN_TEST_KEYRING=1
echo start $(date +%s%N) >&2
"$@"
status=$?
kill "$keyring" 2>/dev/null
wait "$keyring" 2>/dev/null
exit $status
)";

// Its own virtual display, then its own session bus.
constexpr const char* kSession = R"(set -u
cd "$HOME"
rm -f display
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>display 2>/dev/null &
server=$!
while [ ! -s display ]; do sleep 0.02; done
DISPLAY=:$(head -n1 display) dbus-run-session -- sh "$HOME/inside-session.sh" "$@"
status=$?
kill "$server"
wait "$server" 2>/dev/null
exit $status
)";

struct RunFolder {
  std::string home;
};

std::optional<RunFolder> make_run_folder() {
  char folder[] = "/tmp/tovan-startup-XXXXXX";
  if (mkdtemp(folder) == nullptr) return std::nullopt;
  const std::string home = folder;
  for (const char* sub : {"config", "data", "cache", "run"}) fs::create_directory(home + "/" + sub);
  ::chmod((home + "/run").c_str(), 0700);
  std::ofstream(home + "/session.sh") << kSession;
  std::ofstream(home + "/inside-session.sh") << kInsideSession;
  return RunFolder{home};
}

// The environment of one start in the folder, then the session script with the arguments.
std::string session_command(const RunFolder& run, const std::string& arguments, const std::string& extra_environment) {
  const std::string& h = run.home;
  return "cd " + h + " && env HOME=" + h + " XDG_CONFIG_HOME=" + h + "/config XDG_DATA_HOME=" + h +
         "/data XDG_CACHE_HOME=" + h + "/cache XDG_RUNTIME_DIR=" + h + "/run WEBKIT_DISABLE_COMPOSITING_MODE=1 " +
         extra_environment + " sh " + h + "/session.sh " + arguments;
}

struct Figures {
  double paint_ms = 0;
  double sidebar_ms = 0;
  double rooms_ms = 0;
  long resident_kib = 0;
  long host_kib = 0;
};

// One measured start of the program in the folder.
// rooms < 0: the bare window.
std::optional<Figures> measure(const RunFolder& run, int rooms, const std::string& extra_environment, int number) {
  const std::string self = fs::canonical("/proc/self/exe");
  const std::string mode = rooms < 0 ? " --baseline" : " --child " + std::to_string(rooms);
  const std::string command = session_command(run, self + mode, extra_environment) + " 2>" + run.home + "/starts";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  std::ifstream starts(run.home + "/starts");
  std::string line;
  double started = 0;
  std::string errors;
  while (std::getline(starts, line)) {
    if (line.rfind("start ", 0) == 0) started = std::stod(line.substr(6)) / 1e6;
    else errors += line + "\n";
  }
  std::string figures;
  std::istringstream lines(output);
  while (std::getline(lines, line)) {
    if (line.rfind("{", 0) == 0) figures = line;
  }
  auto parsed = tovan::base::parse_json(figures);
  if (!parsed || !parsed->is_object() || started == 0) {
    std::fprintf(stderr, "run %d gave no figures: %s\n%s", number, output.c_str(), errors.c_str());
    return std::nullopt;
  }
  Figures out;
  out.paint_ms = parsed->at("firstPaint").at("at").to_number<double>() - started;
  const double rooms_at = parsed->at("roomsShown").to_number<double>();
  out.rooms_ms = rooms_at > 0 ? rooms_at - started : 0;
  const double sidebar_at = parsed->at("sidebarShown").to_number<double>();
  out.sidebar_ms = sidebar_at > 0 ? sidebar_at - started : 0;
  out.resident_kib = parsed->at("residentKiB").to_number<long>();
  out.host_kib = parsed->at("hostResidentKiB").to_number<long>();
  std::printf("run %d%s: first paint %.0f ms after start (%s)", number, rooms < 0 ? " (bare window)" : "", out.paint_ms,
              std::string(parsed->at("firstPaint").at("source").as_string()).c_str());
  if (rooms > 0) std::printf(", account shown %.0f ms, room list %.0f ms", out.sidebar_ms, out.rooms_ms);
  std::printf("; resident %ld KiB with the web processes, %ld KiB the program alone\n", out.resident_kib, out.host_kib);
  std::fflush(stdout);
  return out;
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_medians(const char* title, const std::vector<Figures>& all, bool with_rooms) {
  std::vector<double> paint, sidebar, rooms;
  std::vector<long> memory, host;
  for (const auto& f : all) {
    paint.push_back(f.paint_ms);
    sidebar.push_back(f.sidebar_ms);
    rooms.push_back(f.rooms_ms);
    memory.push_back(f.resident_kib);
    host.push_back(f.host_kib);
  }
  std::printf("median %s: first paint %.0f ms", title, median(paint));
  if (with_rooms) std::printf(", account shown %.0f ms, room list %.0f ms", median(sidebar), median(rooms));
  std::printf(", resident %ld KiB with the web processes, %ld KiB the program alone (%zu runs)\n", median(memory),
              median(host), all.size());
  std::fflush(stdout);
}

// The page's web process in WebKit's sandbox (as the program always starts) against the same build
// with WebKit's switch set, started in turns so that both meet the same machine load.
const char* const kUnsandboxed = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1";

void print_sandbox_cost(const std::vector<Figures>& sandboxed, const std::vector<Figures>& unsandboxed, bool with_rooms) {
  auto ratio = [&](double Figures::*field) {
    std::vector<double> a, b;
    for (const auto& f : sandboxed) a.push_back(f.*field);
    for (const auto& f : unsandboxed) b.push_back(f.*field);
    return median(a) / std::max(1.0, median(b));
  };
  std::printf("sandboxed / unsandboxed: first paint %.2f", ratio(&Figures::paint_ms));
  if (with_rooms) std::printf(", room list %.2f", ratio(&Figures::rooms_ms));
  std::printf(" (target: at most 1.15)\n");
  std::fflush(stdout);
}

// The program's figures over the bare window's first paint, measured in turns with it.
void print_baseline_ratios(const std::vector<Figures>& program, const std::vector<Figures>& bare, bool with_rooms) {
  std::vector<double> bare_paint;
  for (const auto& f : bare) bare_paint.push_back(f.paint_ms);
  const double base = std::max(1.0, median(bare_paint));
  auto over = [&](double Figures::*field) {
    std::vector<double> values;
    for (const auto& f : program) values.push_back(f.*field);
    return median(values) / base;
  };
  std::printf("bare window: first paint %.0f ms (%zu runs); over it: first paint %.2f", base, bare.size(),
              over(&Figures::paint_ms));
  if (with_rooms)
    std::printf(", account shown %.2f, room list %.2f", over(&Figures::sidebar_ms), over(&Figures::rooms_ms));
  std::printf(" (targets: first paint at most 1.3%s)\n", with_rooms ? ", room list at most 1.6" : "");
  std::fflush(stdout);
}

int measure_without_account(int runs) {
  std::vector<Figures> all, unsandboxed, bare;
  for (int i = 0; i < runs; ++i) {
    for (int kind : {0, 1, 2}) {  // sandboxed, unsandboxed, the bare window
      auto run = make_run_folder();  // a fresh configuration every time
      if (!run) return 1;
      auto figures = measure(*run, kind == 2 ? -1 : 0, kind == 1 ? kUnsandboxed : "", i + 1);
      fs::remove_all(run->home);
      if (!figures) return 1;
      (kind == 0 ? all : kind == 1 ? unsandboxed : bare).push_back(*figures);
    }
  }
  print_medians("without an account", all, false);
  print_medians("without an account, unsandboxed", unsandboxed, false);
  print_sandbox_cost(all, unsandboxed, false);
  print_baseline_ratios(all, bare, false);
  return 0;
}

// Sets the scene on a throw-away homeserver, signs in once, then measures the restoring starts.
int measure_with_account(int runs) {
  auto run = make_run_folder();
  if (!run) return 1;
  const char* home = std::getenv("HOME");
  const std::string python = std::string(home != nullptr ? home : "") + "/.cache/tovan-chat/synapse-venv/bin/python";
  const std::string server_dir = run->home + "/homeserver";
  int status = 1;
  [&] {
    const std::string start = python + " " TOVAN_SOURCE_DIR "/scripts/homeserver start --dir " + server_dir +
                              " --watch-pid " + std::to_string(::getpid()) + " >/dev/null";
    if (std::system(start.c_str()) != 0) {
      std::fprintf(stderr, "the homeserver did not start (%s)\n", start.c_str());
      return;
    }
    ::setenv("TOVAN_TEST_HOMESERVER", (server_dir + "/homeserver.json").c_str(), 1);
    auto server = tovan::test::running_homeserver();
    if (!server) return (void)std::fprintf(stderr, "%s\n", server.error().c_str());
    auto user = tovan::test::register_user(*server, "startup");
    if (!user) return (void)std::fprintf(stderr, "%s\n", user.error().c_str());
    for (int r = 0; r < kRooms; ++r) {
      auto room = tovan::test::create_room(*server, *user, json::object{{"name", "Start-up room " + std::to_string(r + 1)},
                                                                       {"preset", "private_chat"}});
      if (!room) return (void)std::fprintf(stderr, "%s\n", room.error().c_str());
      for (int m = 0; m < kMessagesPerRoom; ++m) {
        auto sent = tovan::test::send_text(*server, *user, *room, "Message " + std::to_string(m + 1) + " in room " +
                                                                     std::to_string(r + 1));
        if (!sent) return (void)std::fprintf(stderr, "%s\n", sent.error().c_str());
      }
    }

    const std::string environment = "TOVANCHAT_ALLOW_INSECURE_LOCAL_HOMESERVER=1";
    const std::string prepare = session_command(*run, std::string(fs::canonical("/proc/self/exe")) + " --prepare",
                                                environment + " TOVAN_BENCH_HOMESERVER=" + server->base_url +
                                                    " TOVAN_BENCH_USER=" + user->user_id +
                                                    " TOVAN_BENCH_ROOMS=" + std::to_string(kRooms)) +
                                " >" + run->home + "/prepare.log 2>&1";
    FILE* pipe = popen(prepare.c_str(), "w");
    if (pipe == nullptr) return;
    std::fprintf(pipe, "%s\n", user->password.c_str());
    if (pclose(pipe) != 0) {
      std::ifstream log(run->home + "/prepare.log");
      std::stringstream text;
      text << log.rdbuf();
      std::fprintf(stderr, "the sign-in failed:\n%s", text.str().c_str());
      return;
    }

    std::vector<Figures> all, unsandboxed, bare;
    for (int i = 0; i < runs; ++i) {
      for (int kind : {0, 1, 2}) {  // sandboxed, unsandboxed, the bare window
        auto figures = measure(*run, kind == 2 ? -1 : kRooms, kind == 1 ? environment + " " + kUnsandboxed : environment,
                               i + 1);
        if (!figures) return;
        (kind == 0 ? all : kind == 1 ? unsandboxed : bare).push_back(*figures);
      }
    }
    print_medians("with a saved account", all, true);
    print_medians("with a saved account, unsandboxed", unsandboxed, true);
    print_sandbox_cost(all, unsandboxed, true);
    print_baseline_ratios(all, bare, true);
    std::vector<double> create_ms, restore_ms;
    for (int i = 0; i < runs; ++i) {
      const std::string command =
          session_command(*run, std::string(fs::canonical("/proc/self/exe")) + " --restore-only", environment) +
          " 2>>" + run->home + "/restore.log";
      std::string output;
      if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        pclose(pipe);
      }
      auto parsed = tovan::base::parse_json(output);
      if (!parsed || !parsed->is_object()) return (void)std::fprintf(stderr, "the core's restore failed\n");
      create_ms.push_back(parsed->at("createMs").to_number<double>());
      restore_ms.push_back(parsed->at("restoreMs").to_number<double>());
    }
    std::printf("median of the core alone: creating it %.0f ms, restoring the account %.0f ms (%d runs)\n",
                median(create_ms), median(restore_ms), runs);
    // The registration's session and the one sign-in: a start that signed in again instead of
    // restoring would have measured something else.
    auto devices = tovan::test::client_call(*server, *user, "GET", "/_matrix/client/v3/devices");
    if (!devices) return (void)std::fprintf(stderr, "%s\n", devices.error().c_str());
    if (devices->at("devices").as_array().size() != 2) {
      std::fprintf(stderr, "the starts made new sessions: %zu devices\n", devices->at("devices").as_array().size());
      return;
    }
    status = 0;
  }();
  std::system((python + " " TOVAN_SOURCE_DIR "/scripts/homeserver stop --dir " + server_dir + " >/dev/null 2>&1").c_str());
  fs::remove_all(run->home);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return child(argv[0], argc > 2 ? std::atoi(argv[2]) : 0);
  if (argc > 1 && std::string(argv[1]) == "--baseline") return baseline();
  if (argc > 1 && std::string(argv[1]) == "--prepare") return prepare();
  if (argc > 1 && std::string(argv[1]) == "--restore-only") return restore_only();
  int runs = 5;
  bool without = true;
  bool with = true;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--no-account") with = false;
    else if (argument == "--account") without = false;
    else runs = std::max(1, std::atoi(argv[i]));
  }
  std::printf("load average: ");
  std::ifstream load("/proc/loadavg");
  std::string figures;
  std::getline(load, figures);
  std::printf("%s\n", figures.c_str());
  if (without && measure_without_account(runs) != 0) return 1;
  if (with && measure_with_account(runs) != 0) return 1;
  return 0;
}
