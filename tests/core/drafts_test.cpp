// Drafts, composer emoji, edits and attachment previews through the command channel.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/uuid.h"
#include "core/account_commands.h"
#include "core/attachment_staging.h"
#include "core/command_dispatch.h"
#include "core/drafts.h"
#include "core/images.h"
#include "core/presentation.h"
#include "tests/core/core_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

constexpr std::string_view kRoom = "!room:example.org";

// Adds one helper to the account fixture. The tests send commands as the client would, then read
// the vault file or the recorded bridge calls to see what was stored or sent on.
class Drafts : public InstalledAccount {
 protected:
  // The pack is fixed, and hashed_key hashes the same room and key, so the two have to change
  // together. A null editing value means that no message is being edited.
  base::Result<json::value> register_image(std::string_view shortcode, std::string_view mxc,
                                           json::value editing = nullptr) {
    return command("registerEmoji",
                   json::object{{"roomId", kRoom},
                                {"image", json::object{{"shortcode", shortcode}, {"mxcUri", mxc}, {"body", "pic"}}},
                                {"pack", json::object{{"roomId", "!packs:h"}, {"key", "set"}}},
                                {"editingEventId", editing}});
  }
};

json::value parsed(std::string_view text) { return json::parse(text); }

// Computes the expected key on its own: the first 8 hex digits of a SHA-256 over pack room, pack
// key and image address. The shortcode is not hashed and only stands before the slash, as in
// :blob/ followed by the digits and a colon.
std::string hashed_key(std::string_view shortcode, std::string_view mxc) {
  std::string identity = "!packs:h";
  // Added as a character, because appending the literal "\0" would add nothing. The zero bytes
  // keep the fields apart; without them "ab" with "c" and "a" with "bc" would hash alike.
  identity += '\0';
  identity += "set";
  identity += '\0';
  identity += mxc;
  return ":" + std::string(shortcode) + "/" + base::hex_encode(base::sha256(std::string_view(identity))).substr(0, 8) +
         ":";
}

TEST_F(Drafts, SaveDraftStoresOrRemovesTheRoomsDraft) {
  const json::value draft = parsed(R"({"text":"hello","attachments":[],"replyId":null,"revision":1,"extra":true})");
  ASSERT_TRUE(command("saveDraft", json::object{{"roomId", kRoom}, {"draft", draft}}));
  EXPECT_EQ(vault_file().at("drafts").at(kRoom), draft);  // kept whole

  struct Case {
    std::string name;
    json::value draft;
    bool kept;
  };
  // Blank text alone removes the draft, while a reply or a non-empty attachment list keeps it.
  // Members of the wrong type count as empty, so text 5 with attachments "x" is removed too.
  for (const auto& [name, next, kept] : std::vector<Case>{
           {"blank text", parsed(R"({"text":" \n\t","attachments":[],"replyId":null,"revision":2})"), false},
           {"no draft", nullptr, false},
           {"not an object", json::value(3), false},
           {"blank text with a reply", parsed(R"({"text":" ","attachments":[],"replyId":"$e","revision":2})"), true},
           {"blank text with an attachment", parsed(R"({"text":"","attachments":[{}],"replyId":null})"), true},
           {"text of another type", parsed(R"({"text":5,"attachments":"x","replyId":null})"), false}}) {
    // Each row starts from a saved draft, so a false in kept means that the draft was really
    // removed and not merely never stored.
    ASSERT_TRUE(command("saveDraft", json::object{{"roomId", kRoom}, {"draft", draft}}));
    set_vault_member("draftEmoji", json::object{{kRoom, parsed(R"({":a:":{}})")}, {"!other:h", json::object()}});
    json::object payload{{"roomId", kRoom}};
    // The null row leaves the member out altogether, so a missing draft also removes the stored
    // one.
    if (!next.is_null()) payload["draft"] = next;
    ASSERT_TRUE(command("saveDraft", payload)) << name;
    json::value file = vault_file();
    EXPECT_EQ(file.at("drafts").as_object().contains(kRoom), kept) << name;
    // The room's emoji map goes and stays with its draft, as a map without a draft would serve no
    // text. The other room's map is there to catch a removal that clears too much.
    EXPECT_EQ(file.at("draftEmoji").as_object().contains(kRoom), kept) << name;
    EXPECT_TRUE(file.at("draftEmoji").as_object().contains("!other:h")) << name;
  }
}

TEST_F(Drafts, SaveDraftChecksRoomTextLimitAndStore) {
  auto with_text = [](std::size_t bytes) {
    return json::object{{"roomId", kRoom}, {"draft", json::object{{"text", std::string(bytes, 'a')}}}};
  };
  // The limit is 131,072 bytes (128 times 1024) and is itself allowed; one byte more is refused.
  EXPECT_EQ(text_of(command("saveDraft", with_text(131'072))), "<ok>");
  EXPECT_EQ(text_of(command("saveDraft", with_text(131'073))), "Draft exceeds the text limit");
  // The refused save left the earlier draft alone instead of cutting or removing it.
  EXPECT_EQ(vault_file().at("drafts").at(kRoom).at("text").as_string().size(), 131'072u);
  EXPECT_EQ(text_of(command("saveDraft", json::object{{"draft", nullptr}})), "roomId is required");
  // Puts an array where an object belongs. Saving and removing both have to refuse it rather than
  // replace it.
  set_vault_member("drafts", json::array());
  EXPECT_EQ(text_of(command("saveDraft", with_text(3))), "Invalid draft store");
  EXPECT_EQ(text_of(command("saveDraft", json::object{{"roomId", kRoom}})), "Invalid draft store");
  // Raising the epoch makes the fixture's account out of date. The drafts member is still the
  // broken array, so getting the account error shows that the epoch is checked before the store.
  app->epoch.fetch_add(1);
  EXPECT_EQ(text_of(core::save_draft(*app, *account, json::object{{"text", "x"}}, kRoom)),
            "The active account changed; obsolete operation discarded");
}

// The first image to use a shortcode gets the plain key; another image with the same shortcode
// gets a hashed one, so both can stand in one draft.
TEST_F(Drafts, RegisterEmojiGivesPlainOrHashedKeys) {
  auto first = register_image("blob", "mxc://h/a");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, json::value(":blob:"));
  auto second = register_image("blob", "mxc://h/b");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, json::value(hashed_key("blob", "mxc://h/b")));
  EXPECT_EQ(*register_image("blob", "mxc://h/a"), json::value(":blob:"));
  EXPECT_EQ(*register_image("blob", "mxc://h/b"), *second);  // the same image keeps its key
  const json::value map = vault_file().at("draftEmoji").at(kRoom);
  // Registering the two images again reused their keys, so there are four calls but only two
  // entries.
  EXPECT_EQ(map.as_object().size(), 2u);
  EXPECT_EQ(map.at(":blob:"), parsed(R"({"description":"pic","mxcUri":"mxc://h/a","shortcode":"blob"})"));
  EXPECT_EQ(map.at(second->as_string()).at("mxcUri"), json::value("mxc://h/b"));

  // Without a pack the hash covers empty pack fields.
  auto no_pack = command("registerEmoji", json::object{{"roomId", kRoom},
                                                       {"image", json::object{{"shortcode", "blob"}, {"mxcUri", "mxc://h/c"}}}});
  std::string identity("\0\0mxc://h/c", 11);
  EXPECT_EQ(*no_pack, json::value(":blob/" + base::hex_encode(base::sha256(std::string_view(identity))).substr(0, 8) + ":"));
  // The image came without a body, which is stored as a null description and not left out.
  EXPECT_EQ(vault_file().at("draftEmoji").at(kRoom).at(no_pack->as_string()).at("description"), nullptr);
}

TEST_F(Drafts, RegisterEmojiRefusesBadImages) {
  struct Case {
    json::value payload;
    std::string expected;
  };
  auto with_image = [](json::value image) { return json::object{{"roomId", kRoom}, {"image", std::move(image)}}; };
  // An image that is no object gets the same answer as a missing one. A shortcode may have 100
  // characters but not 101, and a space, a colon or a non-ASCII letter is refused.
  for (const auto& [payload, expected] : std::vector<Case>{
           {json::object{{"image", json::object{{"shortcode", "a"}, {"mxcUri", "mxc://h/a"}}}}, "roomId is required"},
           {json::object{{"roomId", kRoom}}, "shortcode is required"},
           {with_image("x"), "shortcode is required"},
           {with_image(json::object{{"shortcode", 1}, {"mxcUri", "mxc://h/a"}}), "shortcode is required"},
           {with_image(json::object{{"shortcode", ""}, {"mxcUri", "mxc://h/a"}}), "Invalid emoji shortcode"},
           {with_image(json::object{{"shortcode", std::string(101, 'a')}, {"mxcUri", "mxc://h/a"}}),
            "Invalid emoji shortcode"},
           {with_image(json::object{{"shortcode", "a b"}, {"mxcUri", "mxc://h/a"}}), "Invalid emoji shortcode"},
           {with_image(json::object{{"shortcode", "caf\u00e9"}, {"mxcUri", "mxc://h/a"}}), "Invalid emoji shortcode"},
           {with_image(json::object{{"shortcode", "a:b"}, {"mxcUri", "mxc://h/a"}}), "Invalid emoji shortcode"},
           {with_image(json::object{{"shortcode", "ok"}}), "mxcUri is required"},
           {with_image(json::object{{"shortcode", "ok"}, {"mxcUri", "https://h/a"}}), "Invalid custom emoji reference"},
           {with_image(json::object{{"shortcode", std::string(100, 'Z')}, {"mxcUri", "mxc://h/a"}}),
            ":" + std::string(100, 'Z') + ":"}}) {
    auto result = command("registerEmoji", payload);
    // Success gives the key and failure the error text, so one expected column serves both, as in
    // the last row.
    EXPECT_EQ(result ? std::string(result->as_string()) : result.error(), expected) << json::serialize(payload);
  }
}

TEST_F(Drafts, ADraftHoldsAtMost128Emoji) {
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(register_image("e" + std::to_string(i), "mxc://h/" + std::to_string(i)));
  }
  EXPECT_EQ(text_of(register_image("new", "mxc://h/new")), "This draft already uses 128 custom emoji");
  // The limit counts keys, not images: e0 already uses this image, but under another shortcode it
  // would need an entry of its own.
  EXPECT_EQ(text_of(register_image("blob", "mxc://h/0")), "This draft already uses 128 custom emoji");
  auto again = register_image("e5", "mxc://h/other");  // a new hashed key is still a new key
  EXPECT_EQ(text_of(again), "This draft already uses 128 custom emoji");
  // The same shortcode and image lead back to the existing key, so a full draft still accepts it.
  auto replaced = register_image("e5", "mxc://h/5");
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, json::value(":e5:"));
}

TEST_F(Drafts, EditingKeepsTheMessagesOwnEmojiApart) {
  // The message being edited shows :blob: as image A.
  const json::value own = parsed(R"({":blob:":{"mxcUri":"mxc://h/a","shortcode":"blob"}})");
  const std::string html = *core::render_message_html("hi :blob:", own);
  // The message has to be in the history first, since its own emoji are found there through the
  // editing event ID.
  ASSERT_TRUE(core::merge_into_history(*app, *account,
                                       json::object{{"roomId", kRoom}, {"eventId", "$edited"}, {"kind", "message"},
                                                    {"body", "hi :blob:"}, {"formattedBody", html},
                                                    {"senderId", "@alice:example.org"}}));
  // The draft's own map is still empty, so only the edited message can have taken :blob: and
  // forced the hashed key.
  auto picked = register_image("blob", "mxc://h/b", json::value("$edited"));
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, json::value(hashed_key("blob", "mxc://h/b")));
  // Image A itself keeps the plain key; an unknown edited message gives no conflict.
  EXPECT_EQ(*register_image("blob", "mxc://h/a", json::value("$edited")), json::value(":blob:"));
  EXPECT_EQ(*register_image("other", "mxc://h/x", json::value("$unknown")), json::value(":other:"));

  // The edit is rendered with the message's own emoji first, then the draft's.
  set_vault_member("draftEmoji",
                   json::object{{kRoom, parsed(R"({":blob:":{"mxcUri":"mxc://h/b","shortcode":"blob"},
                                                  ":new:":{"mxcUri":"mxc://h/n","shortcode":"new"}})")}});
  // The draft map set just above now gives :blob: to image B, while the message has it as image A.
  // The stub only answers; what was sent is read from the recorded calls.
  bridge->on("editMessage", [](const json::value&) -> base::Result<json::value> {
    return json::value(json::object{{"eventId", "$edit"}});
  });
  auto edited = command("editMessage", json::object{{"roomId", kRoom},
                                                    {"eventId", "$edited"},
                                                    {"body", "now :blob: :new:"},
                                                    {"transactionId", "t1"},
                                                    {"formattedBody", "<script>x</script>"}});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(*edited, parsed(R"({"eventId":"$edit"})"));
  // Registering emoji made no bridge calls, so the edit is the only one. The check also has to
  // stop the test before the first call is read.
  ASSERT_EQ(bridge->calls().size(), 1u);
  const json::value sent = bridge->calls()[0].payload;
  const std::string body = std::string(sent.at("formattedBody").as_string());
  // The message's own :blob: wins over the draft's, so A is there and B is not, while :new: can
  // only come from the draft.
  EXPECT_NE(body.find("mxc://h/a"), std::string::npos) << body;
  EXPECT_NE(body.find("mxc://h/n"), std::string::npos) << body;
  EXPECT_EQ(body.find("mxc://h/b"), std::string::npos) << body;
  // The HTML passed in by the caller is not sent on; the formatted body is rendered from the plain
  // body.
  EXPECT_EQ(body.find("script"), std::string::npos) << body;
  EXPECT_EQ(sent.at("transactionId"), json::value("t1"));
}

TEST_F(Drafts, EditMessageChecksItsPayloadAndTheAccount) {
  // The first three rows would show this text if they got as far as the bridge, so their own
  // errors prove that they are refused earlier. The last row gets there and passes the bridge's
  // error on unchanged.
  bridge->fail("editMessage", "Room is not joined or is unavailable: !room:example.org");
  struct Case {
    json::object payload;
    std::string expected;
  };
  for (const auto& [payload, expected] : std::vector<Case>{
           {{{"eventId", "$e"}, {"body", "x"}}, "roomId is required"},
           {{{"roomId", kRoom}, {"body", "x"}}, "eventId is required"},
           {{{"roomId", kRoom}, {"eventId", "$e"}}, "body is required"},
           {{{"roomId", kRoom}, {"eventId", "$e"}, {"body", "x"}},
            "Room is not joined or is unavailable: !room:example.org"}}) {
    EXPECT_EQ(text_of(command("editMessage", payload)), expected);
  }
  // Changes the account while the request is running. The bridge reports success, but the answer
  // belongs to the old epoch and has to be dropped.
  bridge->on("editMessage", [&](const json::value&) -> base::Result<json::value> {
    app->epoch.fetch_add(1);
    return json::value(json::object{{"eventId", "$edit"}});
  });
  EXPECT_EQ(text_of(command("editMessage", json::object{{"roomId", kRoom}, {"eventId", "$e"}, {"body", "x"}})),
            "The active account changed; obsolete operation discarded");
}

TEST_F(Drafts, AttachmentPreviewAnswersAPngDataUrl) {
  core::Image image;
  image.width = 640;
  image.height = 480;
  image.channels = 3;
  // One grey value for every sample: 640 times 480 times 3 gives 921,600 bytes, matching the size
  // and channels set above.
  image.pixels.assign(640 * 480 * 3, 200);
  const std::string png = *core::encode_png(image);
  auto record = core::stage_pasted_attachment(*app, "shot.png", base::as_bytes(png), account->epoch);
  ASSERT_TRUE(record) << record.error();
  auto preview = command("attachmentPreview", json::object{{"id", record->at("id")}});
  ASSERT_TRUE(preview) << preview.error();
  const std::string url(preview->as_string());
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  auto decoded = base::decode_base64(url.substr(prefix.size()));
  ASSERT_TRUE(decoded);
  auto size = core::read_image_size(base::to_string(*decoded));
  ASSERT_TRUE(size) << size.error();
  // The preview is half as wide and half as high as the 640 by 480 original, so its proportions
  // are kept.
  EXPECT_EQ(size->width, 320u);
  EXPECT_EQ(size->height, 240u);

  auto text = core::stage_pasted_attachment(*app, "notes.txt", base::as_bytes("not a picture"), account->epoch);
  ASSERT_TRUE(text);
  // Staging accepts a file that is no picture; only the preview fails. The expected text comes
  // from the preview function itself, so its wording is not repeated here.
  EXPECT_EQ(text_of(command("attachmentPreview", json::object{{"id", text->at("id")}})),
            text_of(core::prepare_attachment_preview("not a picture")));
  // A well-formed but newly made ID passes the format check, so its row tests the lookup, while
  // "not-a-uuid" stops earlier.
  const std::string missing = base::create_uuid_v4()->to_string();
  for (const auto& [payload, expected] : std::vector<std::pair<json::object, std::string>>{
           {{{"id", 5}}, "id is required"},
           {{{"id", "not-a-uuid"}}, "Invalid attachment ID"},
           {{{"id", missing}}, "Staged attachment is no longer available"}}) {
    EXPECT_EQ(text_of(command("attachmentPreview", payload)), expected);
  }
  // Comes last because the lock stays broken. The same attachment gave a preview above, so the
  // error can only come from the lock.
  break_lock(app->attachment_previews);
  EXPECT_EQ(text_of(command("attachmentPreview", json::object{{"id", record->at("id")}})),
            "Attachment previews unavailable");
}

}  // namespace
}  // namespace tovan::testing
