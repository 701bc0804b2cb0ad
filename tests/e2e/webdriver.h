#pragma once
// A small W3C WebDriver client for the end-to-end test: it starts WebKitGTK's driver on a free
// loopback port, opens a session that launches the real program, and speaks the HTTP protocol.
// Every failure throws, naming the request and the driver's answer, so a step fails loudly.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include <boost/json.hpp>

namespace tovan::test::e2e {

class WebDriver {
 public:
  // Starts the driver binary; the session's program inherits this process's environment.
  explicit WebDriver(const std::string& driver_binary);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Launches `program` and attaches to its window's web view.
  void start_session(const std::string& program);
  // Ends the session (the driver stops what is left of the program).
  void end_session();
  // Stops the driver process (and with it the program) without a word to it.
  void stop_driver();
  bool has_session() const { return !session_.empty(); }
  // The launched program's process (the driver's child), 0 when none is running.
  pid_t program_pid() const;

  // Runs `script` (a function body) in the page and gives its result.
  boost::json::value execute(const std::string& script, boost::json::array args = {});
  // The same for a script that ends by calling its last argument with the result.
  boost::json::value execute_async(const std::string& script, boost::json::array args = {});
  std::string find(const std::string& css);  // element reference; throws when absent
  std::string find_xpath(const std::string& xpath);
  void click(const std::string& element);
  // Moves the pointer onto the element's centre, as a user's mouse does.
  void hover(const std::string& element);
  void type(const std::string& element, const std::string& text);
  void clear(const std::string& element);
  // Replaces a field's text as a user does (select all, then type over it), so that every change is
  // an input event the page sees; then waits until the field holds exactly `text`, or throws with
  // what it holds. A clear is no input event: a page that draws its fields from its own state puts
  // the old value back whenever it redraws before the first key, and the keys then add to it.
  void replace_text(const std::string& element, const std::string& text);
  std::string screenshot_png();  // raw PNG bytes

  // Polls `script` until it returns true, or throws with `what` after `limit`.
  void wait_until(const std::string& what, const std::string& script,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  boost::json::value call(const std::string& method, const std::string& path, const boost::json::value& body);

  pid_t driver_ = 0;
  std::string base_;
  std::string session_;
};

}  // namespace tovan::test::e2e
