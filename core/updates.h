#pragma once
// The updater's shared state: the status the Updates section shows, the two
// update preferences (updates.json), the update found by the last check, the
// verified package waiting for installation at quit, and the busy and
// restart-pending flags. Every status change is reported through the emitter
// as one "update-status" payload.

#include <boost/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/lockable.h"
#include "base/result.h"

namespace tovan::core {

inline constexpr std::size_t kUpdateNotesLimit = 131072;  // Unicode scalar values

// What a check found: the offered version and where and how to fetch it.
struct UpdateRecord {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
  boost::json::value manifest;
};

// Texts built into the program: its version, its release notes (JSON) and
// the user agreement shipped with it.
struct ShippedUpdateData {
  std::string current_version;
  boost::json::value current_release;
  std::string agreement;
  // Whether this copy fetches its own updates: false when the build names no update server.
  bool self_updating = false;
  // The update server's host name, which the Updates section names as the source of downloads.
  std::string update_host = {};
};

struct UpdateStatus {
  std::string phase = "idle";
  std::string current_version;
  std::optional<std::string> available_version;
  std::string notes;
  std::optional<std::string> error;
  std::optional<std::uint64_t> last_checked;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool automatic_downloads = true;
  std::uint64_t agreement_version = 1;
  std::string agreement;
  std::string current_agreement;
  std::uint64_t accepted_agreement = 0;
  boost::json::value current_release;
  bool self_updating = false;
  std::string update_host;
};

// The payload of "update-status" and of every update_action answer, keys in order.
boost::json::object update_status_json(const UpdateStatus& status);

// The first 131,072 Unicode scalar values of release notes.
std::string cut_update_notes(std::string_view notes);

// updates.json: `automaticDownloads` (true) and `acceptedAgreement` (0); any
// unusable file or value gives both defaults.
struct UpdatePreferences {
  bool automatic_downloads = true;
  std::uint64_t accepted_agreement = 0;
};
UpdatePreferences read_update_preferences(const std::filesystem::path& config_dir);

// The installer's record in the configuration folder of the agreement version the user accepted;
// Updates::load takes the larger of it and updates.json's.
inline constexpr std::string_view kInstallerAgreementFile = "installer-agreement.json";
base::Status save_update_preferences(const std::filesystem::path& config_dir, bool automatic_downloads,
                                     std::uint64_t accepted_agreement);

class Updates {
 public:
  using Emit = std::function<void(const boost::json::value&)>;
  using Clock = std::function<std::uint64_t()>;  // milliseconds since 1970

  static std::unique_ptr<Updates> load(std::filesystem::path config_dir, const ShippedUpdateData& shipped,
                                       Clock clock = {});

  const std::filesystem::path& config_dir() const { return config_dir_; }
  UpdateStatus snapshot() const;

  void set_checking(const Emit& emit);
  void set_current(const Emit& emit);
  void set_available(const Emit& emit, std::string agreement, bool already_downloaded,
                     const std::optional<std::string>& notes, std::string version, std::uint64_t total,
                     std::uint64_t agreement_version);
  void set_downloading(const Emit& emit);
  void set_progress(const Emit& emit, std::uint64_t downloaded);
  void set_ready(const Emit& emit, std::uint64_t size);
  void set_ready_error(const Emit& emit, std::string text);
  void set_installing(const Emit& emit);
  // Hands the text back for the caller to return as its own error.
  std::string set_error(const Emit& emit, std::string text);
  void set_automatic_downloads(const Emit& emit, bool on);
  void accept_current_agreement(const Emit& emit);

  base::Lockable<std::optional<UpdateRecord>> available_update{"Update unavailable"};
  base::Lockable<std::optional<std::pair<UpdateRecord, base::Bytes>>> ready_update{"Update unavailable"};
  std::atomic<bool> busy{false};
  std::atomic<bool> restart_pending{false};

 private:
  Updates(std::filesystem::path config_dir, Clock clock) : config_dir_(std::move(config_dir)), clock_(std::move(clock)) {}
  template <typename Change>
  void change(const Emit& emit, Change&& change);
  std::uint64_t now() const;

  const std::filesystem::path config_dir_;
  const Clock clock_;
  // The status lock has no broken mark: its fields stay usable whatever an earlier holder did.
  mutable std::mutex status_mutex_;
  UpdateStatus status_;
};

}  // namespace tovan::core
