/*
 * Keeps the updater's status and reports it as JSON. Loading fills it from the saved preferences,
 * the installer's record and the data built into the program; after that each setter edits it
 * through one shared function, which changes the fields under the mutex, releases it and emits a
 * full snapshot. The setters do not check which phase came before, so a sensible order is up to
 * the caller. They also change memory only: preferences reach the disk through a separate save
 * function.
 */
#include "core/updates.h"

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "base/unicode.h"
#include "core/config_files.h"

namespace tovan::core {
namespace {

constexpr std::string_view kPreferencesFile = "updates.json";

// Keeps the key in the payload with a null value when there is nothing to report, so the set of
// keys does not vary.
template <typename T>
boost::json::value or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return boost::json::value(*value);
}

std::uint64_t system_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0, not a wrapped-around huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

boost::json::object update_status_json(const UpdateStatus& s) {
  boost::json::object out;
  out["phase"] = s.phase;
  out["currentVersion"] = s.current_version;
  out["availableVersion"] = or_null(s.available_version);
  out["notes"] = s.notes;
  out["error"] = or_null(s.error);
  out["lastChecked"] = or_null(s.last_checked);
  out["downloaded"] = s.downloaded;
  out["total"] = or_null(s.total);
  out["automaticDownloads"] = s.automatic_downloads;
  out["agreementVersion"] = s.agreement_version;
  out["agreement"] = s.agreement;
  out["currentAgreement"] = s.current_agreement;
  out["acceptedAgreement"] = s.accepted_agreement;
  out["currentRelease"] = s.current_release;
  out["selfUpdating"] = s.self_updating;
  out["updateHost"] = s.update_host;
  return out;
}

std::string cut_update_notes(std::string_view notes) {
  std::size_t count = 0;
  std::size_t i = 0;
  // Count lead bytes so that a multi-byte character is never split.
  for (; i < notes.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are passed over without counting: "é" is
    // C3 A9, and only C3 counts. The loop stops at the lead byte after the last allowed character,
    // so that character's continuation bytes are still included.
    if ((static_cast<unsigned char>(notes[i]) & 0xC0) != 0x80) {
      if (count == kUpdateNotesLimit) break;
      ++count;
    }
  }
  return std::string(notes.substr(0, i));
}

UpdatePreferences read_update_preferences(const std::filesystem::path& config_dir) {
  UpdatePreferences defaults;
  auto read = read_config_json(config_dir, kPreferencesFile);
  if (!read.ok() || !read.value() || !read.value()->is_object()) return defaults;
  const auto& object = read.value()->get_object();
  // Filled separately from the defaults so that one bad member discards both: automaticDownloads
  // false with acceptedAgreement -1 gives true and 0, not false and 0.
  UpdatePreferences prefs;
  if (const auto* automatic = object.if_contains("automaticDownloads")) {
    if (!automatic->is_bool()) return defaults;
    prefs.automatic_downloads = automatic->get_bool();
  }
  if (const auto* accepted = object.if_contains("acceptedAgreement")) {
    // Whole numbers only: a negative, fractional or decimal-point value (2.0) is not one.
    if (accepted->is_uint64()) {
      prefs.accepted_agreement = accepted->get_uint64();
    } else if (accepted->is_int64() && accepted->get_int64() >= 0) {
      prefs.accepted_agreement = static_cast<std::uint64_t>(accepted->get_int64());
    } else {
      return defaults;
    }
  }
  return prefs;
}

base::Status save_update_preferences(const std::filesystem::path& config_dir, bool automatic_downloads,
                                     std::uint64_t accepted_agreement) {
  // Built from nothing, so both values must be passed each time and any other key in the file is
  // dropped.
  boost::json::object object;
  object["automaticDownloads"] = automatic_downloads;
  object["acceptedAgreement"] = accepted_agreement;
  return write_config_json(config_dir, kPreferencesFile, object);
}

namespace {

// The agreement version the user accepted when installing this copy, as the installer (install.sh)
// recorded it: a whole number from 1 to 2^32 - 1 in `agreementVersion`. The program only reads the
// record; anything else in it counts as no record.
std::uint64_t installer_agreement(const std::filesystem::path& config_dir) {
  auto read = read_config_json(config_dir, kInstallerAgreementFile);
  if (!read.ok() || !read.value() || !read.value()->is_object()) return 0;
  const auto value = base::uint_member(read.value()->get_object(), "agreementVersion").value_or(0);
  // 4294967296 is one past the range and gives 0, which loses to any accepted version when the
  // caller takes the larger value.
  return value <= 0xFFFFFFFFu ? value : 0;
}

}  // namespace

std::unique_ptr<Updates> Updates::load(std::filesystem::path config_dir, const ShippedUpdateData& shipped,
                                       Clock clock) {
  auto prefs = read_update_preferences(config_dir);
  // With 2 in updates.json and 3 from the installer the result is 3. Both files must be read
  // before the next statement, which moves config_dir away.
  prefs.accepted_agreement = std::max(prefs.accepted_agreement, installer_agreement(config_dir));
  std::unique_ptr<Updates> updates(new Updates(std::move(config_dir), clock ? std::move(clock) : Clock(system_now)));
  // Needs no lock: no other thread can reach the object until it is returned.
  auto& s = updates->status_;
  s.current_version = shipped.current_version;
  s.automatic_downloads = prefs.automatic_downloads;
  // Starts as the shipped text and is replaced when an update is offered, while current_agreement
  // keeps the shipped one.
  s.agreement = shipped.agreement;
  s.current_agreement = shipped.agreement;
  s.accepted_agreement = prefs.accepted_agreement;
  s.current_release = shipped.current_release;
  s.self_updating = shipped.self_updating;
  s.update_host = shipped.update_host;
  return updates;
}

UpdateStatus Updates::snapshot() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::uint64_t Updates::now() const { return clock_(); }

template <typename Change>
void Updates::change(const Emit& emit, Change&& change) {
  {
    // This mutex is not recursive, so the change passed in must not call snapshot() or another
    // setter. The emitter may, as it runs after the lock is released.
    std::lock_guard lock(status_mutex_);
    change(status_);
  }
  // Released before the snapshot: the event may already carry a later change.
  if (emit) emit(update_status_json(snapshot()));
}

// Clears the last error but leaves the version, notes and agreement of an earlier offer in place
// until the check reports its result.
void Updates::set_checking(const Emit& emit) {
  change(emit, [](UpdateStatus& s) {
    s.phase = "checking";
    s.error.reset();
  });
}

void Updates::set_current(const Emit& emit) {
  // Read before the lock is taken, so a clock supplied by the caller never runs while it is held.
  const auto at = now();
  change(emit, [&](UpdateStatus& s) {
    s.phase = "current";
    s.available_version.reset();
    s.notes.clear();
    s.downloaded = 0;
    s.total.reset();
    s.last_checked = at;
  });
}

void Updates::set_available(const Emit& emit, std::string agreement, bool already_downloaded,
                            const std::optional<std::string>& notes, std::string version, std::uint64_t total,
                            std::uint64_t agreement_version) {
  const auto at = now();
  std::string cut = notes ? cut_update_notes(*notes) : std::string();
  change(emit, [&](UpdateStatus& s) {
    s.phase = already_downloaded ? "ready" : "available";
    s.available_version = std::move(version);
    s.notes = std::move(cut);
    s.total = total;
    s.agreement_version = agreement_version;
    s.agreement = std::move(agreement);
    // A package that is already here keeps its byte count, so "ready" does not show zero progress.
    if (!already_downloaded) s.downloaded = 0;
    s.last_checked = at;
  });
}

void Updates::set_downloading(const Emit& emit) {
  change(emit, [](UpdateStatus& s) {
    s.phase = "downloading";
    s.error.reset();
    s.downloaded = 0;
  });
}

// Takes the number of bytes so far, not an increment; each call emits the entire status.
void Updates::set_progress(const Emit& emit, std::uint64_t downloaded) {
  change(emit, [&](UpdateStatus& s) { s.downloaded = downloaded; });
}

void Updates::set_ready(const Emit& emit, std::uint64_t size) {
  change(emit, [&](UpdateStatus& s) {
    s.phase = "ready";
    s.downloaded = size;
  });
}

// The phase stays "ready" and the byte count is untouched, so the error appears beside a package
// that still counts as downloaded.
void Updates::set_ready_error(const Emit& emit, std::string text) {
  change(emit, [&](UpdateStatus& s) {
    s.phase = "ready";
    s.error = std::move(text);
  });
}

std::string Updates::set_error(const Emit& emit, std::string text) {
  change(emit, [&](UpdateStatus& s) {
    s.phase = "error";
    // Copied, not moved, because the same text is returned below.
    s.error = text;
  });
  return text;
}

void Updates::set_automatic_downloads(const Emit& emit, bool on) {
  change(emit, [&](UpdateStatus& s) { s.automatic_downloads = on; });
}

void Updates::set_installing(const Emit& emit) {
  change(emit, [](UpdateStatus& s) { s.phase = "installing"; });
}

// Takes the version of the last offer, or the initial 1 if there was none. Reading and storing
// happen under one lock, so a new offer cannot slip in between.
void Updates::accept_current_agreement(const Emit& emit) {
  change(emit, [](UpdateStatus& s) { s.accepted_agreement = s.agreement_version; });
}

}  // namespace tovan::core
