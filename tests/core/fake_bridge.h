/*
 * Keeps the scripts, the recorded calls and the event queue behind one mutex, so a test can script
 * and inspect while other threads call in. command and send_durable record the call and copy the
 * script under the mutex, then run the copy after releasing it, which lets a script call back into
 * this object. wait_events does the same with its hook and then locks again to read the queue.
 */
#pragma once
// A MatrixBridge for core tests: it records every command and answers from a
// script; events are queued by the test and handed out as the real queue does.

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/matrix_bridge.h"

namespace tovan::testing {

// Scripts stay in force until they are replaced. clear_calls drops the recorded commands and the
// wait count, but keeps answers, hooks, queued events and recorded sends.
class FakeBridge : public bridge::MatrixBridge {
 public:
  using Answer = std::function<base::Result<boost::json::value>(const boost::json::value& payload)>;

  struct Call {
    std::string name;
    boost::json::value payload;
  };

  // Every later call of the command gets this answer.
  void on(const std::string& name, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[name] = std::move(answer);
  }
  // The value is captured by copy, so repeated calls return equal answers whatever a receiver does
  // with its own.
  void answer(const std::string& name, boost::json::value value) {
    on(name, [value](const boost::json::value&) -> base::Result<boost::json::value> { return value; });
  }
  void fail(const std::string& name, std::string text) {
    on(name, [text](const boost::json::value&) -> base::Result<boost::json::value> { return base::fail(text); });
  }

  void push_events(std::vector<boost::json::value> events) {
    {
      std::lock_guard lock(mutex_);
      for (auto& event : events) queue_.push_back(std::move(event));
    }
    // Notifies after the mutex is released, so a woken wait_events can take it at once.
    queued_.notify_all();
  }
  // Runs inside wait_events, before the queue is read (to change the world mid-call).
  void on_wait(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    wait_hook_ = std::move(hook);
  }
  // The failure lasts for later waits too. An empty text means no failure, so passing one turns it
  // off.
  void fail_wait(std::string text) {
    std::lock_guard lock(mutex_);
    wait_failure_ = std::move(text);
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& call : calls_) out.push_back(call.name);
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    waits_ = 0;
  }
  int waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // Calls of wait_events in progress now.
  int waiting() const { return waiting_.load(); }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  base::Result<boost::json::value> command(std::string_view name, boost::json::value payload) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is looked up, so commands that fail or are unknown still show
      // in names().
      calls_.push_back({std::string(name), payload});
      auto found = answers_.find(std::string(name));
      if (found != answers_.end()) answer = found->second;
    }
    // Runs without the mutex: a script that asks for waiting() or queued(), or pushes events,
    // would otherwise deadlock on it or hold up other threads.
    if (answer) return answer(payload);
    // The sync and session commands succeed unless scripted otherwise, as the bridge's do.
    if (name == "startSync") return boost::json::value(boost::json::object{{"running", true}});
    if (name == "stopSync") return boost::json::value(boost::json::object());
    if (name == "resetSession") return boost::json::value(nullptr);
    return base::fail("Unknown feature command '" + std::string(name) + "'");
  }

  base::Result<std::vector<boost::json::value>> wait_events(std::uint64_t seconds, std::uint32_t nanoseconds) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++waits_;
      hook = wait_hook_;
    }
    waiting_.fetch_add(1);
    // Lowers the count on every way out, including an exception from the hook. The time spent in
    // the hook counts as waiting.
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { count.fetch_sub(1); }
    } leave{waiting_};
    if (hook) hook();
    std::unique_lock lock(mutex_);
    if (!wait_failure_.empty()) return base::fail(wait_failure_);
    // Waits at most once and without a predicate, so a timeout or an early wake-up with nothing
    // queued gives an empty batch, not an error.
    if (queue_.empty()) {
      queued_.wait_for(lock, std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
    }
    std::vector<boost::json::value> out;
    // Events leave in the order they were pushed, at most 512 a call: of 600 queued, the first
    // call takes 512 and the next 88.
    while (!queue_.empty() && out.size() < 512) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return out;
  }

  // One call of send_durable as the bridge received it.
  struct Send {
    boost::json::value payload;
    std::optional<base::Bytes> file;
  };
  using SendAnswer =
      std::function<base::Result<boost::json::value>(const boost::json::value& payload, const std::optional<base::Bytes>& file)>;
  // Every later send_durable gets this answer (unscripted, it fails).
  void on_send(SendAnswer answer) {
    std::lock_guard lock(mutex_);
    send_answer_ = std::move(answer);
  }
  std::vector<Send> sends() {
    std::lock_guard lock(mutex_);
    return sends_;
  }

  base::Result<boost::json::value> send_durable(boost::json::value payload, std::optional<base::Bytes> file) override {
    SendAnswer answer;
    {
      std::lock_guard lock(mutex_);
      // Payload and file are copied here because the answer below still needs both.
      sends_.push_back({payload, file});
      answer = send_answer_;
    }
    if (answer) return answer(payload, file);
    return base::fail("send_durable is not scripted");
  }

 private:
  std::mutex mutex_;
  std::condition_variable queued_;
  std::map<std::string, Answer> answers_;
  std::vector<Call> calls_;
  std::deque<boost::json::value> queue_;
  std::function<void()> wait_hook_;
  SendAnswer send_answer_;
  std::vector<Send> sends_;
  std::string wait_failure_;
  int waits_ = 0;
  // Kept outside the mutex, so waiting() can be const and can be read while a wait holds the lock.
  std::atomic<int> waiting_{0};
};

}  // namespace tovan::testing
