#pragma once
// The network side of the updater: the check against the update server's manifest, the download
// of the offered package with its size rules and signature check, the background schedule, and
// the update_action command the Updates section drives. Requests are HTTPS only, follow no
// redirect, trust the system's authorities and take proxies from the environment.

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/preview_network.h"
#include "core/update_manifest.h"
#include "core/updates.h"

namespace tovan::core {

inline constexpr std::chrono::seconds kUpdateFirstCheckDelay{20};
inline constexpr std::chrono::seconds kUpdateCheckInterval{21600};
inline constexpr std::chrono::seconds kUpdateCheckLimit{25};
inline constexpr std::chrono::seconds kUpdateRequestLimit{600};
inline constexpr std::size_t kUpdateManifestLimit = 1048576;
inline constexpr std::uint64_t kUpdateProgressGapMs = 200;

inline constexpr std::string_view kNotSelfUpdating =
    "This copy does not update itself; update it the way it was installed";

// The updater's clock and waits: the steady clock and real sleeps, or a test's.
class UpdateTimer {
 public:
  virtual ~UpdateTimer() = default;
  // Milliseconds on a clock that never goes back.
  virtual std::uint64_t now_ms() = 0;
  // Waits for the time given; false when the updater is to stop instead.
  virtual bool sleep(std::chrono::milliseconds duration) = 0;
};

// The steady clock; its sleeps never end early.
UpdateTimer& system_update_timer();

struct UpdaterSettings {
  // Empty host: this copy does not update itself.
  UpdateServer server;
  // The base64 text of the minisign public key file that signs the packages.
  std::string public_key;
  // nullptr in the program: the system's resolver, authorities and proxies. Tests point the
  // server's name at a loopback stub and trust the run's own authority.
  const PreviewNetwork* network = nullptr;
};

// "https://<host>/updates/<folder>/stable.json".
std::string update_manifest_url(const UpdateServer& server);

class Updater {
 public:
  Updater(Updates& updates, UpdaterSettings settings, Updates::Emit emit, UpdateTimer& timer = system_update_timer());

  bool self_updating() const {
    return !settings_.server.host.empty() && !settings_.server.folder.empty() && !settings_.public_key.empty();
  }
  Updates& updates() { return updates_; }

  // check_for_update and download_update: nothing, or the error text (already in the status where
  // the routine puts it).
  base::Status check();
  base::Status download();

  // The first check after 20 s, then one 21,600 s after each cycle ends, each followed by a
  // download when automatic downloads are on and an update is available. Returns when the timer
  // says stop.
  void run_loop();

  // update_action: the status after the action, or its error text.
  base::Result<boost::json::value> action(std::string_view name, std::optional<bool> enabled,
                                          std::optional<bool> accept);

  // At quit: false when no install was confirmed, true once the verified package is in place, or
  // the failure's text (then also in the status). The pending package is used up on every path.
  base::Result<bool> install_ready_update();

  // Asks the program to quit with code 0; the quit flow then calls install_ready_update.
  std::function<void()> request_exit;
  // Puts verified package bytes in place: nothing, or a description of what went wrong. Without
  // one this copy cannot install.
  std::function<base::Status(const UpdateRecord& record, base::ByteView package)> installer;

 private:
  base::Status run_check();
  base::Status run_download();
  base::Result<boost::json::value> confirm_install(std::optional<bool> accept);

  Updates& updates_;
  const UpdaterSettings settings_;
  const Updates::Emit emit_;
  UpdateTimer& timer_;
};

}  // namespace tovan::core
