// "roomUpdate" against the run's homeserver: name and topic, join rule and history visibility,
// encryption, and the room picture, each guarded by the power level and the revision.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "management_scene.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tovan;
using tovan::bridge::testing::kEmptyRevision;

namespace {

// Commands go through the bridge as Alice, while most results are read back as Bob, so a check
// does not rest on the bridge's own answer alone.
class RoomUpdates : public tovan::bridge::testing::ManagementScene {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_signed_in("update", "update passphrase")); }

  // A room Alice administers (at 100), with Bob in it.
  std::string own_room(json::object options = {}) { return room_with(alice, {&bob}, std::move(options)); }

  // For saves that must succeed. "confirmed" is sent even when false, so the fields that need no
  // confirmation are exercised with it present.
  json::value update(const std::string& room, std::string field, json::value value, std::string revision,
                     bool confirmed = false) {
    return ok("roomUpdate", json::object{{"roomId", room}, {"field", field}, {"value", std::move(value)},
                                         {"expectedRevision", revision}, {"confirmed", confirmed}});
  }
  // Adds just the room and leaves the rest of the payload alone, so a test can omit the field, the
  // revision or the confirmation, or send them with the wrong type.
  std::string update_error(const std::string& room, json::object payload) {
    payload["roomId"] = room;
    return error("roomUpdate", std::move(payload));
  }
  // Builds a new view on each call and so gives the current revision. A test that wants a stale
  // one must store the result before the change.
  std::string revision(const std::string& room, std::string_view field) {
    return std::string(view(room).at("revisions").at(field).as_string());
  }
};

// The count is in pieces, not bytes: a four-byte character repeated 4096 times makes 16384 bytes
// but 4096 code points.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST_F(RoomUpdates, NameAndTopicAreTrimmedAndLimitedInCodePoints) {
  const std::string room = own_room();
  // Trimmed at both ends; the answer's revision is the one the next view reports.
  json::value named = update(room, "name", "\u3000 Demo lounge \n", std::string(kEmptyRevision));
  // The ideographic space in front is trimmed like the ASCII space and the newline, while the
  // space between the words stays.
  EXPECT_EQ(named.at("content"), (json::object{{"name", "Demo lounge"}}));
  EXPECT_EQ(named.at("revision"), json::value(revision(room, "name")));
  EXPECT_EQ(state_content(bob, room, "m.room.name"), (json::object{{"name", "Demo lounge"}}));

  struct Case { std::string field; std::string value; std::string outcome; };
  const std::string astral = "\xF0\x9F\x8E\x89";  // one code point, four bytes
  // The first row is 259 characters before trimming and 255 after, and passes, so the limit
  // applies to the trimmed text. The 4096 astral characters pass at 16384 bytes and one more
  // fails, so bytes are not what is counted.
  for (const auto& [field, value, outcome] : std::vector<Case>{
           {"name", "  " + repeat("n", 255) + "  ", "<ok>"},
           {"name", repeat("n", 256), "name must be 255 characters or fewer"},
           {"topic", repeat(astral, 4096), "<ok>"},
           {"topic", repeat(astral, 4097), "topic must be 4096 characters or fewer"},
           {"topic", " \t ", "<ok>"},  // an empty topic, not a removal
       }) {
    // Read again for each row, because an accepted row changes the revision the next one for that
    // field must send.
    const std::string before = revision(room, field);
    // Calls the bridge directly because a row may succeed or fail, whereas the fixture's helpers
    // each expect one of the two.
    auto result = bridge->command("roomUpdate", json::object{{"roomId", room}, {"field", field}, {"value", value},
                                                             {"expectedRevision", before}});
    EXPECT_EQ(result ? "<ok>" : result.error(), outcome) << field << " of " << value.size() << " bytes";
    if (!result) {
      EXPECT_EQ(revision(room, field), before) << "nothing was sent";
    }
  }
  // The last topic row was only whitespace. It leaves an event whose topic is an empty string, not
  // content without the key.
  EXPECT_EQ(state_content(bob, room, "m.room.topic"), (json::object{{"topic", ""}}));

  // Each request carries the current revision, so the refusal comes from the kind of the value and
  // not from staleness.
  for (json::value bad : {json::value(42), json::value(true), json::value(nullptr), json::value(json::object())})
    EXPECT_EQ(update_error(room, {{"field", "name"}, {"value", bad}, {"expectedRevision", revision(room, "name")}}),
              "Text is required");
}

TEST_F(RoomUpdates, StaleRevisionsAndMissingPermissionSendNothing) {
  const std::string room = own_room();
  // Stored before Bob's change on purpose, so that it is outdated when Alice sends it below.
  const std::string seen = revision(room, "topic");
  // Bob, at 100 too, changes the topic after Alice's view was built.
  ASSERT_TRUE(test::client_call(server, alice, "PUT", room_path(room) + "/state/m.room.power_levels/",
                                [&] {
                                  // A state event replaces the whole content, so the current
                                  // levels are read and only Bob's entry is added. Sending his
                                  // entry alone would drop Alice's level and the other settings.
                                  json::value levels = state_content(alice, room, "m.room.power_levels");
                                  levels.at("users").as_object()[bob.user_id] = 100;
                                  return levels;
                                }()));
  const std::string bob_topic = put_state(bob, room, "m.room.topic", json::object{{"topic", "Bob's"}});
  // The value 42 is not text either, yet the answer is the stale text: the revision is checked
  // before the value.
  EXPECT_EQ(update_error(room, {{"field", "topic"}, {"value", 42}, {"expectedRevision", seen}}),
            "This room setting changed elsewhere. Refresh before saving it.");
  // The topic event is still the one Bob sent, which shows that Alice's refused save put nothing
  // in its place.
  EXPECT_EQ(state_event_id(bob, room, "m.room.topic"), bob_topic);

  // In Bob's room Alice may not set the topic: that text wins over a stale or missing revision.
  const std::string bobs = room_with(bob, {&alice});
  // Together with the cases below this fixes the order of the checks: field name first, then
  // permission, then revision.
  EXPECT_EQ(update_error(bobs, {{"field", "topic"}, {"value", "x"}, {"expectedRevision", "stale"}}),
            "Your room role does not permit this change.");
  EXPECT_EQ(update_error(bobs, {{"field", "topic"}, {"value", "x"}}), "Your room role does not permit this change.");
  // Field names are exact, and checked before the permission.
  EXPECT_EQ(update_error(bobs, {{"field", "Topic"}}), "Unsupported room setting");
  EXPECT_EQ(update_error(bobs, {{"value", "x"}}), "field is required");
  // Null means that the room has no topic event at all, so none of the refused requests reached
  // it.
  EXPECT_TRUE(state_content(bob, bobs, "m.room.topic").is_null());
}

TEST_F(RoomUpdates, AccessSettingsNeedConfirmationAndSendOnlyChanges) {
  const std::string room = own_room(json::object{{"room_version", "11"}});
  // Stays current through the loop because refused rows change nothing, and is used once more for
  // the unchanged save after it.
  const std::string join_rules = revision(room, "joinRule");
  struct Case { json::object payload; std::string outcome; };
  // Confirmation is checked before the value: 42 gets the confirmation text without it and "Choose
  // a room access option" with it. The string "true" does not count as confirmed. Values are exact
  // and belong to their field, so "Public" is refused, and so is "invite" for history visibility.
  for (const auto& [payload, outcome] : std::vector<Case>{
           {{{"field", "joinRule"}, {"value", "public"}}, "Confirm the room access change first."},
           {{{"field", "joinRule"}, {"value", "public"}, {"confirmed", "true"}}, "Confirm the room access change first."},
           {{{"field", "joinRule"}, {"value", 42}}, "Confirm the room access change first."},
           {{{"field", "joinRule"}, {"value", 42}, {"confirmed", true}}, "Choose a room access option"},
           {{{"field", "joinRule"}, {"value", "Public"}, {"confirmed", true}}, "Unsupported room access option"},
           {{{"field", "joinRule"}, {"value", "knock"}, {"confirmed", true}}, "Unsupported room access option"},
           {{{"field", "historyVisibility"}, {"value", "invite"}, {"confirmed", true}}, "Unsupported room access option"},
       }) {
    json::object sent = payload;
    // Each row gets the current revision of its own field, which keeps the stale text out of these
    // cases.
    sent["expectedRevision"] = std::string(payload.at("field").as_string()) == "joinRule" ? join_rules
                                                                                          : revision(room, "historyVisibility");
    EXPECT_EQ(update_error(room, sent), outcome) << json::serialize(payload);
  }
  // An unchanged value answers the current content and sends nothing.
  const std::string rules_event = state_event_id(bob, room, "m.room.join_rules");
  // The room already has the rule "invite". The same revision and the same event ID afterwards
  // show that no new event was made.
  json::value same = update(room, "joinRule", "invite", join_rules, true);
  EXPECT_EQ(same.at("revision"), json::value(join_rules));
  EXPECT_EQ(state_event_id(bob, room, "m.room.join_rules"), rules_event);

  json::value visible = update(room, "historyVisibility", "world_readable", revision(room, "historyVisibility"), true);
  EXPECT_EQ(state_content(bob, room, "m.room.history_visibility"), visible.at("content"));

  // "restricted" with an allow list to "invite": only `allow` goes, other keys stay.
  const std::string restricted = own_room(json::object{{"room_version", "11"}});
  // The rule is written past the bridge's command, since "restricted" with its allow list is a
  // starting state the test needs. Its revision is read only after this write, or the save would
  // be stale.
  put_state(alice, restricted, "m.room.join_rules",
            json::object{{"join_rule", "restricted"},
                         {"allow", json::array{json::object{{"type", "m.room_membership"}, {"room_id", room}}}},
                         {"io.tovanchat.note", "kept"}});
  json::value invited = update(restricted, "joinRule", "invite", revision(restricted, "joinRule"), true);
  EXPECT_EQ(invited.at("content"), (json::object{{"join_rule", "invite"}, {"io.tovanchat.note", "kept"}}));
  EXPECT_EQ(state_content(bob, restricted, "m.room.join_rules"), invited.at("content"));
  // The returned revision is the one the next view gives, so a caller can save again without
  // fetching the view first.
  EXPECT_EQ(invited.at("revision"), json::value(revision(restricted, "joinRule")));
}

TEST_F(RoomUpdates, EncryptionAnswersOnceThisDeviceCountsTheRoomEncrypted) {
  const std::string room = own_room();
  // Four ways to fall short: the value false, the string "true", no value, and no confirmation.
  // They share one text, so only a boolean true with confirmation passes.
  for (json::object payload : {json::object{{"value", false}, {"confirmed", true}},
                               json::object{{"value", "true"}, {"confirmed", true}},
                               json::object{{"confirmed", true}}, json::object{{"value", true}}}) {
    payload["field"] = "encryption";
    // The room has no encryption event yet, so the empty revision is current and cannot be the
    // cause of the refusal.
    payload["expectedRevision"] = std::string(kEmptyRevision);
    EXPECT_EQ(update_error(room, payload),
              "Encryption can only be enabled, with explicit confirmation. It cannot be disabled.");
  }
  EXPECT_TRUE(state_content(bob, room, "m.room.encryption").is_null());

  // No sync runs on the bridge: the answer alone must make the next message encrypted.
  json::value enabled = update(room, "encryption", true, std::string(kEmptyRevision), true);
  EXPECT_EQ(enabled.at("content"), (json::object{{"algorithm", "m.megolm.v1.aes-sha2"}}));
  // Sent straight after the setting was saved. If the device still took the room for unencrypted,
  // this text would go out readable.
  auto sent = bridge->send_durable(json::object{{"roomId", room},
                                                {"transactionId", test::unique_transaction_id()},
                                                {"contentType", "text/plain"},
                                                {"content", {{"msgtype", "m.text"}, {"body", "secret"}}}},
                                   std::nullopt);
  ASSERT_TRUE(sent) << sent.error();
  // Bob reads the event from the homeserver with a plain client call, so the test sees what is
  // stored there and not a decrypted form.
  auto event = test::client_call(server, bob, "GET",
                                 room_path(room) + "/event/" + test::encode_path_segment(sent->at("eventId").as_string()));
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->at("type"), "m.room.encrypted");
  // The type alone would not show that the text is gone, so the content is also checked for a
  // leftover body.
  EXPECT_EQ(event->at("content").as_object().count("body"), 0u);

  // Asked again: nothing is sent, the current content answers.
  const std::string encryption_event = state_event_id(bob, room, "m.room.encryption");
  // Uses the new revision, because the empty one went out of date when encryption was enabled.
  json::value again = update(room, "encryption", true, revision(room, "encryption"), true);
  EXPECT_EQ(again.at("revision"), enabled.at("revision"));
  EXPECT_EQ(state_event_id(bob, room, "m.room.encryption"), encryption_event);
}

// Only the leading signature bytes of each format, without any image data; the accepted uploads
// show that this is enough. The lengths are given because these are bytes, not text.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);
const std::string kJpeg("\xff\xd8\xff", 3);
const std::string kGif("GIF89a", 6);

// Bytes and declared type are independent, so a test can pair GIF bytes with image/png.
json::object picture(std::string_view bytes, std::string type) {
  return json::object{{"base64", base::encode_base64(bytes)}, {"contentType", std::move(type)}};
}

TEST_F(RoomUpdates, PicturesAreCheckedBeforeUploadAndSetAfterIt) {
  const std::string room = own_room();
  // Each picture replaces the one before, so the revision is fetched again on each pass.
  for (const auto& [bytes, type] : {std::pair{kPng, "image/png"}, std::pair{kJpeg, "image/jpeg"}, std::pair{kGif, "image/gif"}}) {
    json::value set = update(room, "avatar", picture(bytes, type), revision(room, "avatar"));
    const std::string url(set.at("content").at("url").as_string());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(url.rfind("mxc://", 0), 0u) << type;
    EXPECT_EQ(state_content(bob, room, "m.room.avatar"), set.at("content"));
    EXPECT_EQ(view(room).at("avatarMxcUri"), json::value(url));
  }
  // Removal keeps other keys and drops url and info.
  put_state(alice, room, "m.room.avatar", json::object{{"url", "mxc://x/y"}, {"info", json::object{}}, {"k", 1}});
  // A null value means removal. Of url, info and k only k is left, so the content is edited and
  // not emptied.
  EXPECT_EQ(update(room, "avatar", nullptr, revision(room, "avatar")).at("content"), (json::object{{"k", 1}}));
}

// Separate from RoomUpdates because the stub server must exist before the scene is set up behind
// it, which the test therefore does itself.
class PictureFaults : public tovan::bridge::testing::ManagementScene {};

TEST_F(PictureFaults, FailBeforeAnyUpload) {
  // Requests reach the stub outside the test's own flow, so the counter is touched only under this
  // lock.
  std::mutex mutex;
  int uploads = 0;
  // Counts uploads and forwards every request, so signing in and creating the room still work
  // against the real homeserver. Both path parts must match, which leaves other media requests
  // uncounted.
  tovan::testing::StubServer front([&](const tovan::testing::StubRequest& request) {
    std::lock_guard lock(mutex);
    if (request.target.find("/media/") != std::string::npos && request.target.find("/upload") != std::string::npos)
      ++uploads;
    return tovan::testing::forward();
  });
  ASSERT_NO_FATAL_FAILURE(set_up_behind(front, "picture"));
  const std::string room = room_with(alice, {&bob});
  // One byte over the limit: 10485760 is allowed and this is 10485761, made of 8 signature bytes
  // and 10485753 zeros. The start is a valid PNG signature, so only the size can be the reason for
  // the refusal.
  const std::string big = kPng + std::string((10u << 20) - kPng.size() + 1, '\0');
  struct Case { json::value value; std::string outcome; };
  // The first six rows decode but fail on signature, size or exact type, so a different case or an
  // added parameter is refused. The next four fail in decoding: the symbol numbers are character
  // codes, 10 for the newline and 112 for "p". The newline row has no type and still gets the
  // decoding text, so decoding comes before the type check.
  for (const auto& [value, outcome] : std::vector<Case>{
           {picture(kGif, "image/png"), "Choose a valid PNG, JPEG or GIF up to 10 MB."},
           {picture(kPng, "image/PNG"), "Choose a valid PNG, JPEG or GIF up to 10 MB."},
           {picture(kPng, "image/png; charset=x"), "Choose a valid PNG, JPEG or GIF up to 10 MB."},
           {picture("GIF88a", "image/gif"), "Choose a valid PNG, JPEG or GIF up to 10 MB."},
           {picture("", "image/png"), "Choose a valid PNG, JPEG or GIF up to 10 MB."},
           {picture(big, "image/png"), "Choose a valid PNG, JPEG or GIF up to 10 MB."},
           {json::object{{"base64", "iVBO\nRw0KGgo="}}, "Invalid symbol 10, offset 4."},
           {json::object{{"base64", "iVBORw0KGgo"}, {"contentType", "image/png"}}, "Invalid padding"},
           {json::object{{"base64", "AAAAA"}, {"contentType", "image/png"}}, "Invalid input length: 5"},
           {json::object{{"base64", "iVBORw0KGgp="}, {"contentType", "image/png"}}, "Invalid last symbol 112, offset 10."},
           {json::object{{"base64", base::encode_base64(kPng)}}, "Picture type required"},
           {json::object{{"base64", 7}}, "Picture data required"},
           {json::value("iVBORw0KGgo="), "Picture data required"},
       }) {
    // The payload is cut to 80 characters in the failure message, since the oversized picture
    // alone would print about 14 million.
    EXPECT_EQ(error("roomUpdate", json::object{{"roomId", room}, {"field", "avatar"}, {"value", value},
                                               {"expectedRevision", kEmptyRevision}}),
              outcome)
        << json::serialize(value).substr(0, 80);
  }
  // Taken only after the requests are done. Holding it during them would block the stub's handler,
  // which needs the same lock.
  std::lock_guard lock(mutex);
  EXPECT_EQ(uploads, 0);
}

// Room version 12 matters here: the creator's power stands above the listed levels, so Bob can
// lower Alice from 100 to 0. As an equal at 100 in an older version he could not. He is also left
// out of the users override, which names Alice alone.
TEST_F(RoomUpdates, AChangeDuringTheUploadKeepsTheOtherChange) {
  // Bob's room, in which he is the creator and Alice an admin: he can change the picture and her level.
  const std::string room = room_with(bob, {&alice},
                                     json::object{{"room_version", "12"},
                                                  {"power_level_content_override",
                                                   json::object{{"users", json::object{{alice.user_id, 100}}}}}});

  // The hook acts between the upload and the save. The empty revision is right when the request
  // starts and wrong once Bob's picture is set, so only a second check after the upload can catch
  // it.
  bridge::room_management_test_hooks().after_picture_upload = [&] {
    put_state(bob, room, "m.room.avatar", json::object{{"url", "mxc://elsewhere/bob"}});
  };
  EXPECT_EQ(update_error(room, {{"field", "avatar"}, {"value", picture(kPng, "image/png")},
                                {"expectedRevision", std::string(kEmptyRevision)}}),
            "This room picture changed elsewhere during upload. Refresh before saving it.");
  // Bob's picture is still in place: the uploaded one was not set over it.
  EXPECT_EQ(state_content(bob, room, "m.room.avatar"), (json::object{{"url", "mxc://elsewhere/bob"}}));

  // Alice's level drops below the picture's during the upload: that text, though the picture changed too.
  const std::string seen = revision(room, "avatar");
  bridge::room_management_test_hooks().after_picture_upload = [&] {
    // Reads the full levels and changes one entry, since the write replaces the whole content.
    json::value lowered = state_content(bob, room, "m.room.power_levels");
    lowered.at("users").as_object()[alice.user_id] = 0;
    put_state(bob, room, "m.room.power_levels", lowered);
    put_state(bob, room, "m.room.avatar", json::object{{"url", "mxc://elsewhere/second"}});
  };
  // Both conditions fail after the upload, and the permission text wins, the same order as before
  // an upload. The "no longer" wording sets it apart from a request that was not permitted at the
  // start.
  EXPECT_EQ(update_error(room, {{"field", "avatar"}, {"value", picture(kGif, "image/gif")}, {"expectedRevision", seen}}),
            "Your room role no longer permits this change.");
  EXPECT_EQ(state_content(bob, room, "m.room.avatar"), (json::object{{"url", "mxc://elsewhere/second"}}));
}

}  // namespace
