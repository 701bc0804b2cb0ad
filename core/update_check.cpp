/*
 * Finds, downloads and hands over program updates. A check fetches the manifest over HTTPS and
 * stores an acceptable newer release in `available_update`; a download fetches that package,
 * verifies its signature and puts both into `ready_update`; confirming the install sets
 * `restart_pending` and asks for exit, after which install_ready_update gives the package to the
 * installer. Checks, downloads and confirmations exclude one another through `busy`. Both requests
 * go through http_get, whose curl callbacks enforce the limits while data arrives.
 */
#include "core/update_check.h"

#include <atomic>
#include <limits>
#include <thread>

#include <curl/curl.h>

#include "core/update_install.h"
#include "core/update_signature.h"

namespace tovan::core {
namespace {

constexpr char kUserAgent[] = "TovanChatUpdater/1";
constexpr std::string_view kTimedOut = "Update check timed out. Try again later.";

// Reads the steady clock, so setting the system time neither shortens nor stretches a deadline.
// Its sleep is never cut short, so with this timer run_loop does not end; a timer whose sleep
// returns false ends it.
class SystemTimer final : public UpdateTimer {
 public:
  std::uint64_t now_ms() override {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
  bool sleep(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
    return true;
  }
};

// One GET. The caller's piece callback sees every piece of a successful answer before it is kept
// and may end the transfer; `give_up` is asked while the transfer waits and ends it when true.
struct Get {
  std::string url;
  std::size_t limit = 0;
  std::function<bool(std::size_t piece, std::optional<std::uint64_t> announced)> on_piece;
  std::function<bool()> give_up;
};

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  bool answered = false;    // a final answer's head arrived
  bool stopped = false;     // the piece callback ended the transfer
  bool gave_up = false;     // give_up ended it
  bool too_large = false;   // the body passed the limit
  std::string body;
};

// What the curl callbacks get as their user pointer. `get` is borrowed and must outlive the
// transfer.
struct Transfer {
  CURL* easy = nullptr;
  const Get* get = nullptr;
  Answer answer;
};

// curl reports -1 when the server named no length; that becomes nullopt, so it is not mistaken for
// an empty body.
std::optional<std::uint64_t> announced_length(CURL* easy) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

// curl calls this for each header line, and the blank line marks the end of a head; only there is
// the answer judged. Returning anything but the given length makes curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  // The data is not NUL-terminated, hence the view with an explicit length.
  if (line != "\r\n" && line != "\n") return length;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return length;  // an interim answer: the real one follows
  t->answer.answered = true;
  t->answer.status = status;
  // Anything but success is the final answer, a redirect included: nothing of its body is kept.
  if (status < 200 || status > 299) return 0;
  // A length announced in the head is judged before any of the body arrives.
  if (t->get->on_piece && !t->get->on_piece(0, announced_length(t->easy))) {
    t->answer.stopped = true;
    return 0;
  }
  return length;
}

// Asks the caller first and applies the general limit second, so a package that is too long is
// reported by the download's own rule. A refused piece is dropped whole.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t->get->on_piece && !t->get->on_piece(length, announced_length(t->easy))) {
    t->answer.stopped = true;
    return 0;
  }
  // The body never exceeds the limit, so the subtraction cannot wrap, whereas a sum could. With a
  // limit of 10 and 7 bytes kept, a piece of 4 is more than the 3 left and ends the transfer.
  if (length > t->get->limit - t->answer.body.size()) {
    t->answer.too_large = true;
    return 0;
  }
  t->answer.body.append(data, length);
  return length;
}

// curl calls this even while no data arrives, which lets a deadline end a silent connection. A
// result other than zero aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->get->give_up && t->get->give_up()) {
    t->answer.gave_up = true;
    return 1;
  }
  return 0;
}

void ensure_curl() {
  // A local static is initialised once even when several threads arrive together, so the global
  // setup runs a single time.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ready;
}

// Runs one blocking transfer. The outcome is spread over the answer: `code` is curl's view, while
// the flags tell which callback ended it, so callers test the flags before the code.
Answer http_get(const UpdaterSettings& settings, const Get& get) {
  ensure_curl();
  Transfer t;
  t.get = &get;
  t.easy = curl_easy_init();
  if (t.easy == nullptr) {
    t.answer.code = CURLE_FAILED_INIT;
    return t.answer;
  }
  curl_slist* connect_to = nullptr;
  curl_easy_setopt(t.easy, CURLOPT_URL, get.url.c_str());
  curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(t.easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect is not followed, so it reaches on_header as a final status and is refused there.
  curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(t.easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kUpdateRequestLimit).count()));
  // Keeps curl from using signals for timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line on_progress, and with it `give_up`, would
  // never run.
  curl_easy_setopt(t.easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(t.easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(t.easy, CURLOPT_XFERINFODATA, &t);
  if (settings.network != nullptr) {
    // Tests: every name reaches the stub on loopback, trusted through the run's authority only.
    const std::string route = "::127.0.0.1:" + std::to_string(settings.network->loopback_port);
    connect_to = curl_slist_append(nullptr, route.c_str());
    curl_easy_setopt(t.easy, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(t.easy, CURLOPT_CAINFO, settings.network->ca_file.c_str());
    curl_easy_setopt(t.easy, CURLOPT_PROXY, "");
  }
  t.answer.code = curl_easy_perform(t.easy);
  curl_easy_cleanup(t.easy);
  // curl does not copy this list, so it may be freed only after the transfer. Freeing a null list
  // does nothing.
  curl_slist_free_all(connect_to);
  // A member is not moved automatically on return; without the move the whole body would be
  // copied.
  return std::move(t.answer);
}

// Why a transfer failed, in words for the status line.
std::string failure_of(const Answer& answer) {
  // The status goes first because on_header aborts such a transfer itself, and curl would only
  // report a write error. A 404 thus reads "the server answered HTTP 404".
  if (answer.answered && (answer.status < 200 || answer.status > 299)) {
    return "the server answered HTTP " + std::to_string(answer.status);
  }
  return curl_easy_strerror(answer.code);
}

base::Result<boost::json::value> parse_manifest(const std::string& body) {
  boost::system::error_code error;
  // This overload reports a syntax error through `error` instead of throwing.
  boost::json::value manifest = boost::json::parse(body, error);
  if (error || !manifest.is_object()) return base::fail("Update manifest is not a JSON object");
  return manifest;
}

// Expects an object, as parse_manifest guarantees. Version, URL and signature are required; notes
// may be absent or null but must otherwise be text, and a date that is not text is ignored.
base::Result<UpdateRecord> record_of(const boost::json::value& manifest) {
  const auto& object = manifest.get_object();
  UpdateRecord record;
  const auto* version = object.if_contains("version");
  if (version == nullptr || !version->is_string()) return base::fail("Update manifest names no version");
  record.version = std::string(version->get_string());
  if (const auto* notes = object.if_contains("notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) return base::fail("Update manifest notes are not text");
    record.notes = std::string(notes->get_string());
  }
  if (const auto* date = object.if_contains("pub_date"); date != nullptr && date->is_string()) {
    record.date = std::string(date->get_string());
  }
  const auto* platforms = object.if_contains("platforms");
  // Each lookup gives null when the level above is missing or has the wrong type, so the single
  // test below covers every gap.
  const auto* entry = platforms != nullptr && platforms->is_object()
                          ? platforms->get_object().if_contains(kUpdateTarget)
                          : nullptr;
  const auto* url = entry != nullptr && entry->is_object() ? entry->get_object().if_contains("url") : nullptr;
  const auto* signature = entry != nullptr && entry->is_object() ? entry->get_object().if_contains("signature") : nullptr;
  if (url == nullptr || !url->is_string() || signature == nullptr || !signature->is_string()) {
    return base::fail("Update manifest has no " + std::string(kUpdateTarget) + " package");
  }
  record.url = std::string(url->get_string());
  record.signature = std::string(signature->get_string());
  record.manifest = manifest;
  return record;
}

// Releases `busy` on every path out of a routine that took it.
struct BusyHold {
  std::atomic<bool>& flag;
  ~BusyHold() { flag.store(false); }
};

// Changes false to true in one step, so of two simultaneous callers only one gets true. It never
// waits.
bool take_busy(Updates& updates) {
  bool expected = false;
  return updates.busy.compare_exchange_strong(expected, true);
}

}  // namespace

UpdateTimer& system_update_timer() {
  static SystemTimer timer;
  return timer;
}

std::string update_manifest_url(const UpdateServer& server) {
  return "https://" + server.host + "/updates/" + server.folder + "/stable.json";
}

Updater::Updater(Updates& updates, UpdaterSettings settings, Updates::Emit emit, UpdateTimer& timer)
    : updates_(updates), settings_(std::move(settings)), emit_(std::move(emit)), timer_(timer) {}

base::Status Updater::check() {
  if (!self_updating()) return base::fail(std::string(kNotSelfUpdating));
  if (!take_busy(updates_)) return base::fail("An update operation is already running");
  BusyHold hold{updates_.busy};
  // Tested after `busy` is taken: confirm_install sets `restart_pending` while holding `busy`, so
  // the two cannot overlap.
  if (updates_.restart_pending.load()) return base::fail("Finish or cancel the pending restart first");
  return run_check();
}

// Needs `busy` held by the caller. Every outcome goes to the status through emit_, except a
// failure to lock a record, which is only returned.
base::Status Updater::run_check() {
  // Read before set_checking replaces the status, as fail_check needs the phase the check started
  // from.
  const std::string phase_before = updates_.snapshot().phase;
  updates_.set_checking(emit_);
  // When a package was ready, a failed transfer or an unreadable manifest is reported through
  // set_ready_error and `ready_update` is left alone, so a network fault does not cost the user
  // the download.
  const auto fail_check = [&](std::string text) -> base::Status {
    if (phase_before == "ready") {
      updates_.set_ready_error(emit_, text);
      return base::fail(std::move(text));
    }
    return base::fail(updates_.set_error(emit_, "Could not check for updates: " + text));
  };

  // One deadline for the whole transfer, measured on the timer passed in and asked for through
  // `give_up`.
  const std::uint64_t deadline =
      timer_.now_ms() + static_cast<std::uint64_t>(std::chrono::milliseconds(kUpdateCheckLimit).count());
  Get get;
  get.url = update_manifest_url(settings_.server);
  get.limit = kUpdateManifestLimit;
  get.give_up = [&] { return timer_.now_ms() >= deadline; };
  const Answer answer = http_get(settings_, get);
  // The specific causes come first, because curl also reports an error code for a transfer that a
  // callback ended.
  if (answer.gave_up) return fail_check(std::string(kTimedOut));
  if (answer.too_large) return fail_check("Update manifest exceeds 1 MiB");
  if (answer.code != CURLE_OK || !answer.answered) return fail_check(failure_of(answer));

  auto manifest = parse_manifest(answer.body);
  if (!manifest) return fail_check(manifest.error());
  const auto* version = manifest->get_object().if_contains("version");
  if (version == nullptr || !version->is_string()) return fail_check("Update manifest names no version");
  // Only a well-formed, strictly newer version is an update: an older signed package offered
  // again is not one.
  auto newer = is_newer_update(version->get_string(), updates_.snapshot().current_version);
  if (!newer) return base::fail(updates_.set_error(emit_, newer.error()));

  // Nothing newer is offered, so both a noted release and a downloaded package are dropped before
  // the status turns to current.
  if (!*newer) {
    {
      auto available = updates_.available_update.lock();
      if (!available) return available.failure();
      (*available)->reset();
    }
    {
      auto ready = updates_.ready_update.lock();
      if (!ready) return ready.failure();
      (*ready)->reset();
    }
    updates_.set_current(emit_);
    return {};
  }

  auto record = record_of(*manifest);
  if (!record) return fail_check(record.error());
  // Uses the manifest kept in the record; the size, the agreement and the final package URL come
  // from its result.
  auto terms = check_update_manifest(settings_.server, record->url, record->version, record->manifest);
  if (!terms) return base::fail(updates_.set_error(emit_, terms.error()));
  // The download fetches exactly what was checked.
  record->url = terms->package_url;
  bool already = false;
  {
    // A package already downloaded stays only if it is the offered version. With 1.3.0 ready and
    // 1.4.0 offered it is dropped; with 1.4.0 ready no second download is needed.
    auto ready = updates_.ready_update.lock();
    if (!ready) return ready.failure();
    already = (*ready)->has_value() && (**ready)->first.version == record->version;
    if (!already) (*ready)->reset();
  }
  // Has to run before the record is moved away below, since it reads the notes and version from
  // it.
  updates_.set_available(emit_, terms->agreement, already, record->notes, record->version, terms->size,
                         terms->agreement_version);
  auto available = updates_.available_update.lock();
  if (!available) return available.failure();
  **available = std::move(*record);
  return {};
}

base::Status Updater::download() {
  if (!self_updating()) return base::fail(std::string(kNotSelfUpdating));
  if (!take_busy(updates_)) return base::fail("An update operation is already running");
  BusyHold hold{updates_.busy};
  return run_download();
}

// Needs `busy` held by the caller. Works on a copy of the record, so the lock is not held during
// the transfer.
base::Status Updater::run_download() {
  std::optional<UpdateRecord> record;
  {
    auto available = updates_.available_update.lock();
    if (!available) return available.failure();
    record = **available;
  }
  if (!record) return base::fail("Check for an update first");
  const auto total = updates_.snapshot().total;
  if (!total) return base::fail("Update size missing");
  const std::uint64_t declared = *total;
  updates_.set_downloading(emit_);

  // Counts the accepted bytes and never passes `declared`, which keeps the subtraction in the
  // callback from wrapping.
  std::uint64_t received = 0;
  std::uint64_t last_progress = 0;
  bool first_piece = true;
  bool rejected = false;
  Get get;
  get.url = record->url;
  get.limit = static_cast<std::size_t>(declared);
  // The transfer ends the moment the package breaks its size rules: no byte past the declared
  // size is kept, and a head announcing another length ends it before the body.
  get.on_piece = [&](std::size_t piece, std::optional<std::uint64_t> announced) {
    // Without an announced length this test is skipped and the count of the pieces alone enforces
    // the size.
    if (announced && (*announced > kUpdatePackageLimit || *announced != declared)) {
      rejected = true;
      return false;
    }
    // The call made at the end of the head carries no data and must not count as progress.
    if (piece == 0) return true;
    // With 100 bytes declared and 90 received, a piece of 11 is refused and a piece of 10 is the
    // last one accepted.
    if (piece > declared - received) {
      rejected = true;
      return false;
    }
    received += piece;
    const std::uint64_t now = timer_.now_ms();
    // The first piece is reported at once and later ones only after the gap, so listeners are not
    // flooded. The last bytes may go unreported here.
    if (first_piece || now - last_progress >= kUpdateProgressGapMs) {
      first_piece = false;
      last_progress = now;
      updates_.set_progress(emit_, received);
    }
    return true;
  };
  Answer answer = http_get(settings_, get);
  // Tested before the curl code, which for a transfer stopped by the callback would only say that
  // writing failed.
  if (rejected) return base::fail(updates_.set_error(emit_, "Update exceeds its declared size; download rejected"));
  if (answer.code != CURLE_OK || !answer.answered) {
    return base::fail(
        updates_.set_error(emit_, "Update download or signature verification failed: " + failure_of(answer)));
  }
  // The callback stops only an excess; a body that ends early without an announced length is
  // caught here.
  if (answer.body.size() != declared) return base::fail(updates_.set_error(emit_, "Incomplete update; download again"));
  base::Bytes package(answer.body.begin(), answer.body.end());
  answer.body = std::string();
  // The version is passed along with the bytes and the signature, and nothing enters
  // `ready_update` before this succeeds.
  auto verified = verify_update_signature(package, record->signature, settings_.public_key, record->version);
  if (!verified) return base::fail(updates_.set_error(emit_, verified.error()));
  {
    auto ready = updates_.ready_update.lock();
    if (!ready) return ready.failure();
    **ready = std::make_pair(std::move(*record), std::move(package));
  }
  updates_.set_ready(emit_, declared);
  return {};
}

// Blocks its thread until the timer's sleep returns false. A failed check is not repeated early
// but waits for the next interval.
void Updater::run_loop() {
  if (!self_updating()) return;
  if (!timer_.sleep(kUpdateFirstCheckDelay)) return;
  for (;;) {
    if (check()) {
      const auto status = updates_.snapshot();
      // check() has released `busy` by now, so download() can take it. Its result is ignored
      // because the failures of a transfer already go to the status.
      if (status.automatic_downloads && status.phase == "available") (void)download();
    }
    if (!timer_.sleep(kUpdateCheckInterval)) return;
  }
}

// The entry point for commands by name. `enabled` matters only to "automatic" and `accept` only to
// "install"; a successful action answers with the status as it is afterwards.
base::Result<boost::json::value> Updater::action(std::string_view name, std::optional<bool> enabled,
                                                 std::optional<bool> accept) {
  const auto status = [&]() -> base::Result<boost::json::value> {
    return boost::json::value(update_status_json(updates_.snapshot()));
  };
  if (name == "status") return status();
  if (name == "check" || name == "download") {
    auto done = name == "check" ? check() : download();
    if (!done) return done.failure();
    return status();
  }
  if (name == "automatic") {
    if (!enabled) return base::fail("Choose automatic downloads on or off");
    // Saved before the status changes, so a failed write leaves the setting as it was. The
    // accepted agreement is passed on because both values are saved together.
    auto saved = save_update_preferences(updates_.config_dir(), *enabled, updates_.snapshot().accepted_agreement);
    if (!saved) return saved.failure();
    updates_.set_automatic_downloads(emit_, *enabled);
    return status();
  }
  if (name == "install") return confirm_install(accept);
  return base::fail("Unknown update action");
}

base::Result<boost::json::value> Updater::confirm_install(std::optional<bool> accept) {
  if (!take_busy(updates_)) return base::fail("An update operation is already running");
  BusyHold hold{updates_.busy};
  // One snapshot serves all the checks and the save, so the agreement written down is the one that
  // was compared.
  const UpdateStatus status = updates_.snapshot();
  if (status.phase != "ready") return base::fail("Download and verify an update first");
  // Exactly the offered version counts as accepted: a higher one also needs the tick.
  if (accept != true && status.accepted_agreement != status.agreement_version) {
    // With agreement 2 accepted earlier and 3 offered, a missing or false `accept` ends here.
    return base::fail("Read and accept the update agreement before installing");
  }
  auto saved = save_update_preferences(updates_.config_dir(), status.automatic_downloads, status.agreement_version);
  if (!saved) return saved.failure();
  updates_.accept_current_agreement(emit_);
  // Must be set before the exit is requested, since install_ready_update does nothing without it.
  updates_.restart_pending.store(true);
  if (request_exit) request_exit();
  return boost::json::value(update_status_json(updates_.snapshot()));
}

// Returns false when no restart was confirmed, true once the installer has succeeded, and a
// failure otherwise.
base::Result<bool> Updater::install_ready_update() {
  // The exchange uses up the confirmation, so a second call does not install again.
  if (!updates_.restart_pending.exchange(false)) return false;
  std::optional<std::pair<UpdateRecord, base::Bytes>> pending;
  {
    auto ready = updates_.ready_update.lock();
    if (!ready) return ready.failure();
    if (!(*ready)->has_value()) return base::fail("Update is no longer ready");
    // Takes the package out of the shared state, so the lock is free during the checks and the
    // install. After a failure the package is gone and has to be downloaded again.
    pending = std::move(**ready);
    (*ready)->reset();
  }
  auto& [record, package] = *pending;
  // The bytes checked here are the very bytes handed to the installer.
  auto verified = verify_update_signature(package, record.signature, settings_.public_key, record.version);
  if (!verified) return base::fail(updates_.set_error(emit_, verified.error()));
  updates_.set_installing(emit_);
  // This text stands as the reason when no installer has been set.
  base::Status installed = base::fail("this copy is not a per-user install");
  if (installer) installed = installer(record, package);
  if (!installed) return base::fail(updates_.set_error(emit_, std::string(kInstallerFailure) + installed.error()));
  return true;
}

}  // namespace tovan::core
