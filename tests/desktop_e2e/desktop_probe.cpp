// Drives the desktop program under a display server: the real host (window, web view, asset scheme,
// command channel, tray, quit flow) with a scripted core, one scenario per run. Prints "PASS" and
// exits 0, or prints what failed and exits 1.
//
//   desktop_probe <scenario> [program arguments...]

#include <boost/json.hpp>
#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include <thread>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/config_files.h"
#include "core/images.h"
#include "core/update_check.h"
#include "base/user_folders.h"
#include "desktop/desktop_state.h"
#include "desktop/media_access.h"
#include "desktop/platform/desktop_app.h"
#include "desktop/platform/program_core.h"
#include "desktop/platform/web_sandbox.h"
#include "tests/desktop/fake_core.h"
#include "tests/support/desktop_services.h"
#include "tests/support/web_sandbox_facts.h"
#include "tests/support/test_pictures.h"

namespace {

using tovan::desktop::platform::DesktopApp;
namespace json = boost::json;

// Says on standard output when the core was asked to save, since the process ends right after.
class ProbeCore : public tovan::desktop::testing::FakeCore {
 public:
  using FakeCore::FakeCore;
  tovan::base::Status stop_sync_and_save() override {
    auto done = FakeCore::stop_sync_and_save();
    std::puts("core saved");
    std::fflush(stdout);
    return done;
  }
};

std::shared_ptr<ProbeCore> fake;
std::vector<std::string> failures;

// Standard error of this process (and of the programs it starts), kept while it still reaches the
// terminal; for the scenarios that check what the program says there.
std::mutex errors_mutex;
std::string errors_seen;

void capture_errors() {
  int ends[2];
  if (::pipe(ends) != 0) return;
  const int terminal = ::dup(2);
  ::dup2(ends[1], 2);
  ::close(ends[1]);
  std::thread([from = ends[0], terminal] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) {
      if (::write(terminal, buffer, static_cast<std::size_t>(n)) < 0) {
        // the terminal went away; keep collecting
      }
      std::lock_guard lock(errors_mutex);
      errors_seen.append(buffer, static_cast<std::size_t>(n));
    }
  }).detach();
}

std::string captured_errors() {
  std::fflush(stderr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what the pipe holds reaches the reader
  std::lock_guard lock(errors_mutex);
  return errors_seen;
}

void check(bool ok, const std::string& what) {
  if (!ok) failures.push_back(what);
}

// A sequence of asynchronous steps on the main loop.
class Script {
 public:
  using Next = std::function<void()>;
  using Step = std::function<void(DesktopApp&, Next)>;
  Script& then(Step step) {
    steps_.push_back(std::move(step));
    return *this;
  }
  // Evaluates an async function body; hands its JSON (or "error: ...") to the check.
  Script& js(std::string body, std::function<void(const std::string&)> inspect) {
    return then([body = std::move(body), inspect = std::move(inspect)](DesktopApp& app, Next next) {
      app.evaluate(body, [inspect, next](tovan::base::Result<std::string> result) {
        inspect(result ? *result : "error: " + result.error());
        next();
      });
    });
  }
  Script& wait(int ms) {
    return then([ms](DesktopApp&, Next next) {
      g_timeout_add(ms, +[](gpointer data) -> gboolean {
        auto* n = static_cast<Next*>(data);
        (*n)();
        delete n;
        return G_SOURCE_REMOVE;
      }, new Next(next));
    });
  }
  // Polls the condition every 50 ms until it holds or the time is up.
  Script& until(std::string what, std::function<bool(DesktopApp&)> condition, int timeout_ms = 10000) {
    return then([what, condition, timeout_ms](DesktopApp& app, Next next) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      auto poll = std::make_shared<std::function<void()>>();
      *poll = [&app, what, condition, deadline, next, poll] {
        if (condition(app)) return next();
        if (std::chrono::steady_clock::now() > deadline) {
          failures.push_back("timed out waiting for " + what);
          return next();
        }
        g_timeout_add(50, +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        }, poll.get());
      };
      (*poll)();
    });
  }
  void run(DesktopApp& app, std::size_t at = 0) {
    if (at == steps_.size()) return finish(app);
    steps_[at](app, [this, &app, at] { run(app, at + 1); });
  }

 private:
  static void finish(DesktopApp& app) {
    if (failures.empty()) {
      std::puts("PASS");
    } else {
      for (const auto& f : failures) std::printf("FAIL: %s\n", f.c_str());
    }
    std::fflush(stdout);
    app.end(failures.empty() ? 0 : 1);
  }
  std::vector<Step> steps_;
};

// Posts a message through the page's own channel and reports {ok, value} or {ok:false, error}.
std::string invoke(const std::string& command, const std::string& args) {
  return "try { const value = await window.webkit.messageHandlers.tovan.postMessage({kind: 'invoke', command: '" +
         command + "', args: " + args +
         "}); return {ok: true, value}; } catch (e) { return {ok: false, error: String(e && e.message || e)}; }";
}

// The same message, left running: an expression for its promise of {ok, value} or {ok:false, error}.
std::string pending_invoke(const std::string& command, const std::string& args) {
  return "window.webkit.messageHandlers.tovan.postMessage({kind: 'invoke', command: '" + command + "', args: " + args +
         "}).then((value) => ({ok: true, value}), (e) => ({ok: false, error: String(e && e.message || e)}))";
}

// This run's local data folder, as a script literal.
std::string data_home_js() {
  const char* data = std::getenv("XDG_DATA_HOME");
  return tovan::base::write_compact(json::value(data ? data : ""));
}

json::value parse(const std::string& text) {
  auto v = tovan::base::parse_json(text);
  return v ? *v : json::value(text);
}

Script& wait_for_page(Script& s) {
  return s.then([](DesktopApp& app, Script::Next next) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&app, deadline, next, poll] {
      app.evaluate("return document.readyState === 'complete' && document.querySelector('#app') !== null && "
                   "document.querySelector('#app').children.length > 0;",
                   [&app, deadline, next, poll](tovan::base::Result<std::string> r) {
                     if (r && *r == "true") return next();
                     if (std::chrono::steady_clock::now() > deadline) {
                       failures.push_back("the page did not render: " + (r ? *r : r.error()) + " at " + app.page_uri());
                       return next();
                     }
                     g_timeout_add(100, +[](gpointer data) -> gboolean {
                       (*static_cast<std::function<void()>*>(data))();
                       return G_SOURCE_REMOVE;
                     }, poll.get());
                   });
    };
    (*poll)();
  });
}

// The page still talks to the program: the channel answers, here with a refused configuration name.
Script& channel_answers(Script& s) {
  return s.js(invoke("configuration", "{name: 'nothing.json'}"), [](const std::string& v) {
    auto r = parse(v);
    check(r.is_object() && !r.at("ok").as_bool() && r.at("error") == json::value("Configuration access denied"),
          "the channel answered " + v);
  });
}

// The X clipboard's content as a PNG, read by xclip in its own process while this one keeps
// answering the selection request on its main loop.
class ClipboardReader {
 public:
  explicit ClipboardReader(std::filesystem::path file) : file_(std::move(file)) {}
  void start() {
    done_ = false;
    std::thread([this] {
      const std::string command = "timeout 10 xclip -selection clipboard -t image/png -o > '" + file_.string() + "'";
      status_ = std::system(command.c_str());
      done_ = true;
    }).detach();
  }
  bool done() const { return done_; }
  // "WxH top:r,g,b bottom:r,g,b" of the PNG, or why it is not one.
  std::string describe() const {
    if (status_ != 0) return "xclip failed with " + std::to_string(status_);
    auto bytes = tovan::base::read_file(file_);
    if (!bytes) return "no clipboard file";
    auto image = tovan::core::decode_image_oriented(*bytes, tovan::core::kImageLimits, false);
    if (!image) return "not a picture: " + image.error();
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      const auto* p = image->pixels.data() + (std::size_t{y} * image->width + x) * image->bytes_per_pixel();
      return std::string(p[0] > 180 ? "R" : p[0] < 80 ? "r" : "?") + (p[2] > 180 ? "B" : p[2] < 80 ? "b" : "?");
    };
    return std::to_string(image->width) + "x" + std::to_string(image->height) + " top:" +
           pixel(image->width / 2, image->height / 8) + " bottom:" + pixel(image->width / 2, image->height * 7 / 8);
  }

 private:
  std::filesystem::path file_;
  std::atomic<bool> done_{false};
  std::atomic<int> status_{-1};
};

// The notification server of the "blocked-popup" run (python3-dbusmock), on this run's session bus.
pid_t notification_mock = -1;

GDBusConnection* probe_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

bool notification_server_present() { return tovan::test::notification_server_present(probe_bus()); }

// How many windows with a title matching the pattern the display shows now.
int visible_windows_named(const std::string& pattern) {
  FILE* out = ::popen(("xdotool search --onlyvisible --name '" + pattern + "' 2>/dev/null").c_str(), "r");
  if (out == nullptr) return -1;
  int lines = 0;
  for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) lines += c == '\n';
  ::pclose(out);
  return lines;
}

// Runs a shell command off the main loop; true when it ended with 0.
bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

Script* build(const std::string& scenario) {
  auto* s = new Script();
  if (scenario == "page") {
    s->until("the window to show", [](DesktopApp& app) { return app.window_visible(); });
    wait_for_page(*s);
    s->js("return location.href;", [](const std::string& v) {
      check(v == "\"asset://localhost/index.html\"", "page address " + v);
    });
    // An inline script the policy does not name must not run.
    s->js("window.__inlineRan = false; const el = document.createElement('script'); "
          "el.textContent = 'window.__inlineRan = true;'; document.body.appendChild(el); "
          "await new Promise(r => setTimeout(r, 200)); return window.__inlineRan;",
          [](const std::string& v) { check(v == "false", "an inline script ran: " + v); });
    s->js(invoke("bootstrap", "{}"), [](const std::string& v) {
      auto r = parse(v);
      check(r.is_object() && r.as_object().contains("ok") && r.at("ok").as_bool() &&
                r.at("value").at("epoch") == json::value(1) && fake->called("restore_saved_account"),
            "bootstrap answered " + v);
    });
    s->js(invoke("command", "{name: 'rooms', payload: null, epoch: 1}"), [](const std::string& v) {
      auto r = parse(v);
      check(r.is_object() && r.at("ok").as_bool() && r.at("value").is_array() && r.at("value").as_array().size() == 2,
            "rooms answered " + v);
    });
    s->until("the tray to show 5 unread", [](DesktopApp& app) {
      return app.tray_tooltip() == "Tovan Chat \u00b7 5 unread messages";
    });
    s->then([](DesktopApp& app, Script::Next next) {
      // The badge is drawn into a 32 × 32 picture for the tray.
      std::ifstream png(app.tray_icon_file(), std::ios::binary);
      std::string head(24, '\0');
      png.read(head.data(), 24);
      auto be32 = [&](int at) {
        return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
               (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
      };
      check(png.good() && head.substr(1, 3) == "PNG" && be32(16) == 32 && be32(20) == 32,
            "tray picture " + app.tray_icon_file());
      next();
    });
    s->js(invoke("no_such_command", "{query: 'cat'}"), [](const std::string& v) {
      auto r = parse(v);
      check(r.is_object() && !r.at("ok").as_bool() && r.at("error") == json::value("Unknown host command: no_such_command"),
            "an unregistered command answered " + v);
    });
    s->js(invoke("configuration", "{name: '../account-connection.json', value: null}"), [](const std::string& v) {
      auto r = parse(v);
      check(r.is_object() && !r.at("ok").as_bool() && r.at("error") == json::value("Configuration access denied"),
            "configuration outside the allow-list answered " + v);
    });
    s->js(invoke("command", "{name: 'rooms', payload: null, epoch: -1}"), [](const std::string& v) {
      auto r = parse(v);
      check(r.is_object() && !r.at("ok").as_bool(), "a negative epoch was accepted: " + v);
    });
    // A frame without the page's channel cannot reach the host.
    s->js("const f = document.createElement('iframe'); document.body.appendChild(f); "
          "const raw = f.contentWindow.webkit && f.contentWindow.webkit.messageHandlers.tovanHost; "
          "if (!raw) return 'no handler'; "
          "try { await raw.postMessage({message: {kind: 'invoke', command: 'bootstrap', args: {}}}); return 'answered'; } "
          "catch (e) { return String(e && e.message || e); }",
          [](const std::string& v) {
            check(v == "\"Host commands are accepted only from the application page\"",
                  "a sub-frame reached the host: " + v);
          });
    // An event from the core reaches the page's listener entry point.
    s->js("window.__seen = []; const original = window.__tovanEvent; "
          "window.__tovanEvent = (name, payload) => { window.__seen.push({name, payload}); return original(name, payload); }; "
          "return typeof original;",
          [](const std::string& v) { check(v == "\"function\"", "the page has no event entry: " + v); });
    s->then([](DesktopApp&, Script::Next next) {
      fake->push_batch({json::object{{"kind", "probe"}, {"n", 7}}});
      next();
    });
    s->wait(600);
    s->js("return window.__seen.filter(e => e.name === 'matrix-events');", [](const std::string& v) {
      auto r = parse(v);
      check(r.is_array() && !r.as_array().empty() && r.at(0).at("payload").at("epoch") == json::value(1) &&
                r.at(0).at("payload").at("events").at(0).at("n") == json::value(7),
            "matrix-events did not reach the page: " + v);
    });
    // Navigation away and new windows are refused.
    s->js("const w = window.open('https://example.org/'); location.href = 'https://example.org/'; "
          "await new Promise(r => setTimeout(r, 300)); return w === null;",
          [](const std::string& v) { check(v == "true", "a new window opened: " + v); });
    s->wait(300);
    s->then([](DesktopApp& app, Script::Next next) {
      check(app.page_uri() == "asset://localhost/index.html", "navigated away to " + app.page_uri());
      next();
    });
    s->js("location.href = 'file:///etc/hostname'; await new Promise(r => setTimeout(r, 300)); return location.href;",
          [](const std::string& v) { check(v == "\"asset://localhost/index.html\"", "navigated to a file: " + v); });
    // The page's alert and confirm are the desktop's own message dialogs, on screen beside the
    // window; the page waits for the answer, and a confirm is true only for OK.
    struct DialogCase {
      std::string call, text;
      bool ok;
      std::string answer;
    };
    for (const auto& c : std::vector<DialogCase>{{"window.alert('hello')", "hello", true, "[null]"},
                                                 {"window.confirm('Leave?')", "Leave?", true, "[true]"},
                                                 {"window.confirm('Leave now?')", "Leave now?", false, "[false]"}}) {
      // The call is left running: the page answers it only once the dialog is closed.
      auto answered = std::make_shared<std::optional<std::string>>();
      s->then([c, answered](DesktopApp& app, Script::Next next) {
        app.evaluate("return [" + c.call + "];", [answered](tovan::base::Result<std::string> r) {
          *answered = r ? *r : "error: " + r.error();
        });
        next();
      });
      s->until("the message dialog of " + c.call, [](DesktopApp& app) { return app.message_dialog_mapped(); });
      s->then([c](DesktopApp& app, Script::Next next) {
        check(app.message_dialog_text() == c.text, c.call + " showed " + app.message_dialog_text());
        check(visible_windows_named("^Tovan Chat$") == 2, c.call + ": the dialog is not on the display beside the window");
        check(app.answer_message_dialog(c.ok), "no message dialog to answer");
        next();
      });
      s->until("the page's answer to " + c.call, [answered](DesktopApp&) { return answered->has_value(); });
      s->then([c, answered](DesktopApp& app, Script::Next next) {
        check(answered->value_or("") == c.answer, c.call + " answered " + answered->value_or("nothing"));
        check(app.message_dialog_text().empty(), c.call + ": the dialog stayed open");
        next();
      });
    }
  } else if (scenario == "blocked-popup") {
    // GNOME's switch for this program off: the test popup is refused with the reason, the page hears
    // "notification-error", the status counts it, and the notification server is never asked to show it.
    static const std::string blocked = "Notifications are turned off for Tovan Chat in your desktop settings.";
    static GSettings* settings = nullptr;
    wait_for_page(*s);
    s->then([](DesktopApp&, Script::Next next) {
      settings = tovan::test::gnome_notification_switch();
      if (settings == nullptr) {
        failures.push_back("gsettings-desktop-schemas is missing");
        return next();
      }
      g_settings_set_boolean(settings, "enable", FALSE);
      next();
    });
    s->js("window.__seen = []; window.__tovanEvent = (name, payload) => { window.__seen.push({name, payload}); }; return 1;",
          [](const std::string&) {});
    s->js(invoke("test_notification", "{}"), [](const std::string& v) {
      check(parse(v) == json::value{{"ok", false}, {"error", blocked}}, "the blocked test popup answered " + v);
    });
    // The event reaches the page on its own: ask the page until it has heard one, then check what.
    static std::string heard;
    static bool asking = false;
    s->until("the page to hear notification-error", [](DesktopApp& app) {
      const json::value seen = parse(heard);
      if (seen.is_array() && !seen.as_array().empty()) return true;
      if (!asking) {
        asking = true;
        app.evaluate("return window.__seen.filter(e => e.name === 'notification-error');",
                     [](tovan::base::Result<std::string> r) {
                       heard = r ? *r : "error: " + r.error();
                       asking = false;
                     });
      }
      return false;
    });
    s->then([](DesktopApp&, Script::Next next) {
      check(parse(heard) == json::array{json::object{{"name", "notification-error"}, {"payload", blocked}}},
            "the page heard " + heard);
      next();
    });
    s->js(invoke("notification_status", "{}"), [](const std::string& v) {
      auto r = parse(v);
      const json::value* status = r.is_object() ? r.as_object().if_contains("value") : nullptr;
      check(status != nullptr && status->is_object() && status->at("failed") == json::value(1) &&
                status->at("submitted") == json::value(0) && status->at("lastError") == json::value(blocked) &&
                status->at("setting") == json::value(1) && status->at("blockedReason") == json::value(blocked),
            "the status after the blocked popup " + v);
    });
    s->then([](DesktopApp&, Script::Next next) {
      check(tovan::test::notify_calls(probe_bus()).empty(), "the blocked popup reached the notification server");
      if (settings != nullptr) g_settings_set_boolean(settings, "enable", TRUE);
      next();
    });
    s->js(invoke("test_notification", "{}"), [](const std::string& v) {
      check(parse(v) == json::value{{"ok", true}, {"value", nullptr}}, "the test popup switched on answered " + v);
    });
    s->then([](DesktopApp&, Script::Next next) {
      const auto calls = tovan::test::notify_calls(probe_bus());
      check(calls.size() == 1 && calls[0].summary == "Tovan Chat notification test",
            "popups sent once switched on: " + std::to_string(calls.size()));
      tovan::test::stop_process(notification_mock);
      next();
    });
  } else if (scenario == "core") {
    // The program's own core and bridge, with no account saved: bootstrap answers the core's
    // snapshot, and account commands are refused by the core.
    wait_for_page(*s);
    s->js(invoke("bootstrap", "{}"), [](const std::string& v) {
      auto r = parse(v);
      const json::value* value = r.is_object() ? r.as_object().if_contains("value") : nullptr;
      check(value != nullptr && value->is_object() && value->at("account").is_null() &&
                value->at("hasSavedSession") == json::value(false) && value->at("epoch").is_number() &&
                !value->as_object().contains("restoreError"),
            "bootstrap answered " + v);
    });
    s->js(invoke("command", "{name: 'rooms', payload: null, epoch: 0}"), [](const std::string& v) {
      auto r = parse(v);
      check(r.is_object() && !r.at("ok").as_bool() && r.at("error") == json::value("Restore or sign in first"),
            "rooms without an account answered " + v);
    });
    s->js(invoke("configuration", "{name: 'ui-preferences.json', value: {compact: true}}"), [](const std::string& v) {
      check(parse(v) == parse(R"({"ok":true,"value":{"compact":true}})"), "configuration write answered " + v);
    });
    // Attachment staging reaches the program's core, which wants an account first.
    s->js(invoke("paste_attachment", "{name: 'a.png', base64: 'aGVsbG8=', epoch: 0}"), [](const std::string& v) {
      auto r = parse(v);
      check(r.is_object() && !r.at("ok").as_bool() && r.at("error") == json::value("Restore or sign in first"),
            "paste without an account answered " + v);
    });
  } else if (scenario == "attach") {
    // The page's attachment commands: the file dialog, a paste and a cached file shown through the
    // asset scheme.
    wait_for_page(*s);
    s->js("window.__pick = " + pending_invoke("pick_attachments", "{epoch: 1}") + "; return 1;",
          [](const std::string&) {});
    s->until("the file dialog", [](DesktopApp& app) { return !app.file_dialog_title().empty(); });
    s->then([](DesktopApp& app, Script::Next next) {
      check(app.file_dialog_title() == "Attach files", "dialog title " + app.file_dialog_title());
      check(app.answer_file_dialog(std::vector<std::string>{"/home/me/one.png", "file:///home/me/two%20words.pdf"}),
            "no dialog to answer");
      next();
    });
    s->js("return await window.__pick;", [](const std::string& v) {
      check(parse(v) == parse(R"({"ok":true,"value":[{"fileName":"one.png","localPath":"/home/me/one.png"},)"
                              R"({"fileName":"two words.pdf","localPath":"/home/me/two words.pdf"}]})"),
            "pick answered " + v);
    });
    // Cancelled, even for an outdated epoch: nothing, and the core is not asked.
    s->js("window.__pick = " + pending_invoke("pick_attachments", "{epoch: 9}") + "; return 1;",
          [](const std::string&) {});
    s->until("the second file dialog", [](DesktopApp& app) { return !app.file_dialog_title().empty(); });
    s->then([](DesktopApp& app, Script::Next next) {
      check(app.answer_file_dialog(std::nullopt), "no dialog to cancel");
      next();
    });
    s->js("return await window.__pick;", [](const std::string& v) {
      check(parse(v) == parse(R"({"ok":true,"value":[]})"), "cancelled pick answered " + v);
      check(!fake->called("stage_file:/home/me/one.png@9"), "a cancelled pick reached the core");
    });
    s->js(invoke("paste_attachment", "{name: 'hello.txt', base64: btoa('hello, host'), epoch: 1}"),
          [](const std::string& v) {
            check(parse(v) == parse(R"({"ok":true,"value":{"fileName":"hello.txt","localPath":"","sizeBytes":11}})") &&
                      std::string(fake->pasted_bytes.begin(), fake->pasted_bytes.end()) == "hello, host",
                  "paste answered " + v);
          });
    // A staged image comes back as bytes the page can wrap in a blob.
    s->then([](DesktopApp&, Script::Next next) {
      fake->staged_images["5d0e7a43-1c9b-4f2e-9a61-0b7d3c2e8f14"] = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);
      next();
    });
    s->js("const data = await window.webkit.messageHandlers.tovan.postMessage({kind: 'invoke', command: 'draft_image', "
          "args: {id: '5d0e7a43-1c9b-4f2e-9a61-0b7d3c2e8f14', epoch: 1}}); "
          "return {array: Array.isArray(data), bytes: [...data]};",
          [](const std::string& v) {
            check(parse(v) == parse(R"({"array":true,"bytes":[137,80,78,71,13,10,26,10,0,255]})"),
                  "draft_image answered " + v);
          });
    s->js(invoke("paste_attachment", "{name: 'x.png', base64: 'aGVsbG8', epoch: 1}"), [](const std::string& v) {
      auto r = parse(v);
      check(r.is_object() && !r.at("ok").as_bool() && r.at("error") == json::value("Invalid pasted attachment"),
            "unpadded paste answered " + v);
    });
    // Files dropped on the window are staged for the open conversation and announced to the page;
    // without one, the page is told why.
    s->js("window.__seen = []; window.__tovanEvent = (name, payload) => { window.__seen.push({name, payload}); }; "
          "return 1;",
          [](const std::string&) {});
    s->then([](DesktopApp& app, Script::Next next) {
      fake->open_room = "!open:example.org";
      check(app.drop_on_window({"file:///home/me/drop%201.png", "file:///home/me/notes.txt"}), "the drop was not taken");
      check(!app.drop_on_window({"https://example.org/page"}), "a drop of a web address was taken");
      next();
    });
    s->wait(500);
    s->then([](DesktopApp& app, Script::Next next) {
      fake->open_room.reset();
      app.drop_on_window({"file:///home/me/late.png"});
      next();
    });
    s->wait(500);
    s->js("return window.__seen;", [](const std::string& v) {
      check(parse(v) == parse(R"([{"name":"attachments-staged","payload":{"attachments":[)"
                              R"({"fileName":"drop 1.png","localPath":"/home/me/drop 1.png"},)"
                              R"({"fileName":"notes.txt","localPath":"/home/me/notes.txt"}],)"
                              R"("epoch":1,"roomId":"!open:example.org"}},)"
                              R"({"name":"storage-error","payload":"Open a conversation before adding attachments"}])"),
            "drop events " + v);
    });
    // A cached picture is admitted and then loads through the asset scheme; account data is not.
    s->then([](DesktopApp&, Script::Next next) {
      const char* data = std::getenv("XDG_DATA_HOME");
      const std::filesystem::path cache =
          std::filesystem::path(data ? data : "/nonexistent") / "korvane" / "cache" / "media";
      std::filesystem::create_directories(cache);
      std::ofstream(cache / "seen.txt") << "cached bytes";
      const std::filesystem::path accounts = std::filesystem::path(data ? data : "/nonexistent") / "korvane" / "accounts";
      std::filesystem::create_directories(accounts);
      std::ofstream(accounts / "secret.txt") << "account data";
      next();
    });
    s->js("const data = " + data_home_js() + "; " +
          "const ok = await window.webkit.messageHandlers.tovan.postMessage({kind: 'invoke', command: 'approve_media', "
          "args: {path: data + '/korvane/cache/media/seen.txt'}}); "
          "const body = await (await fetch('asset://localhost/' + encodeURIComponent(ok))).text(); "
          "let denied = ''; try { await window.webkit.messageHandlers.tovan.postMessage({kind: 'invoke', command: "
          "'approve_media', args: {path: data + '/korvane/accounts/secret.txt'}}); } catch (e) { denied = String(e.message || e); } "
          "let unserved = ''; try { await (await fetch('asset://localhost/' + encodeURIComponent(data + '/korvane/accounts/secret.txt'))).text(); } "
          "catch (e) { unserved = 'refused'; } "
          "return {body, denied, unserved};",
          [](const std::string& v) {
            check(parse(v) == parse(R"({"body":"cached bytes","denied":"Media file access denied","unserved":"refused"})"),
                  "media access answered " + v);
          });
  } else if (scenario == "image-actions") {
    // "Copy image" and "Download image" through the page's channel: the picture on the X clipboard is
    // upright, hostile files leave it as it was, and the save dialog writes where it is answered.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const std::filesystem::path home = std::filesystem::path(data_home ? data_home : "/nonexistent").parent_path();
    const std::filesystem::path cache = home / "data" / "korvane" / "cache" / "media";
    static const std::string turned = tovan::testing::red_blue_jpeg(40, 20, 6);
    static ClipboardReader reader(home / "clipboard.png");
    wait_for_page(*s);
    s->then([cache](DesktopApp&, Script::Next next) {
      std::filesystem::create_directories(cache);
      std::ofstream(cache / "turned.jpg", std::ios::binary) << turned;
      std::string wide = *tovan::core::encode_png(tovan::core::Image{1, 1, 3, 8, {1, 2, 3}});
      const std::uint32_t w = 40'001, h = 1'000;
      for (int i = 0; i < 4; ++i) wide[16 + i] = static_cast<char>(w >> (24 - 8 * i)), wide[20 + i] = static_cast<char>(h >> (24 - 8 * i));
      std::ofstream(cache / "wide.png", std::ios::binary) << wide.substr(0, 33);
      std::ofstream(cache / "x.jpg") << "<!doctype html><p>not a picture</p>";
      std::ofstream(cache / "exif.jpg", std::ios::binary)
          << tovan::testing::red_blue_jpeg(8, 8, std::nullopt, std::string("Exif\0\0MM\0*\0\0\0\x08\0\x09", 16));
      next();
    });
    const std::string folder = "const media = " + data_home_js() + " + '/korvane/cache/media/'; ";
    s->js(folder + invoke("copy_image", "{path: media + 'turned.jpg', attachmentId: null, epoch: 1}"),
          [](const std::string& v) { check(parse(v) == parse(R"({"ok":true,"value":null})"), "copy answered " + v); });
    s->then([](DesktopApp&, Script::Next next) { reader.start(), next(); });
    s->until("the clipboard read", [](DesktopApp&) { return reader.done(); }, 15000);
    s->then([](DesktopApp&, Script::Next next) {
      check(reader.describe() == "20x40 top:Rb bottom:rB", "clipboard holds " + reader.describe());
      next();
    });
    s->js(folder + "const out = {}; for (const name of ['wide.png', 'x.jpg', 'exif.jpg']) { try { await "
                   "window.webkit.messageHandlers.tovan.postMessage({kind: 'invoke', command: 'copy_image', args: "
                   "{path: media + name, epoch: 1}}); out[name] = 'copied'; } catch (e) { out[name] = String(e.message || e); } } "
                   "return out;",
          [](const std::string& v) {
            check(parse(v) == parse(R"({"wide.png":"Image exceeds decoder limits","x.jpg":"Unsupported image",)"
                                    R"("exif.jpg":"Invalid image orientation"})"),
                  "hostile copies answered " + v);
          });
    s->then([](DesktopApp&, Script::Next next) { reader.start(), next(); });
    s->until("the second clipboard read", [](DesktopApp&) { return reader.done(); }, 15000);
    s->then([](DesktopApp&, Script::Next next) {
      check(reader.describe() == "20x40 top:Rb bottom:rB", "after hostile copies the clipboard holds " + reader.describe());
      next();
    });
    // The save dialog: the peer's name is suggested harmlessly; the answer is written without execute bits.
    s->js(folder + "window.__save = " + pending_invoke("save_media", "{path: media + 'turned.jpg', name: '../../.bashrc'}") +
              "; return 1;",
          [](const std::string&) {});
    s->until("the save dialog", [](DesktopApp& app) {
      return !app.save_dialog_name().empty() && !app.save_dialog_folder().empty();
    });
    s->then([home](DesktopApp& app, Script::Next next) {
      check(app.save_dialog_name() == "bashrc", "suggested " + app.save_dialog_name());
      check(app.file_dialog_title() == "Save file", "save dialog title " + app.file_dialog_title());
      // main() named "Fetched" as this run's Downloads folder.
      check(app.save_dialog_folder() == (home / "Fetched").string(), "save dialog opened in " + app.save_dialog_folder());
      check(app.answer_file_dialog(std::vector<std::string>{(home / "saved.jpg").string()}), "no save dialog to answer");
      next();
    });
    s->js("return await window.__save;", [home](const std::string& v) {
      check(parse(v) == json::value(json::object{{"ok", true}, {"value", (home / "saved.jpg").string()}}), "save answered " + v);
      struct stat info {};
      check(::stat((home / "saved.jpg").c_str(), &info) == 0 && (info.st_mode & 0111) == 0, "saved file is executable");
      auto saved = tovan::base::read_file(home / "saved.jpg");
      check(saved && *saved == turned, "saved bytes differ");
    });
    // Without the Downloads folder the dialog opens in the home folder.
    s->then([home](DesktopApp&, Script::Next next) {
      std::filesystem::remove_all(home / "Fetched");
      next();
    });
    s->js(folder + "window.__save = " + pending_invoke("save_media", "{path: media + 'turned.jpg', name: 'again.jpg'}") +
              "; return 1;",
          [](const std::string&) {});
    s->until("the second save dialog", [](DesktopApp& app) {
      return !app.save_dialog_name().empty() && !app.save_dialog_folder().empty();
    });
    s->then([home](DesktopApp& app, Script::Next next) {
      check(app.save_dialog_folder() == home.string(), "without Downloads the save dialog opened in " + app.save_dialog_folder());
      check(app.answer_file_dialog(std::nullopt), "no save dialog to cancel");
      next();
    });
    s->js("return await window.__save;", [](const std::string& v) {
      check(parse(v) == parse(R"({"ok":true,"value":false})"), "cancelled save answered " + v);
    });
  } else if (scenario == "sandboxed") {
    // The page's web process runs under bubblewrap in its own mount namespace, without the user's
    // files; the page still loads, and its scripts cannot read local files.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    static const std::filesystem::path planted = std::filesystem::path(config ? config : "/nonexistent") / "korvane" /
                                                 "planted.txt";
    s->then([](DesktopApp&, Script::Next next) {
      std::filesystem::create_directories(planted.parent_path());
      std::ofstream(planted) << "the program may read this";
      next();
    });
    wait_for_page(*s);
    s->then([](DesktopApp&, Script::Next next) {
      const auto facts = tovan::test::inspect_web_processes(::getpid(), planted);
      check(!facts.empty(), "no web process of this program found");
      for (const auto& process : facts) {
        check(process.confined(), "the web process is not confined: " + tovan::test::describe(facts));
      }
      check(std::ifstream(planted).good(), "the program cannot read the planted file");
      next();
    });
    s->js("const planted = " + tovan::base::write_compact(json::value(planted.string())) + "; const out = {}; " +
              "for (const [name, url] of [['hostname', 'file:///etc/hostname'], ['home', 'file://' + planted]]) { "
              "try { await fetch(url); out[name + 'Fetch'] = 'read'; } catch (e) { out[name + 'Fetch'] = 'refused'; } "
              "out[name + 'Xhr'] = await new Promise((done) => { try { const x = new XMLHttpRequest(); x.open('GET', url); "
              "x.onload = () => done('read'); x.onerror = () => done('refused'); x.send(); } catch (e) { done('refused'); } }); } "
              "return out;",
          [](const std::string& v) {
            check(parse(v) == parse(R"({"hostnameFetch":"refused","hostnameXhr":"refused","homeFetch":"refused","homeXhr":"refused"})"),
                  "page file access " + v);
          });
    // The page still works in it.
    channel_answers(*s);
  } else if (scenario == "caches-hidden") {
    // What the program keeps for itself is out of the web process's view: its media and avatar
    // caches, the decrypted media of this process, the account stores and WebKit's own data and
    // cache; the cache home, which the sandbox mounts writable, holds nothing of the program's.
    static std::vector<std::filesystem::path> planted;
    static std::filesystem::path engine_cache_home;
    s->then([](DesktopApp&, Script::Next next) {
      // The user's own cache home, which other programs trust, is out of view too; the web
      // processes are given a cache home of the program's.
      const auto user_cache = tovan::base::user_cache_home();
      check(user_cache.has_value(), "the user's cache home is unknown");
      if (user_cache) planted.push_back(*user_cache / "other-program" / "marker");
      const auto home = tovan::desktop::desktop_cache_dir();
      const auto data = tovan::desktop::desktop_data_dir();
      const auto web = tovan::desktop::platform::prepare_web_view_folders();
      check(home && data && web, "the program's folders are unknown");
      if (home && data && web) {
        const auto roots = tovan::base::cache_roots(*home);
        planted.insert(planted.end(),
                       {roots.cache / "avatars" / "planted.img", roots.cache / "media" / "planted.png",
                        roots.temp / ("media-" + std::to_string(::getpid())) / "planted.mp4",
                        *data / "accounts" / "planted" / "state.sqlite3", web->cache / "planted", web->data / "planted"});
        engine_cache_home = web->cache_home;
      }
      for (const auto& file : planted) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "the program's own";
      }
      next();
    });
    wait_for_page(*s);
    s->then([](DesktopApp&, Script::Next next) {
      for (const auto& file : planted) {
        const auto facts = tovan::test::inspect_web_processes(::getpid(), file);
        check(!facts.empty(), "no web process of this program found");
        for (const auto& process : facts) {
          check(process.confined(), "the web process sees " + file.string() + ": " + tovan::test::describe(facts));
        }
      }
      const auto cache_home = tovan::base::user_cache_home();
      check(cache_home && !std::filesystem::exists(*cache_home / "korvane"), "the program keeps a folder in the cache home");
      // The engine's cache home: private, named to each web process, and in its view.
      std::error_code error;
      const auto mode = std::filesystem::status(engine_cache_home, error).permissions() & std::filesystem::perms::mask;
      check(!error && mode == std::filesystem::perms::owner_all, "the engine's cache home is not the user's alone");
      for (const auto& process : tovan::test::inspect_web_processes(::getpid(), "/nonexistent")) {
        std::ifstream environ("/proc/" + std::to_string(process.pid) + "/environ");
        std::string variable, named;
        while (std::getline(environ, variable, '\0')) {
          if (variable.rfind("XDG_CACHE_HOME=", 0) == 0) named = variable.substr(15);
        }
        check(named == engine_cache_home.string(), "web process " + std::to_string(process.pid) +
                                                       " has the cache home " + named);
        const auto seen = std::filesystem::path("/proc/" + std::to_string(process.pid) + "/root") /
                          engine_cache_home.relative_path();
        check(std::filesystem::is_directory(seen, error), "web process " + std::to_string(process.pid) +
                                                              " does not see its cache home");
      }
      next();
    });
  } else if (scenario == "root-warning") {
    // Run as root (as the tests are), the start drops every capability but the two bubblewrap
    // needs before any web process starts, says once on standard error that the page's web process
    // runs as root with those two, and goes on; a second start that only shows this window says
    // nothing more.
    const std::string warning = "Tovan Chat is running as root: the page's web process runs as root too, inside its "
                                "sandbox, keeping these of root's capabilities: CAP_NET_ADMIN, CAP_SYS_ADMIN. Run the "
                                "program as an ordinary user.";
    // The second copy's exit status lands in this file once it has ended, so all it said is in.
    static const std::filesystem::path second_ended =
        std::filesystem::temp_directory_path() / ("tovan-second-start-" + std::to_string(::getpid()));
    static std::string second_status;
    wait_for_page(*s);
    s->then([](DesktopApp&, Script::Next next) {
      std::filesystem::remove(second_ended);
      const char* self = std::getenv("TOVAN_PROBE_SELF");
      const std::string command =
          "(\"" + std::string(self ? self : "") + "\" second; echo $? > \"" + second_ended.string() + "\") &";
      check(self != nullptr && std::system(command.c_str()) == 0, "could not start a second copy");
      next();
    });
    s->until("the second copy to end", [](DesktopApp&) {
      std::ifstream in(second_ended);
      second_status.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return !second_status.empty() && second_status.back() == '\n';
    }, 20000);
    s->then([warning](DesktopApp&, Script::Next next) {
      std::filesystem::remove(second_ended);
      // It handed its start to this copy, which went on past the warning, and ended well.
      check(second_status == "0\n", "the second start ended with status " + second_status);
      const std::string said = captured_errors();
      std::size_t count = 0;
      for (auto at = said.find(warning); at != std::string::npos; at = said.find(warning, at + 1)) ++count;
      check(count == (::geteuid() == 0 ? 1u : 0u),
            "the warning came " + std::to_string(count) + " times for user " + std::to_string(::geteuid()));
      // What it warns of: the web process runs as root with CAP_NET_ADMIN and CAP_SYS_ADMIN at most;
      // no other capability (open by handle, modules, raw I/O, devices...) is in any of its sets, nor
      // in the program's, which keeps those two for bubblewrap.
      constexpr std::uint64_t kept = std::uint64_t{1} << 12 | std::uint64_t{1} << 21;
      const bool root = ::geteuid() == 0;
      const auto processes = tovan::test::inspect_web_processes(::getpid(), "/nonexistent");
      check(!processes.empty(), "no web process of this program found");
      std::vector<pid_t> pids{::getpid()};
      for (const auto& process : processes) pids.push_back(process.pid);
      for (const pid_t pid : pids) {
        const bool program = pid == ::getpid();  // for the message
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        int sets = 0;
        while (std::getline(status, line)) {
          if (line.rfind("Uid:", 0) == 0) {
            check((line.find("\t0\t") != std::string::npos) == root, "process " + line);
          }
          for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"}) {
            if (line.rfind(set, 0) != 0) continue;
            ++sets;
            const std::string name = set;
            // An ordinary user's bounding set stays full: only what a root start holds is dropped.
            if (!root && name == "CapBnd:") continue;
            const std::uint64_t bits = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
            const std::uint64_t allowed = !root || name == "CapInh:" || name == "CapAmb:" ? 0 : kept;
            check((bits & ~allowed) == 0, "process " + std::to_string(pid) + (program ? " (the program) " : " (web) ") +
                                              line);
          }
        }
        check(sets == 5, "the capability sets of process " + std::to_string(pid) + " could not be read");
      }
      next();
    });
    channel_answers(*s);
  } else if (scenario == "sandbox-missing") {
    // Reached only when the program started although bubblewrap is hidden.
    s->then([](DesktopApp&, Script::Next next) {
      failures.push_back("the program started its page without the sandbox");
      next();
    });
  } else if (scenario == "core-quit") {
    // The page answers "prepare-quit", the program's core stops and saves, and the program exits with 0.
    wait_for_page(*s);
    s->wait(1500);
    s->js(invoke("request_quit", "{}"), [](const std::string&) {});
    s->wait(8000);
    s->then([](DesktopApp&, Script::Next next) {
      failures.push_back("the program did not exit after the page finished the quit");
      next();
    });
  } else if (scenario == "hidden") {
    s->wait(1500);
    s->then([](DesktopApp& app, Script::Next next) {
      check(!app.window_visible(), "the window showed although the launch preference says hidden");
      check(app.tray_tooltip() == "Tovan Chat" && !app.tray_icon_file().empty(), "no tray icon while hidden");
      next();
    });
    // A second start shows this window; its own arguments are ignored.
    s->then([](DesktopApp&, Script::Next next) {
      const char* self = std::getenv("TOVAN_PROBE_SELF");
      std::string command = std::string(self ? self : "") + " second --startup &";
      check(self != nullptr && std::system(command.c_str()) == 0, "could not start a second copy");
      next();
    });
    s->until("the second start to show the window", [](DesktopApp& app) { return app.window_visible(); });
  } else if (scenario == "guard") {
    // A copy on another session bus gets past the application's uniqueness but not the lock on the
    // account data: it ends with the running-instance text and this copy is unaffected.
    s->until("the window to show", [](DesktopApp& app) { return app.window_visible(); });
    s->then([](DesktopApp&, Script::Next next) {
      // Started without blocking this copy's event loop, which the second copy's display set-up may wait on.
      const char* self = std::getenv("TOVAN_PROBE_SELF");
      const auto log = fake->config_dir() / "second.log";
      // Its own runtime folder, so that the desktop services of its session bus do not wait on ours.
      const auto runtime = fake->config_dir() / "second-runtime";
      std::filesystem::create_directories(runtime);
      const std::string command = "XDG_RUNTIME_DIR=" + runtime.string() + " dbus-run-session -- " +
                                  std::string(self ? self : "false") + " second > " + log.string() + " 2>&1";
      const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
      GPid pid = 0;
      if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                         GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid, nullptr)) {
        failures.push_back("could not start a second copy");
        return next();
      }
      auto* done = new std::pair<Script::Next, std::filesystem::path>(next, log);
      g_child_watch_add(pid, +[](GPid child, gint status, gpointer data) {
        std::unique_ptr<std::pair<Script::Next, std::filesystem::path>> d(
            static_cast<std::pair<Script::Next, std::filesystem::path>*>(data));
        g_spawn_close_pid(child);
        std::ifstream in(d->second);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        check(WIFEXITED(status) && WEXITSTATUS(status) == 1, "second copy ended with " + std::to_string(status));
        check(text.find("Tovan Chat desktop setup failed: Tovan Chat is already running. Close the existing instance "
                        "before opening the replacement.") !=
                  std::string::npos,
              "second copy said: " + text.substr(0, 300));
        d->first();
      }, done);
    });
    s->then([](DesktopApp& app, Script::Next next) {
      check(app.window_visible(), "the first copy's window went away");
      next();
    });
  } else if (scenario == "shown") {
    s->until("the window to show", [](DesktopApp& app) { return app.window_visible(); }, 5000);
  } else if (scenario == "placement-save") {
    s->until("the window to show", [](DesktopApp& app) { return app.window_visible(); });
    s->wait(800);
    s->then([](DesktopApp& app, Script::Next next) {
      std::filesystem::remove(fake->config_dir() / "window-placement.json");
      app.move_window(150, 90);
      next();
    });
    s->wait(100);
    s->then([](DesktopApp& app, Script::Next next) {
      app.move_window(210, 130);
      next();
    });
    s->wait(150);
    s->then([](DesktopApp&, Script::Next next) {
      check(!std::filesystem::exists(fake->config_dir() / "window-placement.json"),
            "the placement was written before 300 ms had passed since the last move");
      next();
    });
    s->until("the placement file", [](DesktopApp&) {
      return std::filesystem::exists(fake->config_dir() / "window-placement.json");
    }, 3000);
    s->then([](DesktopApp&, Script::Next next) {
      auto stored = tovan::core::read_config_json(fake->config_dir(), "window-placement.json");
      check(stored && *stored && (**stored).at("left") == json::value(210.0) && (**stored).at("top") == json::value(130.0),
            "saved placement " + (stored && *stored ? tovan::base::write_compact(**stored) : std::string("none")));
      next();
    });
  } else if (scenario == "placement-restore") {
    s->until("the window to show", [](DesktopApp& app) { return app.window_visible(); });
    s->wait(500);
    s->then([](DesktopApp& app, Script::Next next) {
      int left = 0, top = 0, width = 0, height = 0;
      app.window_geometry(left, top, width, height);
      check(left == 210 && top == 130, "restored at " + std::to_string(left) + "," + std::to_string(top));
      next();
    });
  } else if (scenario == "quit") {
    // The page answers "prepare-quit" itself once it listens (after its bootstrap); the core saves
    // and the program exits with 0.
    wait_for_page(*s);
    s->until("the page's bootstrap", [](DesktopApp&) { return fake->called("restore_saved_account"); });
    s->wait(500);
    s->js(invoke("request_quit", "{}"), [](const std::string& v) {
      check(v.find("\"ok\":true") != std::string::npos, "request_quit answered " + v);
    });
    s->wait(5000);
    s->then([](DesktopApp&, Script::Next next) {
      failures.push_back("the program did not exit after the page finished the quit");
      next();
    });
  } else if (scenario == "quit-watchdog") {
    // The page is told to ignore "prepare-quit": after 10 s the quit is called off.
    wait_for_page(*s);
    s->until("the page's bootstrap", [](DesktopApp&) { return fake->called("restore_saved_account"); });
    s->wait(500);
    s->js("window.__seen = []; window.__tovanEvent = (name, payload) => { window.__seen.push({name, payload}); }; return 1;",
          [](const std::string&) {});
    s->js(invoke("request_quit", "{}"), [](const std::string&) {});
    s->wait(10600);
    s->js("return window.__seen;", [](const std::string& v) {
      auto r = parse(v);
      bool prepared = false, cancelled = false;
      if (r.is_array()) {
        for (const auto& e : r.as_array()) {
          if (e.at("name") == json::value("prepare-quit")) prepared = true;
          if (e.at("name") == json::value("storage-error") &&
              e.at("payload") == json::value("Quit was cancelled because the interface did not finish saving. "
                                             "Try again once it is ready."))
            cancelled = true;
        }
      }
      check(prepared && cancelled, "watchdog events " + v);
    });
    s->then([](DesktopApp& app, Script::Next next) {
      check(!app.state().quit_pending.load(), "the quit is still pending after the watchdog");
      next();
    });
  } else {
    failures.push_back("unknown scenario " + scenario);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: desktop_probe <scenario> [program arguments...]\n", stderr);
    return 2;
  }
  const std::string scenario = argv[1];
  std::vector<char*> program{argv[0]};
  for (int i = 2; i < argc; ++i) program.push_back(argv[i]);
  program.push_back(nullptr);
  if (scenario == "root-warning") capture_errors();
  if (scenario == "blocked-popup") {
    // Desktop settings in this process's memory, and a notification server that records every call.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    notification_mock = tovan::test::start_quietly(tovan::test::notification_mock_command("body"));
    for (int i = 0; i < 200 && !notification_server_present(); ++i) g_usleep(50'000);
    if (!notification_server_present()) {
      std::puts("FAIL: the notification server did not start");
      tovan::test::stop_process(notification_mock);
      return 1;
    }
  }
  if (scenario == "image-actions") {
    // This run's Downloads folder, named as the desktop names it, before the toolkit reads the names.
    const char* home = std::getenv("HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (home != nullptr && config != nullptr) {
      std::filesystem::create_directories(std::filesystem::path(home) / "Fetched");
      std::filesystem::create_directories(config);
      std::ofstream(std::filesystem::path(config) / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    }
  }
  Script* script = build(scenario);
  tovan::desktop::platform::RunHooks hooks;
  const bool real_core = scenario.rfind("core", 0) == 0;
  hooks.make_core = [real_core](const std::filesystem::path& folder)
      -> tovan::base::Result<std::shared_ptr<tovan::desktop::CorePort>> {
    if (real_core) return tovan::desktop::platform::create_program_core(folder);
    fake = std::make_shared<ProbeCore>(folder);
    fake->rooms = json::array{json::object{{"id", "!a"}, {"unreadCount", 2}}, json::object{{"id", "!b"}, {"unreadCount", 3}}};
    return std::shared_ptr<tovan::desktop::CorePort>(fake);
  };
  hooks.after_setup = [script](DesktopApp& app) { script->run(app); };
  // The probe's program does not update itself: it never looks for an update server.
  hooks.updater_settings = [] { return tovan::core::UpdaterSettings{}; };
  // The refused start: the message names the cause and WebKit's switch, its dialog is on screen and
  // no main window is; then it is closed as the user would.
  hooks.startup_refused = [](const std::string& message, std::function<void()> dismiss) {
    check(message.find("/usr/bin/bwrap") != std::string::npos, "the message does not name the cause: " + message);
    check(message.find("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1") != std::string::npos,
          "the message does not name the switch: " + message);
    std::thread([dismiss = std::move(dismiss)]() mutable {
      check(run_quietly("timeout 10 xdotool search --sync --onlyvisible --name '^Tovan Chat could not start$'"),
            "no dialog on screen");
      check(!run_quietly("xdotool search --onlyvisible --name '^Tovan Chat$'"), "a main window is on screen");
      for (const auto& f : failures) std::printf("FAIL: %s\n", f.c_str());
      if (failures.empty()) std::puts("PASS");
      std::fflush(stdout);
      auto* boxed = new std::function<void()>(std::move(dismiss));
      g_idle_add(+[](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> close(static_cast<std::function<void()>*>(data));
        (*close)();
        return G_SOURCE_REMOVE;
      }, boxed);
    }).detach();
  };
  const int code = tovan::desktop::platform::run_desktop(static_cast<int>(program.size() - 1), program.data(), hooks);
  return code;
}
