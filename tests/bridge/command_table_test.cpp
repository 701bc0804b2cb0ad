// The one command table: the topic lists join into one lookup, a name claimed twice stops the
// join, and the bridge's own table answers each name the bridge has always answered.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "bridge/dispatcher.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// Wraps a text as a successful result. Each handler below gets its own text, though no test here
// calls one: entries are told apart by address, name and pause.
base::Result<json::value> answer(std::string text) { return json::value(std::move(text)); }

// A list is a plain array of entries. The joined table hands back pointers into these arrays, as
// the address checks below show, so a list has to outlive the table built from it. Both entries
// here leave out the pause.
const Command kFirst[] = {
    {"alpha", [](BridgeState&, BridgeRuntime&, json::value) { return answer("first alpha"); }},
    {"beta", [](BridgeState&, BridgeRuntime&, json::value) { return answer("first beta"); }},
};
// Sets the third field, so the first test can see that a pause other than none survives the join.
const Command kSecond[] = {
    {"gamma", [](BridgeState&, BridgeRuntime&, json::value) { return answer("second gamma"); }, SyncPause::metadata},
};
// Overlaps kFirst in beta alone. Delta stands first and clashes with nothing, so the error has to
// name the command that is really repeated, not simply the first of the list.
const Command kClaimsBeta[] = {
    {"delta", [](BridgeState&, BridgeRuntime&, json::value) { return answer("third delta"); }},
    {"beta", [](BridgeState&, BridgeRuntime&, json::value) { return answer("third beta"); }},
};
// Repeats a name inside a single list, so a check that compared lists only with each other would
// let it through.
const Command kTwiceInOne[] = {
    {"epsilon", [](BridgeState&, BridgeRuntime&, json::value) { return answer("one"); }},
    {"epsilon", [](BridgeState&, BridgeRuntime&, json::value) { return answer("two"); }},
};

}  // namespace

TEST(CommandTable, ListsJoinIntoOneLookup) {
  // The result holds either the table or an error text, so the assertion has to stop the test
  // before the table is dereferenced.
  auto table = CommandTable::assemble({kFirst, kSecond});
  ASSERT_TRUE(table) << table.error();
  for (std::string_view name : {"alpha", "beta", "gamma"}) {
    const Command* command = table->find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->name, name);
  }
  // Comparing addresses proves that the lookup returns the listed entry itself rather than a copy
  // or another entry of the same name.
  EXPECT_EQ(table->find("gamma"), &kSecond[0]);
  EXPECT_EQ(table->find("gamma")->pause, SyncPause::metadata);
  EXPECT_EQ(table->find("beta"), &kFirst[1]);
  // Names match exactly: the empty name, another letter case and a trailing space all miss. Delta
  // exists in kClaimsBeta, but that list was not joined here, so it must be unknown too.
  for (std::string_view name : {"", "Alpha", "alpha ", "delta"}) EXPECT_EQ(table->find(name), nullptr) << name;
}

TEST(CommandTable, ANameClaimedTwiceFailsTheJoin) {
  struct Case {
    std::initializer_list<CommandList> lists;
    std::string_view text;
  };
  // The cases cover a clash between lists that are not neighbours, the same clash with the
  // claiming list first, a list joined with itself and a repeat within one list. With {kFirst,
  // kFirst} both alpha and beta repeat; the error names alpha, the first one met.
  for (const auto& [lists, text] : std::initializer_list<Case>{
           {{kFirst, kSecond, kClaimsBeta}, "Bridge command 'beta' is answered twice"},
           {{kClaimsBeta, kFirst}, "Bridge command 'beta' is answered twice"},
           {{kFirst, kFirst}, "Bridge command 'alpha' is answered twice"},
           {{kSecond, kTwiceInOne}, "Bridge command 'epsilon' is answered twice"},
       }) {
    auto table = CommandTable::assemble(lists);
    ASSERT_FALSE(table) << text;
    EXPECT_EQ(table.error(), text);
  }
}

// Every name the bridge answered before its commands were listed by topic, with how each treats a
// running sync task.
TEST(CommandTable, TheBridgeAnswersEveryNameItAlwaysHas) {
  // The names are literals, so the views stay valid, and the map keeps them sorted for the
  // comparison at the end. A command added to or dropped from the bridge needs the same change
  // here. The pause is not guessable from the name: joinRoom and rejectInvitation have
  // room_change, while roomLeave has none.
  const std::map<std::string_view, SyncPause> expected = {
      {"accountHealth", SyncPause::none},        {"cancelVerification", SyncPause::none},
      {"confirmVerification", SyncPause::none},  {"cosmeticsGet", SyncPause::none},
      {"cosmeticsLookup", SyncPause::none},      {"cosmeticsSave", SyncPause::none},
      {"createRoom", SyncPause::room_change},    {"customMedia", SyncPause::none},
      {"editMessage", SyncPause::none},          {"eventPreview", SyncPause::none},
      {"getProfile", SyncPause::none},           {"historyPage", SyncPause::none},
      {"imagePackGlobal", SyncPause::none},      {"imagePackSave", SyncPause::none},
      {"imagePacksList", SyncPause::none},       {"imageUpload", SyncPause::none},
      {"invitations", SyncPause::none},          {"inviteSuggestions", SyncPause::none},
      {"inviteUser", SyncPause::none},           {"joinRoom", SyncPause::room_change},
      {"libraryThumbnail", SyncPause::none},     {"login", SyncPause::none},
      {"markRead", SyncPause::none},             {"members", SyncPause::none},
      {"metadataPage", SyncPause::metadata},     {"metadataRoom", SyncPause::metadata},
      {"metadataWrite", SyncPause::metadata},    {"notificationMode", SyncPause::none},
      {"openOrCreateDirectRoom", SyncPause::none}, {"pinEvent", SyncPause::none},
      {"pollCreate", SyncPause::none},           {"pollEnd", SyncPause::none},
      {"pollPage", SyncPause::none},             {"pollVerification", SyncPause::none},
      {"pollVote", SyncPause::none},             {"publicDirectory", SyncPause::none},
      {"publicReceipt", SyncPause::none},        {"readState", SyncPause::none},
      {"receiptProfiles", SyncPause::none},      {"recoveryEnable", SyncPause::none},
      {"redactEvent", SyncPause::none},          {"rejectInvitation", SyncPause::room_change},
      {"removeAvatar", SyncPause::none},         {"removeReaction", SyncPause::none},
      {"requestVerification", SyncPause::none},  {"resetSession", SyncPause::none},
      {"restoreRecoveryKey", SyncPause::none},   {"restoreSession", SyncPause::none},
      {"roomInfo", SyncPause::none},             {"roomLeave", SyncPause::none},
      {"roomManagement", SyncPause::none},       {"roomMemberAction", SyncPause::none},
      {"roomSummaries", SyncPause::none},        {"roomUpdate", SyncPause::none},
      {"rooms", SyncPause::none},                {"sendReaction", SyncPause::none},
      {"setDisplayName", SyncPause::none},       {"spaceHierarchy", SyncPause::none},
      {"spaceList", SyncPause::none},            {"spaces", SyncPause::none},
      {"startSync", SyncPause::none},            {"stickerSend", SyncPause::none},
      {"stopSync", SyncPause::none},             {"timeline", SyncPause::none},
      {"timelinePage", SyncPause::none},         {"typing", SyncPause::none},
      {"uploadAvatar", SyncPause::none},         {"verificationStatus", SyncPause::keep_token},
  };
  // The bridge's own lists go through the same duplicate check, so a name claimed by two topics
  // shows up here as the error text.
  const auto& table = bridge_command_table();
  ASSERT_TRUE(table) << table.error();
  for (const auto& [name, pause] : expected) {
    const Command* command = table->find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->pause, pause) << name;
    // An entry can be found by name and still hold an empty handler, which would fail only when
    // called.
    EXPECT_TRUE(command->handler) << name;
  }
  // The loop above finds missing names; this comparison finds extra ones. The order of names() is
  // not relied on, so it is sorted to match the map's order. Comparing whole vectors also catches
  // a name listed twice.
  std::vector<std::string_view> names = table->names();
  std::sort(names.begin(), names.end());
  std::vector<std::string_view> expected_names;
  for (const auto& entry : expected) expected_names.push_back(entry.first);
  EXPECT_EQ(names, expected_names);
}
