// "cosmeticsGet", "cosmeticsSave" and "cosmeticsLookup" against the run's homeserver, through a
// front that passes requests on unless a test rewrites the server's capabilities and versions,
// stalls a profile, or changes the field meanwhile.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bridge/expressions/profile_cosmetics.h"
#include "pack_scene.h"

namespace json = boost::json;
using namespace tovan;
using namespace std::chrono_literals;

namespace {

// Drives the three cosmetics commands through front, a local stub server that gives a request its
// scripted answer or passes it on to the homeserver. put_field() and stored_field() go to that
// server themselves, so they can play another device and check what was really stored. Saves are
// guarded by a revision of the stored value, and the tests work out the expected one with the
// bridge's own function. Look-up results arrive later as events, which lookups() drains. The mutex
// guards the script table, which a test may change while front is answering.
constexpr std::string_view kNullRevision = "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b";
constexpr std::string_view kField = "io.tovanchat.cosmetics";
constexpr std::string_view kNoFields =
    "Your server does not allow custom profile fields. Shared cosmetics need Matrix 1.16+ profile support.";
constexpr std::string_view kChanged = "Your profile cosmetics changed elsewhere. Reload before saving.";

// This is a complete record holding the values the bridge fills in for missing keys. A change
// overwrites a key or adds a new one, such as "pronouns". Order plays no part in the comparisons,
// because boost::json compares objects by key.
json::object record(std::initializer_list<std::pair<std::string_view, json::value>> changes = {}) {
  json::object out{{"version", 1},           {"nameColour", nullptr}, {"bannerStart", "#5865f2"},
                   {"bannerEnd", "#9b59d0"}, {"frame", "none"},       {"bio", ""},
                   {"bannerMxcUri", nullptr}};
  for (const auto& [key, value] : changes) out[key] = value;
  return out;
}

// Sharing the bridge's function means that the tests pin which value a revision is taken of, not
// how it is computed; kNullRevision alone fixes a result.
std::string revision_of(const json::value& value) { return bridge::content_revision(value); }

class Cosmetics : public tovan::bridge::testing::PackScene {
 protected:
  // A fatal failure inside set_up_behind() only returns from that function; the wrapper makes
  // SetUp stop as well.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_behind(front, "cosmetics")); }
  void TearDown() override {
    // The hooks are shared beyond this fixture, so a shortened age limit would carry over into
    // later tests if it were not put back.
    bridge::cosmetics_test_hooks() = {};
    PackScene::TearDown();
  }

  std::string field_path(const test::TestUser& user) {
    // A user ID contains "@" and ":", so it is encoded to stay a single path segment.
    return "/_matrix/client/v3/profile/" + test::encode_path_segment(user.user_id) + "/" + std::string(kField);
  }
  void put_field(const test::TestUser& user, const json::value& value) {
    // Putting null is how the tests clear a field; stored_field() gives null for a cleared field
    // and for an absent one alike.
    auto put = test::client_call(server, user, "PUT", field_path(user), json::object{{kField, value}});
    // This ASSERT leaves only put_field(), which is why callers that must not go on wrap the call
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(put) << put.error();
  }
  // The field as the server holds it; null when absent.
  json::value stored_field(const test::TestUser& user) {
    // The whole profile is read, not the single field, so an absent field is just a missing key.
    auto answer = test::client_request(server, user, "GET",
                                       "/_matrix/client/v3/profile/" + test::encode_path_segment(user.user_id));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    // Any status but 200 also reads as null, so a user without a profile counts as having no
    // field.
    if (!answer || answer->status != 200) return nullptr;
    json::value profile = answer->json();
    const json::value* field = profile.as_object().if_contains(kField);
    return field ? *field : json::value(nullptr);
  }

  // The count runs over all that front has received so far. A test that cares about one step takes
  // the number before it and compares afterwards.
  std::size_t asked(std::string_view piece) {
    std::size_t count = 0;
    for (const auto& request : front.requests())
      if (request.target.find(piece) != std::string::npos) ++count;
    return count;
  }

  // Requests whose target holds a scripted piece get the script's answer; all else goes on.
  void script(std::string piece, std::function<tovan::testing::StubAction()> answer) {
    std::lock_guard lock(mutex);
    // A second script for the same piece replaces the first, which lets a test change an answer
    // halfway through.
    scripted[std::move(piece)] = std::move(answer);
  }
  void unscript(const std::string& piece) {
    std::lock_guard lock(mutex);
    scripted.erase(piece);
  }
  tovan::testing::StubAction answer(const tovan::testing::StubRequest& request) {
    // The script is copied under the lock and called after its release. One script writes to the
    // server while it runs, and holding the lock meanwhile would block script(), unscript() and
    // other requests.
    std::function<tovan::testing::StubAction()> chosen;
    {
      std::lock_guard lock(mutex);
      // The loop does not stop at a match: if several pieces fit one target, the last in key order
      // wins.
      for (const auto& [piece, scripted_answer] : scripted)
        if (request.target.find(piece) != std::string::npos) chosen = scripted_answer;
    }
    return chosen ? chosen() : tovan::testing::forward();
  }

  // `cosmeticUpdates` entries until `count` have come or `patience` passed.
  std::vector<json::object> lookups(std::size_t count, std::chrono::seconds patience) {
    // All entries of an event are taken, so more than count can come back; fewer come back when
    // the deadline passes or a wait fails. Callers therefore check the size. Events of other kinds
    // are dropped.
    std::vector<json::object> out;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto events = bridge->wait_events(1, 0);
      if (!events) break;
      for (const auto& event : *events)
        if (const json::value* list = event.as_object().if_contains("cosmeticUpdates"))
          for (const auto& entry : list->as_array()) out.push_back(entry.as_object());
    }
    return out;
  }

  // The mutex and the table come before front because its handler uses both: members are built in
  // this order and destroyed in reverse, so front is gone before they are.
  std::mutex mutex;
  std::map<std::string, std::function<tovan::testing::StubAction()>> scripted;
  tovan::testing::StubServer front{[this](const tovan::testing::StubRequest& request) { return answer(request); }};
};

// The answer says nothing about profile fields, so the verdict rests on the versions; the tests
// script old_versions() along with it.
tovan::testing::StubAction no_profile_fields() {
  return tovan::testing::respond_json(200, R"({"capabilities":{"m.change_password":{"enabled":true}}})");
}
// 1.15 is just below the 1.16 that kNoFields asks for, and no unstable feature makes up for it.
tovan::testing::StubAction old_versions() {
  return tovan::testing::respond_json(200, R"({"versions":["v1.1","v1.15"],"unstable_features":{}})");
}

}  // namespace

TEST_F(Cosmetics, GetReadsTheStoredValueItsRevisionAndWhetherItMayBeEdited) {
  ASSERT_NO_FATAL_FAILURE(put_field(bob, nullptr));
  json::value empty = ok("cosmeticsGet", json::object{});
  // The display name is copied from the answer itself, so this comparison fixes that the key is
  // there but not its value.
  EXPECT_EQ(empty, (json::value(json::object{{"avatarMxcUri", nullptr}, {"canEdit", true},
                                             {"capabilityError", nullptr}, {"cosmetics", nullptr},
                                             {"displayName", empty.at("displayName")}, {"revision", kNullRevision}})));

  // A record without bannerStart reads back completed; the revision is of the text as stored.
  const json::object partial{{"version", 1}, {"frame", "ring"}, {"bio", "hello"}, {"io.example.extra", 3}};
  ASSERT_NO_FATAL_FAILURE(put_field(alice, partial));
  // A userId that is not a text counts as absent, so the command reads the signed-in user's own
  // profile.
  json::value own = ok("cosmeticsGet", json::object{{"userId", 5}});
  json::object completed = record({{"frame", "ring"}, {"bio", "hello"}});
  completed["io.example.extra"] = 3;
  EXPECT_EQ(own.at("cosmetics"), completed);
  // If the revision were taken of the completed record, it would differ from that of the stored
  // value, and a save straight after this get would be refused as stale.
  EXPECT_EQ(own.at("revision"), json::value(revision_of(partial)));
  EXPECT_EQ(own.at("canEdit"), json::value(true));

  // Another user: read, never editable, and the capabilities are not asked for.
  ASSERT_NO_FATAL_FAILURE(put_field(bob, record({{"nameColour", "#ff0000"}})));
  // The own-profile gets above have already asked for the capabilities, so only the difference
  // from this count tells.
  const std::size_t before = asked("/capabilities");
  json::value other = ok("cosmeticsGet", json::object{{"userId", bob.user_id}});
  EXPECT_EQ(other.at("cosmetics"), record({{"nameColour", "#ff0000"}}));
  EXPECT_EQ(other.at("canEdit"), json::value(false));
  EXPECT_EQ(other.at("capabilityError"), json::value(nullptr));
  EXPECT_EQ(asked("/capabilities"), before);

  // A record another client stored that fails the checks ends the command.
  ASSERT_NO_FATAL_FAILURE(put_field(bob, json::object{{"version", 2}}));
  // A version other than 1 is refused outright, not read as far as it is understood.
  EXPECT_EQ(error("cosmeticsGet", json::object{{"userId", bob.user_id}}), "Unsupported profile cosmetics.");
  EXPECT_EQ(error("cosmeticsGet", json::object{{"userId", "bob"}}), "leading sigil is incorrect or missing");
}

TEST_F(Cosmetics, TheServersCapabilitiesDecideAndAreAskedAgainOnceOld) {
  // With a limit of zero no kept answer is young enough, so each change of script takes effect on
  // the next command.
  bridge::cosmetics_test_hooks().server_info_max_age = 0ms;
  script("/capabilities", no_profile_fields);
  script("/_matrix/client/versions", old_versions);
  json::value off = ok("cosmeticsGet", json::object{});
  EXPECT_EQ(off.at("canEdit"), json::value(false));
  // A plain "no" from the server is not an error: the text stays null, and only a save puts the
  // refusal into words.
  EXPECT_EQ(off.at("capabilityError"), json::value(nullptr));
  // The revision is the one just read, so the refusal cannot come from a stale revision.
  EXPECT_EQ(error("cosmeticsSave", json::object{{"expectedRevision", off.at("revision")}, {"cosmetics", record()}}),
            kNoFields);

  // A failing read: the get still answers, the save fails with the same text.
  script("/capabilities", [] { return tovan::testing::respond_json(500, R"({"errcode":"M_UNKNOWN","error":"down"})"); });
  json::value failing = ok("cosmeticsGet", json::object{});
  EXPECT_EQ(failing.at("canEdit"), json::value(false));
  ASSERT_TRUE(failing.at("capabilityError").is_string()) << json::serialize(failing);
  const std::string capability_error(failing.at("capabilityError").as_string());
  // The exact wording is not fixed here, only that the server's own "down" is in it. The save
  // below is then compared with the whole text.
  EXPECT_NE(capability_error.find("down"), std::string::npos) << capability_error;
  EXPECT_EQ(error("cosmeticsSave", json::object{{"expectedRevision", failing.at("revision")}, {"cosmetics", record()}}),
            capability_error);

  // Switched on: a later get sees it once the kept answer is older than the limit.
  bridge::cosmetics_test_hooks().server_info_max_age = 1500ms;
  script("/capabilities", no_profile_fields);
  // This get leaves a "no" less than 1500 ms old, which the get after the unscripting must still
  // find.
  EXPECT_EQ(ok("cosmeticsGet", json::object{}).at("canEdit"), json::value(false));
  unscript("/capabilities");
  unscript("/_matrix/client/versions");
  EXPECT_EQ(ok("cosmeticsGet", json::object{}).at("canEdit"), json::value(false));  // still the kept answer
  // Sleeping 1600 ms outlasts the 1500 ms limit, however quick the calls before it were.
  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(ok("cosmeticsGet", json::object{}).at("canEdit"), json::value(true));
}

TEST_F(Cosmetics, SaveWritesTheOwnRecordUnderItsRevision) {
  ASSERT_NO_FATAL_FAILURE(put_field(alice, nullptr));
  // Created with the revision of nothing.
  const json::object first = record({{"frame", "ring"}, {"bio", "first"}, {"pronouns", "they"}});
  json::value saved = ok("cosmeticsSave", json::object{{"userId", alice.user_id},
                                                       {"expectedRevision", kNullRevision}, {"cosmetics", first}});
  json::object stored_first = first;
  stored_first.erase("pronouns");
  EXPECT_EQ(stored_field(alice), stored_first);
  // The answer carries the revision of what was stored, not of what was sent, so the caller can
  // use it for the next save.
  EXPECT_EQ(saved, (json::value(json::object{{"revision", revision_of(stored_first)}})));

  // Refused: another user, a stale revision (even for a reset), missing or bad payload parts.
  struct Case { std::string name; json::object payload; std::string outcome; };
  // Cases that are not about staleness carry the current revision, so each fails for the reason it
  // names.
  const std::string current = revision_of(stored_first);
  json::object no_version = record();
  no_version.erase("version");
  json::object no_bio = record();
  no_bio.erase("bio");
  // kNullRevision was right for the first save and is out of date since then, which is what makes
  // the two stale cases stale. The missing version and the missing bio show that a saved record is
  // not filled in the way a read one is.
  for (const auto& [name, payload, expected] : std::vector<Case>{
           {"other user", json::object{{"userId", bob.user_id}, {"expectedRevision", current}, {"cosmetics", record()}},
            "You can only change your own profile."},
           {"no revision", json::object{{"cosmetics", record()}}, "expectedRevision is required"},
           {"stale", json::object{{"expectedRevision", kNullRevision}, {"cosmetics", record()}}, std::string(kChanged)},
           {"stale reset", json::object{{"expectedRevision", kNullRevision}, {"reset", true}}, std::string(kChanged)},
           {"no cosmetics", json::object{{"expectedRevision", current}}, "Unsupported profile cosmetics."},
           {"no version", json::object{{"expectedRevision", current}, {"cosmetics", no_version}},
            "Unsupported profile cosmetics."},
           {"no bio", json::object{{"expectedRevision", current}, {"cosmetics", no_bio}}, "Invalid frame or bio."},
       }) {
    EXPECT_EQ(error("cosmeticsSave", payload), expected) << name;
  }
  // One read after the loop is enough: had any refused save written something, the record would
  // differ.
  EXPECT_EQ(stored_field(alice), stored_first);

  // Keys another client stored survive; a stored "pronouns" goes.
  json::object foreign = stored_first;
  foreign["io.example.badge"] = "gold";
  foreign["pronouns"] = "she";
  ASSERT_NO_FATAL_FAILURE(put_field(alice, foreign));
  json::object second = record({{"bio", "second"}});
  // Leaving nameColour out does not remove it: the stored null stays, as the expected record below
  // shows.
  second.erase("nameColour");
  saved = ok("cosmeticsSave", json::object{{"expectedRevision", revision_of(foreign)}, {"cosmetics", second}});
  json::object expected_second = second;
  expected_second["io.example.badge"] = "gold";
  expected_second["nameColour"] = nullptr;
  EXPECT_EQ(stored_field(alice), expected_second);
  EXPECT_EQ(saved.at("revision"), json::value(revision_of(expected_second)));

  // A bad stored value the payload does not replace is not written back.
  json::object bad = expected_second;
  // The payload has no nameColour, so the stored "red;x" would be merged in. The checks run on the
  // merged record and refuse it, although the payload alone has no fault.
  bad["nameColour"] = "red;x";
  ASSERT_NO_FATAL_FAILURE(put_field(alice, bad));
  EXPECT_EQ(error("cosmeticsSave", json::object{{"expectedRevision", revision_of(bad)}, {"cosmetics", second}}),
            "Use valid profile hex colours.");
  EXPECT_EQ(stored_field(alice), bad);

  // A reset with the current revision needs no record.
  EXPECT_EQ(ok("cosmeticsSave", json::object{{"expectedRevision", revision_of(bad)}, {"reset", true}}),
            (json::value(json::object{{"revision", kNullRevision}})));
  EXPECT_EQ(stored_field(alice), json::value(nullptr));
}

TEST_F(Cosmetics, AChangeMadeWhileTheCapabilitiesAreRefreshedIsCaught) {
  ASSERT_NO_FATAL_FAILURE(put_field(alice, nullptr));
  json::value loaded = ok("cosmeticsGet", json::object{});
  // Another device writes while the save asks for the capabilities.
  script("/capabilities", [this] {
    put_field(alice, record({{"bio", "from elsewhere"}}));
    return tovan::testing::forward();
  });
  EXPECT_EQ(error("cosmeticsSave", json::object{{"expectedRevision", loaded.at("revision")}, {"cosmetics", record()}}),
            kChanged);
  unscript("/capabilities");
  // The other device's record is still there whole, so the refused save wrote no part of its own.
  EXPECT_EQ(stored_field(alice), record({{"bio", "from elsewhere"}}));
}

TEST_F(Cosmetics, LookupsAnswerLaterOneEntryPerUser) {
  const test::TestUser carol = another("cosmetics-carol");
  // Eight hex digits pass as a colour, as the entry read back for bob shows.
  ASSERT_NO_FATAL_FAILURE(put_field(bob, record({{"nameColour", "#80ff0000"}})));
  ASSERT_NO_FATAL_FAILURE(put_field(carol, json::object{{"version", 1}, {"frame", "square"}}));
  // Nine IDs are one more than a look-up takes. That list is refused as a whole, before any of its
  // IDs is looked up.
  const std::string nine = R"(["@a:h","@b:h","@c:h","@d:h","@e:h","@f:h","@g:h","@h:h","@i:h"])";
  struct Case { std::string name; json::value payload; std::string outcome; };
  // IDs are read in order and each look-up starts as its ID is read, so in the "mixed" case bob's
  // is under way when the 4 ends the command with an error.
  for (const auto& [name, payload, expected] : std::vector<Case>{
           {"65 bytes", json::object{{"requestId", std::string(65, 'r')}, {"userIds", json::array{}}},
            "Invalid profile request ID"},
           {"nine", json::object{{"requestId", "nine"}, {"userIds", *base::parse_json(nine)}},
            "Look up at most eight profiles"},
           {"number after a valid ID", json::object{{"requestId", "mixed"}, {"userIds", json::array{bob.user_id, 4}}},
            "Invalid profile ID"},
           {"not a user ID", json::object{{"requestId", "bad"}, {"userIds", json::array{"bob"}}},
            "leading sigil is incorrect or missing"},
       }) {
    EXPECT_EQ(error("cosmeticsLookup", payload), expected) << name;
  }
  // The valid ID before the number was looked up all the same; nothing else started.
  auto mixed = lookups(1, 10s);
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0], (json::object{{"cosmetics", record({{"nameColour", "#80ff0000"}})}, {"error", nullptr},
                                    {"requestId", "mixed"}, {"userId", bob.user_id}}));

  // 64 bytes is the longest request ID taken; the table above has 65 refused.
  const std::string id(64, 'q');
  EXPECT_EQ(ok("cosmeticsLookup", json::object{{"requestId", id}, {"userIds", json::array{alice.user_id, carol.user_id}}}),
            json::object());
  // This may run while alice's look-up is under way, so below only her error is compared, not her
  // cosmetics.
  ASSERT_NO_FATAL_FAILURE(put_field(alice, nullptr));
  std::map<std::string, json::object> by_user;
  for (auto& entry : lookups(2, 10s)) by_user[std::string(entry.at("userId").as_string())] = entry;
  ASSERT_EQ(by_user.size(), 2u);
  // A stored record that fails the checks becomes the error of that user's entry. The command has
  // long succeeded, and alice's entry is not affected.
  EXPECT_EQ(by_user[carol.user_id], (json::object{{"cosmetics", nullptr}, {"error", "Invalid frame or bio."},
                                                  {"requestId", id}, {"userId", carol.user_id}}));
  EXPECT_EQ(by_user[alice.user_id].at("error"), json::value(nullptr));
  // Two seconds of silence show that neither user is reported twice.
  EXPECT_TRUE(lookups(1, 2s).empty());
}

TEST_F(Cosmetics, TwoLookupsRunAtOnceAndAStalledOneTimesOutAfterEightSeconds) {
  const test::TestUser carol = another("cosmetics-stall-carol");
  const test::TestUser dave = another("cosmetics-stall-dave");
  // All three profiles stall, so a look-up can end only by its time-out, which makes the times
  // below predictable.
  for (const test::TestUser* user : std::vector<const test::TestUser*>{&bob, &carol, &dave})
    script("/profile/" + test::encode_path_segment(user->user_id), [] { return tovan::testing::stall(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("cosmeticsLookup",
               json::object{{"requestId", "stall"}, {"userIds", json::array{bob.user_id, carol.user_id, dave.user_id}}}),
            json::object());
  // Two seconds is well under the eight of a time-out, so the command cannot have waited for a
  // look-up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the command waited";
  std::this_thread::sleep_for(3s);
  // After three seconds both permits are taken and neither look-up has timed out, so the third
  // request must not have been sent yet.
  EXPECT_EQ(asked("/profile/"), 2u);
  // Waiting begins at three seconds, so a patience of 12 covers the first time-outs at about
  // eight.
  auto first = lookups(2, 12s);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 8s);
  for (const auto& entry : first) {
    EXPECT_EQ(entry.at("error"), json::value("Profile request timed out"));
    EXPECT_EQ(entry.at("cosmetics"), json::value(nullptr));
  }
  // The third started when a permit came back, and has its own eight seconds. Which two of the
  // three took the permits first is up to the task threads.
  std::set<std::string> waited = {bob.user_id, carol.user_id, dave.user_id};
  for (const auto& entry : first) waited.erase(std::string(entry.at("userId").as_string()));
  ASSERT_EQ(waited.size(), 1u);
  auto third = lookups(1, 12s);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].at("userId"), json::value(*waited.begin()));
  // The third begins only after a time-out at eight seconds and then runs eight of its own, so it
  // cannot be reported before sixteen. Counted from the command instead, it would have been
  // reported at eight.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 16s);
  EXPECT_EQ(asked("/profile/"), 3u);
}
