// `selectSpace`: the space the room list is restricted to, checked against the joined spaces and kept
// in the feature vault, where the next snapshot reads it.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "base/files.h"
#include "tests/core/core_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

class SpaceSelection : public InstalledAccount {
 protected:
  void SetUp() override {
    InstalledAccount::SetUp();
    bridge->answer("spaces", json_of(R"([
        {"id":"!team:example.org","name":"Team","avatarMxcUri":null,"children":["!a:example.org"]},
        {"id":"!club:example.org","name":"Club","avatarMxcUri":null,"children":[]}])"));
  }

  // Compares the file as raw bytes, so two equal results show that no stored field changed, even
  // one the tests never name. A read error fails the test and gives an empty string.
  std::string vault_bytes() {
    auto folder = account->vault.with([](core::AccountVault& vault) { return vault.folder; });
    auto bytes = base::read_file(folder.value() / "vault.bin");
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? *bytes : std::string();
  }

  // The text `<absent>` stands for a missing key, which keeps it apart from a stored null.
  json::value selected_in_snapshot() {
    auto snapshot = command("snapshot", json::object());
    EXPECT_TRUE(snapshot) << snapshot.error();
    const json::object& features = snapshot->at("features").as_object();
    return features.contains("selectedSpaceId") ? features.at("selectedSpaceId") : json::value("<absent>");
  }
};

TEST_F(SpaceSelection, JoinedSpaceIsStoredAndComesBackInTheSnapshot) {
  EXPECT_EQ(selected_in_snapshot(), json::value("<absent>"));
  // The first round fills an empty choice, the second replaces an existing one. Clearing the calls
  // limits the count of one to this round's command, and the count is checked before the next
  // snapshot is requested.
  for (std::string_view id : {"!club:example.org", "!team:example.org"}) {
    bridge->clear_calls();
    auto result = command("selectSpace", json::object{{"spaceId", id}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->is_null());
    ASSERT_EQ(bridge->calls().size(), 1u);
    EXPECT_EQ(bridge->calls()[0].name, "spaces");
    // The wanted id is not sent: the bridge gets an empty object, and the id is looked up in its
    // answer.
    EXPECT_EQ(bridge->calls()[0].payload, json::object());
    EXPECT_EQ(selected_in_snapshot(), json::value(id));
    EXPECT_EQ(vault_file().at("selectedSpaceId"), json::value(id));
  }
}

TEST_F(SpaceSelection, AnythingButAJoinedSpaceIsRefusedAndNothingIsWritten) {
  ASSERT_TRUE(command("selectSpace", json::object{{"spaceId", "!team:example.org"}}));
  const std::string before = vault_bytes();
  struct Case {
    std::string_view space_id;
    std::string_view spaces;  // the bridge's answer to "spaces"
  };
  // An empty `spaces` keeps the bridge's current answer, so the rows that replace the list have to
  // stay last. Those two ask for the id already accepted above, which leaves the malformed answer
  // as the only ground for refusal.
  for (const auto& [space_id, spaces] : std::initializer_list<Case>{
           {"!a:example.org", ""},              // a child room, not a space
           {"!TEAM:example.org", ""},           // compared byte for byte
           {"!team:example.org ", ""},
           {"", ""},
           {"!team:example.org", R"({"id":"!team:example.org"})"},  // not a list
           {"!team:example.org", R"(["!team:example.org",{"id":5},{"name":"!team:example.org"}])"}}) {
    if (!spaces.empty()) bridge->answer("spaces", json_of(spaces));
    EXPECT_EQ(text_of(command("selectSpace", json::object{{"spaceId", space_id}})), "Space is not joined") << space_id;
  }
  EXPECT_EQ(vault_bytes(), before);
  EXPECT_EQ(selected_in_snapshot(), json::value("!team:example.org"));

  // A failing list is passed on unchanged, and nothing is written either.
  bridge->fail("spaces", "Sign in before using the Matrix bridge.");
  EXPECT_EQ(text_of(command("selectSpace", json::object{{"spaceId", "!team:example.org"}})),
            "Sign in before using the Matrix bridge.");
  EXPECT_EQ(vault_bytes(), before);
}

TEST_F(SpaceSelection, NoSpaceIsStoredWithoutAskingTheBridge) {
  ASSERT_TRUE(command("selectSpace", json::object{{"spaceId", "!team:example.org"}}));
  struct Case {
    std::string_view payload;
    json::value stored;
  };
  // None of these payloads holds a text id, so nothing is looked up: a null, a missing key and a
  // payload that is no object store null, and 5 is stored as it is. An empty text is different:
  // the test above has it refused as not joined.
  for (const auto& [payload, stored] : std::initializer_list<Case>{{R"({"spaceId":null})", nullptr},
                                                                  {R"({})", nullptr},
                                                                  {R"([])", nullptr},
                                                                  {R"({"spaceId":5})", 5}}) {
    bridge->clear_calls();
    auto result = command("selectSpace", json_of(payload));
    ASSERT_TRUE(result) << payload << ": " << result.error();
    EXPECT_TRUE(result->is_null());
    EXPECT_TRUE(bridge->calls().empty()) << payload;
    EXPECT_EQ(selected_in_snapshot(), stored) << payload;
    // `at` throws on a missing key, so the null must really be written, not expressed by removing
    // the key.
    EXPECT_EQ(vault_file().at("selectedSpaceId"), stored) << payload;
  }
}

TEST_F(SpaceSelection, AChangedAccountStoresNothing) {
  ASSERT_TRUE(command("selectSpace", json::object{{"spaceId", "!team:example.org"}}));
  const std::string before = vault_bytes();
  // The epoch moves while the answer is being produced, between the request and the write. The
  // answer does list the requested space, so the refusal comes from the epoch and not from the
  // list.
  bridge->on("spaces", [&](const json::value&) -> base::Result<json::value> {
    app->epoch.fetch_add(1);
    return json_of(R"([{"id":"!club:example.org"}])");
  });
  EXPECT_EQ(text_of(command("selectSpace", json::object{{"spaceId", "!club:example.org"}})),
            "The active account changed; obsolete operation discarded");
  EXPECT_EQ(vault_bytes(), before);
}

}  // namespace
}  // namespace tovan::testing
