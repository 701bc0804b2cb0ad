/*
 * Starts a WebDriver server as a child process and drives one session of the program through it
 * over loopback HTTP. The constructor returns once the driver answers; start_session has to come
 * before the page commands, which build their paths from session_. Requests to the session go
 * through call, which turns a failed one into an exception, and the finders return element ids
 * that click, type and the like take. program_pid looks the program up among the driver's
 * children, so it works only while the driver runs.
 */
#include "tests/e2e/webdriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "tests/support/http.h"

namespace tovan::test::e2e {
namespace json = boost::json;
namespace {

// The WebDriver standard's fixed key for an element reference: the finders read an id from under
// it, and scripts and pointer moves send an id back under it.
constexpr char kElementKey[] = "element-6066-11e4-a52e-4f735466cecf";

// The port is left at 0, so bind lets the kernel pick a free one and getsockname reads back which.
// The socket is closed again so that the driver can bind that port itself.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free loopback port for the driver");
  }
  const int port = ntohs(address.sin_port);
  close(fd);
  return port;
}

}  // namespace

WebDriver::WebDriver(const std::string& driver_binary) {
  const int port = free_port();
  const std::string port_arg = "--port=" + std::to_string(port);
  driver_ = fork();
  if (driver_ < 0) throw std::runtime_error("could not start the driver");
  if (driver_ == 0) {
    execl(driver_binary.c_str(), driver_binary.c_str(), port_arg.c_str(), "--host=127.0.0.1", nullptr);
    // execl returns only when it fails. _exit then ends the child without running the exit
    // handlers or flushing the stdio buffers it copied from the test process.
    _exit(127);
  }
  base_ = "http://127.0.0.1:" + std::to_string(port);
  // Requests fail until the driver listens, so a failed one just leads to the next try. The pauses
  // add up to 200 × 50 ms = 10 s before this gives up.
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto answer = http_request("GET", base_ + "/status");
    if (answer && answer->status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the driver did not answer on " + base_);
}

WebDriver::~WebDriver() {
  // An exception leaving a destructor would end the test process, and the driver has to be stopped
  // even when the session cannot be closed properly.
  try {
    if (has_session()) end_session();
  } catch (...) {
  }
  stop_driver();
}

// The program is killed first, because it can be found only through the living driver. waitpid
// then reaps the driver, so no zombie stays. Setting driver_ to 0 makes a second call do nothing,
// and the check at the top keeps kill from getting 0 or a negative pid, which would address whole
// process groups.
void WebDriver::stop_driver() {
  if (driver_ <= 0) return;
  if (const pid_t program = program_pid(); program != 0) kill(program, SIGKILL);
  kill(driver_, SIGTERM);
  waitpid(driver_, nullptr, 0);
  driver_ = 0;
}

json::value WebDriver::call(const std::string& method, const std::string& path, const json::value& body) {
  // A null body sends no text at all, while an empty object sends {}, which is why commands
  // without parameters pass json::object{}.
  const std::string text = body.is_null() ? std::string() : base::write_compact(body);
  auto answer = http_request(method, base_ + path, text);
  if (!answer) throw std::runtime_error(method + " " + path + ": " + answer.error());
  json::value parsed = answer->json();
  if (answer->status != 200) {
    throw std::runtime_error(method + " " + path + ": " + std::to_string(answer->status) + " " + answer->body);
  }
  const auto* object = parsed.if_object();
  // Only the member's presence is checked: commands such as click succeed with a null value.
  if (object == nullptr || !object->contains("value")) {
    throw std::runtime_error(method + " " + path + ": unexpected answer " + answer->body);
  }
  return object->at("value");
}

void WebDriver::start_session(const std::string& program) {
  // The driver starts the program itself from this `binary` path, which is what makes the program
  // the driver's child.
  json::value capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", json::array()}}}}}}}};
  json::value value = call("POST", "/session", capabilities);
  session_ = std::string(value.at("sessionId").as_string());
}

void WebDriver::end_session() {
  // session_ is emptied before the request, so if DELETE throws, the dead id is not left behind to
  // be used again.
  const std::string id = session_;
  session_.clear();
  call("DELETE", "/session/" + id, nullptr);
}

// The kernel lists the pids of the driver's children in this file. The third field of stat is the
// state, so "4242 (tovan-chat) S" gives S; a child in state Z has exited but is not yet reaped,
// and is passed over. The result is the first child left, or 0 when there is none.
pid_t WebDriver::program_pid() const {
  std::ifstream children("/proc/" + std::to_string(driver_) + "/task/" + std::to_string(driver_) + "/children");
  pid_t pid = 0;
  while (children >> pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string ignored, state;
    stat >> ignored >> ignored >> state;
    if (state != "Z") return pid;
  }
  return 0;
}

json::value WebDriver::execute(const std::string& script, json::array args) {
  return call("POST", "/session/" + session_ + "/execute/sync", json::object{{"script", script}, {"args", args}});
}

// Unlike execute, the script's result is what it hands to the callback that WebDriver passes as
// its last argument, not what it returns.
json::value WebDriver::execute_async(const std::string& script, json::array args) {
  return call("POST", "/session/" + session_ + "/execute/async", json::object{{"script", script}, {"args", args}});
}

// WebDriver answers a search without a match with an error status, so call throws and no empty id
// comes back.
std::string WebDriver::find(const std::string& css) {
  json::value value =
      call("POST", "/session/" + session_ + "/element", json::object{{"using", "css selector"}, {"value", css}});
  return std::string(value.at(kElementKey).as_string());
}

std::string WebDriver::find_xpath(const std::string& xpath) {
  json::value value =
      call("POST", "/session/" + session_ + "/element", json::object{{"using", "xpath"}, {"value", xpath}});
  return std::string(value.at(kElementKey).as_string());
}

void WebDriver::click(const std::string& element) {
  call("POST", "/session/" + session_ + "/element/" + element + "/click", json::object{});
}

// With the element as origin, x and y count from its centre, so 0, 0 puts the mouse in the middle
// of it. No button is pressed.
void WebDriver::hover(const std::string& element) {
  const json::object move{{"type", "pointerMove"},
                          {"duration", 0},
                          {"origin", json::object{{"element-6066-11e4-a52e-4f735466cecf", element}}},
                          {"x", 0},
                          {"y", 0}};
  const json::object pointer{{"type", "pointer"},
                             {"id", "mouse"},
                             {"parameters", json::object{{"pointerType", "mouse"}}},
                             {"actions", json::array{move}}};
  call("POST", "/session/" + session_ + "/actions", json::object{{"actions", json::array{pointer}}});
}

void WebDriver::type(const std::string& element, const std::string& text) {
  call("POST", "/session/" + session_ + "/element/" + element + "/value", json::object{{"text", text}});
}

void WebDriver::replace_text(const std::string& element, const std::string& text) {
  // Under the element key, the driver passes the id to the script as the DOM element itself.
  const json::value reference = json::object{{"element-6066-11e4-a52e-4f735466cecf", element}};
  // With the old text selected, the keys typed next replace it instead of adding to it.
  execute("arguments[0].focus(); arguments[0].select();", json::array{reference});
  type(element, text);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string held;
  while (true) {
    // The value is read back until it equals `text` exactly, since the field may take the keys
    // after type has returned. A field that alters its input, say by trimming it, runs into the 10
    // s limit.
    held = std::string(execute("return arguments[0].value;", json::array{reference}).as_string());
    if (held == text) return;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the field holds \"" + held + "\" after typing \"" + text + "\"");
}

void WebDriver::clear(const std::string& element) {
  call("POST", "/session/" + session_ + "/element/" + element + "/clear", json::object{});
}

// The driver sends the PNG as base64 text; the string returned holds the decoded bytes, zeros
// included.
std::string WebDriver::screenshot_png() {
  json::value value = call("GET", "/session/" + session_ + "/screenshot", nullptr);
  auto bytes = base::decode_base64_any(std::string(value.as_string()));
  if (!bytes) throw std::runtime_error("screenshot: " + bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

// Only the boolean true ends the wait; a truthy 1 or a string keeps it polling, hence the !! in
// callers' scripts. The deadline is looked at after each try, so the script runs at least once
// even with a limit of 0.
void WebDriver::wait_until(const std::string& what, const std::string& script, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (true) {
    try {
      json::value value = execute(script);
      if (value.is_bool() && value.as_bool()) return;
      last = base::write_compact(value);
    } catch (const std::exception& failure) {
      // A script may fail while the page is still loading, so a failure counts as "not yet" and is
      // kept for the timeout's message.
      last = failure.what();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("timed out waiting for " + what + " (last: " + last + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace tovan::test::e2e
