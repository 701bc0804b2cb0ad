/*
 * Starts a homeserver of its own with two users and two rooms, launches the chat program through
 * WebDriver, and gives the test steps their means of driving both. The set-up belongs to a whole
 * suite, so what one step does is still there for the next, and the first failure makes the later
 * steps skip. The program's user acts through the page; the second user acts through plain client
 * calls or an encrypted device. Commands to the core travel through the page's native message
 * handler. Signing in comes before the room helpers, and quitting before a restart.
 */
#include "tests/e2e/program_session.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "matrix/identifiers.h"
#include "tests/support/test_ca.h"

namespace tovan::test::e2e {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counts how often `arguments[0]` appears in the visible timeline.
constexpr char kTimelineCount[] =
    "const t = document.querySelector('.timeline'); if (!t) return -1;"
    "return t.innerText.split(arguments[0]).length - 1;";

// Posts one host command and hands its answer, or its failure text, to the script's callback.
constexpr char kHostInvoke[] =
    "const done = arguments[arguments.length - 1];"
    "const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovan;"
    "if (!handler) { done({ok: false, error: 'The native host is not available'}); return; }"
    "Promise.resolve(handler.postMessage({kind: 'invoke', command: arguments[0], args: arguments[1]}))"
    "  .then((value) => done({ok: true, value: value === undefined ? null : value}),"
    "        (failure) => done({ok: false, error: failure instanceof Error ? failure.message : String(failure)}));";

// Compared as a whole with the failure text in core_command, so it must match the core's wording
// exactly; with any difference the first wrong epoch would end the search with an exception.
constexpr std::string_view kWrongEpoch = "The active account changed; retry from the current view";

// A refused command is a normal result here, returned with ok false and its text, so a test can
// expect a refusal. Only an answer that is no object at all throws.
CommandAnswer host_invoke(WebDriver& driver, const std::string& command, json::object args) {
  json::value answer = driver.execute_async(kHostInvoke, json::array{json::value(command), json::value(std::move(args))});
  CommandAnswer result;
  const json::object* fields = answer.if_object();
  if (fields == nullptr) throw std::runtime_error("host command " + command + " gave no answer object");
  // Only the JSON boolean true counts as success; a missing field or a value of another type leads
  // to the error branch.
  result.ok = fields->contains("ok") && fields->at("ok") == true;
  if (result.ok) {
    result.value = fields->at("value");
  } else if (fields->contains("error") && fields->at("error").is_string()) {
    result.error = std::string(fields->at("error").as_string());
  }
  return result;
}

}  // namespace

// An empty value counts as unset, so a blank setting stops the run here by name and not later as
// an odd path or address.
std::string required_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') throw std::runtime_error(std::string(name) + " is not set");
  return value;
}

// The stub's certificate is issued by the run's test CA for exactly the listed hosts, so a client
// must trust that CA and use one of those names.
std::unique_ptr<testing::StubServer> start_outside_services(testing::StubServer::Script script) {
  const auto ca = testing::TestCa::load(required_variable("TOVAN_E2E_CA_CERT"), required_variable("TOVAN_E2E_CA_KEY"));
  std::vector<std::string> hosts;
  std::istringstream names(required_variable("TOVAN_E2E_STUB_HOSTS"));
  // Names are split at whitespace, so "one two" gives two hosts and repeated spaces add no empty
  // ones.
  for (std::string name; names >> name;) hosts.push_back(name);
  // 443 is the default HTTPS port, so addresses that name no port reach the stub.
  testing::StubOptions options{ca.issue(hosts), required_variable("TOVAN_E2E_STUB_ADDRESS"), 443};
  return std::make_unique<testing::StubServer>(std::move(script), std::move(options));
}

// A JSON string is also a JavaScript literal: quotes, backslashes and line breaks come out
// escaped, so say "hi" becomes "say \"hi\"" with its outer quotes included. Callers paste the
// result into a script without adding quotes.
std::string js_string(const std::string& text) { return json::serialize(json::value(text)); }

fs::path ProgramSession::home() { return required_variable("TOVAN_E2E_HOME"); }

// The order matters: the server must run before users are registered, users exist before rooms,
// and the environment is complete before the program starts. A failing step throws, so no test
// runs on half a set-up.
void ProgramSession::SetUpTestSuite() {
  artifacts_ = required_variable("TOVAN_E2E_ARTIFACTS");
  fs::create_directories(artifacts_);
  // The entry's own Synapse, not the run's shared one: a step may stop it and start it again.
  homeserver_dir_ = home() / "homeserver";
  homeserver("start");
  // Set before running_homeserver(), which takes no argument and so cannot be told the path in the
  // call.
  setenv("TOVAN_TEST_HOMESERVER", (homeserver_dir_ / "homeserver.json").c_str(), 1);
  server_ = must(running_homeserver(), "homeserver");
  me_ = must(register_user(server_, "demo"), "register the signing-in user");
  friend_ = must(register_user(server_, "demo-friend"), "register the second user");
  json::value plain = {{"name", "Demo lounge"}, {"preset", "private_chat"}, {"invite", {friend_.user_id}}};
  lounge_ = must(create_room(server_, me_, plain), "create the plain room");
  // Encryption is part of the room's initial state, so the room is encrypted before anyone can
  // send a message in it.
  json::value encrypted = {{"name", "Demo secrets"},
                           {"preset", "private_chat"},
                           {"invite", {friend_.user_id}},
                           {"initial_state",
                            {{{"type", "m.room.encryption"},
                              {"state_key", ""},
                              {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
  secrets_ = must(create_room(server_, me_, encrypted), "create the encrypted room");
  // An invitation alone makes no member: the second user has to join both rooms before sending
  // there.
  for (const auto& room : {lounge_, secrets_}) {
    auto joined = join_room(server_, friend_, room);
    if (!joined) throw std::runtime_error("the second user could not join: " + joined.error());
  }
  must(send_text(server_, friend_, lounge_, "Welcome to the demo lounge!"), "welcome message");

  // The program's folders live in this run's throw-away home; the keyring's own stay with it.
  setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
  setenv("XDG_DATA_HOME", data_home().c_str(), 1);
  setenv("XDG_CACHE_HOME", cache_home().c_str(), 1);
  setenv("TOVANCHAT_TEST_AUTOMATION", "1", 1);
  setenv("TOVANCHAT_ALLOW_INSECURE_LOCAL_HOMESERVER", "1", 1);
  // The second user's encrypted device exists before the program signs in, so the program's first
  // look at the encrypted room's members finds it and shares its room key with it.
  friend_device_ = std::make_unique<matrix::testing::Device>(matrix::testing::new_device(server_, friend_));
  if (!friend_device_->encryption) throw std::runtime_error("the second user's encrypted device could not be set up");
  // Up before the program starts, so its tray icon registers here at once.
  tray_host_ = std::make_unique<TrayHost>();
  // Made after the variables above, because a child process inherits the environment as it stands
  // when it is started.
  driver_ = new WebDriver(required_variable("TOVAN_E2E_WEBDRIVER"));
  driver_->start_session(program());
}

std::string ProgramSession::program() { return program_.empty() ? required_variable("TOVAN_E2E_CHAT") : program_; }

// The program's driver goes first, then the tray host and the second device, and the homeserver
// last, so none of them loses its server while still in use.
void ProgramSession::TearDownTestSuite() {
  if (screenshot_pending_) {
    if (driver_ != nullptr) driver_->stop_driver();
  } else {
    delete driver_;
  }
  driver_ = nullptr;
  tray_host_.reset();
  friend_device_.reset();
  // An empty path means the set-up stopped before choosing the folder, so there is no server to
  // stop.
  if (!homeserver_dir_.empty()) homeserver("stop");
}

// Paths are put in single quotes for the shell, so spaces in them are fine but a single quote is
// not. The action itself is unquoted and must be a plain word.
void ProgramSession::homeserver(const std::string& action, bool keep) {
  std::string command = "'" + required_variable("TOVAN_E2E_PYTHON") + "' '" +
                        required_variable("TOVAN_E2E_HOMESERVER_SCRIPT") + "' " + action + " --dir '" +
                        homeserver_dir_.string() + "'";
  // Both options belong to starting only: the script is given this test process's ID to watch, and
  // keep is ignored for any other action.
  if (action == "start") command += " --watch-pid " + std::to_string(getpid()) + (keep ? " --keep" : "");
  // Only standard output is dropped; what the script writes to standard error still reaches the
  // test log.
  if (std::system((command + " >/dev/null").c_str()) != 0) {
    throw std::runtime_error("homeserver " + action + " failed");
  }
}

// Steps build on one another, so after one failure the rest would only fail for the same reason. A
// skipped step has no failure of its own, and TearDown returns at once for it.
void ProgramSession::SetUp() {
  if (earlier_failure_) GTEST_SKIP() << "an earlier step failed";
}

void ProgramSession::TearDown() {
  if (!HasFailure()) return;
  // Recorded before the picture and the page text are gathered, so trouble with either cannot let
  // the next step run.
  earlier_failure_ = true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  save_screenshot(std::string(info->test_suite_name()) + "." + info->name() + "-failed.png");
  // The page may be gone or stuck by now; an exception from asking it is printed, so it does not
  // hide the failure that led here.
  try {
    std::printf("page text at the failure:\n%s\n",
                std::string(page().execute("return document.body.innerText.slice(0, 4000);").as_string()).c_str());
  } catch (const std::exception& failure) {
    std::printf("no page text: %s\n", failure.what());
  }
}

// The picture is taken on a detached thread because the call may block for good when the engine
// hangs, and a diagnostic must not hang the run. Without a session it does nothing.
void ProgramSession::save_screenshot(const std::string& name) {
  if (driver_ == nullptr || !driver_->has_session()) return;
  const fs::path path = artifacts_ / name;
  // Shared by this function and the thread: after a timeout the function returns, and the thread
  // still needs a live promise to answer into.
  auto taken = std::make_shared<std::promise<std::string>>();
  std::future<std::string> picture = taken->get_future();
  std::thread([taken] {
    try {
      taken->set_value(driver_->screenshot_png());
    } catch (...) {
      // An exception leaving a thread would end the whole process; it is carried through the
      // promise and thrown again by get() below.
      taken->set_exception(std::current_exception());
    }
  }).detach();
  if (picture.wait_for(20s) != std::future_status::ready) {
    std::printf("no screenshot: the engine did not answer within 20 s\n");
    // The waiting thread still uses the client: it is never freed, only its driver is stopped.
    screenshot_pending_ = true;
    return;
  }
  try {
    std::ofstream(path, std::ios::binary) << picture.get();
    std::printf("screenshot saved: %s\n", path.c_str());
  } catch (const std::exception& failure) {
    std::printf("no screenshot: %s\n", failure.what());
  }
}

// Needs the program on its sign-in page, as after a first start. It returns when both rooms are
// listed, which shows that the first sync has arrived and not merely that the password was
// accepted.
void ProgramSession::sign_in() {
  page().wait_until("the sign-in page", "return !!document.querySelector('main.sign-in form');", 60s);
  page().replace_text(page().find("main.sign-in input[type=url]"), server_.base_url);
  page().replace_text(page().find("main.sign-in input[autocomplete=username]"), me_.user_id);
  page().replace_text(page().find("main.sign-in input[type=password]"), me_.password);
  page().click(page().find("main.sign-in button[type=submit]"));
  page().wait_until("both rooms in the room list",
                    "const names = [...document.querySelectorAll('.room-button')].map((b) => b.getAttribute('aria-label'));"
                    "return names.includes('Demo lounge') && names.includes('Demo secrets');",
                    60s);
}

// Splitting gives one piece more than there are matches: "a b a" split at "a" gives three pieces,
// so 2. Overlapping matches count once, and -1 means no timeline is shown, which differs from 0
// matches.
int ProgramSession::timeline_count(const std::string& text) {
  return static_cast<int>(page().execute(kTimelineCount, json::array{json::value(text)}).as_int64());
}

// A text already on screen satisfies this at once, so each awaited message needs wording that has
// not been shown before.
void ProgramSession::wait_for_timeline(const std::string& what, const std::string& text) {
  const std::string script =
      "const t = document.querySelector('.timeline');"
      "return !!t && t.innerText.includes(" + js_string(text) + ");";
  page().wait_until(what, script, 30s);
}

// An absent button throws at once, so a newly created room must be waited for in the list first.
// The placeholder is compared with the room's name because the previous room's composer matches
// the same selector.
void ProgramSession::open_room(const std::string& name) {
  // The room list reorders as messages arrive, and a pointer press aimed at the button's old place
  // opens whichever room moved there: the button is pressed in the page, where nothing moves between
  // finding it and pressing it. Send takes no press until the room has been read.
  page().execute(
      "const b = [...document.querySelectorAll('.room-button')].find((e) => e.getAttribute('aria-label') === arguments[0]);"
      "if (!b) throw new Error('no room button named ' + arguments[0]);"
      "b.click(); return true;",
      json::array{json::value(name)});
  page().wait_until("the composer of " + name,
                    "const c = document.querySelector('textarea[aria-label=\"Message\"]');"
                    "return !!c && c.placeholder === " + js_string("Message " + name) +
                        " && !document.querySelector('.timeline-loading');",
                    30s);
}

// Builds the clipboard event in the page, so the system clipboard is neither needed nor changed.
// The picture is only attached when this returns; press_send sends it.
void ProgramSession::paste_picture(const std::string& file_name, const std::string& png_base64) {
  page().execute(
      "const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));"
      "const data = new DataTransfer();"
      "data.items.add(new File([bytes], arguments[1], {type: 'image/png'}));"
      "const field = document.querySelector('textarea[aria-label=\"Message\"]');"
      "field.focus();"
      "field.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));"
      "return true;",
      json::array{json::value(png_base64), json::value(file_name)});
  page().wait_until("the pasted picture in the composer",
                    "const list = document.querySelector('.composer-attachments');"
                    "return !!list && list.innerText.includes(" + js_string(file_name) + ");");
}

void ProgramSession::press_send() {
  page().wait_until("the send button taking presses",
                    "const b = document.querySelector('button[aria-label=\"Send message\"]'); return !!b && !b.disabled;");
  page().click(page().find("button[aria-label=\"Send message\"]"));
}

CommandAnswer ProgramSession::core_command(const std::string& name, json::value payload) {
  // The page keeps its epoch to itself; the core names a wrong one with its own text, so the current
  // one is found by asking for the snapshot under each in turn (epochs count account changes from 0).
  std::int64_t epoch = -1;
  // With the account at epoch 2, candidates 0 and 1 are refused with the wrong-epoch text and 2
  // answers, which ends the loop. Any other refusal throws at once, since trying further epochs
  // would hide it. The search gives up after 63.
  for (std::int64_t candidate = 0; candidate < 64 && epoch < 0; ++candidate) {
    CommandAnswer probe = host_invoke(page(), "command",
                                      json::object{{"name", "snapshot"}, {"payload", json::object()}, {"epoch", candidate}});
    if (probe.ok) epoch = candidate;
    else if (probe.error != kWrongEpoch) throw std::runtime_error("the snapshot command failed: " + probe.error);
  }
  if (epoch < 0) throw std::runtime_error("no account epoch answers: is an account signed in?");
  return host_invoke(page(), "command", json::object{{"name", name}, {"payload", std::move(payload)}, {"epoch", epoch}});
}

// For steps where a refusal is a failure of the test; use core_command to examine the refusal
// itself.
json::value ProgramSession::core_command_ok(const std::string& name, json::value payload) {
  CommandAnswer answer = core_command(name, std::move(payload));
  if (!answer.ok) throw std::runtime_error("the core command " + name + " failed: " + answer.error);
  return answer.value;
}

// Goes to the host as it is, without the name, payload and epoch wrapping that core_command adds.
CommandAnswer ProgramSession::host_command(const std::string& command, json::object args) {
  return host_invoke(page(), command, std::move(args));
}

// Reads the latest 50 events, newest first, so the first entry found is the latest message. The
// body must match in full. Encrypted messages have another event type and are never found here.
std::vector<json::object> ProgramSession::friend_sees(const std::string& room, const std::string& body) {
  auto answer = must(client_call(server_, friend_, "GET",
                                 "/_matrix/client/v3/rooms/" + encode_path_segment(room) + "/messages?dir=b&limit=50"),
                     "read the room as the second user");
  std::vector<json::object> found;
  for (const auto& event : answer.at("chunk").as_array()) {
    const auto& object = event.as_object();
    if (object.at("type") != "m.room.message") continue;
    const auto* content = object.at("content").if_object();
    // A redacted message keeps its type but loses its body, so the field is tested before it is
    // read.
    if (content != nullptr && content->contains("body") && content->at("body") == body.c_str()) {
      found.push_back(object);
    }
  }
  return found;
}

void ProgramSession::friend_device_sync() {
  auto synced = matrix::testing::run_async(friend_device_->client->sync(matrix::SyncSettings{}));
  if (!synced) throw std::runtime_error("the second user's device could not sync: " + synced.error());
}

// Sends to the encrypted room only. Each call takes a fresh transaction ID, because a homeserver
// treats a repeated one as a retry and adds no second event.
std::string ProgramSession::friend_device_sends(const std::string& type, json::object content) {
  auto sent = matrix::testing::run_async(friend_device_->encryption->send_room_event(
      must(matrix::parse_room_id(secrets_), "the encrypted room's ID"), type, std::move(content),
      unique_transaction_id()));
  if (!sent) throw std::runtime_error("the second user's device could not send: " + sent.error());
  return sent->text();
}

// Quits through the tray menu as a user would. Each counted attempt presses Quit once and then
// allows 300 waits of 100 ms, about 30 s, for the process to end.
void ProgramSession::quit_program(int attempts) {
  const pid_t pid = page().program_pid();
  if (pid == 0) throw std::runtime_error("the program is not running");
  // A process that replaced its program keeps its pid, and the bus may not yet have noticed that the
  // old program's connection closed: an icon that leaves the bus while being asked is a stale one, and
  // the new program's own is waited for without using up an attempt.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (int attempt = 0; attempt < attempts && page().program_pid() == pid;) {
    const TrayItem icon = tray_host_->wait_for_item(pid, 30s);
    try {
      // A wrong menu fails the test without throwing, so the program is still asked to quit.
      EXPECT_EQ(tray_host_->menu_labels(icon), (std::vector<std::string>{"Open Tovan Chat", "Quit Tovan Chat"}));
      tray_host_->click_menu_item(icon, "Quit Tovan Chat");
    } catch (const std::exception&) {
      // An icon still on the bus was not stale, so its failure is real and is passed on. The
      // deadline bounds the uncounted retries, which could otherwise go on without end.
      if (tray_host_->on_bus(icon) || std::chrono::steady_clock::now() >= deadline) throw;
      continue;
    }
    ++attempt;
    for (int i = 0; i < 300 && page().program_pid() == pid; ++i) std::this_thread::sleep_for(100ms);
  }
  if (page().program_pid() == pid) throw std::runtime_error("the program did not quit");
  try {
    page().end_session();
  } catch (const std::exception&) {
    // The driver may already have dropped the session with the program.
  }
}

// The folder variables set for the suite still hold, so the new process finds the old one's data.
// The path is asked for again, so a changed program_ takes effect here.
void ProgramSession::restart_program() { page().start_session(program()); }

// A sign-in page answers with text and not false, which tells a lost session from a list that is
// still loading.
void ProgramSession::wait_for_restored_room_list() {
  page().wait_until("the restored room list without signing in",
                    "if (document.querySelector('main.sign-in')) return 'sign-in page';"
                    "return [...document.querySelectorAll('.room-button')].some((b) => b.getAttribute('aria-label') === 'Demo lounge');",
                    60s);
}

// The room must be open already: the script reads the composer's value without checking that the
// composer exists.
void ProgramSession::wait_for_draft(const std::string& draft) {
  page().wait_until("the draft back in the composer",
                    "return document.querySelector('textarea[aria-label=\"Message\"]').value === " + js_string(draft) + ";",
                    10s);
}

}  // namespace tovan::test::e2e
