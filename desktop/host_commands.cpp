/*
 * Turns a named command with JSON arguments into a call on the host or the core, and its result
 * into a reply. dispatch_host_command reads the arguments through Arguments, which remembers the
 * first error, and refuses a bad call before any work starts. Most commands then go to run_async,
 * which runs a closure holding its own copies of the arguments on a blocking worker and replies
 * from there; a few answer at once or hand the reply on. Many closures keep a reference to the
 * DesktopState, so it must outlive the work. Passwords, keys and pasted data are wiped from the
 * arguments as they are read.
 */
#include "desktop/host_commands.h"

#include <boost/json.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "base/user_folders.h"
#include "desktop/account_host_commands.h"
#include "desktop/attachment_commands.h"
#include "desktop/banner_command.h"
#include "desktop/configuration_command.h"
#include "desktop/desktop_state.h"
#include "desktop/event_forwarder.h"
#include "desktop/external_link.h"
#include "desktop/gif_commands.h"
#include "desktop/host_shell.h"
#include "desktop/image_actions.h"
#include "desktop/media_access.h"
#include "desktop/media_save.h"
#include "desktop/notifications.h"
#include "desktop/sound_settings_command.h"
#include "desktop/preview_commands.h"
#include "desktop/quit_flow.h"
#include "desktop/startup.h"
#include "desktop/updater_host.h"

namespace tovan::desktop {

namespace json = boost::json;

namespace {

// Argument reading: a missing key or a value of the wrong type names the argument and the command.
class Arguments {
 public:
  // Only borrows the JSON value, so args must outlive this object. Anything but an object leaves
  // object_ null.
  Arguments(std::string_view command, json::value& args) : command_(command) {
    if (auto* o = args.if_object()) object_ = o;
  }

  // To be asked before any reading: the readers dereference object_ without a check.
  bool valid() const { return object_ != nullptr; }
  base::Failure not_object() const { return base::fail("Command " + command_ + ": the arguments must be an object"); }
  // Set once a reader has failed. A handler reads all its arguments first and looks here once,
  // before it uses any of them.
  const std::optional<std::string>& error() const { return error_; }
  json::object& object() { return *object_; }

  // After an error this gives an empty string as a placeholder, which means nothing until error()
  // has been checked. A present but null value counts as the wrong type, not as missing.
  std::string text(std::string_view key) {
    const auto* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return wrong(key), std::string();
    return std::string(v->get_string());
  }

  // Absent or null: nullopt.
  std::optional<std::string> optional_text(std::string_view key) {
    const auto* v = object_->if_contains(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return wrong(key), std::nullopt;
    return std::string(v->get_string());
  }

  // Takes any JSON number, whole or fractional, so 2 and 2.0 read the same. Ranges are left to the
  // command that uses the value.
  double number(std::string_view key) {
    const auto* v = find(key);
    if (v == nullptr) return 0;
    if (!v->is_number()) return wrong(key), 0;
    return v->to_number<double>();
  }

  // Absent, null and false all read as false; use optional_bool_value where "not given" must
  // differ from false.
  bool optional_bool(std::string_view key) {
    const auto* v = object_->if_contains(key);
    if (v == nullptr || v->is_null()) return false;
    if (!v->is_bool()) return wrong(key), false;
    return v->get_bool();
  }

  // Absent or null: nullopt (kept).
  std::optional<bool> optional_bool_value(std::string_view key) {
    const auto* v = object_->if_contains(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_bool()) return wrong(key), std::nullopt;
    return v->get_bool();
  }

  // Unlike optional_bool, null is refused here as an invalid argument.
  bool required_bool(std::string_view key) {
    const auto* v = find(key);
    if (v == nullptr) return false;
    if (!v->is_bool()) return wrong(key), false;
    return v->get_bool();
  }

  // One whole number can arrive in three JSON forms: signed, unsigned or floating. 5 and 5.0 both
  // give 5, while -1 and 5.5 are refused.
  std::uint64_t unsigned_integer(std::string_view key) {
    const auto* v = find(key);
    if (v == nullptr) return 0;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    if (v->is_double()) {
      const double d = v->get_double();
      // The bound is 2 to the 64th, the first double too large for the result type; converting it
      // would be undefined, so the comparison is strict. NaN fails the comparisons and is refused
      // as well.
      if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
    }
    return wrong(key), 0;
  }

  // Moves the value out of the arguments instead of copying it, so read each key only once. Null
  // is accepted as long as the key is present.
  json::value any(std::string_view key) {
    auto* v = find(key);
    return v == nullptr ? json::value() : std::move(*v);
  }

  // A value or null for an optional argument.
  json::value optional_any(std::string_view key) {
    auto* v = object_->if_contains(key);
    return v == nullptr ? json::value() : std::move(*v);
  }

 private:
  json::value* find(std::string_view key) {
    auto* v = object_->if_contains(key);
    // Only the first problem is kept. With both homeserver and userId absent, the answer is
    // "Command sign_in: missing argument homeserver".
    if (v == nullptr && !error_) error_ = "Command " + command_ + ": missing argument " + std::string(key);
    return v;
  }
  void wrong(std::string_view key) {
    if (!error_) error_ = "Command " + command_ + ": invalid argument " + std::string(key);
  }

  std::string command_;
  // Points into the caller's JSON value; not owned.
  json::object* object_ = nullptr;
  std::optional<std::string> error_;
};

// Widens a typed result to the JSON result that replies expect, passing a failure through
// unchanged.
template <typename T>
base::Result<json::value> as_value(base::Result<T> result) {
  if (!result) return result.failure();
  return json::value(std::move(*result));
}

// Runs the body on a blocking worker; a body that throws answers "Background operation failed".
template <typename Answer, typename Body>
void run_async(DesktopState& state, std::function<void(base::Result<Answer>)> reply, Body body) {
  // Held by shared pointer, so copies of the closure share one reply instead of duplicating it and
  // what it captured.
  auto shared_reply = std::make_shared<std::function<void(base::Result<Answer>)>>(std::move(reply));
  // The closure is mutable because a body may move its captured values out, which also means it
  // can be run only once.
  state.shell.run_blocking([shared_reply, body = std::move(body)]() mutable {
    base::Result<Answer> answer = base::fail("Background operation failed");
    // Only the body is guarded. The reply is called after the catch, so an exception thrown by the
    // reply itself does not lead to a second reply.
    try {
      answer = body();
    } catch (...) {
      answer = base::fail("Background operation failed");
    }
    (*shared_reply)(std::move(answer));
  });
}

base::Result<json::value> run_core_command(DesktopState& state, const std::string& name, json::value payload,
                                           std::uint64_t epoch) {
  auto answer = state.core->dispatch_command(name, std::move(payload), epoch);
  // The page's own request for the room list refreshes the unread count too. The epoch is compared
  // after the call, so a list that arrives once the account has changed does not draw the old
  // account's count.
  if (answer && name == "rooms" && epoch == state.core->epoch()) update_unread_indicators(state, *answer);
  return answer;
}

base::Result<std::string> run_core_command_text(DesktopState& state, const std::string& name, json::value payload,
                                                std::uint64_t epoch) {
  // The room list is read here as well, so it comes as a value.
  if (name == "rooms") {
    auto answer = run_core_command(state, name, std::move(payload), epoch);
    if (!answer) return answer.failure();
    return base::write_compact(*answer);
  }
  return state.core->dispatch_command_text(name, std::move(payload), epoch);
}

}  // namespace

// Gives nullopt both for a missing member and for one that is not a string, and records no error;
// callers tell the two apart with an Arguments reader. An empty string gives an empty Secret, not
// nullopt. The member stays in the object at its old length, filled with zero bytes, so it cannot
// be read again afterwards.
std::optional<base::Secret> take_secret_member(json::object& object, std::string_view key) {
  auto* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  json::string& text = v->get_string();
  auto secret = base::Secret::from_text(std::string_view(text.data(), text.size()));
  // Wiped only after the Secret has been built from it. explicit_bzero is used because a compiler
  // may drop an ordinary memset on memory that is not read again.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  return secret;
}

// Each call is answered through one of the three replies. binary_reply serves only "draft_image"
// and text_reply only "command", and either may be empty; argument errors go through reply in both
// cases. The name is a view that need not outlive the call, so a branch that needs it later makes
// its own copy.
void dispatch_host_command(DesktopState& state, std::string_view name, json::value raw_args, CommandReply reply,
                           BinaryReply binary_reply, TextReply text_reply) {
  // Borrows raw_args, which ends with this call, often before the worker runs; the closures below
  // therefore own the values they use.
  Arguments args(name, raw_args);
  if (!args.valid()) return reply(args.not_object());
  // True means the error has already been sent and the handler must return without replying again.
  // It uses reply, so it has to run before reply is moved into a closure.
  auto refuse_bad_arguments = [&] {
    if (!args.error()) return false;
    reply(base::fail(*args.error()));
    return true;
  };

  if (name == "command") {
    std::string command = args.text("name");
    json::value payload = args.any("payload");
    std::uint64_t epoch = args.unsigned_integer("epoch");
    if (refuse_bad_arguments()) return;
    // When given, text_reply takes the whole answer, failures included, and reply is not called.
    if (text_reply) {
      return run_async(state, std::move(text_reply),
                       [&state, command = std::move(command), payload = std::move(payload), epoch]() mutable {
                         return run_core_command_text(state, command, std::move(payload), epoch);
                       });
    }
    return run_async(state, std::move(reply), [&state, command = std::move(command), payload = std::move(payload),
                                               epoch]() mutable {
      return run_core_command(state, command, std::move(payload), epoch);
    });
  }
  if (name == "bootstrap") {
    const bool resume = args.optional_bool("resume");
    if (refuse_bad_arguments()) return;
    return run_async(state, std::move(reply), [&state, resume] { return as_value(answer_bootstrap(state, resume)); });
  }
  if (name == "sign_in") {
    std::string homeserver = args.text("homeserver");
    std::string user_id = args.text("userId");
    // Goes straight from the JSON text into a Secret, so no ordinary string holding the password
    // is made here.
    auto password = take_secret_member(args.object(), "password");
    if (!password) (void)args.text("password");  // names the missing or mistyped argument
    if (refuse_bad_arguments()) return;
    // The optional holds a value here: without one, the read above recorded an error and the
    // refusal has returned. Sharing it lets copies of the closure use one Secret.
    auto secret = std::make_shared<base::Secret>(std::move(*password));
    return run_async(state, std::move(reply),
                     [&state, homeserver = std::move(homeserver), user_id = std::move(user_id), secret] {
                       return as_value(sign_in(state, homeserver, user_id, *secret));
                     });
  }
  if (name == "disconnect_account") {
    const std::uint64_t epoch = args.unsigned_integer("epoch");
    if (refuse_bad_arguments()) return;
    return run_async(state, std::move(reply), [&state, epoch] { return as_value(disconnect_account(state, epoch)); });
  }
  if (name == "finish_quit") {
    const std::uint64_t nonce = args.unsigned_integer("nonce");
    const bool cancel = args.required_bool("cancel");
    if (refuse_bad_arguments()) return;
    return run_async(state, std::move(reply), [&state, nonce, cancel]() -> base::Result<json::value> {
      // Success carries no data of its own, so the page gets null.
      auto done = finish_quit(state, nonce, cancel);
      if (!done) return done.failure();
      return json::value(nullptr);
    });
  }
  if (name == "request_quit") {
    // The null below says only that the exit was requested, not that the program has ended.
    state.shell.request_exit(0);
    return reply(json::value(nullptr));
  }
  if (name == "configuration") {
    std::string file = args.text("name");
    // An absent value and an explicit null both mean a read, so a page cannot use this command to
    // write a bare null.
    json::value value = args.optional_any("value");
    if (refuse_bad_arguments()) return;
    // Refused before any worker starts, so a name outside the allowed set does not reach the file
    // code.
    if (!configuration_name_allowed(file)) return reply(base::fail("Configuration access denied"));
    return run_async(state, std::move(reply), [&state, file = std::move(file), value = std::move(value)] {
      return access_configuration(state.core->config_dir(), file, value);
    });
  }
  if (name == "startup") {
    // Both settings have three states: true, false and not given. The last is passed on as
    // nullopt.
    const auto enabled = args.optional_bool_value("enabled");
    const auto show = args.optional_bool_value("show");
    if (refuse_bad_arguments()) return;
    return run_async(state, std::move(reply), [&state, enabled, show]() -> base::Result<json::value> {
      // Both lookups can fail, and either failure becomes the answer before any startup setting is
      // read or changed.
      auto folder = autostart_folder();
      if (!folder) return folder.failure();
      auto program = running_program_path();
      if (!program) return program.failure();
      return run_startup_command({*folder, state.core->config_dir(), *program}, enabled, show);
    });
  }
  if (name == "open_link") {
    std::string url = args.text("url");
    if (refuse_bad_arguments()) return;
    return run_async(state, std::move(reply), [&state, url = std::move(url)]() -> base::Result<json::value> {
      auto target = external_link_target(url);
      if (!target) return target.failure();
      // Opens the normalised target, not the text the page sent.
      auto opened = state.shell.open_uri(*target);
      if (!opened) return opened.failure();
      return json::value(nullptr);
    });
  }
  if (name == "pick_attachments") {
    const std::uint64_t epoch = args.unsigned_integer("epoch");
    if (refuse_bad_arguments()) return;
    return run_async(state, std::move(reply), [&state, epoch] { return pick_attachments(state, epoch); });
  }
  if (name == "paste_attachment") {
    std::string file_name = args.text("name");
    std::string base64 = args.text("base64");
    const std::uint64_t epoch = args.unsigned_integer("epoch");
    // The pasted file's text is as private as its bytes: the page's copy goes now.
    if (auto* member = args.object().if_contains("base64"); member != nullptr && member->is_string()) {
      auto& text = member->get_string();
      if (!text.empty()) base::secure_zero(text.data(), text.size());
    }
    // The page's copy was wiped before this check, so a bad epoch or name does not leave it
    // behind; the local copy is wiped on this path as well.
    if (refuse_bad_arguments()) {
      base::secure_zero(base64);
      return;
    }
    // Zeroed when the last holder lets go, whichever way the work ends.
    std::shared_ptr<std::string> text(new std::string(std::move(base64)), [](std::string* t) {
      base::secure_zero(*t);
      delete t;
    });
    // The closure holds the shared text, so the wipe happens when its last copy is destroyed, also
    // if the body throws.
    return run_async(state, std::move(reply), [&state, file_name = std::move(file_name), text, epoch] {
      return paste_attachment(*state.core, file_name, *text, epoch);
    });
  }
  if (name == "draft_image") {
    std::string id = args.text("id");
    const std::uint64_t epoch = args.unsigned_integer("epoch");
    if (refuse_bad_arguments()) return;
    if (!binary_reply) return reply(base::fail("Command draft_image: this channel carries no binary answers"));
    // Does not go through run_async, because the answer has to be wiped after the reply. It is
    // therefore passed without a move, and the reply must be done with the bytes, or hold its own
    // copy, by the time it returns.
    auto shared_reply = std::make_shared<BinaryReply>(std::move(binary_reply));
    // A shared copy keeps the core alive until the picture is loaded, with no reference to the
    // state.
    auto core = state.core;
    state.shell.run_blocking([shared_reply, core, id = std::move(id), epoch] {
      base::Result<base::Bytes> answer = base::fail("Background operation failed");
      try {
        answer = core->load_attachment_image(id, epoch);
      } catch (...) {
        answer = base::fail("Background operation failed");
      }
      (*shared_reply)(answer);
      // The picture is the user's private draft: nothing of it stays behind here.
      if (answer) base::secure_zero(*answer);
    });
    return;
  }
  if (name == "approve_media") {
    std::string path = args.text("path");
    if (refuse_bad_arguments()) return;
    return run_async(state, std::move(reply), [&state, path = std::move(path)] { return approve_media(state, path); });
  }
  if (name == "copy_image") {
    // Either may be absent, and both are passed on as they are; choosing between them is left to
    // copy_image.
    auto path = args.optional_text("path");
    auto attachment_id = args.optional_text("attachmentId");
    const std::uint64_t epoch = args.unsigned_integer("epoch");
    if (refuse_bad_arguments()) return;
    return run_async(state, std::move(reply), [&state, path = std::move(path), attachment_id = std::move(attachment_id),
                                               epoch] { return copy_image(state, path, attachment_id, epoch); });
  }
  if (name == "save_media") {
    std::string path = args.text("path");
    std::string file_name = args.text("name");
    if (refuse_bad_arguments()) return;
    return run_async(state, std::move(reply), [&state, path = std::move(path), file_name = std::move(file_name)] {
      return save_media(state, path, file_name);
    });
  }
  if (name == "prepare_banner") {
    std::string base64 = args.text("base64");
    const double x = args.number("x");
    const double y = args.number("y");
    const double zoom = args.number("zoom");
    const bool preview = args.optional_bool("preview");
    if (refuse_bad_arguments()) return;
    return run_async(state, std::move(reply), [base64 = std::move(base64), x, y, zoom, preview] {
      return prepare_banner(base64, x, y, zoom, preview);
    });
  }
  if (name == "link_preview" || name == "preview_image" || name == "preview_video" || name == "playback_url") {
    std::string url = args.text("url");
    if (refuse_bad_arguments()) return;
    const std::string command(name);
    // Looked up only for playback_url, the one command of the four that uses it, and copied so
    // that the closure needs no reference to the state.
    const std::filesystem::path config_dir = command == "playback_url" ? state.core->config_dir() : std::filesystem::path();
    return run_async(state, std::move(reply), [command, url = std::move(url), config_dir] {
      // The last return stands for playback_url by elimination, so a name added to the condition
      // above needs its own test before it.
      if (command == "link_preview") return link_preview(url);
      if (command == "preview_image") return preview_image(url);
      if (command == "preview_video") return preview_video(url);
      return playback_url(config_dir, url);
    });
  }
  if (name == "gif_search" || name == "gif_key") {
    const bool search = name == "gif_search";
    // Read only for a search, so gif_key is not refused for lacking a query.
    std::string query = search ? args.text("query") : std::string();
    // The user's key is read like a password: the page's copy is zeroed here, and the one copy kept
    // is a Secret, zeroed on whichever path lets it go.
    auto value = std::make_shared<std::optional<base::Secret>>();
    if (!search) {
      *value = take_secret_member(args.object(), "value");
      if (!*value) (void)args.optional_text("value");  // names a value of the wrong type; null is none
    }
    if (refuse_bad_arguments()) return;
    // Fetched before the worker starts and held by the closure, so the store outlives the work.
    // Both functions take it by reference, hence the null check.
    auto store = state.core->credentials();
    if (!store) return reply(base::fail("Credential store unavailable"));
    return run_async(state, std::move(reply), [search, store, query = std::move(query), value] {
      if (search) return gif_search(*store, query);
      // With no value this only asks whether a key is available and saves nothing.
      return gif_key(*store, *value);
    });
  }
  if (name == "gif_media" || name == "gif_animation") {
    const bool media = name == "gif_media";
    std::string url = args.text("url");
    // Required for gif_media and not read at all for gif_animation, which passes no such choice
    // on.
    const bool still = media ? args.required_bool("still") : false;
    const std::uint64_t epoch = args.unsigned_integer("epoch");
    if (refuse_bad_arguments()) return;
    auto core = state.core;
    return run_async(state, std::move(reply), [media, still, epoch, core, url = std::move(url)]() -> base::Result<json::value> {
      // Checked before the folder lookup, so a changed account is reported as such even when the
      // folder is unavailable too. The functions below check again around their downloads.
      if (core->epoch() != epoch) return base::fail("The active account changed");
      auto cache_dir = desktop_cache_dir();
      if (!cache_dir) return base::fail("Local data directory unavailable");
      const auto root = base::cache_roots(*cache_dir).cache;
      if (media) return gif_media(*core, root, url, still, epoch);
      return gif_animation(*core, root, url, epoch);
    });
  }
  if (name == "update_action") {
    std::string action = args.text("action");
    // Not given stays distinct from false, so update_action can tell an omitted choice from a
    // refusal.
    const auto enabled = args.optional_bool_value("enabled");
    const auto accept = args.optional_bool_value("accept");
    if (refuse_bad_arguments()) return;
    return run_async(state, std::move(reply), [&state, action = std::move(action), enabled, accept] {
      return update_action(state, action, enabled, accept);
    });
  }
  if (name == "sound_settings") {
    std::string action = args.text("action");
    auto file = args.optional_text("file");
    if (refuse_bad_arguments()) return;
    return run_async(state, std::move(reply), [&state, action = std::move(action), file = std::move(file)] {
      return sound_settings(state, action, file);
    });
  }
  if (name == "test_notification" || name == "notification_status" || name == "open_notification_settings") {
    // Needed before the calls below, since the service may be absent. They run on the calling
    // thread and take over the reply, so nothing more is answered here.
    if (!state.notifications) return reply(base::fail("No notification service is running on this desktop"));
    if (name == "test_notification") return state.notifications->test_notification(std::move(reply));
    if (name == "notification_status") return state.notifications->notification_status(std::move(reply));
    return state.notifications->open_notification_settings(std::move(reply));
  }
  // Reached only when no name matched, since each branch above returns; reply has not been moved
  // from at this point.
  reply(base::fail("Unknown host command: " + std::string(name)));
}

}  // namespace tovan::desktop
