/*
 * Turns three sources of attachments into records staged by the core: dialog choices, pasted
 * base64 and dropped files. Dialog items may be file URLs, which file_url_path reduces to local
 * paths first. Picking and pasting return their result to the caller under the epoch given to
 * them, while a drop asks the core for its epoch and room on a worker and reports through an
 * event.
 */
#include "desktop/attachment_commands.h"

#include <boost/json.hpp>

#include <memory>
#include <utility>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/url.h"
#include "desktop/core_port.h"
#include "desktop/desktop_state.h"

namespace tovan::desktop {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr char kPasteLimitText[] = "Pasted files are limited to 20 MiB";

// One path segment with its percent-escapes decoded; nullopt when it would hide a NUL or a "/".
std::optional<std::string> decoded_segment(std::string_view text) {
  std::string out = base::percent_decode_text(text);
  // "a%2Fb" is one segment in the URL, but decoded it would become two path parts and name a
  // different file.
  if (out.find('\0') != std::string::npos || out.find('/') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

std::optional<fs::path> file_url_path(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed || parsed->scheme != "file" || parsed->has_opaque_path) return std::nullopt;
  const std::string_view host = parsed->host_text();
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string path;
  for (const auto& segment : parsed->path) {
    auto decoded = decoded_segment(segment);
    if (!decoded) return std::nullopt;
    path += '/';
    path += *decoded;
  }
  if (path.empty()) return std::nullopt;
  return fs::path(path);
}

base::Result<json::value> stage_selected_files(CorePort& core, const std::vector<ChosenFile>& items,
                                               std::uint64_t epoch) {
  json::array records;
  for (const auto& item : items) {
    fs::path path;
    if (item.is_url) {
      auto local = file_url_path(item.text);
      if (!local) return base::fail("Unsupported file selection");
      path = std::move(*local);
    } else {
      path = item.text;
    }
    // The first failure ends the pick; files staged before it stay staged, unreturned.
    auto record = core.stage_attachment_file(path, epoch);
    if (!record) return record.failure();
    records.push_back(std::move(*record));
  }
  return json::value(std::move(records));
}

base::Result<json::value> pick_attachments(DesktopState& state, std::uint64_t epoch) {
  auto chosen = state.shell.choose_files("Attach files");
  if (!chosen) return json::value(json::array());
  return stage_selected_files(*state.core, *chosen, epoch);
}

base::Result<json::value> paste_attachment(CorePort& core, std::string_view name, std::string_view base64,
                                           std::uint64_t epoch) {
  // Checked before decoding, to bound the memory used. The full 20,971,520 bytes need 27,962,028
  // characters, which fits; text at this limit can decode to 22,020,096 bytes, so the decoded size
  // is checked again below.
  if (base64.size() > pasted_base64_limit) return base::fail(kPasteLimitText);
  auto decoded = base::decode_base64(base64);
  if (!decoded) return base::fail("Invalid pasted attachment");
  base::Bytes bytes = std::move(*decoded);
  base::Result<json::value> answer = base::fail(kPasteLimitText);
  if (bytes.size() <= pasted_attachment_limit) {
    auto record = core.stage_pasted_attachment(name, bytes, epoch);
    answer = record ? base::Result<json::value>(json::value(std::move(*record))) : record.failure();
  }
  // An oversized paste and a failed staging both come through here, which is why neither returns
  // early above.
  base::secure_zero(bytes);
  return answer;
}

void stage_dropped_files(DesktopState& state, std::vector<fs::path> paths) {
  auto core = state.core;
  HostShell& shell = state.shell;
  // The job keeps its own copy of the core pointer but only a reference to the shell, so the shell
  // must outlive the job.
  shell.run_blocking([core, &shell, paths = std::move(paths)] {
    base::Result<json::value> outcome = base::fail("Background operation failed");
    try {
      // The inner function lets each early return become the outcome, so one place below emits
      // exactly one event for a drop.
      outcome = [&]() -> base::Result<json::value> {
        auto target = core->require_open_conversation();
        if (!target) return target.failure();
        if (paths.size() > dropped_attachments_limit) return base::fail("Add at most 100 attachments at a time");
        // Epoch and room are taken once, so all files of the drop and the event carry the same
        // pair even if the user moves to another conversation meanwhile.
        const auto [epoch, room_id] = *target;
        json::array records;
        for (const auto& path : paths) {
          auto record = core->stage_attachment_file(path, epoch);
          if (!record) return record.failure();
          records.push_back(std::move(*record));
        }
        return json::value(json::object{{"attachments", std::move(records)}, {"epoch", epoch}, {"roomId", room_id}});
      }();
    } catch (...) {
      outcome = base::fail("Background operation failed");
    }
    if (outcome) {
      shell.emit("attachments-staged", *outcome);
    } else {
      shell.emit("storage-error", json::value(outcome.error()));
    }
  });
}

}  // namespace tovan::desktop
