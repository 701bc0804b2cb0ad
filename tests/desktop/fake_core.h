/*
 * Stands in for CorePort without a network or an account: tests set the public members, the host
 * calls the overrides, and calls() shows what arrived. An override that logs does so through
 * record before it checks anything, so a refused call shows in the log too. Batches queued by
 * push_batch leave through next_events, oldest first. mutex_ guards the log, the batch queue and
 * the writing of pasted_bytes; other scripted members are also read without it, so a test sets
 * them before another thread uses the core.
 */
#pragma once
// A core for the host's own tests: answers from scripted values and records what the host asked.

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/core_port.h"

namespace tovan::desktop::testing {

class FakeCore : public CorePort {
 public:
  explicit FakeCore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& config_dir() const override { return folder_; }
  std::uint64_t epoch() const override { return epoch_value.load(); }

  // Checks the epoch before the name, so an unknown name with an old epoch gets the account
  // failure and not the unsupported one. The log keeps the name alone; payload and epoch are not
  // in it.
  base::Result<boost::json::value> dispatch_command(std::string_view name, boost::json::value payload,
                                                    std::uint64_t epoch) override {
    record("dispatch:" + std::string(name));
    if (epoch != epoch_value.load()) return base::fail("The active account changed; retry from the current view");
    if (name == "rooms") return boost::json::value(rooms);
    if (name == "echo") return payload;
    return base::fail("Unsupported application command");
  }
  // Goes through dispatch_command, so the log entry and the checks are the same as for a JSON
  // answer. A failure is handed on as it is, and a value is written as compact text.
  base::Result<std::string> dispatch_command_text(std::string_view name, boost::json::value payload,
                                                  std::uint64_t epoch) override {
    auto answer = dispatch_command(name, std::move(payload), epoch);
    if (!answer) return answer.failure();
    return base::write_compact(*answer);
  }

  base::Result<std::vector<boost::json::value>> next_events() override {
    // Gives out one batch per call. An empty queue is a success with no events, not a failure.
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      if (!batches.empty()) {
        auto batch = std::move(batches.front());
        batches.pop_front();
        // Taken out and then set to null, because a moved-from std::function has no specified
        // state. The hook therefore runs for one batch and not again until a test sets it anew.
        during = std::move(during_next_events);
        during_next_events = nullptr;
        // Runs with mutex_ held, so the hook may change epoch_value but must not call push_batch,
        // calls or any override that records; those lock the same non-recursive mutex.
        if (during) during();
        return batch;
      }
    }
    // Waits with the lock released, so a loop polling an empty queue does not spin and push_batch
    // can get in meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::vector<boost::json::value>();
  }

  // A non-empty snapshot_error is both the switch and the text of the failure. On success the
  // epoch is read at the time of the call, so the snapshot follows a test that has moved
  // epoch_value.
  base::Result<boost::json::object> build_snapshot() override {
    record("build_snapshot");
    if (!snapshot_error.empty()) return base::fail(snapshot_error);
    return boost::json::object{{"account", nullptr}, {"epoch", epoch_value.load()}, {"hasSavedSession", false}};
  }
  base::Result<boost::json::object> restore_saved_account() override {
    record("restore_saved_account");
    if (!restore_error.empty()) return base::fail(restore_error);
    return boost::json::object{{"account", nullptr}, {"epoch", epoch_value.load()}, {"hasSavedSession", false}};
  }
  base::Result<boost::json::object> sign_in_account(std::string_view homeserver, std::string_view user_id,
                                                    base::SecretView password) override {
    record("sign_in:" + std::string(homeserver) + ":" + std::string(user_id) + ":" +
           std::string(password.reveal_text()));
    return base::fail("sign-in refused by the fake");
  }
  base::Result<boost::json::object> disconnect_current_account(std::uint64_t epoch) override {
    record("disconnect");
    if (epoch != epoch_value.load()) return base::fail("The active account changed; retry from the current view");
    return boost::json::object{{"account", nullptr}};
  }
  // The call is logged even when save_error makes it fail, so a test can tell a failed save from
  // one that was not tried.
  base::Status stop_sync_and_save() override {
    record("stop_sync_and_save");
    if (!save_error.empty()) return base::fail(save_error);
    return {};
  }
  base::Status resume_sync() override {
    record("resume_sync");
    return {};
  }
  void set_window_focused(bool focused) override { record(focused ? "focused" : "unfocused"); }

  // Staging: records what was staged and answers a record naming it; a path or name listed in
  // `stage_failures` fails with its text.
  base::Result<boost::json::object> stage_attachment_file(const std::filesystem::path& path,
                                                          std::uint64_t epoch) override {
    // The entry ends in the caller's epoch: /tmp/a.png under epoch 3 is logged as
    // "stage_file:/tmp/a.png@3". A scripted failure for the path wins over an old epoch.
    record("stage_file:" + path.string() + "@" + std::to_string(epoch));
    if (auto failure = stage_failures.find(path.string()); failure != stage_failures.end()) {
      return base::fail(failure->second);
    }
    if (epoch != epoch_value.load()) return base::fail("The active account changed");
    return boost::json::object{{"fileName", path.filename().string()}, {"localPath", path.string()}};
  }
  base::Result<boost::json::object> stage_pasted_attachment(std::string_view name, base::ByteView bytes,
                                                            std::uint64_t epoch) override {
    // Logs the number of bytes, not their content; the content is kept in pasted_bytes once the
    // call succeeds.
    record("stage_pasted:" + std::string(name) + ":" + std::to_string(bytes.size()) + "@" + std::to_string(epoch));
    if (auto failure = stage_failures.find(std::string(name)); failure != stage_failures.end()) {
      return base::fail(failure->second);
    }
    if (epoch != epoch_value.load()) return base::fail("The active account changed");
    // Locked only here, since record above takes the same mutex and would deadlock if it were
    // already held.
    std::lock_guard lock(mutex_);
    pasted_bytes.assign(bytes.begin(), bytes.end());
    return boost::json::object{{"fileName", std::string(name)}, {"localPath", ""}, {"sizeBytes", bytes.size()}};
  }
  base::Result<base::Bytes> load_attachment_image(std::string_view id, std::uint64_t epoch) override {
    record("load_image:" + std::string(id) + "@" + std::to_string(epoch));
    if (epoch != epoch_value.load()) return base::fail("The active account changed");
    std::lock_guard lock(mutex_);
    auto found = staged_images.find(std::string(id));
    if (found == staged_images.end()) return base::fail("Staged attachment is no longer available");
    // Runs with mutex_ held and after the epoch check. Bytes are still returned when the hook
    // moves the epoch, so the change shows only to a caller that compares the epoch again.
    if (after_image_load) after_image_load();
    return base::Bytes(found->second.begin(), found->second.end());
  }
  base::Result<std::pair<std::uint64_t, std::string>> require_open_conversation() override {
    record("require_open_conversation");
    if (!open_room) return base::fail("Open a conversation before adding attachments");
    return std::pair<std::uint64_t, std::string>(epoch_value.load(), *open_room);
  }

  void push_batch(std::vector<boost::json::value> batch) {
    std::lock_guard lock(mutex_);
    batches.push_back(std::move(batch));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Compares whole entries, so "sign_in" alone does not match a logged sign-in with its arguments.
  // It searches the copy from calls() and holds no lock while doing so.
  bool called(const std::string& what) const {
    for (const auto& c : calls()) {
      if (c == what) return true;
    }
    return false;
  }

  // Atomic, so hooks and test threads can move it without mutex_. It starts at 1, which makes 0 an
  // old epoch in a fresh fake.
  std::atomic<std::uint64_t> epoch_value{1};
  boost::json::array rooms;
  std::string restore_error, snapshot_error, save_error;
  // The key is the full path text for a staged file and the bare name for a pasted one.
  std::map<std::string, std::string> stage_failures;
  std::optional<std::string> open_room;
  // Staged images by identifier, for draft_image.
  std::map<std::string, std::string> staged_images;
  // The last pasted bytes as staged.
  std::vector<std::uint8_t> pasted_bytes;
  // Runs inside load_attachment_image once the bytes are found (to move the epoch mid-copy).
  std::function<void()> after_image_load;
  // Runs inside next_events, after the batch was taken (to move the epoch mid-pass).
  std::function<void()> during_next_events;

 private:
  // Takes mutex_ itself, so a caller must not hold it.
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::deque<std::vector<boost::json::value>> batches;
  std::vector<std::string> calls_;
};

}  // namespace tovan::desktop::testing
