/*
 * Keeps the host's requests in vectors under one mutex and hands them to the test as copies, so
 * they can be compared while other threads go on. Timers do not fire by themselves: run_after
 * stores a due time read from clock, and advance moves that clock and runs what is due. emit also
 * wakes wait_for, which serves events sent from other threads. Dialog and clipboard results come
 * from public members that a test sets before the host asks.
 */
#pragma once
// A window system for the host's own tests: records what the host asked for, keeps timers on a test
// clock and runs blocking work at once on the calling thread.

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "desktop/host_shell.h"

namespace tovan::desktop::testing {

class FakeShell : public HostShell {
 public:
  struct Event {
    std::string name;
    boost::json::value payload;
  };

  void emit(std::string_view event, const boost::json::value& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
  }
  void show_window(bool unminimize, bool focus) override {
    std::lock_guard lock(mutex_);
    // Both flags end up in one text: (true, true) gives "unminimize,focus" and (false, false)
    // gives "show".
    shows_.push_back(std::string(unminimize ? "unminimize," : "") + (focus ? "focus" : "show"));
  }
  void hide_window() override {
    std::lock_guard lock(mutex_);
    shows_.push_back("hide");
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  // Lands in the same list as request_exit, so exits() does not tell the two apart.
  void exit_now(int code) override { request_exit(code); }
  void run_after(std::chrono::milliseconds delay, std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    // The due time is fixed now, from the test clock. Even a delay of zero waits for the next
    // advance.
    timers_.push_back({clock.monotonic() + delay, std::move(work)});
  }
  // Finishes before returning and holds no lock, so the work may call back into this shell and its
  // result is ready when the host call ends.
  void run_blocking(std::function<void()> work) override { work(); }
  void show_unread_count(std::uint64_t count) override {
    std::lock_guard lock(mutex_);
    drawn_.push_back(count);
  }
  base::Status open_uri(const std::string& uri) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(uri);
    return {};
  }
  // The dialog closes at once with `dialog_answer` (nullopt: cancelled).
  std::optional<std::vector<ChosenFile>> choose_files(const std::string& title) override {
    std::lock_guard lock(mutex_);
    dialog_titles_.push_back(title);
    return dialog_answer;
  }
  // The save dialog closes at once with `save_answer` (nullopt: cancelled).
  std::optional<ChosenFile> choose_save_location(const std::string& suggested_name) override {
    std::lock_guard lock(mutex_);
    save_suggestions_.push_back(suggested_name);
    return save_answer;
  }
  // Keeps the picture as the clipboard's, unless `clipboard_error` is set.
  base::Status copy_image_to_clipboard(const ClipboardImage& image) override {
    std::lock_guard lock(mutex_);
    // A scripted failure leaves the picture from an earlier copy in place.
    if (!clipboard_error.empty()) return base::fail(clipboard_error);
    clipboard_ = image;
    return {};
  }
  base::Status admit_media(const std::filesystem::path& canonical) override {
    std::lock_guard lock(mutex_);
    admitted_.push_back(canonical);
    return {};
  }

  // Moves the clock and runs the timers that fell due, in order.
  void advance(std::chrono::milliseconds by) {
    // The clock takes the whole step before any timer runs. After advance(100ms), work that asks
    // for another 50ms counts from the new time and waits for a later advance; with no delay it
    // would run in this same call, so work that keeps re-adding itself that way never lets the
    // loop end.
    clock.advance(by);
    for (;;) {
      std::function<void()> due;
      {
        std::lock_guard lock(mutex_);
        // Takes the first due timer in the order they were added, not by due time. The scan starts
        // afresh for each one, because the work that ran may have added timers.
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
          if (it->at <= clock.monotonic()) {
            due = std::move(it->work);
            // Erasing invalidates the iterator, so the loop has to be left at once.
            timers_.erase(it);
            break;
          }
        }
      }
      if (!due) return;
      // Called with the lock released; the work may use run_after or emit, which take mutex_
      // themselves.
      due();
    }
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits (real time) until an event of that name has been emitted `count` times.
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so events emitted earlier count too. At the
    // limit the result is whether the count has been reached by then.
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }
  std::vector<std::string> shows() const {
    std::lock_guard lock(mutex_);
    return shows_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  std::vector<std::uint64_t> drawn() const {
    std::lock_guard lock(mutex_);
    return drawn_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> dialog_titles() const {
    std::lock_guard lock(mutex_);
    return dialog_titles_;
  }
  std::vector<std::filesystem::path> admitted() const {
    std::lock_guard lock(mutex_);
    return admitted_;
  }
  std::vector<std::string> save_suggestions() const {
    std::lock_guard lock(mutex_);
    return save_suggestions_;
  }
  std::optional<ClipboardImage> clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  std::size_t pending_timers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }

  // Moving this clock directly runs no timers; they wait for the shell's own advance.
  base::TestClock clock;
  std::optional<std::vector<ChosenFile>> dialog_answer;
  std::optional<ChosenFile> save_answer;
  std::string clipboard_error;

 private:
  struct Timer {
    std::chrono::steady_clock::time_point at;
    std::function<void()> work;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> shows_;
  std::vector<int> exits_;
  std::vector<std::uint64_t> drawn_;
  std::vector<std::string> opened_;
  std::vector<std::string> dialog_titles_;
  std::vector<std::filesystem::path> admitted_;
  std::vector<std::string> save_suggestions_;
  std::optional<ClipboardImage> clipboard_;
  std::vector<Timer> timers_;
};

}  // namespace tovan::desktop::testing
