/*
 * Checks how Matrix events turn into the JSON of timeline items: message content, reaction groups,
 * whole items and reply targets. Many cases are table rows of event text, which js parses, a
 * builder converts, and the loop compares field by field; json_test_support.h supplies the
 * comparisons with text, numbers and null. ItemScene holds the members, reactions and lookups that
 * build_timeline_item gets through an ItemContext, so a test must fill them before it asks for an
 * item. The cache lookups are lambdas or left empty, so the results depend only on the event and
 * on the scene.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "bridge/event_json.h"
#include "bridge/timeline/item_content.h"
#include "bridge/timeline/reactions.h"
#include "bridge/timeline/timeline_item.h"
#include "json_test_support.h"

namespace json = boost::json;
using namespace tovan::bridge;
using tovan::bridge::testing::js;

namespace {

// MediaFields parses this text again to form the expected sourceJson, so its spacing is free, but
// its url must match the mxcUri expected there.
constexpr std::string_view kEncryptedFile =
    R"({"url":"mxc://x.org/enc","key":{"kty":"oct","key_ops":["encrypt","decrypt"],"alg":"A256CTR","k":"qcHVMSgYg-71CauWBezXI5qkaRb0LuIy-Wx5kIaHMIA","ext":true},"iv":"X85+XgHN+HEAAAAAAAAAAA","hashes":{"sha256":"5qG4fFnbbVdlAB1Q72JDKwCagV6Dbkx9uds4rSak37c"},"v":"v2"})";

// Tests that pass no lookup run with a default-constructed one, so the builder has to cope with
// having no media cache. Malformed test text throws in js and never reaches the builder.
json::object content_for(std::string_view content_text, const CachedMediaLookup& lookup = {}) {
  return build_item_content(js(content_text), lookup);
}

}  // namespace

// A string filename names the item, even for text. For media the body then becomes the caption,
// but only if it differs from the filename: "look" beside "a.png" is a caption, "a.png" beside
// "a.png" gives null, and so does a body with no filename.
TEST(ItemContent, TextAndMediaKinds) {
  struct Case {
    std::string_view content, kind, media_kind, body, caption;
  };
  // A missing or non-string msgtype falls back to text. An m.file counts as Audio only when its
  // mimetype starts with exactly "audio/": "Audio/ogg" fails on case and "audio" on the missing
  // slash, so both stay File.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"msgtype":"m.text","body":"hi"})", "text", "", "hi", ""},
           {R"({"body":"hi"})", "text", "", "hi", ""},
           {R"({"msgtype":5,"body":"hi"})", "text", "", "hi", ""},
           {R"({"msgtype":"m.notice","body":"hi","filename":"f.txt"})", "text", "", "f.txt", ""},
           {R"({"msgtype":"m.image","body":"a.png","filename":"a.png","url":"mxc://x.org/a"})", "media", "Image",
            "a.png", "null"},
           {R"({"msgtype":"m.image","body":"look","filename":"a.png","url":"mxc://x.org/a"})", "media", "Image",
            "a.png", R"("look")"},
           {R"({"msgtype":"m.image","body":"a.png","url":"mxc://x.org/a"})", "media", "Image", "a.png", "null"},
           {R"({"msgtype":"m.image","body":"","filename":"a.png"})", "media", "Image", "a.png", R"("")"},
           {R"({"msgtype":"m.video","body":"v"})", "media", "Video", "v", "null"},
           {R"({"msgtype":"m.audio","body":"s"})", "media", "Audio", "s", "null"},
           {R"({"msgtype":"m.file","body":"s","info":{"mimetype":"audio/ogg"}})", "media", "Audio", "s", "null"},
           {R"({"msgtype":"m.file","body":"s","info":{"mimetype":"Audio/ogg"}})", "media", "File", "s", "null"},
           {R"({"msgtype":"m.file","body":"s","info":{"mimetype":"audio"}})", "media", "File", "s", "null"},
       }) {
    json::object content = content_for(c.content);
    EXPECT_EQ(content.at("kind"), c.kind) << c.content;
    EXPECT_EQ(content.at("body"), c.body) << c.content;
    if (c.kind == "text") {
      EXPECT_EQ(content.at("linkPreviews"), json::array());
      EXPECT_FALSE(content.contains("msgtype"));
    } else {
      EXPECT_EQ(content.at("mediaKind"), c.media_kind) << c.content;
      // The column holds JSON text, which keeps a null caption apart from an empty string. It is
      // parsed only in this branch because the text rows have no caption to parse.
      EXPECT_EQ(content.at("caption"), js(c.caption)) << c.content;
    }
  }
}

// Covers how each optional field behaves when it is absent, of the wrong type or out of range. The
// fallback differs by field: null, zero, an empty string, a default text, or no key at all.
TEST(ItemContent, MediaFields) {
  auto image = content_for(R"({"msgtype":"m.image","body":"a","url":"mxc://x.org/a","formatted_body":"<i>a</i>",
                               "info":{"w":800.5,"h":600,"size":-1,"mimetype":""}})");
  // Dimensions must be JSON integers: 800.5 becomes null while 600 passes. The negative size
  // becomes 0 rather than null, and the empty mimetype is kept as given, because the default type
  // applies only when none was sent.
  EXPECT_EQ(image.at("width"), nullptr);
  EXPECT_EQ(image.at("height"), 600);
  EXPECT_EQ(image.at("sizeBytes"), 0);
  EXPECT_EQ(image.at("contentType"), "");
  EXPECT_EQ(image.at("formattedCaption"), "<i>a</i>");
  EXPECT_EQ(image.at("mxcUri"), "mxc://x.org/a");
  EXPECT_EQ(image.at("isEncryptedAttachment"), false);
  EXPECT_EQ(image.at("sourceJson"), nullptr);
  EXPECT_FALSE(image.contains("isSticker"));
  // Even a whole number written as 800.0 is refused, since it parses as a double.
  EXPECT_EQ(content_for(R"({"msgtype":"m.image","info":{"w":800.0}})").at("width"), nullptr);

  // With no url beside it, the address comes from inside the file object. That whole object is
  // also handed on as sourceJson text.
  auto encrypted = content_for(std::string(R"({"msgtype":"m.image","body":"e","file":)") + std::string(kEncryptedFile) + "}");
  EXPECT_EQ(encrypted.at("mxcUri"), "mxc://x.org/enc");
  EXPECT_EQ(encrypted.at("isEncryptedAttachment"), true);
  EXPECT_EQ(encrypted.at("sourceJson"), tovan::base::write_compact(js(kEncryptedFile)));
  // The event has no info, so this is the default for an absent mimetype.
  EXPECT_EQ(encrypted.at("contentType"), "application/octet-stream");

  auto web = content_for(R"({"msgtype":"m.image","url":"https://example.org/a.png"})");
  EXPECT_EQ(web.at("mxcUri"), "");
  EXPECT_EQ(web.at("isEncryptedAttachment"), false);

  // Here the keys are missing altogether, even though info holds valid integers. Only the image
  // case above carries width and height.
  auto video = content_for(R"({"msgtype":"m.video","info":{"w":1,"h":2,"duration":3}})");
  EXPECT_FALSE(video.contains("width") || video.contains("height") || video.contains("durationMs"));
  auto audio = content_for(R"({"msgtype":"m.audio","info":{"duration":3000}})");
  EXPECT_EQ(audio.at("durationMs"), 3000);
  // The duration follows the msgtype, not the media kind: an "audio/x" mimetype makes an m.file
  // Audio, yet it gets no durationMs.
  auto file_audio = content_for(R"({"msgtype":"m.file","info":{"duration":3000,"mimetype":"audio/x"}})");
  EXPECT_FALSE(file_audio.contains("durationMs"));

  // HTML that is not a string gives null, with the key still present.
  auto text = content_for(R"({"msgtype":"m.text","formatted_body":5})");
  EXPECT_EQ(text.at("formattedBody"), nullptr);
  EXPECT_EQ(content_for(R"({"formatted_body":"<b>x</b>"})").at("formattedBody"), "<b>x</b>");
}

// The lookup records each question it gets, so the test can check both the path returned and which
// items asked for one.
TEST(ItemContent, LocalPathComesFromTheMediaCacheExceptForFiles) {
  std::vector<std::string> asked;
  CachedMediaLookup lookup = [&](std::string_view uri, std::string_view name, std::string_view type, bool encrypted) {
    asked.push_back(std::string(uri) + "|" + std::string(name) + "|" + std::string(type) + "|" +
                    (encrypted ? "enc" : "plain"));
    return std::optional<std::string>("/cache/file");
  };
  // Body and filename differ on purpose: the recorded question must hold "n.png", the name, and
  // not the caption "b".
  EXPECT_EQ(content_for(R"({"msgtype":"m.image","body":"b","filename":"n.png","url":"mxc://x.org/a","info":{"mimetype":"image/png"}})",
                        lookup)
                .at("localPath"),
            "/cache/file");
  // The mimetype makes this item Audio, but its msgtype is m.file, and that alone keeps it from
  // the cache.
  EXPECT_EQ(content_for(R"({"msgtype":"m.file","body":"b","url":"mxc://x.org/a","info":{"mimetype":"audio/ogg"}})", lookup)
                .at("localPath"),
            nullptr);
  // Exactly one entry is expected, so the m.file item must not have called the lookup at all. Its
  // null path is therefore not just an ignored answer.
  EXPECT_EQ(asked, std::vector<std::string>{"mxc://x.org/a|n.png|image/png|plain"});
}

// Counts go up for each event, while names are listed once per display name. A group may therefore
// show a higher count than it has names.
TEST(Reactions, GroupsCountsNamesAndOwnership) {
  // The twins are different users with the same display name, and Bob has no name, so he appears
  // by the local part of his ID.
  std::vector<PageMember> members{{"@alice:x", "Alice", std::nullopt}, {"@bob:x", std::nullopt, std::nullopt},
                                  {"@twin1:x", "Twin", std::nullopt}, {"@twin2:x", "Twin", std::nullopt}};
  // An empty sender leaves the key out of the event, which is how the test produces a reaction
  // without a sender.
  auto reaction = [](std::string_view sender, std::string_view target, std::string_view key) {
    json::object event{{"type", "m.reaction"},
                       {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", key}}}}}};
    if (!sender.empty()) event["sender"] = sender;
    return json::value(event);
  };
  ReactionIndex index;
  const std::optional<std::string> own = "@alice:x";
  // Alice's repeated thumb is counted twice: with Bob's it makes 3, but the names are only Alice
  // and bob. Carol is not among the members and still gets a name from her ID. An empty key forms
  // a group of its own.
  for (const json::value& event :
       {reaction("@alice:x", "$m", "👍"), reaction("@alice:x", "$m", "👍"), reaction("@bob:x", "$m", "👍"),
        reaction("@twin1:x", "$m", "😀"), reaction("@twin2:x", "$m", "😀"), reaction("@carol:x", "$m", "❤️"),
        reaction("", "$m", "a"), reaction("@bob:x", "$m", ""), reaction("@bob:x", "$other", "mxc://x.org/e")}) {
    aggregate_reactions(index, event, members, own);
  }
  // Events that are not counted.
  aggregate_reactions(index, js(R"({"type":"m.reaction","sender":"@bob:x","content":{"m.relates_to":{"rel_type":"m.annotation ","event_id":"$m","key":"x"}}})"), members, own);
  // This key is a number, and the next event names no target. Either one is enough for a reaction
  // to be skipped without an error.
  aggregate_reactions(index, js(R"({"type":"m.reaction","sender":"@bob:x","content":{"m.relates_to":{"rel_type":"m.annotation","event_id":"$m","key":5}}})"), members, own);
  aggregate_reactions(index, js(R"({"type":"m.reaction","content":{"m.relates_to":{"rel_type":"m.annotation","key":"k"}}})"), members, own);
  // The event need not even be an object; an array is passed over.
  aggregate_reactions(index, js("[1]"), members, own);
  // An annotation of another type counts too.
  aggregate_reactions(index, js(R"({"type":"x.custom","sender":"@bob:x","content":{"m.relates_to":{"rel_type":"m.annotation","event_id":"$m","key":"a"}}})"), members, own);

  // Groups come out ordered by the bytes of their key, not by arrival: the thumb came first but
  // stands fourth. The "a" group has 2 because the event without a sender counts as "unknown" and
  // Bob's custom-type annotation is added to it.
  json::array groups = reaction_groups(index.at("$m"));
  EXPECT_EQ(groups, js(R"([
    {"emoji":"","count":1,"isMine":false,"senderDisplayNames":["bob"]},
    {"emoji":"a","count":2,"isMine":false,"senderDisplayNames":["unknown","bob"]},
    {"emoji":"❤️","count":1,"isMine":false,"senderDisplayNames":["carol"]},
    {"emoji":"👍","count":3,"isMine":true,"senderDisplayNames":["Alice","bob"]},
    {"emoji":"😀","count":2,"isMine":false,"senderDisplayNames":["Twin"]}])"));
  EXPECT_EQ(index.at("$other").size(), 1u);

  // With no own user ID nothing can be mine, not even the reaction from Alice that counted as own
  // above.
  ReactionIndex signed_out;
  aggregate_reactions(signed_out, reaction("@alice:x", "$m", "👍"), members, std::nullopt);
  EXPECT_FALSE(signed_out.at("$m").at("👍").mine);
}

namespace {

// The context is built anew for each item() call, so changes a test makes to members or reactions
// take effect on the next call.
struct ItemScene {
  // One member for each profile case: full name with a cached avatar, neither name nor avatar, and
  // an empty name with an avatar the lookup below does not know.
  std::vector<PageMember> members{{"@alice:x", "Alice", "mxc://x.org/alice"}, {"@bob:x", std::nullopt, std::nullopt},
                                  {"@carol:x", "", "mxc://x.org/uncached"}};
  ReactionIndex reactions;
  CachedAvatarLookup cached_avatar = [](std::string_view uri) -> std::optional<std::string> {
    if (uri == "mxc://x.org/alice") return "/avatars/alice.img";
    return std::nullopt;
  };
  CachedMediaLookup cached_media;

  // The room counts as encrypted unless a test says otherwise, which is why isEncrypted is true
  // for plain messages below.
  json::object item(std::string_view event, bool undecryptable = false, bool encrypted_room = true,
                    bool store_damaged = false) {
    ItemContext context{"!room:x", members, reactions, encrypted_room, cached_avatar, cached_media};
    return build_timeline_item(undecryptable, js(event), context, store_damaged);
  }
};

}  // namespace

// Goes from a complete event to ever poorer ones, to show which values are copied and which are
// made up when the event lacks them.
TEST(TimelineItem, SenderIdentityTimeAndMarks) {
  ItemScene scene;
  ReactionGroupRecord like;
  like.count = 1;
  like.names = {"bob"};
  // Filed under the event's own ID; the item finds its reactions by that ID, so the two must
  // match.
  scene.reactions["$e"]["👍"] = like;
  auto item = scene.item(R"({"type":"m.room.message","event_id":"$e","sender":"@alice:x","origin_server_ts":5,
      "content":{"msgtype":"m.text","body":"hi","io.tovanchat.album_id":"album","m.relates_to":{"m.in_reply_to":{"event_id":""}}},
      "io.tovanchat.edited":true,"io.tovanchat.edit_timestamp":9})");
  // Pins the number of keys, so adding or removing an item field fails here until the count is
  // changed as well.
  EXPECT_EQ(item.size(), 14u);
  EXPECT_EQ(item.at("senderDisplayName"), "Alice");
  EXPECT_EQ(item.at("senderAvatarMxcUri"), "mxc://x.org/alice");
  EXPECT_EQ(item.at("senderAvatarPath"), "/avatars/alice.img");
  EXPECT_EQ(item.at("timestampUnixMs"), 5);
  // Describes the room and not the event, which is a readable m.room.message.
  EXPECT_EQ(item.at("isEncrypted"), true);
  EXPECT_EQ(item.at("visualGroupId"), "album");
  // An empty reply ID is still a string, so it is passed on as such and not turned into null.
  EXPECT_EQ(item.at("replyToEventId"), "");
  EXPECT_EQ(item.at("isEdited"), true);
  EXPECT_EQ(item.at("editTimestampUnixMs"), 9);
  EXPECT_EQ(item.at("roomId"), "!room:x");
  EXPECT_EQ(item.at("reactions").as_array().size(), 1u);

  // Has no sender and no event ID, a negative time, and "true" as a string. The time becomes 0,
  // and only a real boolean marks an item as edited.
  auto anonymous = scene.item(R"({"type":"m.room.message","content":{"body":"x"},"origin_server_ts":-1,
                                 "io.tovanchat.edited":"true"})");
  EXPECT_EQ(anonymous.at("senderId"), "@unknown:matrix");
  EXPECT_EQ(anonymous.at("senderDisplayName"), "unknown");
  EXPECT_EQ(anonymous.at("timestampUnixMs"), 0);
  EXPECT_EQ(anonymous.at("isEdited"), false);
  EXPECT_EQ(anonymous.at("editTimestampUnixMs"), 0);
  EXPECT_EQ(anonymous.at("reactions"), json::array());
  EXPECT_EQ(anonymous.at("replyToEventId"), nullptr);
  // An event without an ID gets a generated one: "$" followed by digits only. The length check
  // comes first and stops the test, so that indexing below is valid.
  const std::string id(anonymous.at("eventId").as_string());
  ASSERT_GT(id.size(), 1u);
  EXPECT_EQ(id[0], '$');
  EXPECT_EQ(id.find_first_not_of("0123456789", 1), std::string::npos) << id;

  auto bob = scene.item(R"({"type":"m.room.message","sender":"@bob:x","content":{"tovanchat_visual_group_id":"g"}})");
  EXPECT_EQ(bob.at("senderDisplayName"), "bob");
  EXPECT_EQ(bob.at("senderAvatarMxcUri"), nullptr);
  EXPECT_EQ(bob.at("senderAvatarPath"), nullptr);
  // This key is read when the album ID is absent.
  EXPECT_EQ(bob.at("visualGroupId"), "g");
  // An empty display name counts as a name, so the local part is not used. An album ID of the
  // wrong type gives null: its presence alone stops the fallback to the second key that worked for
  // Bob.
  auto carol = scene.item(R"({"type":"m.room.message","sender":"@carol:x",
                             "content":{"io.tovanchat.album_id":5,"tovanchat_visual_group_id":"g"}})");
  EXPECT_EQ(carol.at("senderDisplayName"), "");
  // The address is reported even when the avatar is not cached; only the local path becomes null.
  EXPECT_EQ(carol.at("senderAvatarMxcUri"), "mxc://x.org/uncached");
  EXPECT_EQ(carol.at("senderAvatarPath"), nullptr);
  EXPECT_EQ(carol.at("visualGroupId"), nullptr);
  // A sender outside the member list, an event with no content and an unencrypted room still make
  // an item.
  auto stranger = scene.item(R"({"type":"m.room.message","sender":"@dave:y"})", false, false);
  EXPECT_EQ(stranger.at("senderDisplayName"), "dave");
  EXPECT_EQ(stranger.at("isEncrypted"), false);
}

// The undecryptable flag is decided before the event is looked at: it turns a readable text, and
// even a null event, into "encrypted". Without it the event type chooses the kind.
TEST(TimelineItem, ContentKindByEvent) {
  struct Case {
    std::string_view event;
    bool undecryptable;
    std::string_view kind, detail;
  };
  // A poll without a question is shown as "Poll". In the membership row the name comes from
  // state_key, "@bob:x", since the event has no sender, and Bob's missing display name makes it
  // "bob".
  for (const auto& c : std::initializer_list<Case>{
           {R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"hi"}})", false, "text", "hi"},
           {R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"hi"}})", true, "encrypted",
            "Encrypted message"},
           {R"({"type":"m.room.encrypted","content":{}})", false, "encrypted", "Encrypted message"},
           {R"({"type":"m.sticker","content":{"msgtype":"m.file","body":"cat","url":"mxc://x.org/s"}})", false,
            "media", "cat"},
           {R"({"type":"m.poll.start","content":{"m.poll":{"question":{"m.text":"Q?"}}}})", false, "poll", "Q?"},
           {R"({"type":"org.matrix.msc3381.poll.start","content":{}})", false, "poll", "Poll"},
           {R"({"type":"m.room.topic","state_key":"","content":{"topic":"t"}})", false, "roomState",
            "Room topic changed"},
           {R"({"type":"m.room.member","state_key":"@bob:x","content":{"membership":"join"}})", false, "member",
            "bob joined the room"},
           {R"({"type":"m.call.invite","content":{}})", false, "unsupported", "Unsupported event: m.call.invite"},
           {R"("not an object")", false, "unsupported", "Unsupported event: unknown"},
           {R"(null)", true, "encrypted", "Encrypted message"},
       }) {
    ItemScene scene;
    auto item = scene.item(c.event, c.undecryptable);
    const json::object& content = item.at("content").as_object();
    EXPECT_EQ(content.at("kind"), c.kind) << c.event;
    EXPECT_EQ(content.at("body"), c.detail) << c.event;
    if (c.kind == "unsupported") {
      EXPECT_EQ(content.at("reason"), "Tovan Chat does not render this event type yet.");
    }
  }
  ItemScene scene;
  // As a plain message this m.file without a mimetype would be a File; the sticker type overrides
  // that and makes it an Image.
  auto sticker = scene.item(R"({"type":"m.sticker","content":{"msgtype":"m.file","body":"cat"}})");
  EXPECT_EQ(sticker.at("content").at("mediaKind"), "Image");
  EXPECT_EQ(sticker.at("content").at("isSticker"), true);
  auto poll_event = R"({"type":"m.poll.start","event_id":"$p","content":{"m.poll":{}}})";
  auto poll = scene.item(poll_event);
  // The complete event is carried as compact text, not only its content.
  EXPECT_EQ(poll.at("content").at("json"), tovan::base::write_compact(js(poll_event)));
  EXPECT_EQ(poll.at("content").at("roomId"), "!room:x");
  auto encrypted = scene.item(R"({"type":"m.room.encrypted"})");
  EXPECT_EQ(encrypted.at("content"), js(R"({"kind":"encrypted","body":"Encrypted message",
      "reason":"This event needs Matrix E2EE recovery or device verification before it can be decrypted.",
      "recoveryKeyRequired":true})"));
  // The store could not check the message: the item says so and asks for no recovery.
  for (const bool undecryptable : {true, false}) {
    // Damage changes the text only together with the undecryptable flag. Without the flag, the
    // m.room.encrypted event gets the usual recovery content, the same as above.
    auto damaged = scene.item(R"({"type":"m.room.encrypted","content":{}})", undecryptable, true, true);
    EXPECT_EQ(damaged.at("content"), undecryptable ? js(R"({"kind":"encrypted","body":"Encrypted message",
        "reason":"This device's encryption store is damaged, so this message cannot be decrypted here.",
        "recoveryKeyRequired":false})")
                                                   : encrypted.at("content"))
        << undecryptable;
  }
}

// Any break on the path to the ID, such as a missing key, a number or a string in place of an
// object, yields no target instead of an exception.
TEST(TimelineItem, ReplyTarget) {
  EXPECT_EQ(reply_target_of(js(R"({"content":{"m.relates_to":{"m.in_reply_to":{"event_id":"$q"}}}})")), "$q");
  EXPECT_EQ(reply_target_of(js(R"({"content":{"m.relates_to":{"m.in_reply_to":{}}}})")), std::nullopt);
  EXPECT_EQ(reply_target_of(js(R"({"content":{"m.relates_to":{"m.in_reply_to":{"event_id":5}}}})")), std::nullopt);
  EXPECT_EQ(reply_target_of(js(R"({"content":{"m.relates_to":"x"}})")), std::nullopt);
}

// The body and the HTML are stripped independently, so one may lose its quote while the other
// stays whole.
TEST(TimelineItem, ReplyShowsOnlyItsOwnTextWithoutTheQuotedFallback) {
  struct Case {
    std::string_view content, body, formatted;
  };
  // A bare key and value without outer braces, so that it can be joined after a row's content with
  // a comma.
  constexpr std::string_view kReply = R"("m.relates_to":{"m.in_reply_to":{"event_id":"$orig"}})";
  // Leading lines that start with ">" go, then one empty line if there is one: two quoted lines
  // and a gap leave "the reply". The HTML block is cut only if it opens the text and is closed, so
  // the later block and the unclosed one both stay.
  for (const auto& c : std::initializer_list<Case>{
           // What older clients send: the quoted original, an empty line, then the reply.
           {R"("body":"> <@bob:x> original text\n> second line\n\nthe reply",
               "formatted_body":"<mx-reply><blockquote><a href=\"https://matrix.to/#/!r/$orig\">In reply to</a> original text</blockquote></mx-reply>the <b>reply</b>")",
            "the reply", R"("the <b>reply</b>")"},
           // A reply without a fallback is left as it is, quotes of its own included.
           {R"("body":"the reply\n> not a fallback","formatted_body":"<p>x</p><mx-reply>y</mx-reply>")",
            "the reply\n> not a fallback", R"("<p>x</p><mx-reply>y</mx-reply>")"},
           {R"("body":"> <@bob:x> only a quote")", "", "null"},
           {R"("body":"> <@bob:x> q\nno blank line","formatted_body":"<mx-reply>never closed")", "no blank line",
            R"("<mx-reply>never closed")"},
       }) {
    ItemScene scene;
    // Each row holds just the inside of the content object, so it must not end with a comma of its
    // own.
    const std::string event = std::string(R"({"type":"m.room.message","sender":"@alice:x","content":{"msgtype":"m.text",)") +
                              std::string(c.content) + "," + std::string(kReply) + "}}";
    auto item = scene.item(event);
    EXPECT_EQ(item.at("replyToEventId"), "$orig") << c.content;
    EXPECT_EQ(item.at("content").at("body"), c.body) << c.content;
    EXPECT_EQ(item.at("content").at("formattedBody"), js(c.formatted)) << c.content;
  }
  // Without a reply relation a message that begins with a quote keeps it.
  ItemScene scene;
  auto quote = scene.item(R"({"type":"m.room.message","content":{"body":"> <@bob:x> said\n\nthis",
                              "formatted_body":"<mx-reply>q</mx-reply>this"}})");
  EXPECT_EQ(quote.at("content").at("body"), "> <@bob:x> said\n\nthis");
  EXPECT_EQ(quote.at("content").at("formattedBody"), "<mx-reply>q</mx-reply>this");
  // A media reply's caption loses the quote the same way.
  auto media = scene.item(std::string(R"({"type":"m.room.message","content":{"msgtype":"m.image","filename":"a.png",
      "body":"> <@bob:x> look\n\nnice","url":"mxc://x.org/a",)") + std::string(kReply) + "}}");
  // The filename differs from the body, so the body is the caption, and what is left after the
  // quote is "nice".
  EXPECT_EQ(media.at("content").at("caption"), "nice");
}
