/*
 * Runs the GTK application with one window and one web view, and joins the page to the host code.
 * run_desktop prepares the process and starts a GtkDesktop, whose activate checks the sandbox,
 * builds the window and then sets up the state behind it. Page messages enter through on_message
 * and are answered by replies posted to the main loop; events travel the other way through emit.
 * state_ stays null until setup is far enough, so signal handlers test it first. Shell calls that
 * touch the window or the view are posted with on_main, since GTK belongs to one thread.
 */
#include "desktop/platform/desktop_app.h"

#include <boost/json.hpp>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/url.h"
#include "core/config_files.h"
#include "core/data_move.h"
#include "core/sounds.h"
#include "core/update_build.h"
#include "core/update_install.h"
#include "desktop/attachment_commands.h"
#include "desktop/core_port.h"
#include "desktop/desktop_state.h"
#include "desktop/account_host_commands.h"
#include "desktop/event_forwarder.h"
#include "desktop/host_commands.h"
#include "desktop/host_shell.h"
#include "desktop/media_access.h"
#include "desktop/navigation_policy.h"
#include "desktop/quit_flow.h"
#include "desktop/updater_host.h"
#include "desktop/window_events.h"
#include "desktop/platform/asset_scheme.h"
#include "desktop/platform/clipboard.h"
#include "desktop/platform/desktop_notifications.h"
#include "desktop/platform/file_dialogs.h"
#include "desktop/platform/interface_font.h"
#include "desktop/platform/main_loop.h"
#include "desktop/platform/tray.h"
#include "desktop/platform/web_sandbox.h"

namespace tovan::desktop::platform {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr char app_id[] = "io.tovanchat.desktop";
constexpr char page_origin[] = "asset://localhost";
constexpr char page_url[] = "asset://localhost/index.html";
constexpr char handler_name[] = "tovanHost";

std::string random_token() {
  std::random_device device;
  std::string token;
  // Each round adds two 32-bit numbers as 16 hex digits, 64 in all; the 17th byte of the buffer is
  // the closing zero. The token holds hex digits only, which lets create_window put it between
  // quotes in a script without escaping.
  for (int i = 0; i < 4; ++i) {
    char part[17];
    std::snprintf(part, sizeof part, "%08x%08x", device(), device());
    token += part;
  }
  return token;
}

// The instance lock in the data folder: held for the life of the process.
base::Status acquire_instance_guard() {
  auto data = desktop_data_dir();
  if (!data) return base::fail("Cannot acquire the account-store instance guard");
  const fs::path& folder = *data;
  std::error_code error;
  fs::create_directories(folder, error);
  // The error code is tested and not the return value, which is also false when the folder already
  // exists.
  if (error) return base::fail("Cannot acquire the account-store instance guard");
  ::chmod(folder.c_str(), 0700);
  // O_CLOEXEC closes the descriptor in any program this process executes, so a started helper
  // cannot go on holding the lock after this process has ended.
  const int fd = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail("Cannot acquire the account-store instance guard");
  // LOCK_NB makes a second instance fail at once instead of waiting. The lock belongs to the open
  // descriptor and not to the file's existence, so an instance.lock left behind by a crash does
  // not block the next start.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return base::fail("Tovan Chat is already running. Close the existing instance before opening the replacement.");
  }
  return {};  // the descriptor stays open until the process ends
}

bool automation_requested() {
  const char* value = std::getenv("TOVANCHAT_TEST_AUTOMATION");
  // Only the exact text "1" counts; unset, empty or "true" leaves automation off.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The one object behind both interfaces: DesktopApp for the run hooks, HostShell for the host
// code. Signal handlers and posted closures hold it as a bare pointer, which works because
// run_desktop never deletes it.
class GtkDesktop final : public DesktopApp, public HostShell {
 public:
  GtkDesktop(std::vector<std::string> arguments, RunHooks hooks, PreparedProcess prepared)
      : arguments_(std::move(arguments)), hooks_(std::move(hooks)), token_(random_token()), prepared_(std::move(prepared)) {}

  int run() {
    // The application id makes the program unique in the session: a second start reaches the first
    // process as another "activate", and activate then only shows the window.
    app_ = gtk_application_new(app_id, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<GtkDesktop*>(self)->activate();
                     }),
                     this);
    char* argv0[] = {const_cast<char*>(arguments_.empty() ? "tovan-chat" : arguments_[0].c_str()), nullptr};
    // The second start only activates the first one: its arguments are not passed on.
    const int status = g_application_run(G_APPLICATION(app_), 1, argv0);
    g_object_unref(app_);
    // A failed start ends through a plain quit, for which the application's status is 0, so
    // failed_ is looked at first. After it a nonzero status from GTK wins over the code given to
    // exit_now.
    if (failed_) return 1;
    return status != 0 ? status : exit_code_;
  }

  // HostShell
  void emit(std::string_view event, const json::value& payload) override {
    // The name and the payload are written as JSON, which keeps quotes and line breaks inside
    // their strings. The leading test makes the script do nothing while the page has not yet
    // defined its receiver.
    std::string script = "window.__tovanEvent && window.__tovanEvent(" + base::write_compact(json::value(event)) + ", " +
                         base::write_compact(payload) + ");";
    on_main([this, script = std::move(script)] {
      // Checked when the script is about to run and not when emit was called, as the view may have
      // changed in between. An event that fails the test is dropped, not kept for later.
      if (view_ == nullptr || !showing_app_page()) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  void show_window(bool unminimize, bool focus) override {
    on_main([this, unminimize, focus] {
      if (window_ == nullptr) return;
      gtk_widget_show(GTK_WIDGET(window_));
      if (unminimize) gtk_window_deiconify(window_);
      if (focus) gtk_window_present(window_);
    });
  }
  void hide_window() override {
    on_main([this] {
      if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
    });
  }
  void request_exit(int code) override {
    on_main([this, code] {
      // Without state there is nothing to ask, so the program ends at once. Otherwise
      // handle_exit_requested decides, and when it returns false nothing is ended here.
      if (state_ == nullptr || handle_exit_requested(*state_, code)) exit_now(code);
    });
  }
  void exit_now(int code) override {
    // Quitting only makes the main loop return, so the code is kept here for run() to hand back.
    exit_code_ = code;
    g_application_quit(G_APPLICATION(app_));
  }
  void run_after(std::chrono::milliseconds delay, std::function<void()> work) override {
    // A GLib source carries a single pointer, so the work moves to the heap. The source's destroy
    // function deletes it, whether the timer has fired or the source was removed before that.
    auto* boxed = new std::function<void()>(std::move(work));
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    // A null context is the default one, so the work runs on the main loop whichever thread asked
    // for it.
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  // Nothing joins these threads, so work may still be running when the main loop ends; run_desktop
  // therefore leaves without running destructors.
  void run_blocking(std::function<void()> work) override { std::thread(std::move(work)).detach(); }
  void show_unread_count(std::uint64_t count) override {
    on_main([this, count] { tray_.draw_unread(count); });
  }
  base::Status open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error != nullptr ? error->message : "The link could not be opened";
      g_clear_error(&error);
      return base::fail(text);
    }
    return {};
  }
  std::optional<std::vector<ChosenFile>> choose_files(const std::string& title) override {
    return dialogs_.choose_files(title);
  }
  std::optional<ChosenFile> choose_save_location(const std::string& suggested_name) override {
    return dialogs_.choose_save_location(suggested_name);
  }
  base::Status copy_image_to_clipboard(const ClipboardImage& image) override {
    auto done = std::make_shared<std::promise<base::Status>>();
    auto answer = done->get_future();
    // The image is captured by reference, which holds only because this call waits for the answer
    // before it returns. A wait without the answer, such as one with a time limit, would leave the
    // closure with a dangling reference.
    on_main([&image, done] { done->set_value(offer_clipboard_image(image)); });
    return answer.get();
  }
  base::Status admit_media(const fs::path& canonical) override { return assets_.admit(canonical); }

  // DesktopApp
  DesktopState& state() override { return *state_; }
  void evaluate(const std::string& body, std::function<void(base::Result<std::string>)> done) override {
    // The callback must outlive this call, so it is moved to the heap and passed as the user data.
    // The completion handler takes it into a unique_ptr, which frees it on the failure path as
    // well as on success.
    auto* boxed = new std::function<void(base::Result<std::string>)>(std::move(done));
    // The text is run as the body of an async function: it hands its result back with "return",
    // and a returned promise is awaited before the completion handler is called.
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(base::Result<std::string>)>> callback(
              static_cast<std::function<void(base::Result<std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
          if (value == nullptr) {
            std::string text = error != nullptr ? error->message : "evaluation failed";
            g_clear_error(&error);
            (*callback)(base::fail(text));
            return;
          }
          char* text = jsc_value_to_json(value, 0);
          // A result without a JSON form is passed on as "null", so the receiver gets a JSON text
          // in every successful case.
          std::string out = text != nullptr ? text : "null";
          g_free(text);
          g_object_unref(value);
          (*callback)(out);
        },
        boxed);
  }
  std::string page_uri() const override {
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    return uri != nullptr ? uri : "";
  }
  bool window_visible() const override { return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_)); }
  std::string tray_tooltip() const override { return tray_.tooltip(); }
  std::string tray_icon_file() const override { return tray_.icon_file(); }
  void window_geometry(int& left, int& top, int& width, int& height) const override {
    // GTK measures in logical pixels and callers get device pixels: at scale 2 a window at 100, 50
    // is reported at 200, 100. move_window divides by the same factor, so an odd device pixel is
    // rounded, 201 becoming 100.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    gtk_window_get_position(window_, &left, &top);
    gtk_window_get_size(window_, &width, &height);
    left *= scale;
    top *= scale;
    width *= scale;
    height *= scale;
  }
  void move_window(int left, int top) override {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    gtk_window_move(window_, left / scale, top / scale);
  }
  void end(int code) override { exit_now(code); }
  bool drop_on_window(const std::vector<std::string>& uris) override { return files_dropped(uris); }
  std::string file_dialog_title() const override { return dialogs_.front_title(); }
  std::string save_dialog_name() const override { return dialogs_.front_save_name(); }
  std::string save_dialog_folder() const override { return dialogs_.front_save_folder(); }
  bool answer_file_dialog(std::optional<std::vector<std::string>> items) override {
    return dialogs_.answer_front(std::move(items));
  }
  std::string message_dialog_text() const override {
    if (message_dialogs_.empty()) return {};
    gchar* text = nullptr;
    g_object_get(message_dialogs_.front(), "text", &text, nullptr);
    std::string out = text != nullptr ? text : "";
    // The property getter returns a copy of the text, which belongs to the caller and is freed
    // here.
    g_free(text);
    return out;
  }
  bool message_dialog_mapped() const override {
    return !message_dialogs_.empty() && gtk_widget_get_mapped(message_dialogs_.front()) != FALSE;
  }
  bool answer_message_dialog(bool ok) override {
    if (message_dialogs_.empty()) return false;
    // The signal is emitted before this call returns, and the handler from show_script_dialog
    // destroys the dialog and takes it off the list. The next call therefore reaches the next
    // dialog.
    gtk_dialog_response(GTK_DIALOG(message_dialogs_.front()), ok ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    return true;
  }

 private:
  bool showing_app_page() const {
    const char* uri = webkit_web_view_get_uri(view_);
    // The slash after the host is part of the test; without it a longer host name beginning with
    // "localhost" would match too.
    return uri != nullptr && g_str_has_prefix(uri, "asset://localhost/");
  }

  void activate() {
    if (window_ != nullptr) {
      // A second start of the program: show the first one's window.
      show_window(true, true);
      return;
    }
    if (failed_) return;  // the sandbox message is on screen
    // The page runs only inside WebKit's sandbox: where it cannot start, no window opens at all.
    if (auto sandbox = check_web_sandbox(); !sandbox) return refuse_to_start(sandbox_failure_message(sandbox.error()));
    // Said, not refused: a root start still runs.
    if (auto warning = root_warning(::geteuid(), prepared_.capabilities_left)) std::fprintf(stderr, "%s\n", warning->c_str());
    // The window comes before setup_app, which needs it for the monitors, the scale factor and the
    // saved placement.
    create_window(prepared_.folders);
    auto done = setup_app();
    if (!done) {
      std::fprintf(stderr, "Tovan Chat desktop setup failed: %s\n", done.error().c_str());
      // Set before quitting, so that run() returns 1 and a further activation during the shutdown
      // does not go on to set up again.
      failed_ = true;
      g_application_quit(G_APPLICATION(app_));
      return;
    }
    // GLib delivers these signals from the main loop and not inside a signal handler, so ordinary
    // code may run here. They take the same way out as any other exit request, and
    // G_SOURCE_CONTINUE keeps the source for the next signal.
    g_unix_signal_add(SIGTERM, +[](gpointer self) -> gboolean {
      static_cast<GtkDesktop*>(self)->request_exit(0);
      return G_SOURCE_CONTINUE;
    }, this);
    g_unix_signal_add(SIGINT, +[](gpointer self) -> gboolean {
      static_cast<GtkDesktop*>(self)->request_exit(0);
      return G_SOURCE_CONTINUE;
    }, this);
    if (hooks_.after_setup) hooks_.after_setup(*this);
  }

  // The one message of a start that cannot go on, in a dialog of its own; the program ends with 1
  // once it is closed.
  void refuse_to_start(const std::string& message) {
    std::fprintf(stderr, "Tovan Chat could not start: %s\n", message.c_str());
    failed_ = true;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               "Tovan Chat could not start");
    // The message goes through "%s" because it may contain percent signs, which would be read as
    // format directives if it were the format itself.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Tovan Chat could not start");
    gtk_window_set_application(GTK_WINDOW(dialog), app_);  // keeps the application running while it shows
    // Gives the hook a way to close the dialog as a user would: it sends the same response signal,
    // so the dialog is destroyed and the application quits on the one path below.
    auto dismiss = [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE); };
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint, gpointer app) {
                       gtk_widget_destroy(GTK_WIDGET(shown));
                       g_application_quit(G_APPLICATION(app));
                     }),
                     app_);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    if (hooks_.startup_refused) hooks_.startup_refused(message, dismiss);
  }

  void create_window(const WebViewFolders& folders) {
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    // The window lives as long as the application; hiding never destroys it.
    g_object_ref(window_);
    gtk_window_set_title(window_, "Tovan Chat");
    // Without the window manager's frame there are no buttons and no title bar to drag, so
    // minimise, maximise, close and move come from the page as "window" messages and end in
    // window_action.
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_default_size(window_, 1280, 840);
    GdkGeometry hints{};
    // The minimum for a start without a usable saved placement; apply_placement replaces it with
    // one fitted to the monitor.
    hints.min_width = 780;
    hints.min_height = 520;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #181A20; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    // WebKit's data and cache in the program's own folders, not the defaults it would make for
    // everyone to read (a context of its own lives as long as the process).
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", folders.data.c_str(), "base-cache-directory",
                                        folders.cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Before the first view, so that no web process ever starts outside the sandbox.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    // Test runs drive the real window through the platform's WebDriver; it must ask for that
    // explicitly, so an ordinary start never accepts an automation session.
    const bool automation = automation_requested();
    if (automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, "tovan-chat");
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         // The session drives the one main view; it never opens windows of its own.
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer me) -> WebKitWebView* {
                                            // view_ is read when the signal arrives and not when
                                            // it is connected, since the view does not exist yet
                                            // at this point.
                                            return static_cast<GtkDesktop*>(me)->view_;
                                          }),
                                          self);
                       }),
                       this);
    }
    // The scheme must be known to the context before the view loads page_url, which uses it.
    assets_.register_on(context);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, nullptr);
    // The signal's detail has to equal handler_name. The name is written out here, so changing the
    // constant alone would leave the page's messages without a receiver.
    g_signal_connect(content, "script-message-with-reply-received::tovanHost",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       return static_cast<GtkDesktop*>(self)->on_message(message, reply);
                     }),
                     this);
    // Only the top frame gets the page's channel, bound to this run's token; a sub-frame can reach
    // the raw handler but not the token, so it is refused.
    const std::string bridge_script =
        "(() => { const handlers = window.webkit.messageHandlers; const real = handlers." + std::string(handler_name) +
        "; const token = '" + token_ +
        "'; Object.defineProperty(handlers, 'tovan', { value: Object.freeze({ postMessage: (message) => "
        "real.postMessage({ token, message }) }), writable: false, configurable: false, enumerable: true }); "
        // The handlers object is a wrapper the engine may collect and make anew, without the channel
        // set on it above; held from the window, it and the channel stay for the page's lifetime.
        "Object.defineProperty(window, Symbol('tovan.channel'), { value: handlers }); "
        // The desktop's interface font for the default theme; the page checks the name itself.
        "Object.defineProperty(window, '__tovanInterfaceFont', { value: " +
        base::write_compact(json::value(interface_font_family())) + " }); })();";
    // Runs at document start, before any of the page's own scripts, so the channel and the font
    // name are already there when they look for them. Every new top document gets the script again
    // with the same token.
    WebKitUserScript* script = webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // The context, the content manager and the automation flag can be given only while the view is
    // constructed, hence the call with properties instead of setters afterwards.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    // serve refuses requests from any other view, so without this call even the first page would
    // not load.
    assets_.serve_view(view_);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // 24, 26 and 32 are the decimal values of #181A20, the colour given to the window above, so
    // window and view look alike until the page has painted.
    GdkRGBA background{24 / 255.0, 26 / 255.0, 32 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                                            WebKitPolicyDecisionType type, gpointer) -> gboolean {
                       return decide_policy(decision, type);
                     }),
                     nullptr);
    // A main-frame load that leaves the app (refused when its answer arrives, or failing before that)
    // must not put WebKit's error page in place of the app: the app's document stays.
    g_signal_connect(view_, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                                                          gpointer) -> gboolean {
                       // TRUE keeps WebKit from showing its error page. For the app's own pages
                       // this is FALSE, so a failure there is handled by WebKit as usual.
                       return failing_uri == nullptr || !main_frame_document_allowed(failing_uri);
                     }),
                     nullptr);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) -> gboolean {
                       return static_cast<GtkDesktop*>(self)->show_script_dialog(dialog);
                     }),
                     this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no new windows
                     }),
                     nullptr);
    // Files dropped on the window are the host's, never a page to navigate to: the drop is taken
    // here before the web view sees it and the files are staged for the open conversation.
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                    guint, guint time, gpointer self) {
                       gchar** uris = gtk_selection_data_get_uris(data);
                       std::vector<std::string> list;
                       // The list is null when the drop carries no URIs. The loop then adds
                       // nothing, files_dropped returns false and the web view receives the drop.
                       for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) list.emplace_back(*uri);
                       g_strfreev(uris);
                       if (!static_cast<GtkDesktop*>(self)->files_dropped(list)) return;
                       g_signal_stop_emission_by_name(widget, "drag-data-received");
                       // The drop is reported as successful but without asking the source to
                       // delete anything, so the dragged files stay where they are.
                       gtk_drag_finish(context, TRUE, FALSE, time);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* me = static_cast<GtkDesktop*>(self);
                       me->close_to_tray();
                       // TRUE stops GTK's own handling, which would destroy the window; it is only
                       // hidden and the program runs on.
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* me = static_cast<GtkDesktop*>(self);
                       // Focus can change before setup_app has set state_. Such a change is
                       // skipped, and setup_app tells the core the focus itself. FALSE lets GTK's
                       // own focus handling go on.
                       if (me->state_ != nullptr) me->state_->core->set_window_focused(true);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* me = static_cast<GtkDesktop*>(self);
                       if (me->state_ != nullptr) me->state_->core->set_window_focused(false);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                       // Kept because minimised, maximised and fullscreen are read from here by
                       // window_facts; they are as recent as the last event, not as the last
                       // request.
                       static_cast<GtkDesktop*>(self)->window_state_ = event->new_window_state;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkDesktop*>(self)->window_changed();
                       return FALSE;
                     }),
                     this);
    // Creates the underlying window without showing it. window_facts needs it to find the monitor,
    // even on a start that leaves the window hidden.
    gtk_widget_realize(GTK_WIDGET(window_));
    // Comes last: the scheme, the bridge script, the policy handlers and the served view must all
    // be in place before the first request is made.
    webkit_web_view_load_uri(view_, page_url);
  }

  // The page's alert and confirm as the desktop's own message dialogs over the window; the page
  // waits until the user answers. A confirm is true only for OK. Prompts and leave-page questions
  // have no place here and are answered with nothing.
  gboolean show_script_dialog(WebKitScriptDialog* dialog) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    // TRUE marks the dialog as handled, so WebKit shows none of its own.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return TRUE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    const char* text = webkit_script_dialog_get_message(dialog);
    GtkWidget* shown = gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                              confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                              confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                              text != nullptr ? text : "");
    gtk_window_set_title(GTK_WINDOW(shown), "Tovan Chat");
    // The page stays blocked until the script dialog is closed: however the message dialog goes
    // away, it is closed exactly once.
    struct Open {
      GtkDesktop* desktop;
      WebKitScriptDialog* script;
      bool confirm;
      bool answered = false;
      void answer(bool ok) {
        // One closing can arrive here three times: from the response, from the destroy it causes
        // and from the release of the object's data. The first answer counts, so an OK is not
        // overwritten by the false of the later calls.
        if (answered) return;
        answered = true;
        if (confirm) webkit_script_dialog_confirm_set_confirmed(script, ok ? TRUE : FALSE);
        webkit_script_dialog_close(script);
      }
    };
    // The extra reference lets the answer come after this handler has returned; WebKit keeps the
    // page waiting until the dialog is closed.
    auto* open = new Open{this, webkit_script_dialog_ref(dialog), confirm};
    // The data is released when the widget is finalised, which comes after its destroy signal, so
    // both handlers below can still use it. Deleting it in the destroy handler as well would free
    // it twice.
    g_object_set_data_full(G_OBJECT(shown), "tovan-script-dialog", open, [](gpointer data) {
      auto* o = static_cast<Open*>(data);
      o->answer(false);
      webkit_script_dialog_unref(o->script);
      delete o;
    });
    g_signal_connect(shown, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer o) {
                       static_cast<Open*>(o)->answer(response == GTK_RESPONSE_OK);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     open);
    // Gone from the screen however it closes; what it holds is freed with the widget.
    g_signal_connect(shown, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer o) {
                       auto* opened = static_cast<Open*>(o);
                       opened->answer(false);
                       // Removed by pointer and not from the front, since dialogs need not close
                       // in the order they opened.
                       std::erase(opened->desktop->message_dialogs_, d);
                     }),
                     open);
    message_dialogs_.push_back(shown);
    gtk_widget_show_all(shown);
    gtk_window_present(GTK_WINDOW(shown));
    return TRUE;
  }

  static gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Links and scripts that ask for a new window stop here; the "create" handler, which returns
      // no widget, covers the same ground from the other side.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // The players of link cards load https pages in sub-frames; nothing else leaves the app.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // This test cannot tell frames apart, so an https address passes here for the main frame too
      // and is stopped only at its response below.
      if (uri == nullptr || !navigation_allowed(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // The main frame stays on the app: its document never comes from anywhere else.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      // A sub-frame's response skips this test, which is what lets an https player load inside a
      // page of the app.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
          (uri == nullptr || !main_frame_document_allowed(uri))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    // FALSE leaves whatever was not refused to WebKit's default handling.
    return FALSE;
  }

  // A drop on the window: its local files are staged for the open conversation. False when it
  // holds no file, so the web view handles it as it would.
  bool files_dropped(const std::vector<std::string>& uris) {
    bool files = false;
    std::vector<fs::path> paths;
    for (const auto& uri : uris) {
      if (!g_str_has_prefix(uri.c_str(), "file:")) continue;
      // Set before the path is decoded: a file URI that yields no path still makes the drop the
      // host's, so the web view does not navigate to it. A drop with one file and one https link
      // is taken as well, and the link is ignored.
      files = true;
      if (auto path = file_url_path(uri)) paths.push_back(std::move(*path));
    }
    if (files && state_ != nullptr) stage_dropped_files(*state_, std::move(paths));
    return files;
  }

  void close_to_tray() {
    // The core is told directly instead of relying on a focus-out event to follow from the hiding.
    if (state_ != nullptr) state_->core->set_window_focused(false);
    gtk_widget_hide(GTK_WIDGET(window_));
  }

  std::vector<MonitorArea> monitors() const {
    std::vector<MonitorArea> list;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    GdkRectangle primary_geometry{};
    // GDK may know no primary monitor, as under Wayland. A null pointer is then passed on and no
    // area is marked as primary.
    if (primary != nullptr) gdk_monitor_get_geometry(primary, &primary_geometry);
    const std::vector<std::string> names = display_monitor_names(display);
    for (std::size_t i = 0; i < names.size(); ++i) {
      // names was built by the same index order, so names[i] belongs to monitor i. Both loops run
      // without returning to the main loop, where the set of monitors could change.
      GdkMonitor* monitor = gdk_display_get_monitor(display, static_cast<int>(i));
      list.push_back(monitor_area(monitor, names[i], primary != nullptr ? &primary_geometry : nullptr));
    }
    return list;
  }

  // Two monitors of one model share their model text, so the names come from the whole list.
  static std::vector<std::string> display_monitor_names(GdkDisplay* display) {
    std::vector<MonitorIdentity> identities;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle whole{};
      gdk_monitor_get_geometry(monitor, &whole);
      const char* model = gdk_monitor_get_model(monitor);
      // The corner is given along with the model, so that two monitors with the same model text,
      // or with none, still differ in what monitor_names receives.
      identities.push_back({model != nullptr ? model : "", whole.x, whole.y});
    }
    return monitor_names(identities);
  }

  static MonitorArea monitor_area(GdkMonitor* monitor, std::string name, const GdkRectangle* primary) {
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle work{}, whole{};
    gdk_monitor_get_workarea(monitor, &work);
    gdk_monitor_get_geometry(monitor, &whole);
    MonitorArea area;
    area.name = std::move(name);
    // Converts GDK's logical units to device pixels: at scale 2 a work area of 1920 by 1080
    // becomes 3840 by 2160, with a dpi of 192. The work area is used, so panels and docks are left
    // out.
    area.left = static_cast<double>(work.x) * scale;
    area.top = static_cast<double>(work.y) * scale;
    area.width = static_cast<double>(work.width) * scale;
    area.height = static_cast<double>(work.height) * scale;
    area.dpi = 96.0 * scale;
    // Compares the corners of the whole monitors and not of the work areas, which a panel can
    // shift on one side only.
    area.primary = primary != nullptr && primary->x == whole.x && primary->y == whole.y;
    return area;
  }

  WindowFacts window_facts() const {
    WindowFacts facts;
    facts.minimized = (window_state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
    facts.fullscreen = (window_state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    facts.maximized = (window_state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    int left = 0, top = 0, width = 0, height = 0;
    // Gives device pixels, the same unit as monitor_area, so the window and its monitor can be
    // compared without converting.
    window_geometry(left, top, width, height);
    facts.left = left;
    facts.top = top;
    facts.width = width;
    facts.height = height;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    // Null until the window is realised; facts.monitor then keeps its default. The loop below
    // looks the monitor up by pointer to find its index and with it its name. No primary rectangle
    // is passed, so primary is false in this copy.
    if (gdk_window != nullptr) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window)) {
        const std::vector<std::string> names = display_monitor_names(display);
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (gdk_display_get_monitor(display, static_cast<int>(i)) == monitor)
            facts.monitor = monitor_area(monitor, names[i], nullptr);
        }
      }
    }
    return facts;
  }

  void window_changed() {
    // Until setup_app sets state_ there is nothing to record the placement in, so earlier events
    // are ignored.
    if (state_ == nullptr) return;
    const WindowFacts facts = window_facts();
    // A configure event that changes neither position nor size (a restack) is not a move.
    if (last_facts_ && last_facts_->left == facts.left && last_facts_->top == facts.top &&
        last_facts_->width == facts.width && last_facts_->height == facts.height &&
        last_facts_->maximized == facts.maximized && last_facts_->minimized == facts.minimized) {
      return;
    }
    // Stored before the call, so the next event is compared with the facts handed on last.
    last_facts_ = facts;
    remember_window_placement(*state_, facts);
  }

  void apply_placement(const Placement& fitted) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    const AppliedGeometry g = applied_geometry(fitted);
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(g.min_width / scale);
    hints.min_height = static_cast<int>(g.min_height / scale);
    // The limits go first: a fitted size below the 780 by 520 set in create_window would otherwise
    // be held at that minimum. The values are device pixels, so at scale 2 a minimum of 780
    // becomes 390 logical pixels.
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // GTK accepts only sizes above zero, so a division that ends at 0 is raised to 1.
    gtk_window_resize(window_, std::max(1, static_cast<int>(g.width / scale)), std::max(1, static_cast<int>(g.height / scale)));
    gtk_window_move(window_, g.left / scale, g.top / scale);
    // Maximised last, after the size and position are set, so that leaving the maximised state
    // returns to them.
    if (g.maximized) gtk_window_maximize(window_);
  }

  base::Status setup_app() {
    // Taken first, because the steps below move and open the account's files and must not run
    // beside another instance. A failure here or in a later step that returns a status makes
    // activate end the program with 1.
    auto guard = acquire_instance_guard();
    if (!guard) return guard;
    auto folder = core::config_dir();
    if (!folder) return folder.failure();
    // Under the instance guard and before the core can open a vault or the sign-in journal.
    auto data = core::data_dir();
    if (!data) return data.failure();
    auto moved = core::move_old_data_folders(*folder, *data);
    if (!moved) return moved.failure();
    for (const auto& report : *moved) std::fprintf(stderr, "Tovan Chat: %s\n", report.c_str());
    auto made = hooks_.make_core(*folder);
    if (!made) return made.failure();
    std::shared_ptr<CorePort> core = *made;
    // owned_state_ holds the object from here on, but state_, which the signal handlers test, is
    // set only after the placement slot is filled. Until then they behave as if there were no
    // state.
    owned_state_ = std::make_unique<DesktopState>(core, *this);
    DesktopState& state = *owned_state_;

    // The saved placement, fitted to the present monitors; whatever fails leaves the default.
    if (auto fitted = load_window_placement(core->config_dir(), monitors()); fitted && *fitted) {
      // Two tests stand before this: the load may fail, and it may succeed without a saved
      // placement. Either way the size from create_window stays.
      apply_placement(**fitted);
    }
    {
      auto slot = state.placement.lock();
      if (!slot) return slot.failure();
      WindowFacts facts = window_facts();
      // The maximising asked for by apply_placement is confirmed by a later window event, so
      // window_facts may still say no. Taking the saved flag keeps a window that was closed
      // maximised from being recorded as a normal one.
      if (auto saved = read_saved_placement(core->config_dir()); saved && saved->maximized) facts.maximized = true;
      **slot = capture_window_placement(facts, read_saved_placement(core->config_dir()));
    }
    // Brings the core up to date with the focus, since focus events that came before state_ was
    // set were dropped.
    core->set_window_focused(gtk_window_is_active(window_) != FALSE);
    state_ = &state;
    start_updater(state, hooks_.updater_settings ? hooks_.updater_settings() : core::built_in_updater_settings());
    auto sounds = program_sounds_dir();
    if (!sounds) return sounds.failure();
    state.sounds = std::make_shared<core::SoundPlayer>(*sounds, core->config_dir(), &play_sound_bytes);
    // Taken so that a failing link read gives an empty path instead of throwing; the start goes on
    // without it.
    std::error_code no_program;
    state.notifications = create_desktop_notifications(
        {*this, core, state.sounds, *data, fs::read_symlink("/proc/self/exe", no_program)});
    // Created after the sounds and the notifications are in the state it is given, so that the
    // forwarder does not start with those fields empty.
    state.forwarder = std::make_shared<EventForwarder>(state);
    state.forwarder->ensure_running();
    // The page is loading already (create_window): the restore runs beside it.
    start_first_bootstrap(state);
    tray_.build(
        window_, [this] { handle_tray_menu(*state_, "show"); }, [this] { handle_tray_menu(*state_, "quit"); });
    // When this is false the window stays hidden until the tray's "show" or a second start of the
    // program.
    if (show_window_at_start(arguments_, core->config_dir())) {
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_present(window_);
    }
    return {};
  }

  // A message from the page: only from the top frame of this view (it carries the token) while the
  // view shows the app's own page.
  gboolean on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    char* text = jsc_value_to_json(message, 0);
    std::string raw = text != nullptr ? text : "";
    if (text != nullptr) {
      // The message may carry what a user typed in confidence, so both text copies are wiped as
      // soon as they have been read. explicit_bzero is used because a plain memset of memory that
      // is not read again may be optimised away.
      explicit_bzero(text, std::strlen(text));
      g_free(text);
    }
    auto parsed = base::parse_json(raw);
    explicit_bzero(raw.data(), raw.size());
    auto refuse = [reply](const char* why) {
      webkit_script_message_reply_return_error_message(reply, why);
      // TRUE tells WebKit that the message has been dealt with; the reply itself has already been
      // given as an error, which rejects the page's promise.
      return TRUE;
    };
    if (!parsed || !parsed->is_object() || state_ == nullptr || !showing_app_page()) {
      return refuse("Host commands are accepted only from the application page");
    }
    // The channel object from create_window wraps each message as { token, message }. The outer
    // object is checked here, and only the inner one is what the page's own code sent.
    json::object& envelope = parsed->get_object();
    const auto* token = envelope.if_contains("token");
    if (token == nullptr || !token->is_string() || token->get_string() != token_) {
      return refuse("Host commands are accepted only from the application page");
    }
    json::value* inner = envelope.if_contains("message");
    if (inner == nullptr || !inner->is_object()) return refuse("Malformed host message");
    json::object& body = inner->get_object();
    const auto* kind = body.if_contains("kind");
    if (kind != nullptr && kind->is_string() && kind->get_string() == "window") {
      const auto* action = body.if_contains("action");
      // window_action both checks the name and carries it out, so a false result means that
      // nothing was done.
      if (action == nullptr || !action->is_string() || !window_action(action->get_string())) {
        return refuse("Unsupported window action");
      }
      // Null is sent so that the page's promise settles; without a reply it would stay pending.
      JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(message));
      webkit_script_message_reply_return_value(reply, null_value);
      g_object_unref(null_value);
      return TRUE;
    }
    if (kind != nullptr && kind->is_string() && kind->get_string() == "app") {
      const auto* action = body.if_contains("action");
      if (action == nullptr || !action->is_string() || action->get_string() != "version") {
        return refuse("Unsupported application action");
      }
      JSCValue* version = jsc_value_new_string(jsc_value_get_context(message), TOVAN_VERSION);
      webkit_script_message_reply_return_value(reply, version);
      g_object_unref(version);
      return TRUE;
    }
    const auto* command = body.if_contains("command");
    if (kind == nullptr || !kind->is_string() || kind->get_string() != "invoke" || command == nullptr ||
        !command->is_string()) {
      return refuse("Malformed host message");
    }
    std::string name(command->get_string());
    // Missing arguments become an empty object, so a command sees the same kind of value whether
    // or not the page sent any.
    json::value args = body.contains("args") ? std::move(body["args"]) : json::value(json::object());
    // The answer may come long after this handler returns, so the reply and the context are
    // referenced here and released in the posted closure of text_answer or binary. Each command
    // must therefore call exactly one of the answer functions, once: a second call would release
    // them twice, and no call would leave the page waiting.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(message);
    g_object_ref(context);
    // Core commands answer with their JSON text (a search page is written without being built);
    // the others with a value, written here.
    auto text_answer = [reply, context](base::Result<std::string> result) {
      std::string text = result ? std::move(*result) : std::string();
      // The answer may be called on a worker thread, while the reply and the JavaScript values
      // belong to the main one. The flag and both texts are copied or moved into the closure, as
      // the result itself is gone by then.
      on_main([reply, context, ok = result.ok(), text = std::move(text),
               error = result.ok() ? std::string() : result.error()]() {
        if (ok) {
          JSCValue* value = jsc_value_new_from_json(context, text.c_str());
          // Null when the text is not valid JSON; the page then gets an error instead of no
          // answer.
          if (value != nullptr) {
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
          } else {
            webkit_script_message_reply_return_error_message(reply, "The answer could not be passed to the page");
          }
        } else {
          webkit_script_message_reply_return_error_message(reply, error.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    auto answer = [text_answer](base::Result<json::value> result) {
      if (!result) return text_answer(result.failure());
      text_answer(base::write_compact(*result));
    };
    // A binary answer reaches the page as an array of byte values (the reply channel carries no
    // typed arrays); the native copies are zeroed once they are passed.
    auto binary = [reply, context](base::Result<base::Bytes>& result) {
      // Shared, so that copies of the posted closure point to one string and a single wipe at the
      // end reaches it.
      auto text = std::make_shared<std::string>();
      std::string error;
      if (result) {
        // A byte takes at most three digits and a comma, and the brackets take two more: 255, 255
        // is "[255,255]", 9 characters of the 10 reserved. With enough room from the start the
        // string never moves, so no unwiped copy is left in freed memory.
        text->reserve(result->size() * 4 + 2);
        *text += '[';
        for (std::size_t i = 0; i < result->size(); ++i) {
          if (i > 0) *text += ',';
          *text += std::to_string((*result)[i]);
        }
        *text += ']';
      } else {
        error = result.error();
      }
      on_main([reply, context, ok = result.ok(), text, error = std::move(error)]() {
        if (ok) {
          JSCValue* array = jsc_value_new_from_json(context, text->c_str());
          if (array != nullptr) {
            webkit_script_message_reply_return_value(reply, array);
          } else {
            webkit_script_message_reply_return_error_message(reply, "The answer could not be passed to the page");
          }
          if (array != nullptr) g_object_unref(array);
          // Wiped after the attempt to build the array, including when that attempt failed.
          base::secure_zero(*text);
        } else {
          webkit_script_message_reply_return_error_message(reply, error.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    // text_answer is copied into this call while the others are moved, as answer holds a copy of
    // it too. All three share the same reply, so only one of them may be used.
    dispatch_host_command(*state_, name, std::move(args), std::move(answer), std::move(binary), text_answer);
    return TRUE;
  }

  bool window_action(std::string_view action) {
    if (action == "minimize") {
      gtk_window_iconify(window_);
    } else if (action == "toggleMaximize") {
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
    } else if (action == "close") {
      // Does the same as the window manager's close request: the window is hidden and the program
      // keeps running.
      close_to_tray();
    } else if (action == "startDrag") {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      // The request comes as a page message without a mouse event, so the pointer's place is asked
      // of the device. The move starts as a drag with button 1, the one taken to be held down.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    } else {
      return false;
    }
    return true;
  }

  std::vector<std::string> arguments_;
  RunHooks hooks_;
  // Made once for each run and written into the bridge script; on_message compares every envelope
  // with it.
  const std::string token_;
  const PreparedProcess prepared_;  // the start's web view folders and the capabilities its drop left
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Tray tray_;
  GdkWindowState window_state_ = GdkWindowState(0);
  // What window_changed handed on last; empty until the first configure event that arrives with
  // state_ set.
  std::optional<WindowFacts> last_facts_;
  std::unique_ptr<DesktopState> owned_state_;
  // Points to the object owned_state_ holds, but only once it is ready for the signal handlers;
  // null means that setup is not that far.
  DesktopState* state_ = nullptr;
  AssetScheme assets_;
  // Takes a function instead of the pointer, because window_ is still null when this member is
  // built.
  FileDialogs dialogs_{[this] { return window_; }};
  std::vector<GtkWidget*> message_dialogs_;  // the page's alerts and confirms on screen, oldest first; main thread
  int exit_code_ = 0;
  bool failed_ = false;
};

}  // namespace

int run_desktop(int argc, char** argv, RunHooks hooks) {
  // First of all, before the toolkit or the web engine reads the environment or writes a file.
  auto prepared = prepare_process_for_web_sandbox();
  // The failure goes to stderr only: the toolkit has not been started at this point, so no dialog
  // can be shown.
  if (!prepared) {
    std::fprintf(stderr, "Tovan Chat could not start: %s\n", prepared.error().c_str());
    return 1;
  }
  std::vector<std::string> arguments(argv, argv + argc);
  // The desktop object lives until the process ends: the forwarder and blocking workers hold it.
  auto* desktop = new GtkDesktop(std::move(arguments), std::move(hooks), std::move(*prepared));
  const int code = desktop->run();
  // This code is a signal from the update and not an exit status for the caller, so it is handled
  // before the ordinary end.
  if (code == restart_exit_code) {
    // An update was installed: the program comes back as a new process, from the version the
    // per-user copy now names rather than the file it was started from.
    core::exec_restart("/proc/self/exe", argv);
    // Reached only when the call above returns, so the program has not been replaced and the start
    // counts as failed.
    return 1;
  }
  // _exit does not write out buffered output as a normal end would, so stdout is flushed by hand.
  std::fflush(stdout);
  // Workers may still be inside the core; end without running destructors under them.
  _exit(code);
}

}  // namespace tovan::desktop::platform
