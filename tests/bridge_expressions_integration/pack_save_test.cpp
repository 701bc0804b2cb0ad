// "imagePackSave" against the run's homeserver: a pack's life from creation to deletion, the
// guards that send nothing, and a change that lands between the revision check and the write.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "pack_scene.h"
#include "tests/support/stub_server.h"

namespace json = boost::json;
using namespace tovan;

namespace {

// Drives the save command through creation, change and deletion, and reads the result back from
// the server, often as Bob, so the bridge's own view isn't the only witness. A revision is derived
// from content, and each save has to name the revision of what it replaces. The hook test puts a
// second write between the check and the save's own write; the fixture further down instead fails
// the read that follows the write. Together they separate a save that was refused from one that
// went through but needs a warning.
class PackSave : public tovan::bridge::testing::PackScene {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_signed_in("packsave", "pack passphrase")); }

  // Leaves out `eventType`, which makes the command use the current type, m.room.image_pack.
  json::object save(std::string_view room, std::string_view key, json::value content, std::string_view revision) {
    return json::object{{"roomId", room}, {"key", key}, {"content", std::move(content)}, {"expectedRevision", revision}};
  }
  // The listed pack of that key in the room's own packs; null when not listed.
  json::value listed(std::string_view room, std::string_view key) {
    json::value got = list(room);
    for (const auto& pack : got.at("packs").as_array())
      if (pack.at("roomId") == json::value(room) && pack.at("key") == json::value(key)) return pack;
    return nullptr;
  }
};

TEST_F(PackSave, CreateChangeAndDelete) {
  const std::string room = room_with(alice, {&bob});
  const json::object first = pack("Cats", json::object{{"cat", image("cat")}});
  // The empty revision says that no pack is expected under this key. It is the revision of {}, so
  // a key never used and a deleted pack are treated alike.
  json::value saved = ok("imagePackSave", save(room, "cats", first, bridge::testing::kEmptyRevision));
  EXPECT_EQ(saved, (json::object{{"revision", bridge::content_revision(first)}}));
  EXPECT_EQ(state_content(bob, room, "m.room.image_pack", "cats"), first);
  json::value pack_listed = listed(room, "cats");
  ASSERT_TRUE(pack_listed.is_object());
  EXPECT_EQ(pack_listed.at("revision"), saved.at("revision"));
  EXPECT_EQ(pack_listed.at("canEdit"), true);

  // A change keeps keys the program does not know, unchanged.
  json::object second = pack("Cats and dogs", json::object{{"cat", image("cat")}, {"dog", image("dog")}});
  second["io.example.attribution"] = json::object{{"by", "someone"}};
  // Each save passes on the revision returned by the one before, as a client would without listing
  // again.
  saved = ok("imagePackSave", save(room, "cats", second, std::string(saved.at("revision").as_string())));
  EXPECT_EQ(state_content(bob, room, "m.room.image_pack", "cats"), second);
  EXPECT_EQ(listed(room, "cats").at("revision"), saved.at("revision"));

  // Deleting is saving {}: gone from the list, and it can be created again from the empty revision.
  saved = ok("imagePackSave", save(room, "cats", json::object(), std::string(saved.at("revision").as_string())));
  EXPECT_EQ(saved.at("revision"), json::value(bridge::testing::kEmptyRevision));
  EXPECT_TRUE(listed(room, "cats").is_null());
  // The state event remains with empty content, so the listing has to recognise {} as deleted.
  EXPECT_EQ(state_content(bob, room, "m.room.image_pack", "cats"), json::object());
  EXPECT_TRUE(ok("imagePackSave", save(room, "cats", first, bridge::testing::kEmptyRevision)).is_object());
  EXPECT_EQ(state_content(bob, room, "m.room.image_pack", "cats"), first);
}

TEST_F(PackSave, RefusalsSendNothing) {
  const std::string room = room_with(alice, {&bob});
  const std::string bobs_room = room_with(bob, {&alice});  // Alice at 0, state needs 50
  const json::object content = pack("Cats", json::object{{"cat", image("cat")}});
  // The event ID is kept because comparing content alone would miss a rewrite with the same
  // content.
  const std::string existing = put_state(alice, room, "m.room.image_pack", content, "cats");
  // Alice created this room and could write state there, so the refusal below rests on what marks
  // it as the metadata room, not on her role.
  const std::string metadata = room_with(alice, {}, json::object{{"name", ".tovanchat"}});
  put_state(alice, metadata, "io.tovanchat.owner", json::object{{"version", 1}, {"userId", alice.user_id}});
  bridge_sync();
  const std::string current = bridge::content_revision(content);
  json::object changed = pack("Dogs", json::object{{"dog", image("dog")}});
  struct Case { json::object payload; std::string_view outcome; };
  // Each payload is meant to fail for one reason. Bob's room and the metadata room have no pack,
  // so the empty revision is right there and only the role or the kind of room can refuse. In
  // Alice's room "cats" exists, which makes that same revision stale. The long key has 101 bytes,
  // one over the limit.
  for (const auto& [payload, outcome] : std::vector<Case>{
           {save(room, "cats", changed, bridge::testing::kEmptyRevision),
            "This image collection changed elsewhere. Reload before saving."},
           {save(bobs_room, "cats", changed, bridge::testing::kEmptyRevision),
            "Your room role cannot manage this image collection."},
           {save(bobs_room, "cats", json::object(), bridge::testing::kEmptyRevision),
            "Your room role cannot manage this image collection."},
           {save(metadata, "cats", changed, bridge::testing::kEmptyRevision),
            "The personal metadata room cannot be managed as a chat room."},
           {json::object{{"roomId", room}, {"key", "cats"}, {"eventType", "m.room.message"}, {"content", changed},
                         {"expectedRevision", current}},
            "Unsupported image collection type"},
           {save(room, std::string(101, 'k'), changed, bridge::testing::kEmptyRevision), "Invalid collection ID"},
           {json::object{{"roomId", room}, {"key", "cats"}, {"expectedRevision", current}},
            "Image collections must be JSON objects smaller than 60 KiB."},
           {json::object{{"roomId", room}, {"key", "cats"}, {"content", changed}}, "expectedRevision is required"},
       }) {
    // The payload is cut to 160 characters in the failure message, enough to tell the cases apart.
    EXPECT_EQ(error("imagePackSave", payload), outcome) << json::serialize(payload).substr(0, 160);
  }
  EXPECT_EQ(state_event_id(bob, room, "m.room.image_pack"), "");  // the empty key was never written
  // The same event ID as before the loop shows that no refused save replaced the pack.
  EXPECT_EQ(state_event(bob, room, "m.room.image_pack", "cats").at("event_id"), json::value(existing));
  EXPECT_TRUE(state_content(bob, bobs_room, "m.room.image_pack", "cats").is_null());
  EXPECT_TRUE(state_content(alice, metadata, "m.room.image_pack", "cats").is_null());

  // The two event types hold two packs; a number as the type means the current one; 100 bytes pass.
  json::object older = json::object{{"roomId", room}, {"key", "cats"}, {"eventType", "im.ponies.room_emotes"},
                                    {"content", changed}, {"expectedRevision", bridge::testing::kEmptyRevision}};
  EXPECT_TRUE(ok("imagePackSave", older).is_object());
  EXPECT_EQ(state_content(bob, room, "m.room.image_pack", "cats"), content);
  json::object numbered = save(room, std::string(100, 'k'), changed, bridge::testing::kEmptyRevision);
  numbered["eventType"] = 5;
  EXPECT_TRUE(ok("imagePackSave", numbered).is_object());
  EXPECT_EQ(state_content(bob, room, "m.room.image_pack", std::string(100, 'k')), changed);
}

TEST_F(PackSave, AChangeBetweenCheckAndWriteIsReportedNotHidden) {
  const std::string room = room_with(alice, {&bob});
  const json::object content = pack("Cats", json::object{{"cat", image("cat")}});
  put_state(alice, room, "m.room.image_pack", content, "cats");
  bridge_sync();
  const json::object other_device = pack("Other device", json::object{{"owl", image("owl")}});
  // Runs after the expected revision has matched and before the save is sent, the gap in which
  // another device can write unnoticed. The save then lands on top of that write, and the error
  // tells the user that something was replaced.
  bridge::image_pack_test_hooks().after_revision_check = [&] {
    put_state(alice, room, "m.room.image_pack", other_device, "cats");
  };
  const json::object mine = pack("Mine", json::object{{"cat", image("cat")}});
  EXPECT_EQ(error("imagePackSave", save(room, "cats", mine, bridge::content_revision(content))),
            bridge::kPackReplacedElsewhereText);
  // The same for a pack that did not exist when it was checked.
  bridge::image_pack_test_hooks().after_revision_check = [&] {
    put_state(alice, room, "m.room.image_pack", other_device, "new");
  };
  // The empty revision was correct when checked, so only the comparison after the write can reveal
  // the pack created in between.
  EXPECT_EQ(error("imagePackSave", save(room, "new", mine, bridge::testing::kEmptyRevision)),
            bridge::kPackReplacedElsewhereText);
  // Without a second writer both forms succeed.
  bridge::image_pack_test_hooks() = {};
  // The revision of `mine` is accepted, which proves that the save reported as an error above did
  // reach the server and replaced the other device's pack.
  EXPECT_TRUE(ok("imagePackSave", save(room, "cats", content, bridge::content_revision(mine))).is_object());
  EXPECT_TRUE(ok("imagePackSave", save(room, "fresh", content, bridge::testing::kEmptyRevision)).is_object());
}

// The save's read-back made to fail in front of the real server, which cannot be made to refuse
// only that one request.
class PackSaveReadBack : public tovan::bridge::testing::PackScene {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_behind(front, "packcheck")); }

  // Declared before the stub so that it is built first and destroyed last, since the stub's
  // handler reads it. It is atomic because the handler may run on another thread than the test.
  std::atomic<bool> refuse_event_reads{false};
  tovan::testing::StubServer front{[this](const tovan::testing::StubRequest& request) {
    // Only reads of a single event are refused. The save's write still goes to the real server, so
    // the failure falls after the pack has been stored.
    if (refuse_event_reads && request.method == "GET" && request.target.find("/event/") != std::string::npos)
      return tovan::testing::respond_json(502, R"({"errcode":"M_UNKNOWN","error":"event read refused"})");
    return tovan::testing::forward();
  }};
};

TEST_F(PackSaveReadBack, AFailedCheckAfterTheWriteSaysTheSaveWentThrough) {
  const std::string room = room_with(alice, {&bob});
  bridge_sync();
  struct Case { std::string key; json::object content; };
  const json::object cats = pack("Cats", json::object{{"cat", image("cat")}});
  // One case creates a pack and the other replaces one, since the check after the write has a
  // different starting point in each.
  for (const auto& [key, content] : std::vector<Case>{{"new", cats}, {"cats", cats}}) {
    if (key == "cats") put_state(alice, room, "m.room.image_pack", pack("Old", json::object{{"owl", image("owl")}}), key);
    // Must be the revision of exactly the content stored just above, or the save would stop at the
    // revision check and never reach the refused read.
    const std::string revision =
        key == "cats" ? bridge::content_revision(pack("Old", json::object{{"owl", image("owl")}}))
                      : std::string(bridge::testing::kEmptyRevision);
    // Raised only around this one command. The check of the stored state and the second save below
    // need a server that answers normally.
    refuse_event_reads = true;
    const std::string answer = error("imagePackSave", json::object{{"roomId", room}, {"key", key}, {"content", content},
                                                                   {"expectedRevision", revision}});
    refuse_event_reads = false;
    // The fixed text comes first and the server's own reason follows, so both are checked
    // separately.
    EXPECT_TRUE(answer.starts_with(bridge::kPackSavedUncheckedText)) << answer;
    EXPECT_NE(answer.find("event read refused"), std::string::npos) << answer;
    // What the answer says holds: the pack is there, under the revision the next save needs.
    EXPECT_EQ(state_content(bob, room, "m.room.image_pack", key), content) << key;
    // Deleting with the revision worked out from the content succeeds only if that content is what
    // the server holds. The user can therefore carry on without repeating the first save.
    EXPECT_EQ(ok("imagePackSave", json::object{{"roomId", room}, {"key", key}, {"content", json::object()},
                                               {"expectedRevision", bridge::content_revision(content)}}),
              (json::object{{"revision", bridge::testing::kEmptyRevision}}))
        << key;
  }
}

}  // namespace
