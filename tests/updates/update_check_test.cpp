// The updater against an HTTPS stub standing for the update server: checks, downloads with their
// size rules and signatures, the time limit and the schedule on an injected clock, and the command.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "core/update_check.h"
#include "tests/previews/stub_network.h"
#include "tests/support/test_folder.h"

namespace tovan::core {
namespace {

using namespace std::chrono_literals;
using testing::StubAction;
using testing::StubRequest;
using testing::TestFolder;

// The name must agree in three places: the stub network's address table, the updater's settings
// and the package URLs in the manifests.
constexpr char kHost[] = "updates.tovanchat.test";
constexpr char kFolder[] = "linux";
constexpr std::string_view kMismatch = "Update signature does not match; installation blocked";

// For "0.1.1" the path is /updates/linux/0.1.1/tovan-chat.tar.gz; the version is a folder of its
// own.
std::string package_url(const std::string& version) {
  return std::string("https://") + kHost + "/updates/" + kFolder + "/" + version + "/tovan-chat.tar.gz";
}

// A clock the test moves, and sleeps that last until the test ends them.
class FakeTimer final : public UpdateTimer {
 public:
  std::uint64_t now_ms() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Each sleep records its duration, takes the next number and blocks until that many wakes have
  // been given. It answers false once the timer is stopped, which is how a test ends run_loop.
  bool sleep(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(duration);
    const std::size_t mine = sleeps_.size();
    changed_.notify_all();
    // A wake given early is not lost: with woken_ at 1 the first sleep returns at once, while the
    // second still waits for another wake.
    changed_.wait(lock, [&] { return stopping_ || woken_ >= mine; });
    if (stopping_) return false;
    // The clock moves only when the sleep ends, by its full length: a woken 20 s sleep adds 20000.
    now_ += static_cast<std::uint64_t>(duration.count());
    return true;
  }
  // Moves the time without notifying, because sleeps end by wake or stop and never by the clock.
  void set_now(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  // Waits until `count` sleeps have begun; their durations.
  std::vector<std::chrono::milliseconds> sleeps(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Bounded in real time, so a schedule that never sleeps fails the test instead of hanging it.
    // The failure is not fatal; the durations recorded so far are still returned.
    if (!changed_.wait_for(lock, 20s, [&] { return sleeps_.size() >= count; })) ADD_FAILURE() << "no sleep " << count;
    return sleeps_;
  }
  void wake() {
    std::lock_guard lock(mutex_);
    // A counter and not a flag: each call releases one more sleep, whether or not it has begun.
    ++woken_;
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    // Stays set, so the present sleep and any later one both return false.
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t now_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::size_t woken_ = 0;
  bool stopping_ = false;
};

// Every "update-status" payload, with when it came.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, boost::json::object>> list;
  Updates::Emit emitter() {
    // The callback keeps a pointer to this object, so the Events must outlive any updater that was
    // given it. The lock is needed because updates may run on another thread than the test's.
    return [this](const boost::json::value& payload) {
      std::lock_guard lock(mutex);
      list.emplace_back(std::chrono::steady_clock::now(), payload.as_object());
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
};

class UpdateCheck : public ::testing::Test {
 protected:
  // The two key pairs are made once for the whole suite by running minisign. The updater trusts
  // "a"; "b" exists to make well-formed signatures from a key it does not trust.
  static void SetUpTestSuite() {
    keys_ = std::make_unique<TestFolder>();
    make_key("a");
    make_key("b");
  }
  // Removes the key folder here, at the end of the suite, rather than during static destruction.
  static void TearDownTestSuite() { keys_.reset(); }

  UpdateCheck()
      : network_({{kHost, {"93.184.216.34"}}}, [this](const StubRequest& r) { return serve(r); }) {
    reload();
  }

  static void run(const std::string& command) {
    // A fatal assertion returns only from this function, so after a failed command the caller
    // carries on with whatever files exist.
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  static void make_key(const std::string& name) {
    const auto base = keys_->path() / name;
    // -G makes a key pair and -W leaves the secret key without a password, so nothing prompts
    // during the test.
    run(std::string(TOVAN_MINISIGN) + " -G -W -p '" + base.string() + ".pub' -s '" + base.string() + ".key'");
  }
  static std::string public_key(const std::string& name = "a") {
    // The whole public key file is encoded, comment line included, not just the key line.
    return base::encode_base64(testing::read_bytes(keys_->path() / (name + ".pub")));
  }
  // The base64 signature file of `bytes`, made by minisign with key `name` and this trusted comment.
  static std::string sign(std::string_view bytes, const std::string& comment, const std::string& name = "a",
                          bool legacy = false) {
    // The file names are fixed and the folder is shared by the suite, so two signers at once would
    // overwrite each other's input.
    std::lock_guard lock(sign_mutex_);
    const auto file = keys_->path() / "signed";
    testing::write_bytes(file, bytes);
    // Without this, a failed signing run would leave the previous signature to be read as if it
    // were the new one.
    std::filesystem::remove(keys_->path() / "signed.minisig");
    // -t sets the trusted comment, which minisign's signature also covers; this is what ties a
    // package to its version. -l asks for the legacy signature format.
    run(std::string(TOVAN_MINISIGN) + " -S -W" + (legacy ? " -l" : "") + " -s '" + (keys_->path() / name).string() +
        ".key' -t '" + comment + "' -m '" + file.string() + "'");
    return base::encode_base64(testing::read_bytes(keys_->path() / "signed.minisig"));
  }
  static std::string package(std::size_t size = 5000) {
    // Starts like a gzip stream, but the rest is only repeating letters: nothing here can be
    // unpacked. Filling begins at index 3, so the first letter is 'd'.
    std::string bytes = "\x1f\x8b\x08";
    for (std::size_t i = bytes.size(); i < size; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    return bytes;
  }
  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                              std::uint64_t size = 5000, const std::string& notes = "Faster start-up.") {
    // The default size equals the default of package(), so the two must change together. Tests
    // that only check for updates pass "sig" as the signature, which is no real one.
    boost::json::object m;
    m["version"] = version;
    m["notes"] = notes;
    m["pub_date"] = "2026-12-18T00:00:00Z";
    m["platforms"] = {{"linux-x86_64", {{"url", url}, {"signature", signature}}}};
    m["artifactSizes"] = {{"linux-x86_64", size}};
    // The install and offer tests count on version 2 here.
    m["agreement"] = {{"version", 2}, {"text", "Agreement two"}};
    return boost::json::serialize(m);
  }

  // Starts over as a newly launched 0.1.0 would, reading its stored state from folder_ again; a
  // test that wants other settings writes updates.json before calling this. Recorded events, the
  // timer and the stub's request list carry over, so tests compare counts before and after.
  void reload(bool self_updating = true) {
    // The old updater works on *updates_, so it has to go before that object is replaced.
    updater_.reset();
    updates_ = Updates::load(folder_.path(),
                             {"0.1.0", boost::json::parse(R"({"version":"0.1.0"})"), "Shipped agreement", self_updating, kHost});
    UpdaterSettings settings;
    // Without a server set, the copy is one that does not update itself.
    if (self_updating) settings.server = {kHost, kFolder};
    settings.public_key = public_key();
    settings.network = network_.network();
    updater_ = std::make_unique<Updater>(*updates_, settings, events_.emitter(), timer_);
  }

  StubAction serve(const StubRequest& r) {
    // Runs for the stub's connections while the test thread may be calling offer.
    std::lock_guard lock(script_mutex_);
    // The exact path is required, so a manifest request to another place gets a 404 and shows up
    // as a failed check.
    if (r.target == std::string("/updates/") + kFolder + "/stable.json") return manifest_answer_;
    // Only the ending is matched. A package request to a wrong folder is answered too, and it is
    // for the test to look at the target.
    if (r.target.ends_with(".tar.gz")) return package_answer_;
    return testing::respond(404, "text/plain", "none");
  }
  // Both answers change under one lock, so a request never sees a new manifest with an old
  // package. The default 404 suits tests that never download.
  void offer(StubAction manifest_answer, StubAction package_answer = testing::respond(404, "text/plain", "none")) {
    std::lock_guard lock(script_mutex_);
    manifest_answer_ = std::move(manifest_answer);
    package_answer_ = std::move(package_answer);
  }
  // Offers `version` with a package of `bytes` signed for it.
  void offer_package(const std::string& version, const std::string& bytes, StubAction package_answer) {
    // The trusted comment has the form "tovan-chat 0.1.1 linux-x86_64" and the declared size is
    // that of the bytes, so the default offer passes verification.
    offer(testing::respond_json(200, manifest(version, package_url(version), sign(bytes, "tovan-chat " + version + " linux-x86_64"),
                                              bytes.size())),
          std::move(package_answer));
  }
  std::size_t requests_for(std::string_view suffix) {
    // Counts since the fixture was built, across reloads.
    std::size_t count = 0;
    for (const auto& r : network_.stub().requests()) count += r.target.ends_with(suffix) ? 1 : 0;
    return count;
  }
  // Fills both slots with an earlier offer so that a failure can be seen to keep them.
  void hold_earlier_offer() {
    // 0.0.5 appears in none of the manifests, so finding it later proves that the slots were left
    // alone.
    UpdateRecord earlier{"0.0.5", std::nullopt, std::nullopt, package_url("0.0.5"), "sig", nullptr};
    **updates_->available_update.lock() = earlier;
    **updates_->ready_update.lock() = std::make_pair(earlier, base::Bytes{1, 2, 3});
  }
  bool earlier_offer_kept() {
    auto available = updates_->available_update.lock();
    auto ready = updates_->ready_update.lock();
    return (*available)->has_value() && (**available)->version == "0.0.5" && (*ready)->has_value() &&
           (**ready)->first.version == "0.0.5";
  }

  static inline std::unique_ptr<TestFolder> keys_;
  static inline std::mutex sign_mutex_;
  TestFolder folder_;
  std::mutex script_mutex_;
  StubAction manifest_answer_ = testing::respond(404, "text/plain", "none");
  StubAction package_answer_ = testing::respond(404, "text/plain", "none");
  // Stands after script_mutex_ and both answers because its callback runs serve, which uses them:
  // they are built before it and destroyed after it.
  testing::StubNetwork network_;
  FakeTimer timer_;
  Events events_;
  std::unique_ptr<Updates> updates_;
  // Declared last so that it is destroyed first, while the state, events, timer and network it
  // works with still exist.
  std::unique_ptr<Updater> updater_;
};

// Every manifest is checked from a fresh start with an earlier offer already held. A refused
// manifest must leave that offer in place, while an accepted one replaces or clears it.
TEST_F(UpdateCheck, OfferedVersionsAndHostileManifests) {
  const std::string url = package_url("0.1.1");
  struct Case {
    std::string name;
    StubAction answer;
    std::string phase;
    std::string error;  // empty: success
  };
  std::string big_manifest = manifest("0.1.1", url, "sig");
  // Inserted just after the opening brace, so the manifest stays valid JSON and still offers
  // 0.1.1. The 2097152 bytes of padding are twice the limit, which leaves size as the only ground
  // for refusal.
  big_manifest.insert(1, R"("padding":")" + std::string(2 * 1024 * 1024, 'p') + R"(",)");
  // The running version is 0.1.0. The redirect stays on the same host and is refused all the same,
  // reported as HTTP 302; the package URL on port 8443 is refused although host and folder are
  // right.
  const std::vector<Case> cases = {
      {"older", testing::respond_json(200, manifest("0.0.9", package_url("0.0.9"), "sig")), "current", ""},
      {"equal", testing::respond_json(200, manifest("0.1.0", package_url("0.1.0"), "sig")), "current", ""},
      {"newer", testing::respond_json(200, manifest("0.1.1", url, "sig")), "available", ""},
      {"release candidate", testing::respond_json(200, manifest("0.1.1-rc1", url, "sig")), "error",
       "Update version is invalid"},
      {"leading zero", testing::respond_json(200, manifest("01.1.1", url, "sig")), "error", "Update version is invalid"},
      {"two numbers", testing::respond_json(200, manifest("0.1", url, "sig")), "error", "Update version is invalid"},
      {"not JSON", testing::respond(200, "text/html", "<html>maintenance</html>"), "error",
       "Could not check for updates: Update manifest is not a JSON object"},
      {"2 MiB", testing::respond_json(200, big_manifest), "error",
       "Could not check for updates: Update manifest exceeds 1 MiB"},
      {"missing", testing::respond(404, "text/plain", "gone"), "error",
       "Could not check for updates: the server answered HTTP 404"},
      {"redirected", testing::respond_raw(302, {"Location: https://updates.tovanchat.test/other.json", "Content-Length: 0"}, ""),
       "error", "Could not check for updates: the server answered HTTP 302"},
      {"other port", testing::respond_json(200, manifest("0.1.1", "https://updates.tovanchat.test:8443/updates/linux/0.1.1/p.tar.gz", "sig")),
       "error", "Update package must come directly from updates.tovanchat.test/updates/linux for this version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload();
    // After reload, which would otherwise discard it.
    hold_earlier_offer();
    offer(c.answer);
    auto result = updater_->check();
    const auto status = updates_->snapshot();
    EXPECT_EQ(status.phase, c.phase);
    // Busy must be released on success and on failure alike, or no later operation could start.
    EXPECT_FALSE(updates_->busy.load());
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
      EXPECT_FALSE(status.error);
      EXPECT_TRUE(status.last_checked);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(status.error, c.error);
      // A failed check does not count as one: the time of the last check stays unset.
      EXPECT_FALSE(status.last_checked);
      EXPECT_TRUE(earlier_offer_kept());
    }
    // 0.0.9 and 0.1.0 are not newer than the running 0.1.0, so the earlier offer and its package
    // are both dropped.
    if (c.phase == "current") {
      EXPECT_FALSE(status.available_version);
      EXPECT_FALSE(status.total);
      EXPECT_FALSE((*updates_->available_update.lock())->has_value());
      EXPECT_FALSE((*updates_->ready_update.lock())->has_value());
    }
    if (c.phase == "available") {
      EXPECT_EQ(status.available_version, "0.1.1");
      EXPECT_EQ(status.notes, "Faster start-up.");
      // The total comes from the manifest's declared size; nothing has been downloaded yet.
      EXPECT_EQ(status.total, 5000u);
      EXPECT_EQ(status.agreement_version, 2u);
      EXPECT_EQ(status.agreement, "Agreement two");
      EXPECT_EQ((**updates_->available_update.lock())->url, url);
      EXPECT_FALSE((*updates_->ready_update.lock())->has_value()) << "another version's package is dropped";
    }
  }
}

TEST_F(UpdateCheck, LongNotesAreCutAndMarkupStaysText) {
  const std::string notes = "<img src=x onerror=alert(1)>" + std::string(200000, 'n');
  offer(testing::respond_json(200, manifest("0.1.1", package_url("0.1.1"), "sig", 5000, notes)));
  ASSERT_TRUE(updater_->check().ok());
  const auto status = updates_->snapshot();
  // 28 characters of markup and 200000 of filler are cut to 131072, which is 128 KiB. The start is
  // kept exactly as sent, neither escaped nor stripped.
  EXPECT_EQ(status.notes.size(), 131072u);
  EXPECT_TRUE(status.notes.starts_with("<img src=x onerror=alert(1)>"));
}

TEST_F(UpdateCheck, AStalledCheckGivesUpAfterTwentyFiveSecondsOnTheInjectedClock) {
  struct Case {
    std::string before;
    std::string phase;
    std::string error;
  };
  // With only an offer held, a timeout ends in "error" with the longer text. With a package
  // already downloaded the phase goes back to "ready" and only the short message is added.
  const std::vector<Case> cases = {
      {"available", "error", "Could not check for updates: Update check timed out. Try again later."},
      {"ready", "ready", "Update check timed out. Try again later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    reload();
    // A start other than zero shows that the limit runs from the beginning of the check: a limit
    // at clock value 25000 would already have passed at 25999, the first time tried below.
    timer_.set_now(1000);
    updates_->set_available({}, "A", c.before == "ready", std::nullopt, "0.1.1", 5000, 1);
    offer(testing::stall());
    // Taken before the check starts, so the loop below ends only when this check's request has
    // reached the stub. Moving the clock earlier could change the start time that the check
    // measures from.
    const std::size_t seen = network_.stub().requests().size();
    auto done = std::async(std::launch::async, [&] { return updater_->check(); });
    while (network_.stub().requests().size() == seen) std::this_thread::sleep_for(10ms);
    timer_.set_now(1000 + 24999);
    // This wait is in real time: the check gets 1.5 s to notice the moved clock and must still be
    // running.
    EXPECT_EQ(done.wait_for(1500ms), std::future_status::timeout) << "gave up before 25 s";
    EXPECT_EQ(updates_->snapshot().phase, "checking");
    timer_.set_now(1000 + 25000);
    // One more millisecond on the fake clock reaches the limit; the 10 s are only a bound for the
    // thread to react.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(updates_->snapshot().phase, c.phase);
    EXPECT_EQ(updates_->snapshot().error, c.error);
  }
}

TEST_F(UpdateCheck, DownloadsKeepOnlyAPackageOfTheDeclaredSizeAndSignature) {
  const std::string bytes = package();
  const std::string signature = sign(bytes, "tovan-chat 0.1.1 linux-x86_64");
  const std::string rejected = "Update exceeds its declared size; download rejected";
  std::string changed = bytes;
  // Flips the lowest bit of one byte ('w' becomes 'v'). The length stays right, so only the
  // signature can tell.
  changed[100] ^= 1;
  struct Case {
    std::string name;
    std::string signature;
    StubAction answer;
    std::string error;  // empty: ready
  };
  // The manifests declare 5000 bytes throughout. The short body carries 4999 with no announced
  // length, so only the close reveals it. An announced 5001 must be refused from the head alone,
  // as no body follows. The endless body comes in pieces of 1000, so the sixth passes the limit.
  // The replayed signature is genuine and fits these bytes, but its trusted comment names 0.1.0.
  const std::vector<Case> cases = {
      {"exact", signature, testing::respond(200, "application/gzip", bytes), ""},
      {"legacy signature", sign(bytes, "tovan-chat 0.1.1 linux-x86_64", "a", true),
       testing::respond(200, "application/gzip", bytes), ""},
      {"one byte short", signature, testing::respond_raw(200, {"Content-Type: application/gzip"}, bytes.substr(1)),
       "Incomplete update; download again"},
      // Both end the transfer themselves: the stub would otherwise hold the connection for ever.
      {"wrong announced length", signature, testing::head_then_stall(200, "application/gzip", bytes.size() + 1), rejected},
      {"one byte too many unannounced", signature, testing::drip_forever("application/gzip", bytes.substr(0, 1000), 5ms),
       rejected},
      {"redirected", signature,
       testing::respond_raw(302, {"Location: https://updates.tovanchat.test/updates/linux/0.1.1/b.tar.gz", "Content-Length: 0"}, ""),
       "Update download or signature verification failed: the server answered HTTP 302"},
      {"changed byte", signature, testing::respond(200, "application/gzip", changed), std::string(kMismatch)},
      {"another key", sign(bytes, "tovan-chat 0.1.1 linux-x86_64", "b"), testing::respond(200, "application/gzip", bytes),
       std::string(kMismatch)},
      {"replayed 0.1.0", sign(bytes, "tovan-chat 0.1.0 linux-x86_64"), testing::respond(200, "application/gzip", bytes),
       std::string(kMismatch)},
      {"not minisign", base::encode_base64("hello\n"), testing::respond(200, "application/gzip", bytes),
       "Invalid update signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload();
    offer(testing::respond_json(200, manifest("0.1.1", package_url("0.1.1"), c.signature)), c.answer);
    // Even the cases with a bad signature pass the check; the refusal has to come from the
    // download.
    ASSERT_TRUE(updater_->check().ok());
    const std::size_t before = requests_for(".tar.gz");
    const auto started = std::chrono::steady_clock::now();
    auto result = updater_->download();
    // Well above what a working download needs: it catches one that waits on a stub which never
    // finishes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(requests_for(".tar.gz"), before + 1) << "one package request, no redirect followed";
    const auto status = updates_->snapshot();
    EXPECT_FALSE(updates_->busy.load());
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(status.phase, "ready");
      EXPECT_EQ(status.downloaded, 5000u);
      auto ready = updates_->ready_update.lock();
      ASSERT_TRUE((*ready)->has_value());
      // The stored package is compared byte for byte, not only by length.
      EXPECT_EQ(base::to_string((**ready)->second), bytes);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(status.phase, "error");
      EXPECT_EQ(status.error, c.error);
      // A refused package must not stay in the slot that install draws from.
      EXPECT_FALSE((*updates_->ready_update.lock())->has_value());
    }
  }
}

// The package is fetched at the address the checks passed, as the URL parser wrote it out, however
// the manifest spelled it: another parser reading the manifest's own text could go elsewhere.
TEST_F(UpdateCheck, ThePackageIsFetchedAtTheAddressThatWasChecked) {
  const std::string bytes = package();
  const std::string signature = sign(bytes, "tovan-chat 0.1.1 linux-x86_64");
  const std::string checked = package_url("0.1.1");
  struct Case {
    std::string name;
    std::string url;  // as the manifest spells it
  };
  // Each spelling comes down to the same address under URL parsing: tabs and line breaks are
  // removed, backslashes count as slashes, the host is lowered and mapped to ASCII, port 443 is
  // dropped as the default for https, and "old/.." cancels out.
  const std::vector<Case> cases = {
      {"backslashes", "https:\\\\updates.tovanchat.test\\updates\\linux\\0.1.1\\tovan-chat.tar.gz"},
      {"tab and line break inside", "https://updates.tovanchat.test/updates/linux/0.1.1/tovan-\tchat.tar\n.gz"},
      {"spaces around", "  https://updates.tovanchat.test/updates/linux/0.1.1/tovan-chat.tar.gz "},
      {"full-width host", "https://\xef\xbd\x95pdates.tovanchat.test/updates/linux/0.1.1/tovan-chat.tar.gz"},
      {"capitals and the default port", "HTTPS://Updates.TovanChat.Test:443/updates/linux/0.1.1/tovan-chat.tar.gz"},
      {"a dot segment", "https://updates.tovanchat.test/updates/linux/0.1.1/old/../tovan-chat.tar.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload();
    offer(testing::respond_json(200, manifest("0.1.1", c.url, signature)),
          testing::respond(200, "application/gzip", bytes));
    ASSERT_TRUE(updater_->check().ok());
    // The stored URL is already the normalised one after the check, before any download.
    EXPECT_EQ((**updates_->available_update.lock())->url, checked);
    // Counts requests of every kind, so an extra one to another path at the stub would be noticed
    // too.
    const std::size_t before = network_.stub().requests().size();
    auto result = updater_->download();
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(updates_->snapshot().phase, "ready");
    const auto requests = network_.stub().requests();
    EXPECT_EQ(requests.size(), before + 1) << "one request, at the stub";
    // Without a new request, back() would be the manifest request and the comparisons below would
    // mislead.
    if (requests.size() == before + 1) {
      EXPECT_EQ(requests.back().host, kHost);
      EXPECT_EQ(requests.back().target, "/updates/linux/0.1.1/tovan-chat.tar.gz");
    }
  }
}

TEST_F(UpdateCheck, ProgressComesAtMostEvery200MillisecondsAndEndsReady) {
  // Built without a timer argument, unlike the fixture's updater: the spacing of progress events
  // is measured in real time here.
  Updater real(*updates_, {{kHost, kFolder}, public_key(), network_.network()}, events_.emitter());
  const std::string bytes = package(40000);
  std::vector<std::string> pieces;
  // 40 pieces of 1000 bytes, 30 ms apart, take about 1.2 s. At one report per 200 ms that leaves
  // room for about five, so asking for three allows for a slow machine.
  for (std::size_t at = 0; at < bytes.size(); at += 1000) pieces.push_back(bytes.substr(at, 1000));
  offer_package("0.1.1", bytes, testing::respond_chunked(200, "application/gzip", pieces, 30ms));
  ASSERT_TRUE(real.check().ok());
  // Events from the check come before this index and are left out.
  const std::size_t first = events_.size();
  ASSERT_TRUE(real.download().ok());
  // Held to the end of the test because the list is read directly from here on.
  std::lock_guard lock(events_.mutex);
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> progress;
  for (std::size_t i = first; i < events_.list.size(); ++i) {
    const auto& [at, status] = events_.list[i];
    // The status with nothing downloaded yet marks the start and is not counted as progress.
    if (status.at("phase") == "downloading" && status.at("downloaded").as_uint64() > 0) {
      progress.emplace_back(at, status.at("downloaded").as_uint64());
    }
  }
  ASSERT_GE(progress.size(), 3u);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    // 195 and not 200, because the times are taken when the event arrives and may be a little off
    // from when it was due.
    EXPECT_GE(progress[i].first - progress[i - 1].first, 195ms);
    EXPECT_GT(progress[i].second, progress[i - 1].second);
  }
  // The final status must show the full size, even if the last piece came too soon after a report
  // to get one of its own.
  const auto& last = events_.list.back().second;
  EXPECT_EQ(last.at("phase"), "ready");
  EXPECT_EQ(last.at("downloaded"), last.at("total"));
}

TEST_F(UpdateCheck, BusyAndPendingRestartGuards) {
  offer(testing::respond_json(200, manifest("0.1.1", package_url("0.1.1"), "sig")));
  ASSERT_TRUE(updater_->check().ok());
  // The whole status as JSON, so that a change in any field it carries shows in the comparison.
  const auto before = update_status_json(updates_->snapshot());
  struct Case {
    std::string name;
    bool busy;
    bool restart;
    bool check;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"check while busy", true, false, true, "An update operation is already running"},
      {"download while busy", true, false, false, "An update operation is already running"},
      {"check with a restart pending", false, true, true, "Finish or cancel the pending restart first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags are set by hand, which puts the updater in the state of a running operation
    // without the need to time one.
    updates_->busy = c.busy;
    updates_->restart_pending = c.restart;
    const std::size_t emitted = events_.size();
    auto result = c.check ? updater_->check() : updater_->download();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    // A refusal changes no status and emits nothing, so the interface does not flicker when a
    // second request is turned down.
    EXPECT_EQ(update_status_json(updates_->snapshot()), before);
    EXPECT_EQ(events_.size(), emitted);
    // If the refused call cleared busy, a third call could start beside the operation that still
    // holds it.
    EXPECT_EQ(updates_->busy.load(), c.busy) << "a refused routine leaves busy to its holder";
    updates_->busy = false;
  }
  // A pending restart does not hold a download back.
  updates_->restart_pending = true;
  // The offer has no package behind it (the default 404), so the download gets past the guard and
  // fails at the server. The "error" phase shows that it really started.
  auto download = updater_->download();
  EXPECT_NE(download.error(), "Finish or cancel the pending restart first");
  EXPECT_EQ(updates_->snapshot().phase, "error");
}

TEST_F(UpdateCheck, DownloadNeedsAnOfferAndASize) {
  // Nothing has been checked yet. The refusal leaves the phase at "idle" and does not turn it into
  // an error.
  auto first = updater_->download();
  EXPECT_EQ(first.error(), "Check for an update first");
  EXPECT_EQ(updates_->snapshot().phase, "idle");
  // The same version as the one running: the check succeeds but leaves no offer to download.
  offer(testing::respond_json(200, manifest("0.1.0", package_url("0.1.0"), "sig")));
  ASSERT_TRUE(updater_->check().ok());
  EXPECT_EQ(updater_->download().error(), "Check for an update first");
  EXPECT_EQ(updates_->snapshot().phase, "current");
}

TEST_F(UpdateCheck, TheScheduleChecksAfter20SecondsThenEverySixHoursAfterACycle) {
  struct Case {
    std::string name;
    bool automatic;
    bool already_ready;
    std::size_t downloads;
  };
  const std::string bytes = package();
  // The last column is how many packages the first cycle fetches. A package that is already held
  // is not fetched again, even with automatic downloads on.
  const std::vector<Case> cases = {
      {"automatic downloads on", true, false, 1},
      {"automatic downloads off", false, false, 0},
      {"already downloaded", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new timer for each case, so that recorded sleeps and wakes start from zero.
    FakeTimer timer;
    reload();
    // A second updater over the same *updates_, so the fixture's snapshots show what the loop did.
    Updater loop_updater(*updates_, {{kHost, kFolder}, public_key(), network_.network()}, events_.emitter(), timer);
    updates_->set_automatic_downloads({}, c.automatic);
    offer_package("0.1.1", bytes, testing::respond(200, "application/gzip", bytes));
    if (c.already_ready) {
      ASSERT_TRUE(loop_updater.check().ok());
      ASSERT_TRUE(loop_updater.download().ok());
    }
    // Counted after the preparation above, which itself makes one manifest and one package request
    // when the package is to be ready.
    const std::size_t manifests = requests_for("stable.json");
    const std::size_t packages = requests_for(".tar.gz");
    std::thread loop([&] { loop_updater.run_loop(); });
    // Returns once the loop has begun its first sleep, so the count below is taken while the loop
    // is held there.
    EXPECT_EQ(timer.sleeps(1), (std::vector<std::chrono::milliseconds>{20s}));
    EXPECT_EQ(requests_for("stable.json"), manifests) << "nothing before 20 s";
    timer.wake();
    // The second sleep begins only after the cycle has finished, so its start tells the test that
    // all requests of the cycle are done. 21600 s are six hours.
    EXPECT_EQ(timer.sleeps(2), (std::vector<std::chrono::milliseconds>{20s, 21600s}));
    EXPECT_EQ(requests_for("stable.json"), manifests + 1);
    EXPECT_EQ(requests_for(".tar.gz"), packages + c.downloads);
    // A package downloaded before stays "ready" through the new check of the same version.
    EXPECT_EQ(updates_->snapshot().phase, c.automatic || c.already_ready ? "ready" : "available");
    timer.wake();
    EXPECT_EQ(timer.sleeps(3).size(), 3u);
    EXPECT_EQ(requests_for("stable.json"), manifests + 2);
    // Makes the third sleep return false, which ends run_loop; without it the join would wait for
    // ever.
    timer.stop();
    loop.join();
  }
}

TEST_F(UpdateCheck, TheScheduleSkipsACycleWhileAnotherOperationRuns) {
  FakeTimer timer;
  Updater loop_updater(*updates_, {{kHost, kFolder}, public_key(), network_.network()}, events_.emitter(), timer);
  offer(testing::respond_json(200, manifest("0.1.1", package_url("0.1.1"), "sig")));
  // Stands for an operation that runs through the whole cycle; nothing in this test releases it.
  updates_->busy = true;
  std::thread loop([&] { loop_updater.run_loop(); });
  timer.sleeps(1);
  timer.wake();
  // The next sleep begins although the cycle did nothing: skipping one does not end the schedule.
  timer.sleeps(2);
  EXPECT_EQ(requests_for("stable.json"), 0u);
  EXPECT_EQ(events_.size(), 0u);
  timer.stop();
  loop.join();
}

TEST_F(UpdateCheck, TheCommandsActionsAndTheirRefusals) {
  const auto file = folder_.path() / "updates.json";
  struct Case {
    std::string action;
    std::optional<bool> enabled;
    std::string error;  // empty: answers the status
  };
  // Names are matched exactly, so "Check" with a capital is unknown. "automatic" is a known
  // action, but it needs the value for on or off.
  const std::vector<Case> cases = {
      {"Check", std::nullopt, "Unknown update action"},
      {"", std::nullopt, "Unknown update action"},
      {"automatic", std::nullopt, "Choose automatic downloads on or off"},
      {"status", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto answer = updater_->action(c.action, c.enabled, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok());
      EXPECT_EQ(answer->as_object().at("phase"), "idle");
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), c.error);
    }
    // Neither a refusal nor a plain status request creates the settings file.
    EXPECT_FALSE(std::filesystem::exists(file)) << "updates.json left alone";
  }
  // The first action here that stores something. The accepted agreement is written too, as 0,
  // since none has been accepted.
  auto off = updater_->action("automatic", false, std::nullopt);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->as_object().at("automaticDownloads"), false);
  // Compared as parsed JSON, so spacing and the order of keys do not matter.
  EXPECT_EQ(boost::json::parse(testing::read_bytes(file)),
            boost::json::parse(R"({"acceptedAgreement":0,"automaticDownloads":false})"));
  offer(testing::respond_json(200, manifest("0.1.1", package_url("0.1.1"), "sig")));
  auto checked = updater_->action("check", std::nullopt, std::nullopt);
  ASSERT_TRUE(checked.ok());
  // The answer already carries the result of the check, so the action returns only when the check
  // is over.
  EXPECT_EQ(checked->as_object().at("phase"), "available");
}

TEST_F(UpdateCheck, InstallConfirmsOnlyAVerifiedDownloadWithTheOfferedAgreementAccepted) {
  const auto file = folder_.path() / "updates.json";
  const std::string bytes = package();
  struct Case {
    std::string name;
    int accepted;  // in updates.json at start
    bool downloaded;
    bool busy;
    std::optional<bool> accept;
    std::string error;  // empty: confirmed
  };
  // The offered agreement is version 2. The stored number has to equal it: 3 is refused just as 1
  // is, unless the user accepts now. An absent answer counts the same as a refusal to accept.
  const std::vector<Case> cases = {
      {"only available", 2, false, false, true, "Download and verify an update first"},
      {"agreement 2 with 1 accepted", 1, true, false, std::nullopt, "Read and accept the update agreement before installing"},
      {"agreement 2 with 1 accepted, not ticked", 1, true, false, false,
       "Read and accept the update agreement before installing"},
      {"3 accepted against 2 offered", 3, true, false, false, "Read and accept the update agreement before installing"},
      {"during a check", 2, true, true, true, "An update operation is already running"},
      {"agreement 2 with 1 accepted, ticked", 1, true, false, true, ""},
      {"agreement 2 already accepted", 2, true, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = R"({"acceptedAgreement":)" + std::to_string(c.accepted) + R"(,"automaticDownloads":false})";
    // Written before reload, because the stored settings are read while loading.
    testing::write_bytes(file, stored);
    reload();
    int exits = 0;
    // Set after reload, which makes a new updater without the callback.
    updater_->request_exit = [&] { ++exits; };
    offer_package("0.1.1", bytes, testing::respond(200, "application/gzip", bytes));
    ASSERT_TRUE(updater_->check().ok());
    if (c.downloaded) {
      ASSERT_TRUE(updater_->download().ok());
    }
    // Only now, since the check and the download above would be refused while busy is set.
    updates_->busy = c.busy;
    const auto before = update_status_json(updates_->snapshot());
    auto answer = updater_->action("install", std::nullopt, c.accept);
    if (!c.error.empty()) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_EQ(update_status_json(updates_->snapshot()), before);
      // Compared as raw bytes: even a rewrite with the same values would show if it changed the
      // form.
      EXPECT_EQ(testing::read_bytes(file), stored) << "updates.json untouched";
      EXPECT_FALSE(updates_->restart_pending.load());
      EXPECT_EQ(exits, 0);
      EXPECT_EQ(updates_->busy.load(), c.busy) << "busy is left to its holder or released";
      // Releases what the test itself set, so the check below can run.
      updates_->busy = false;
      // A refusal holds nothing: the next check runs.
      EXPECT_TRUE(updater_->check().ok());
      continue;
    }
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->as_object().at("phase"), "ready");
    // Either route ends with version 2 on record: accepted now, or stored from before.
    EXPECT_EQ(answer->as_object().at("acceptedAgreement"), 2);
    EXPECT_EQ(boost::json::parse(testing::read_bytes(file)),
              boost::json::parse(R"({"acceptedAgreement":2,"automaticDownloads":false})"));
    // The pending restart is what holds back later checks, while busy is free again as the install
    // step itself is over.
    EXPECT_TRUE(updates_->restart_pending.load());
    EXPECT_FALSE(updates_->busy.load());
    EXPECT_EQ(exits, 1);
    // Confirming again asks for the quit again.
    ASSERT_TRUE(updater_->action("install", std::nullopt, std::nullopt).ok());
    EXPECT_EQ(exits, 2);
    EXPECT_TRUE(updates_->restart_pending.load());
    // Until the quit ends or is called off, checks wait; a download does not.
    auto check = updater_->action("check", std::nullopt, std::nullopt);
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(check.error(), "Finish or cancel the pending restart first");
    auto download = updater_->action("download", std::nullopt, std::nullopt);
    ASSERT_TRUE(download.ok()) << download.error();
    EXPECT_EQ(download->as_object().at("phase"), "ready");
  }
}

TEST_F(UpdateCheck, ACopyWithoutAnUpdateServerNeverReachesTheNetwork) {
  reload(false);
  // The stub would answer with a newer version, so silence below cannot come from a lack of
  // anything to find.
  offer(testing::respond_json(200, manifest("0.1.1", package_url("0.1.1"), "sig")));
  const auto before = update_status_json(updates_->snapshot());
  EXPECT_EQ(before.at("selfUpdating"), false);
  for (const char* action : {"check", "download"}) {
    auto answer = updater_->action(action, std::nullopt, std::nullopt);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kNotSelfUpdating);
  }
  FakeTimer timer;
  // Empty settings: no server, no key and no network.
  Updater loop_updater(*updates_, {}, events_.emitter(), timer);
  // Runs on the test's own thread. Had the loop begun its first sleep, nobody would be left to
  // wake it.
  loop_updater.run_loop();  // returns at once: the loop never starts
  // Asking for zero sleeps returns at once with whatever was recorded, here nothing.
  EXPECT_TRUE(timer.sleeps(0).empty());
  EXPECT_EQ(update_status_json(updates_->snapshot()), before);
  EXPECT_TRUE(network_.stub().requests().empty());
}

}  // namespace
}  // namespace tovan::core
