// Drives the desktop program under a display server: the real host (window, web view, asset scheme,
// command channel, tray, quit flow) with a scripted core, one scenario per run. Prints "PASS" and
// exits 0, or prints what failed and exits 1.
//
//   desktop_probe <scenario> [program arguments...]

#include <boost/json.hpp>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/config_files.h"
#include "desktop/desktop_state.h"
#include "desktop/platform/desktop_app.h"
#include "desktop/platform/program_core.h"
#include "tests/desktop/fake_core.h"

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

// This run's cache folder, as a script literal.
std::string cache_home_js() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  return tovan::base::write_compact(json::value(cache ? cache : ""));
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
    s->js(invoke("gif_search", "{query: 'cat'}"), [](const std::string& v) {
      auto r = parse(v);
      check(r.is_object() && !r.at("ok").as_bool() && r.at("error") == json::value("Unknown host command: gif_search"),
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
    s->js("return [window.confirm('Leave?'), window.alert('hello')];",
          [](const std::string& v) { check(v == "[false,null]", "confirm or alert answered " + v); });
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
      const char* cache_home = std::getenv("XDG_CACHE_HOME");
      const std::filesystem::path cache =
          std::filesystem::path(cache_home ? cache_home : "/nonexistent") / "korvane" / "cache" / "media";
      std::filesystem::create_directories(cache);
      std::ofstream(cache / "seen.txt") << "cached bytes";
      const std::filesystem::path accounts = std::filesystem::path(data ? data : "/nonexistent") / "korvane" / "accounts";
      std::filesystem::create_directories(accounts);
      std::ofstream(accounts / "secret.txt") << "account data";
      next();
    });
    s->js("const data = " + data_home_js() + "; const cache = " + cache_home_js() + "; " +
          "const ok = await window.webkit.messageHandlers.tovan.postMessage({kind: 'invoke', command: 'approve_media', "
          "args: {path: cache + '/korvane/cache/media/seen.txt'}}); "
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
        check(text.find("Tovan Chat is already running. Close the existing instance before opening the replacement.") !=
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
  const int code = tovan::desktop::platform::run_desktop(static_cast<int>(program.size() - 1), program.data(), hooks);
  return code;
}
