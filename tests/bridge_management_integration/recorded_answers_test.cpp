// The answers the room settings view gets, taken from the run's homeserver and held against the
// copy in ui/tests/browser/recorded-answers.json that the page's tests answer with: a change of any
// answer's shape or of a refusal text fails here until the copy is made again. With
// TOVAN_RECORD_ANSWERS=1 the test writes the copy instead of comparing.

#include <stdlib.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "management_scene.h"

namespace json = boost::json;
using namespace tovan;

namespace {

// Keys and kinds, not values: room IDs, revisions and names differ from run to run. An array's
// shape is the set of its items' shapes.
json::value shape(const json::value& value) {
  // Works recursively and replaces each leaf with the name of its kind: {"level": 50, "names":
  // ["a", "b"]} becomes {"level": "number", "names": ["string"]}. Two answers with different IDs
  // but the same keys and kinds therefore compare equal.
  switch (value.kind()) {
    case json::kind::object: {
      json::object out;
      for (const auto& [key, item] : value.as_object()) out[key] = shape(item);
      return out;
    }
    case json::kind::array: {
      // Items count as the same when their shapes serialize to the same text, and shapes stay in
      // order of first appearance. An empty array gives [], which differs from ["string"], so a
      // list that is filled in one run and empty in the other reads as a changed shape.
      std::set<std::string> seen;
      json::array out;
      for (const auto& item : value.as_array()) {
        json::value one = shape(item);
        if (seen.insert(json::serialize(one)).second) out.push_back(std::move(one));
      }
      return out;
    }
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::null: return "null";
    // Signed, unsigned and floating-point kinds all land here, so the number type the parser picks
    // for a value makes no difference.
    default: return "number";
  }
}

class RecordedAnswers : public tovan::bridge::testing::ManagementScene {
 protected:
  // A fatal assertion inside a helper only leaves that helper. The macro carries the failure up,
  // so the test body does not run on a half-built scene.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_signed_in("recorded", "recorded passphrase")); }
};

// One long scenario whose steps depend on each other: later requests reuse revisions from earlier
// answers, and several refusals come from sending a request again after its first sending has made
// the revision old.
TEST_F(RecordedAnswers, TheSettingsViewsAnswersKeepTheirShape) {
  test::TestUser carol = another("recorded-carol"), dave = another("recorded-dave"), erin = another("recorded-erin");
  // Alice's room: Bob joined, Carol invited, Dave banned; Alice is the room's admin.
  const std::string room = room_with(alice, {&alice, &bob, &dave},
                                     json::object{{"room_version", "11"}, {"name", "Book club"}, {"topic", "Chapter one"}});
  // Dave joins first and is banned afterwards, while Carol is left at her invitation. With Alice
  // and Bob joined, the first view holds the three memberships checked at the end.
  EXPECT_TRUE(test::client_call(server, alice, "POST", room_path(room) + "/invite", json::object{{"user_id", carol.user_id}}));
  EXPECT_TRUE(test::client_call(server, alice, "POST", room_path(room) + "/ban", json::object{{"user_id", dave.user_id}}));
  const std::string bobs_room = room_with(bob, {&alice});
  bridge_sync();

  json::object answers;
  json::object refusals;
  // Taken once and kept: its revisions serve both the first saves, where they are current, and the
  // repeats, where they are outdated.
  const json::value first = view(room);
  answers["roomManagement"] = first;
  answers["roomUpdate"] = ok("roomUpdate", json::object{{"roomId", room}, {"field", "name"}, {"value", "Reading club"},
                                                        {"expectedRevision", first.at("revisions").at("name")},
                                                        {"confirmed", false}});
  // The save above has moved the name on, so the same name revision is now refused.
  refusals["staleSetting"] = error("roomUpdate", json::object{{"roomId", room}, {"field", "name"}, {"value", "Again"},
                                                              {"expectedRevision", first.at("revisions").at("name")},
                                                              {"confirmed", false}});
  // HTML bytes declared as image/png. The avatar has not changed since the first view, so its
  // revision still fits and the refusal is about the picture itself.
  const std::string html = "<!doctype html><title>not a picture</title>";
  refusals["picture"] = error("roomUpdate", json::object{{"roomId", room}, {"field", "avatar"},
                                                         {"value", json::object{{"base64", base::encode_base64(html)},
                                                                                {"contentType", "image/png"}}},
                                                         {"expectedRevision", first.at("revisions").at("avatar")},
                                                         {"confirmed", false}});
  answers["inviteUser"] = ok("inviteUser", json::object{{"roomId", room}, {"userId", erin.user_id}});
  const json::value member = member_row(first, bob.user_id);
  // This object is sent twice unchanged. The first sending gives Bob level 50 and so changes the
  // power levels; the second still carries the power revision from before and yields the stale
  // refusal.
  json::object role{{"roomId", room}, {"userId", bob.user_id}, {"action", "role"}, {"level", 50},
                    {"expectedPowerRevision", first.at("powerRevision")}, {"expectedMembership", member.at("membership")},
                    {"confirmed", true}};
  answers["roomMemberAction"] = ok("roomMemberAction", role);
  refusals["stalePower"] = error("roomMemberAction", role);
  answers["notificationMode"] = ok("notificationMode", json::object{{"roomId", room}, {"mode", "mute"}});

  // The Collections tab: an upload, a new collection in the room, the list, the global switch.
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  // The eight signature bytes are enough for the upload to be accepted. The answer's mxcUri goes
  // into the pack below, so the upload has to come first.
  answers["imageUpload"] = ok("imageUpload", json::object{{"base64", base::encode_base64(png)}, {"contentType", "image/png"}});
  refusals["packPicture"] = error("imageUpload", json::object{{"base64", base::encode_base64(html)}, {"contentType", "image/png"}});
  const json::object pack{{"pack", json::object{{"display_name", "Cats"}}},
                          {"images", json::object{{"cat", json::object{{"url", answers["imageUpload"].at("mxcUri")},
                                                                       {"body", "A cat"},
                                                                       {"usage", json::array{"sticker"}}}}}}};
  // The empty revision says that no pack exists under this key yet. That holds for the first save
  // only, so sending the same object again is refused.
  json::object save{{"roomId", room}, {"key", "cats"}, {"eventType", "m.room.image_pack"}, {"content", pack},
                    {"expectedRevision", tovan::bridge::testing::kEmptyRevision}};
  answers["imagePackSave"] = ok("imagePackSave", save);
  refusals["stalePack"] = error("imagePackSave", save);
  // Only the room differs from the accepted save. Alice is a member of Bob's room without the role
  // to save packs there, which isolates the permission text.
  json::object not_allowed = save;
  not_allowed["roomId"] = bobs_room;
  refusals["packRole"] = error("imagePackSave", not_allowed);
  answers["imagePacksList"] = ok("imagePacksList", json::object{{"roomId", room}});
  // The switch needs the global revision from the list just fetched. Turning the pack on changes
  // that revision, so the repeat is refused.
  json::object global{{"roomId", room}, {"key", "cats"}, {"enabled", true},
                      {"expectedRevision", answers["imagePacksList"].at("globalRevision")}};
  answers["imagePackGlobal"] = ok("imagePackGlobal", global);
  refusals["staleGlobal"] = error("imagePackGlobal", global);
  const std::string list_path = "/_matrix/client/v3/user/" + test::encode_path_segment(alice.user_id) +
                                "/account_data/m.image_pack.rooms";
  // Overwrites the account data with "rooms" as an array, which the list command refuses to read.
  // It has to follow the successful list and switch, because they depend on readable data.
  EXPECT_TRUE(test::client_call(server, alice, "PUT", list_path, json::object{{"rooms", json::array()}}));
  refusals["invalidGlobalList"] = error("imagePacksList", json::object{{"roomId", room}});
  // Leaving comes last since the earlier requests need Alice in the room.
  answers["roomLeave"] = ok("roomLeave", json::object{{"roomId", room}, {"confirmed", true}});

  // Readable fixtures: the run's users and room under fixed names.
  std::string text = base::write_pretty(json::object{{"answers", answers}, {"refusals", refusals}});
  // The order matters: whole IDs go before the localparts and the server name they contain. If the
  // server name were replaced first, the user IDs would no longer be found in the text.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {room, "!general:example.org"}, {alice.user_id, "@me:example.org"}, {bob.user_id, "@bo:example.org"},
           {carol.user_id, "@cy:example.org"}, {dave.user_id, "@dee:example.org"}, {alice.localpart, "Me Myself"},
           {bob.localpart, "Bo"}, {carol.localpart, "Cy"}, {dave.localpart, "Dee"}, {server.server_name, "example.org"}}) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not found again and the loop ends.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  const json::value live = json::parse(text);

  const char* record = ::getenv("TOVAN_RECORD_ANSWERS");
  // Only the exact value "1" records; unset, empty or "0" compares. The null check has to come
  // before the string is built from the pointer.
  if (record && std::string(record) == "1") {
    std::ofstream(TOVAN_RECORDED_ANSWERS) << text << "\n";
    // Skipping leaves the test here, so a recording run compares nothing and is reported as
    // skipped, not as passed.
    GTEST_SKIP() << "recorded into " << TOVAN_RECORDED_ANSWERS;
  }
  std::ifstream file(TOVAN_RECORDED_ANSWERS);
  ASSERT_TRUE(file) << TOVAN_RECORDED_ANSWERS;
  std::stringstream stored;
  stored << file.rdbuf();
  const json::value recorded = json::parse(stored.str());
  // Answers are compared by shape. A name that is absent from the recording makes at() throw,
  // which also fails the test.
  for (const auto& [name, answer] : live.at("answers").as_object())
    EXPECT_EQ(shape(answer), shape(recorded.at("answers").at(name))) << name << " changed shape: record the answers again";
  // Refusals are compared by value, so a changed word or an added or missing refusal fails. This
  // works between runs because the names were fixed above.
  EXPECT_EQ(live.at("refusals"), recorded.at("refusals"));
  // The recorded view covers each membership the page shows differently.
  std::set<std::string> memberships;
  for (const auto& row : recorded.at("answers").at("roomManagement").at("members").as_array())
    memberships.insert(std::string(row.at("membership").as_string()));
  EXPECT_EQ(memberships, (std::set<std::string>{"join", "invite", "ban"}));
}

}  // namespace
