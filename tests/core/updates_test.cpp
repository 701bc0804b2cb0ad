/*
 * Exercises the update state that lives in one folder: how the saved preferences and the
 * installer's record are read, how the status becomes JSON, and how the setters move it from phase
 * to phase. Each test works in its own temporary folder and loads an Updates object from it
 * together with shipped data. From there the tests look either at snapshot() or at the JSON handed
 * to an emit callback, which are meant to agree. The setter tests share a fixture whose clock is a
 * plain number, so the check times are exact. Inside one such test the calls build on each other,
 * and their order matters.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "core/update_build.h"
#include "core/updates.h"
#include "tests/support/test_folder.h"

namespace tovan::core {
namespace {

using testing::TestFolder;

// Small fixed data, so that the status can be compared with a literal string and does not change
// when the real release notes do. Its agreement version is 1, while an empty folder reports 0 as
// accepted.
ShippedUpdateData shipped() {
  return {"0.1.0", boost::json::parse(R"({"version":"0.1.0","date":"2026-12-01","agreementVersion":1,"title":"t","changes":["a"]})"),
          "Shipped agreement"};
}

// A missing key takes its own default, but one unusable value discards the whole file. With "no"
// for automaticDownloads, the valid 3 beside it is dropped too and the result is true and 0.
TEST(UpdatePreferences, ReadsUsableFilesAndFallsBackToBothDefaults) {
  struct Case {
    std::optional<std::string> file;  // none: no updates.json
    bool automatic;
    std::uint64_t accepted;
  };
  // The accepted version must be written as a non-negative integer: 2.0 and 2e0 equal 2 but parse
  // as floating point, so they are refused. In the 2.0 row the valid false is lost as well, hence
  // the expected true. 18446744073709551615 is the largest 64-bit unsigned value and must come
  // through unchanged.
  for (const auto& c : std::initializer_list<Case>{
           {std::nullopt, true, 0},
           {R"({"automaticDownloads": false, "acceptedAgreement": 3})", false, 3},
           {R"({"automaticDownloads": "no", "acceptedAgreement": 3})", true, 0},
           {R"({"acceptedAgreement": 2, "other": 1})", true, 2},
           {R"({"acceptedAgreement": -1, "automaticDownloads": false})", true, 0},
           {R"({"acceptedAgreement": 2.0, "automaticDownloads": false})", true, 0},
           {R"({"acceptedAgreement": 2.5})", true, 0},
           {R"({"acceptedAgreement": 2e0})", true, 0},
           {R"({"acceptedAgreement": 18446744073709551615})", true, 18446744073709551615ull},
           {R"([true])", true, 0},
           {R"({"automaticDownloads": fal)", true, 0},
       }) {
    TestFolder folder;
    // For the first row nothing is written, so load() meets an empty folder and has to succeed
    // with the defaults.
    if (c.file) testing::write_bytes(folder.path() / "updates.json", *c.file);
    auto updates = Updates::load(folder.path(), shipped());
    const auto status = updates->snapshot();
    EXPECT_EQ(status.automatic_downloads, c.automatic) << c.file.value_or("(none)");
    EXPECT_EQ(status.accepted_agreement, c.accepted) << c.file.value_or("(none)");
  }
}

// The installer's record of the accepted agreement raises the file's value, never lowers it, and
// counts only as a whole number that fits 32 bits.
TEST(UpdatePreferences, AcceptedAgreementIsTheLargerOfTheFileAndTheInstallersRecord) {
  struct Case {
    std::optional<std::string> preferences, record;
    std::uint64_t accepted;
  };
  // With 3 in the file, a record of 2 leaves 3 and a record of 5 gives 5. 4294967295 is the last
  // value that fits 32 bits; one more is ignored and the file's 3 stands. In the last row the
  // preferences are unusable and count as 0, yet the record is judged separately and still gives
  // 2.
  for (const auto& c : std::initializer_list<Case>{
           {std::nullopt, std::nullopt, 0},
           {std::nullopt, R"({"agreementVersion": 1})", 1},
           {R"({"automaticDownloads": false, "acceptedAgreement": 3})", R"({"agreementVersion": 2})", 3},
           {R"({"automaticDownloads": false, "acceptedAgreement": 3})", R"({"agreementVersion": 5})", 5},
           {R"({"acceptedAgreement": 3})", R"({"agreementVersion": 4294967295})", 4294967295ull},
           {R"({"acceptedAgreement": 3})", R"({"agreementVersion": 4294967296})", 3},
           {R"({"acceptedAgreement": 3})", R"({"agreementVersion": -7})", 3},
           {R"({"acceptedAgreement": 3})", R"({"agreementVersion": 6.0})", 3},
           {R"({"acceptedAgreement": 3})", R"({"agreementVersion": "6"})", 3},
           {R"({"acceptedAgreement": 3})", R"({"other": 6})", 3},
           {R"({"acceptedAgreement": 3})", R"([6])", 3},
           {R"({"acceptedAgreement": 3})", R"({"agreementVersion": 6)", 3},
           {R"({"acceptedAgreement": "x"})", R"({"agreementVersion": 2})", 2},
       }) {
    TestFolder folder;
    if (c.preferences) testing::write_bytes(folder.path() / "updates.json", *c.preferences);
    if (c.record) testing::write_bytes(folder.path() / "installer-agreement.json", *c.record);
    auto updates = Updates::load(folder.path(), shipped());
    EXPECT_EQ(updates->snapshot().accepted_agreement, c.accepted)
        << c.preferences.value_or("(none)") << " / " << c.record.value_or("(none)");
    // Loading may only read the record, even when it is malformed or loses to the file, so its
    // bytes are compared with what was written.
    if (c.record) {
      EXPECT_EQ(testing::read_bytes(folder.path() / "installer-agreement.json"), *c.record) << "the record was rewritten";
    }
  }
}

// This build's own version and release notes, as the updater's status reports them.
TEST(UpdateStatus, TheBuildIsVersion211WithItsReleaseNotes) {
  // Uses the data built into the program instead of shipped(). The version and the number of
  // changes below are literals, so a new release has to update them here together with its notes.
  const ShippedUpdateData built = shipped_update_data();
  EXPECT_EQ(built.current_version, "2.1.1");
  TestFolder folder;
  const auto status = update_status_json(Updates::load(folder.path(), built)->snapshot());
  EXPECT_EQ(status.at("currentVersion"), boost::json::value("2.1.1"));
  EXPECT_EQ(status.at("phase"), boost::json::value("idle"));
  const auto& notes = status.at("currentRelease").as_object();
  EXPECT_EQ(notes.at("version"), boost::json::value("2.1.1"));
  EXPECT_EQ(notes.at("agreementVersion"), boost::json::value(1));
  EXPECT_EQ(notes.at("changes").as_array().size(), 4u);
  EXPECT_EQ(status.at("agreementVersion"), boost::json::value(1));
  // With no update on offer, the agreement to show is the one this build carries, so both fields
  // hold the same text.
  EXPECT_EQ(status.at("agreement"), status.at("currentAgreement"));
  EXPECT_FALSE(status.at("agreement").as_string().empty());
}

TEST(UpdatePreferences, SaveWritesBothKeysThatReadBack) {
  TestFolder folder;
  // The 2 differs from the default 0, so reading it back shows that the file was really used.
  ASSERT_TRUE(save_update_preferences(folder.path(), true, 2).ok());
  const auto text = testing::read_bytes(folder.path() / "updates.json");
  // The order of the keys in the file is part of the expected format, not just their presence.
  EXPECT_LT(text.find("acceptedAgreement"), text.find("automaticDownloads"));
  const auto prefs = read_update_preferences(folder.path());
  EXPECT_TRUE(prefs.automatic_downloads);
  EXPECT_EQ(prefs.accepted_agreement, 2u);
}

TEST(UpdateStatus, StartsIdleWithTheShippedTextsInKeyOrder) {
  TestFolder folder;
  auto updates = Updates::load(folder.path(), shipped());
  const auto json = update_status_json(updates->snapshot());
  std::vector<std::string> keys;
  // A Boost.JSON object is walked in insertion order, so this list checks the order in which the
  // status is built as well as its keys.
  for (const auto& entry : json) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "currentVersion", "availableVersion", "notes", "error",
                                            "lastChecked", "downloaded", "total", "automaticDownloads",
                                            "agreementVersion", "agreement", "currentAgreement",
                                            "acceptedAgreement", "currentRelease", "selfUpdating",
                                            "updateHost"}));
  // Unset values stay in the text: a missing version, error, check time or total is null, while
  // missing notes are an empty string. A reader can rely on every key being there.
  EXPECT_EQ(boost::json::serialize(json),
            R"({"phase":"idle","currentVersion":"0.1.0","availableVersion":null,"notes":"","error":null,)"
            R"("lastChecked":null,"downloaded":0,"total":null,"automaticDownloads":true,"agreementVersion":1,)"
            R"("agreement":"Shipped agreement","currentAgreement":"Shipped agreement","acceptedAgreement":0,)"
            R"("currentRelease":{"version":"0.1.0","date":"2026-12-01","agreementVersion":1,"title":"t","changes":["a"]},)"
            R"("selfUpdating":false,"updateHost":""})");
  EXPECT_FALSE(updates->busy.load());
  EXPECT_FALSE(updates->restart_pending.load());
}

TEST(UpdateStatus, ReleaseNotesAreCutToScalarValuesNotBytes) {
  struct Case {
    std::string notes;
    std::size_t scalars;
  };
  // The limit is 131072 scalar values. 140000 two-byte characters take 280000 bytes and are cut to
  // 131072 characters, or 262144 bytes. In the last row 131071 letters and one four-byte character
  // fill the limit exactly, so that character stays whole and only "tail" goes.
  for (const auto& c : std::initializer_list<Case>{
           {std::string(200000, 'a'), 131072},
           {std::string(131072, 'b'), 131072},
           {"", 0},
           {[] {
              std::string s;
              for (int i = 0; i < 140000; ++i) s += "\xc3\xa9";
              return s;
            }(),
            131072},
           {std::string(131071, 'c') + "\xf0\x9f\x98\x80" + "tail", 131072},
       }) {
    const auto cut = cut_update_notes(c.notes);
    EXPECT_TRUE(base::is_valid_utf8(cut));
    EXPECT_EQ(base::utf8_to_scalars(cut).size(), c.scalars);
    // The result must be a prefix of the input: cutting drops the end and rewrites nothing before
    // it.
    EXPECT_TRUE(c.notes.starts_with(cut));
  }
}

// Gives each test an Updates object with a settable clock and a list of emitted statuses. The
// member order matters: folder_ and now_ are declared before updates_, so they exist when it is
// loaded and outlive it on destruction.
class UpdateSetters : public ::testing::Test {
 protected:
  // The clock reads now_ at the time of the call, so a test moves time forward by assigning to it.
  UpdateSetters() : updates_(Updates::load(folder_.path(), shipped(), [this] { return now_; })) {}
  Updates::Emit emit() {
    // The callback keeps a pointer to the fixture and stores its own copy of each payload, so
    // later changes do not alter earlier events.
    return [this](const boost::json::value& payload) { events_.push_back(payload.as_object()); };
  }
  TestFolder folder_;
  std::uint64_t now_ = 1000;
  std::unique_ptr<Updates> updates_;
  std::vector<boost::json::object> events_;
};

TEST_F(UpdateSetters, EveryChangeEmitsTheNewStatus) {
  updates_->set_checking(emit());
  updates_->set_available(emit(), "New agreement", false, std::string(200000, 'n'), "0.1.1", 5000, 2);
  updates_->set_downloading(emit());
  updates_->set_progress(emit(), 1200);
  updates_->set_ready(emit(), 5000);
  // Stops the test here if an event is missing or doubled, since the lines below index the list.
  ASSERT_EQ(events_.size(), 5u);
  EXPECT_EQ(events_[0].at("phase"), "checking");
  EXPECT_EQ(events_[1].at("phase"), "available");
  EXPECT_EQ(events_[1].at("availableVersion"), "0.1.1");
  // The notes went in with 200000 characters, so the setter applies the same cut as
  // cut_update_notes.
  EXPECT_EQ(events_[1].at("notes").as_string().size(), 131072u);
  EXPECT_EQ(events_[1].at("total"), 5000);
  EXPECT_EQ(events_[1].at("agreementVersion"), 2);
  EXPECT_EQ(events_[1].at("agreement"), "New agreement");
  EXPECT_EQ(events_[1].at("currentAgreement"), "Shipped agreement");
  EXPECT_EQ(events_[1].at("lastChecked"), 1000);
  EXPECT_EQ(events_[2].at("downloaded"), 0);
  EXPECT_EQ(events_[3].at("phase"), "downloading");
  EXPECT_EQ(events_[3].at("downloaded"), 1200);
  EXPECT_EQ(events_[4].at("phase"), "ready");
  EXPECT_EQ(events_[4].at("downloaded"), 5000);
  // What listeners were sent last must equal what a caller would get by asking now.
  EXPECT_EQ(boost::json::value(events_.back()), boost::json::value(update_status_json(updates_->snapshot())));
}

TEST_F(UpdateSetters, ChecksEndAsTheTransitionsSay) {
  updates_->set_available(emit(), "A2", false, std::string("notes"), "0.1.1", 5000, 2);
  updates_->set_ready(emit(), 5000);
  // The same version found again while its package waits: still ready, size kept.
  now_ = 2000;
  updates_->set_checking(emit());
  // The true is what keeps the finished download: the phase stays "ready" with 5000 bytes, where
  // false gives "available" and 0. The check time still moves on to 2000.
  updates_->set_available(emit(), "A2", true, std::string("notes"), "0.1.1", 5000, 2);
  auto s = updates_->snapshot();
  EXPECT_EQ(s.phase, "ready");
  EXPECT_EQ(s.downloaded, 5000u);
  EXPECT_EQ(s.last_checked, 2000u);
  // A failed check after "ready" stays ready with the error; the next check clears it.
  updates_->set_ready_error(emit(), "Could not check for updates: x");
  s = updates_->snapshot();
  EXPECT_EQ(s.phase, "ready");
  EXPECT_EQ(s.error, "Could not check for updates: x");
  updates_->set_checking(emit());
  EXPECT_EQ(updates_->snapshot().error, std::nullopt);
  // Another version: available, nothing downloaded.
  updates_->set_available(emit(), "A3", false, std::nullopt, "0.1.2", 7000, 3);
  s = updates_->snapshot();
  EXPECT_EQ(s.phase, "available");
  EXPECT_EQ(s.downloaded, 0u);
  // Absent notes also replace the previous offer's text, so "notes" from 0.1.1 does not linger
  // under 0.1.2.
  EXPECT_EQ(s.notes, "");
  // No update: the offer goes, the last agreement stays.
  now_ = 3000;
  updates_->set_current(emit());
  s = updates_->snapshot();
  EXPECT_EQ(s.phase, "current");
  EXPECT_EQ(s.available_version, std::nullopt);
  EXPECT_EQ(s.total, std::nullopt);
  EXPECT_EQ(s.agreement_version, 3u);
  EXPECT_EQ(s.agreement, "A3");
  EXPECT_EQ(s.last_checked, 3000u);
  // An error keeps the fields it does not name and hands its text back.
  EXPECT_EQ(updates_->set_error(emit(), "Update version is invalid"), "Update version is invalid");
  s = updates_->snapshot();
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.last_checked, 3000u);
  // Accepts the agreement version held in the status, which is still 3 from the last offer, and
  // not the shipped version 1.
  updates_->accept_current_agreement(emit());
  updates_->set_automatic_downloads(emit(), false);
  s = updates_->snapshot();
  EXPECT_EQ(s.accepted_agreement, 3u);
  EXPECT_FALSE(s.automatic_downloads);
  // The status setters never write the preferences file.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "updates.json"));
}

TEST_F(UpdateSetters, ASlotLeftByAFailedHolderIsUnavailableWhileTheStatusStaysUsable) {
  try {
    auto guard = updates_->ready_update.lock();
    ASSERT_TRUE(guard.ok());
    // The exception destroys the guard while the stack unwinds. That marks the slot, because a
    // holder that failed midway may have left its content half changed.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto again = updates_->ready_update.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Update unavailable");
  // The mark belongs to one slot only: the other slot still locks, and the setters keep working.
  EXPECT_TRUE(updates_->available_update.lock().ok());
  updates_->set_checking(emit());
  EXPECT_EQ(updates_->snapshot().phase, "checking");
}

}  // namespace
}  // namespace tovan::core
