// The outbox on the scripted bridge: what enqueue stores, how delivery lays a message out in
// Matrix contents, what a retry sends after a failure, how a discard stops a delivery, and when
// the composer draft goes.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/uuid.h"
#include "core/account_commands.h"
#include "core/attachment_staging.h"
#include "core/outbox.h"
#include "core/presentation.h"
#include "tests/core/core_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

// The fixture's enqueue helper fills this in when a payload names no room.
constexpr std::string_view kRoom = "!room:example.org";

// Wraps the installed account with helpers for the usual path: stage a file, enqueue a message,
// script the bridge's answer, then run "retryOutbox", the command these tests use to start a
// delivery. Tests look at the vault both in memory through vault_member() and as saved through
// vault_file().
class Outbox : public InstalledAccount {
 protected:
  // A staged file of `bytes` named `name`; its record as the interface keeps it.
  json::object stage(std::string_view name, std::string_view bytes) {
    // The file is staged under the account's current epoch. On failure the helper records the
    // error and returns an empty object, so the test goes on to its own checks without reading a
    // missing result.
    auto record = core::stage_pasted_attachment(*app, name, base::as_bytes(bytes), account->epoch);
    EXPECT_TRUE(record) << record.error();
    return record ? *record : json::object();
  }

  // Takes a copy while the vault is held, so the result stays valid after the lock is released. A
  // key that does not exist throws.
  json::value vault_member(std::string_view key) {
    return account->vault.with([&](core::AccountVault& vault) { return vault.features.at(key); }).value();
  }

  // Returns null when the command fails; a caller that goes on to read members should first check
  // that it got an object.
  json::value enqueue(json::object payload) {
    if (!payload.contains("roomId")) payload["roomId"] = kRoom;
    auto entry = command("enqueue", std::move(payload));
    EXPECT_TRUE(entry) << entry.error();
    return entry ? *entry : json::value();
  }
  std::string id_of(const json::value& entry) { return std::string(entry.at("id").as_string()); }

  // Every send succeeds with "$<transaction ID>" as its event ID.
  void answer_sends() {
    // Deriving the event ID from the transaction ID lets a test tell which part an answer belongs
    // to: the part "<id>-text" gets "$<id>-text".
    bridge->on_send([](const json::value& payload, const std::optional<base::Bytes>&) -> base::Result<json::value> {
      return json::value(json::object{{"eventId", "$" + std::string(payload.at("transactionId").as_string())}});
    });
  }
};

json::value parsed(std::string_view text) { return json::parse(text); }

// Each payload breaks one rule, and the exact error text shows which check caught it. Afterwards
// the outbox must still be empty, both in memory and as saved.
TEST_F(Outbox, EnqueueRefusesInvalidMessagesAndStoresNothing) {
  const json::object text_file = stage("notes.txt", "four");
  json::object wrong_size = text_file;
  // The staged file holds 4 bytes, so a claim of 5 contradicts it.
  wrong_size["sizeBytes"] = 5;
  json::object negative_size = text_file;
  negative_size["sizeBytes"] = -4;
  json::object fraction_size = text_file;
  // 4.0 equals the true size, but it is stored as a floating-point number and is refused: a size
  // must be an integer.
  fraction_size["sizeBytes"] = 4.0;
  json::object not_staged = text_file;
  // A well-formed ID that no staged file has. It passes the ID check and fails only when the file
  // is looked up.
  not_staged["id"] = base::create_uuid_v4()->to_string();
  json::array too_many;
  // One more than the 100 attachments a message may have.
  for (int i = 0; i < 101; ++i) too_many.push_back(text_file);
  struct Case {
    json::object payload;
    std::string expected;
  };
  // Text or attachments of the wrong type count as absent, which is why 5 and "x" together give
  // the empty-message error. The ideographic space U+3000 counts as blank as well. In the size
  // mismatch case a valid attachment comes first, so one bad attachment refuses the whole message.
  for (const auto& [payload, expected] : std::vector<Case>{
           {{{"text", "hi"}}, "roomId is required"},
           {{{"roomId", 7}, {"text", "hi"}}, "roomId is required"},
           {{{"roomId", kRoom}}, "Cannot send an empty message"},
           {{{"roomId", kRoom}, {"text", " \t\n\u3000"}}, "Cannot send an empty message"},
           {{{"roomId", kRoom}, {"text", 5}, {"attachments", "x"}}, "Cannot send an empty message"},
           {{{"roomId", kRoom}, {"text", std::string(131'073, 'a')}}, "Message exceeds the size limit"},
           {{{"roomId", kRoom}, {"attachments", too_many}}, "Message exceeds the size limit"},
           {{{"roomId", kRoom}, {"attachments", json::array{json::object{{"fileName", "a"}}}}}, "id is required"},
           {{{"roomId", kRoom}, {"attachments", json::array{json::object{{"id", "not-a-uuid"}}}}},
            "Invalid attachment ID"},
           {{{"roomId", kRoom}, {"attachments", json::array{text_file, wrong_size}}}, "Staged attachment size mismatch"},
           {{{"roomId", kRoom}, {"attachments", json::array{negative_size}}}, "Invalid attachment size"},
           {{{"roomId", kRoom}, {"attachments", json::array{fraction_size}}}, "Invalid attachment size"},
           {{{"roomId", kRoom}, {"attachments", json::array{not_staged}}}, "No such file or directory"}}) {
    // The payload is cut to 200 characters in a failure message, since some cases hold over
    // 131,000.
    EXPECT_EQ(text_of(command("enqueue", payload)), expected) << json::serialize(payload).substr(0, 200);
  }
  EXPECT_EQ(vault_member("outbox"), json::object());
  EXPECT_EQ(vault_file().at("outbox"), json::object());
}

// The counterpart of the refusals above: exactly 131,072 bytes of text and exactly 100 attachments
// are accepted, while one more of either is not.
TEST_F(Outbox, EnqueueLimitsAreInclusive) {
  const json::object text_file = stage("notes.txt", "four");
  json::array hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(text_file);
  auto long_text = command("enqueue", json::object{{"roomId", kRoom}, {"text", std::string(131'072, 'a')}});
  EXPECT_TRUE(long_text) << long_text.error();
  auto many = command("enqueue", json::object{{"roomId", kRoom}, {"attachments", hundred}});
  ASSERT_TRUE(many) << many.error();
  // There is no text, so there is no text part. The same staged file listed 100 times still gives
  // 100 parts, as repeated attachments are not merged.
  EXPECT_EQ(many->at("parts").as_array().size(), 100u);
  EXPECT_EQ(vault_file().at("outbox").as_object().size(), 2u);
}

// The parts and their transaction IDs are settled when the message is enqueued, not when it is
// sent. That is what lets a later retry repeat a part under the same ID.
TEST_F(Outbox, EnqueueLaysOutPartsWithFixedTransactionIds) {
  const json::object first = stage("first.txt", "one");
  const json::object second = stage("second.txt", "two");
  // The same attachment named in braces and upper case: the part uses the canonical forms.
  json::object braced = second;
  std::string upper = "{" + std::string(second.at("id").as_string()) + "}";
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  braced["id"] = upper;
  // Transaction IDs use the 32 digits without hyphens, while attachmentId uses the hyphenated
  // form, so both are derived from the parsed ID.
  const std::string first_digits = base::parse_uuid(first.at("id").as_string())->to_simple();
  const std::string second_digits = base::parse_uuid(second.at("id").as_string())->to_simple();
  struct Case {
    std::string text;
    json::array attachments;
    std::vector<std::string> parts;  // "text" or the attachment's 32 digits
  };
  // A single attachment carries the text as its caption, so "hello" with one file gives one part.
  // With two files the text becomes a part of its own and goes first. Only an empty text is left
  // out: three spaces beside two files still make a text part.
  for (const auto& [text, attachments, expected] : std::vector<Case>{
           {"hello", {}, {"text"}},
           {"hello", {first}, {first_digits}},
           {"", {first}, {first_digits}},
           {"hello", {first, braced}, {"text", first_digits, second_digits}},
           {"", {first, second}, {first_digits, second_digits}},
           {"   ", {first, second}, {"text", first_digits, second_digits}}}) {
    json::value entry = enqueue({{"text", text}, {"attachments", attachments}});
    ASSERT_TRUE(entry.is_object());
    const std::string id = id_of(entry);
    // Parsing alone would accept other spellings. The length and the round trip through
    // to_simple() require lower-case digits without hyphens or braces.
    EXPECT_TRUE(base::parse_uuid(id) && id.size() == 32 && base::parse_uuid(id)->to_simple() == id) << id;
    EXPECT_EQ(id[12], '4') << id;  // version 4
    const json::array& parts = entry.at("parts").as_array();
    ASSERT_EQ(parts.size(), expected.size()) << text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const json::object& part = parts[i].as_object();
      EXPECT_EQ(part.at("eventId"), nullptr);
      // For an entry "<id>" the text part is "<id>-text" and a file part is "<id>-" followed by
      // the attachment's 32 digits.
      EXPECT_EQ(part.at("transactionId"), json::value(id + "-" + expected[i]));
      if (expected[i] == "text") {
        EXPECT_EQ(part.at("attachmentId"), nullptr);
      } else {
        // The second attachment was named in braces and upper case in one case, yet the part holds
        // the canonical form; the entry's own attachment list keeps the spelling it was given.
        EXPECT_EQ(part.at("attachmentId"), json::value(base::parse_uuid(expected[i])->to_string()));
      }
    }
    EXPECT_EQ(entry.at("state"), json::value("pending"));
    EXPECT_EQ(entry.at("error"), nullptr);
    EXPECT_EQ(entry.at("text"), json::value(text));
    EXPECT_EQ(entry.at("attachments"), json::value(attachments));  // kept as sent
    EXPECT_EQ(entry.at("replyId"), nullptr);
    EXPECT_EQ(entry.at("customEmoji"), nullptr);
    // These payloads have no revision, and without one no source draft is recorded.
    EXPECT_FALSE(entry.as_object().contains("sourceDraft"));
    EXPECT_TRUE(base::json_equal(vault_file().at("outbox").at(id), entry));
  }
}

TEST_F(Outbox, EnqueueCopiesTheRoomsEmojiAndTheSourceDraft) {
  const json::value emoji = parsed(R"({":blob:":{"description":null,"mxcUri":"mxc://h/blob","shortcode":"blob"}})");
  // Draft emoji are kept by room. The second room's emoji must not turn up in the entry.
  set_vault_member("draftEmoji", json::object{{kRoom, emoji}, {"!other:h", parsed(R"({":x:":{}})")}});
  json::value entry = enqueue({{"text", " hi "}, {"replyId", "$parent"}, {"revision", 2.5}});
  EXPECT_EQ(entry.at("customEmoji"), emoji);
  EXPECT_EQ(entry.at("text"), json::value(" hi "));
  EXPECT_EQ(entry.at("replyId"), json::value("$parent"));
  // The payload named no attachments, but the source draft holds an empty list for them, so it has
  // the same members as a stored draft and can be compared with it. The spaces around the text are
  // kept.
  EXPECT_TRUE(base::json_equal(entry.at("sourceDraft"),
                               parsed(R"({"attachments":[],"replyId":"$parent","revision":2.5,"text":" hi "})")));
  // A revision that is not a number gives no source draft.
  json::value other = enqueue({{"text", "x"}, {"revision", "3"}});
  EXPECT_FALSE(other.as_object().contains("sourceDraft"));
}

// Enqueueing the same draft twice, for example on a repeated click, must not send the message
// twice. An entry that has not been sent is found by its room and source draft and returned; after
// a successful delivery the same draft counts as new.
TEST_F(Outbox, EnqueueOfTheSameDraftRevisionReturnsTheUnfinishedEntry) {
  answer_sends();
  const json::object draft{{"text", "hi"}, {"attachments", json::array()}, {"replyId", nullptr}, {"revision", 3}};
  json::value first = enqueue(draft);
  for (std::string_view state : {"pending", "sending", "failed"}) {
    // Writes the state straight into the vault, so each unfinished state can be tried without
    // staging a real delivery for it.
    ASSERT_TRUE(account->vault.with([&](core::AccountVault& vault) {
      vault.features.at("outbox").at(id_of(first)).as_object()["state"] = state;
    }));
    json::value again = enqueue(draft);
    EXPECT_EQ(id_of(again), id_of(first)) << state;
    // The entry comes back in the state it was in; enqueueing again does not set it to "pending".
    EXPECT_EQ(again.at("state"), json::value(state));
  }
  EXPECT_EQ(vault_member("outbox").as_object().size(), 1u);
  // Another revision, another room, or no revision: a new entry each.
  json::object next_revision = draft;
  next_revision["revision"] = 3.0;  // 3.0 is not 3
  EXPECT_NE(id_of(enqueue(next_revision)), id_of(first));
  json::object other_room = draft;
  other_room["roomId"] = "!other:example.org";
  EXPECT_NE(id_of(enqueue(other_room)), id_of(first));
  json::object without_revision = draft;
  without_revision.erase("revision");
  // With no revision there is no source draft to match, so even two identical messages in a row
  // become separate entries.
  EXPECT_NE(id_of(enqueue(without_revision)), id_of(enqueue(without_revision)));
  // Once sent, the same draft makes a new entry.
  ASSERT_TRUE(command("retryOutbox", json::object{{"id", id_of(first)}}));
  // The loop left the entry as "failed", and the retry above has sent it. A sent entry is no
  // longer reusable.
  EXPECT_NE(id_of(enqueue(draft)), id_of(first));
}

TEST_F(Outbox, FindReusableEntryLooksInIdOrderAndTreatsAbsentDraftAsNull) {
  const json::value source = parsed(R"({"text":"a","attachments":[],"replyId":null,"revision":1})");
  // "b" is inserted before "a", so a search in insertion order would return "b". The others are
  // ruled out one by one: "0" is sent, "1" is in another room and "2" has no source draft.
  json::object outbox;
  outbox["b"] = json::object{{"id", "b"}, {"roomId", kRoom}, {"sourceDraft", source}, {"state", "failed"}};
  outbox["a"] = json::object{{"id", "a"}, {"roomId", kRoom}, {"sourceDraft", source}, {"state", "pending"}};
  outbox["0"] = json::object{{"id", "0"}, {"roomId", kRoom}, {"sourceDraft", source}, {"state", "sent"}};
  outbox["1"] = json::object{{"id", "1"}, {"roomId", "!x:h"}, {"sourceDraft", source}, {"state", "pending"}};
  outbox["2"] = json::object{{"id", "2"}, {"roomId", kRoom}, {"state", "pending"}};
  const json::value all(outbox);
  auto found = core::find_reusable_outbox_entry(&all, json::object{{"roomId", kRoom}, {"sourceDraft", source}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("id"), json::value("a"));
  // A null source draft in the search matches "2", where the member is absent. The entries that do
  // have a draft are passed over.
  auto without = core::find_reusable_outbox_entry(&all, json::object{{"roomId", kRoom}, {"sourceDraft", nullptr}});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->at("id"), json::value("2"));
  // A null outbox pointer is accepted and finds nothing.
  EXPECT_FALSE(core::find_reusable_outbox_entry(nullptr, json::object{{"roomId", kRoom}}));
}

TEST_F(Outbox, PartContentFollowsTheAttachmentCountCaptionAndKind) {
  // A reply with one attachment and a text, the layout in which the file event carries the text as
  // its caption.
  const json::value entry_one = parsed(R"({"id":"e1","text":"hello","customEmoji":null,"replyId":"$p",
      "attachments":[{"id":"a","fileName":"cat.png","contentType":"image/png","sizeBytes":3,"kind":0}]})");
  // The second argument selects the part: a pointer to an attachment gives that file's content,
  // and a null pointer gives the text part.
  auto single = core::outbox_part_content(entry_one.as_object(), &entry_one.at("attachments").at(0).as_object());
  EXPECT_EQ(single.at("msgtype"), json::value("m.image"));
  EXPECT_EQ(single.at("body"), json::value("hello"));
  EXPECT_EQ(single.at("format"), json::value("org.matrix.custom.html"));
  // The caption goes through the same renderer as ordinary text. The entry has no custom emoji, so
  // null is passed here too.
  EXPECT_EQ(single.at("formatted_body"), json::value(*core::render_message_html("hello", json::value())));
  EXPECT_EQ(single.at("filename"), json::value("cat.png"));
  EXPECT_EQ(single.at("info"), parsed(R"({"mimetype":"image/png","size":3})"));
  EXPECT_EQ(single.at("m.relates_to"), parsed(R"({"m.in_reply_to":{"event_id":"$p"}})"));
  // The album ID ties several parts of one message together; a message with a single part has
  // none.
  EXPECT_FALSE(single.contains("io.tovanchat.album_id"));

  // A caption equal to the file name loses its formatting.
  json::value same = entry_one;
  // In Matrix a body equal to the file name is not a caption, so formatted text beside it would
  // have no meaning.
  same.as_object()["text"] = "cat.png";
  auto caption = core::outbox_part_content(same.as_object(), &same.at("attachments").at(0).as_object());
  EXPECT_EQ(caption.at("body"), json::value("cat.png"));
  EXPECT_FALSE(caption.contains("format") || caption.contains("formatted_body"));

  // Two attachments make an album: the text becomes its own event, and each event carries the
  // entry's ID as its album ID.
  const json::value album = parsed(R"({"id":"e2","text":"look :blob:","replyId":null,
      "customEmoji":{":blob:":{"mxcUri":"mxc://h/blob","shortcode":"blob"}},
      "attachments":[{"id":"a","fileName":"a.bin","contentType":"application/octet-stream","sizeBytes":1},
                     {"id":"b","fileName":"b.ogg","contentType":"audio/ogg","sizeBytes":2,"kind":2}]})");
  auto text = core::outbox_part_content(album.as_object(), nullptr);
  EXPECT_EQ(text.at("msgtype"), json::value("m.text"));
  EXPECT_EQ(text.at("body"), json::value("look :blob:"));
  EXPECT_NE(std::string(text.at("formatted_body").as_string()).find("mxc://h/blob"), std::string::npos);
  EXPECT_EQ(text.at("io.tovanchat.album_id"), json::value("e2"));
  // The entry's reply ID is null, so the relation is left out altogether instead of being written
  // as null.
  EXPECT_FALSE(text.contains("m.relates_to"));
  for (std::size_t i = 0; i < 2; ++i) {
    auto part = core::outbox_part_content(album.as_object(), &album.at("attachments").at(i).as_object());
    // In an album the caption travels in the text part, so a file's body falls back to its own
    // name and has no formatting.
    EXPECT_EQ(part.at("body"), album.at("attachments").at(i).at("fileName"));
    EXPECT_FALSE(part.contains("format") || part.contains("formatted_body"));
    EXPECT_EQ(part.at("io.tovanchat.album_id"), json::value("e2"));
  }

  struct Kind {
    json::value kind;
    std::string_view msgtype;
  };
  // Only the integers 0, 1 and 2 select image, video and audio. Other values go out as a plain
  // file, among them 0.0 and "0", which resemble 0 but have another type.
  for (const auto& [kind, msgtype] : std::vector<Kind>{{0, "m.image"},
                                                      {1, "m.video"},
                                                      {2, "m.audio"},
                                                      {3, "m.file"},
                                                      {-1, "m.file"},
                                                      {0.0, "m.file"},
                                                      {1.5, "m.file"},
                                                      {"0", "m.file"},
                                                      {nullptr, "m.file"}}) {
    // The attachment has neither content type nor size, so the content must be buildable without
    // them.
    json::object attachment{{"fileName", "f"}, {"kind", kind}};
    EXPECT_EQ(core::outbox_part_content(entry_one.as_object(), &attachment).at("msgtype"), json::value(msgtype))
        << json::serialize(kind);
  }
  json::object no_kind{{"fileName", "f"}};
  EXPECT_EQ(core::outbox_part_content(entry_one.as_object(), &no_kind).at("msgtype"), json::value("m.file"));
}

TEST_F(Outbox, AMessageWhoseFormattingWouldPassTheLimitGoesOutAsItsPlainBody) {
  // 12,000 custom emoji codes: under the Markdown limit as text, far over the HTML limit as images.
  std::string text;
  // Each code takes 7 bytes with its space, so the text is 84,000 bytes long.
  for (int i = 0; i < 12000; ++i) text += ":blob: ";
  // Guards the premise: if the text itself passed the Markdown limit, the missing formatting below
  // would not show that the HTML limit was applied.
  ASSERT_LT(text.size(), core::kMarkdownTextLimit);
  json::object entry{{"id", "e3"},
                     {"text", text},
                     {"replyId", nullptr},
                     {"customEmoji", parsed(R"({":blob:":{"mxcUri":"mxc://h/blob","shortcode":"blob"}})")},
                     {"attachments", json::array()}};
  auto content = core::outbox_part_content(entry, nullptr);
  EXPECT_EQ(content.at("body"), json::value(text));
  EXPECT_FALSE(content.contains("format") || content.contains("formatted_body"));
  // The same entry with a short text does get its image link, so the length was the reason for the
  // plain body above and not the emoji record.
  entry["text"] = "a :blob:";
  EXPECT_NE(std::string(core::outbox_part_content(entry, nullptr).at("formatted_body").as_string()).find("mxc://h/blob"),
            std::string::npos);
}

// Follows one message of three parts from the outbox to the bridge and back: each part must go out
// in order with its own file, transaction ID and content, and each answer must be stored with the
// part it belongs to.
TEST_F(Outbox, DeliverySendsEachPartWithItsFileAndSavesItsEventId) {
  answer_sends();
  const json::object first = stage("first.txt", "first bytes");
  const json::object second = stage("second.ogg", "second bytes");
  // Named in the URN form: accepted by enqueue, so delivery must find it too.
  json::object second_as_urn = second;
  second_as_urn["id"] = "urn:uuid:" + std::string(second.at("id").as_string());
  json::value entry =
      enqueue({{"text", "caption"}, {"attachments", json::array{first, second_as_urn}}, {"replyId", "$r"}});
  const std::string id = id_of(entry);
  auto sent = command("retryOutbox", json::object{{"id", id}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->at("state"), json::value("sent"));
  EXPECT_EQ(sent->at("error"), nullptr);
  const auto sends = bridge->sends();
  ASSERT_EQ(sends.size(), 3u);
  // The expected order of sending is the text first, then the attachments in the order they were
  // listed.
  const std::vector<std::string> transactions = {
      id + "-text", id + "-" + base::parse_uuid(first.at("id").as_string())->to_simple(),
      id + "-" + base::parse_uuid(second.at("id").as_string())->to_simple()};
  // The text part has no file and a null content type. The bytes of the others show that each part
  // was paired with its own staged file.
  const std::vector<std::optional<std::string>> files = {std::nullopt, "first bytes", "second bytes"};
  const std::vector<json::value> types = {nullptr, first.at("contentType"), second.at("contentType")};
  for (std::size_t i = 0; i < 3; ++i) {
    const json::value& payload = sends[i].payload;
    EXPECT_EQ(payload.at("roomId"), json::value(kRoom));
    EXPECT_EQ(payload.at("transactionId"), json::value(transactions[i]));
    EXPECT_EQ(payload.at("contentType"), types[i]);
    // The reply relation is on each part and not only on the first, and so is the album ID, which
    // equals the entry's ID.
    EXPECT_EQ(payload.at("content").at("m.relates_to").at("m.in_reply_to").at("event_id"), json::value("$r"));
    EXPECT_EQ(payload.at("content").at("io.tovanchat.album_id"), json::value(id));
    // Stops on a mismatch, because the next step reads the file's bytes.
    ASSERT_EQ(sends[i].file.has_value(), files[i].has_value());
    if (files[i]) {
      EXPECT_EQ(base::to_string(*sends[i].file), *files[i]);
    }
    EXPECT_EQ(sent->at("parts").at(i).at("eventId"), json::value("$" + transactions[i]));
  }
  EXPECT_EQ(sends[0].payload.at("content").at("msgtype"), json::value("m.text"));
  EXPECT_EQ(sends[2].payload.at("content").at("msgtype"), json::value("m.audio"));
  // The returned entry and the saved one must agree, so the event IDs are there after a restart
  // too.
  EXPECT_TRUE(base::json_equal(vault_file().at("outbox").at(id), *sent));

  // A sent entry is answered unchanged and nothing goes out again.
  auto again = command("retryOutbox", json::object{{"id", id}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(base::json_equal(*again, *sent));
  // Still three: a retry of a sent entry does not reach the bridge.
  EXPECT_EQ(bridge->sends().size(), 3u);
}

TEST_F(Outbox, RetryAfterAFailureSendsOnlyTheUnsentParts) {
  const json::object first = stage("first.txt", "1");
  const json::object second = stage("second.txt", "2");
  json::value entry = enqueue({{"text", "three parts"}, {"attachments", json::array{first, second}}});
  const std::string id = id_of(entry);
  // Atomic, so the count holds whichever thread runs the handler.
  std::atomic<int> calls{0};
  bridge->on_send([&](const json::value& payload, const std::optional<base::Bytes>&) -> base::Result<json::value> {
    // Call 1 is the text and call 2 the first file, which fails. Delivery stops there, so the
    // retry makes call 3 for the first file and call 4 for the second.
    if (++calls == 2) return base::fail("the server returned an error: [500 / M_UNKNOWN] busy");
    return json::value(json::object{{"eventId", "$" + std::string(payload.at("transactionId").as_string())}});
  });
  auto failed = command("retryOutbox", json::object{{"id", id}});
  EXPECT_EQ(text_of(failed), "the server returned an error: [500 / M_UNKNOWN] busy");
  json::value stored = vault_file().at("outbox").at(id);
  EXPECT_EQ(stored.at("state"), json::value("failed"));
  EXPECT_EQ(stored.at("error"), json::value("the server returned an error: [500 / M_UNKNOWN] busy"));
  // What had been sent before the failure is saved with its event ID, and that is how the retry
  // knows to skip it.
  EXPECT_EQ(stored.at("parts").at(0).at("eventId"), json::value("$" + id + "-text"));
  EXPECT_EQ(stored.at("parts").at(1).at("eventId"), nullptr);

  auto retried = command("retryOutbox", json::object{{"id", id}});
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->at("state"), json::value("sent"));
  const auto sends = bridge->sends();
  ASSERT_EQ(sends.size(), 4u);  // the text once, the failed part twice, the last part once
  // The failed part is repeated under the same transaction ID. A Matrix server recognises a
  // repeated ID, so a message that did arrive the first time is not posted twice.
  EXPECT_EQ(sends[1].payload.at("transactionId"), sends[2].payload.at("transactionId"));
  EXPECT_EQ(sends[3].payload.at("transactionId"), entry.at("parts").at(2).at("transactionId"));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(retried->at("parts").at(i).at("eventId").is_null());
}

// Covers failures that arise before a send, from damaged entries and a missing file, and one after
// it, from an unusable answer. In the damaged cases the error text must be both returned and
// stored on the entry.
TEST_F(Outbox, DeliveryFailuresLeaveTheEntryFailedWithTheirText) {
  answer_sends();
  const json::object file = stage("f.txt", "abc");
  struct Case {
    std::string name;
    std::function<void(json::object& entry)> damage;
    std::string expected;
  };
  const std::string other_id = base::create_uuid_v4()->to_string();
  // In "attachment gone" only the attachment list changes, so the part's ID no longer finds its
  // record. In "id not a UUID" both sides become "zz", so the record is found and the failure
  // comes from parsing the ID.
  for (const auto& [name, damage, expected] : std::vector<Case>{
           {"parts not a list", [](json::object& e) { e["parts"] = "x"; }, "Invalid outbox parts"},
           {"attachments not a list", [](json::object& e) { e["attachments"] = json::object(); },
            "Invalid attachments"},
           {"attachment gone", [&](json::object& e) { e["attachments"].as_array()[0].as_object()["id"] = other_id; },
            "Attachment missing"},
           {"id not a UUID",
            [](json::object& e) {
              e["attachments"].as_array()[0].as_object()["id"] = "zz";
              e["parts"].as_array()[0].as_object()["attachmentId"] = "zz";
            },
            "Invalid attachment ID"}}) {
    // The payload has no revision, so each case gets a new entry instead of the damaged one from
    // the case before.
    json::value entry = enqueue({{"attachments", json::array{file}}});
    const std::string id = id_of(entry);
    ASSERT_TRUE(account->vault.with([&](core::AccountVault& vault) {
      damage(vault.features.at("outbox").at(id).as_object());
    }));
    EXPECT_EQ(text_of(command("retryOutbox", json::object{{"id", id}})), expected) << name;
    json::value stored = vault_file().at("outbox").at(id);
    EXPECT_EQ(stored.at("state"), json::value("failed")) << name;
    EXPECT_EQ(stored.at("error"), json::value(expected)) << name;
  }
  // The bridge would have answered with success, so these entries failed before anything was sent.
  EXPECT_TRUE(bridge->sends().empty());

  // A staged file removed after enqueue, and an answer without an event ID.
  json::value entry = enqueue({{"attachments", json::array{file}}});
  const auto path = account->vault.with([&](core::AccountVault& vault) {
    return core::staged_attachment_path(vault, *base::parse_uuid(file.at("id").as_string()));
  });
  // The file is moved aside rather than deleted, so it can be put back for the next step.
  std::filesystem::rename(*path, path->string() + ".moved");
  EXPECT_EQ(text_of(command("retryOutbox", json::object{{"id", id_of(entry)}})), "No such file or directory");
  std::filesystem::rename(path->string() + ".moved", *path);
  // The send itself succeeds, but the event ID is a number. Without a text ID the part cannot be
  // marked as sent, so the entry becomes "failed".
  bridge->on_send([](const json::value&, const std::optional<base::Bytes>&) -> base::Result<json::value> {
    return json::value(json::object{{"eventId", 5}});
  });
  EXPECT_EQ(text_of(command("retryOutbox", json::object{{"id", id_of(entry)}})), "eventId is required");
  EXPECT_EQ(vault_file().at("outbox").at(id_of(entry)).at("state"), json::value("failed"));
  EXPECT_EQ(text_of(command("retryOutbox", json::object{{"id", "nope"}})), "Outbox entry not found");
  EXPECT_EQ(text_of(command("retryOutbox", json::object())), "id is required");
}

TEST_F(Outbox, AnInterruptedSendingEntryIsRetriedLikeAFailedOne) {
  answer_sends();
  json::value entry = enqueue({{"text", "left sending"}});
  // Imitates an entry left behind by a delivery that never finished. The state "sending" must not
  // block a retry, or such a message would stay stuck.
  ASSERT_TRUE(account->vault.with([&](core::AccountVault& vault) {
    vault.features.at("outbox").at(id_of(entry)).as_object()["state"] = "sending";
  }));
  auto sent = command("retryOutbox", json::object{{"id", id_of(entry)}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->at("state"), json::value("sent"));
  EXPECT_EQ(bridge->sends().size(), 1u);
}

// A successful delivery clears the room's draft only if it still equals the source draft saved
// with the entry, so text typed in the meantime is kept.
TEST_F(Outbox, SuccessRemovesTheDraftOnlyWhenItIsStillTheSourceDraft) {
  answer_sends();
  const json::value draft = parsed(R"({"text":"hi","attachments":[],"replyId":null,"revision":4})");
  const json::value emoji = parsed(R"({":a:":{"mxcUri":"mxc://h/a","shortcode":"a"}})");
  struct Case {
    std::string name;
    json::value stored_draft;  // the room's draft when the delivery ends
    bool with_revision;
    bool removed;
  };
  // The last case stores an unchanged draft but enqueues without a revision: with no source draft
  // to compare, nothing is removed. 4.0 against 4 counts as a different revision.
  for (const auto& [name, stored_draft, with_revision, removed] : std::vector<Case>{
           {"unchanged draft", draft, true, true},
           {"edited after enqueue", parsed(R"({"text":"hi!","attachments":[],"replyId":null,"revision":5})"), true, false},
           {"revision as a fraction", parsed(R"({"text":"hi","attachments":[],"replyId":null,"revision":4.0})"), true,
            false},
           {"no source draft", draft, false, false}}) {
    set_vault_member("drafts", json::object{{kRoom, draft}});
    set_vault_member("draftEmoji", json::object{{kRoom, emoji}});
    json::object payload = draft.as_object();
    if (!with_revision) payload.erase("revision");
    // The same draft can be enqueued in each round because the entry of the round before has
    // already been sent and is not reused.
    json::value entry = enqueue(payload);
    // Replaces the draft between enqueue and delivery, the moment at which a user could edit it.
    set_vault_member("drafts", json::object{{kRoom, stored_draft}});
    ASSERT_TRUE(command("retryOutbox", json::object{{"id", id_of(entry)}})) << name;
    json::value file = vault_file();
    EXPECT_EQ(file.at("drafts").as_object().contains(kRoom), !removed) << name;
    // The draft's emoji share its fate: both are removed or both stay.
    EXPECT_EQ(file.at("draftEmoji").as_object().contains(kRoom), !removed) << name;
  }
}

// Two threads meet here in a fixed order. The delivery is held inside its first send, the discard
// is registered meanwhile, and only then does the first answer return, so the delivery meets the
// request before part two.
TEST_F(Outbox, DiscardDuringDeliveryStopsBeforeTheNextPartAndRemovesTheEntry) {
  const json::object first = stage("first.txt", "1");
  const json::object second = stage("second.txt", "2");
  json::value entry = enqueue({{"text", "three"}, {"attachments", json::array{first, second}}});
  const std::string id = id_of(entry);
  std::promise<void> in_send;
  bridge->on_send([&](const json::value& payload, const std::optional<base::Bytes>&) -> base::Result<json::value> {
    // Signals that a send has begun. A promise can be set only once, so a second send would throw
    // here.
    in_send.set_value();
    // The first part's answer is held until the discard request is registered.
    for (int i = 0; i < 500; ++i) {
      // The wait is bounded at 500 rounds of 10 ms, about 5 seconds, so a request that never
      // arrives fails the test instead of hanging it.
      bool requested = app->discarded_outbox_ids.with([&](std::set<std::string>& ids) { return ids.contains(id); })
                           .value_or(false);
      if (requested) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return json::value(json::object{{"eventId", "$" + std::string(payload.at("transactionId").as_string())}});
  });
  // The async policy forces a separate thread. A deferred task would start only at get(), and the
  // wait below would never end.
  auto delivery = std::async(std::launch::async, [&] { return command("retryOutbox", json::object{{"id", id}}); });
  // The discard must not start before the delivery is inside a send, or it would simply remove an
  // idle entry.
  in_send.get_future().wait();
  auto discarded = command("discardOutbox", json::object{{"id", id}});
  EXPECT_EQ(text_of(delivery.get()), "Unfinished message parts cancelled");
  ASSERT_TRUE(discarded) << discarded.error();
  EXPECT_EQ(*discarded, nullptr);
  // The first part was already on its way and is not recalled; the other two are never sent.
  EXPECT_EQ(bridge->sends().size(), 1u);
  EXPECT_FALSE(vault_file().at("outbox").as_object().contains(id));
  // The request is withdrawn once it has been served, so the set does not grow with each discard.
  EXPECT_TRUE(app->discarded_outbox_ids.with([](std::set<std::string>& ids) { return ids.empty(); }).value());
}

TEST_F(Outbox, DiscardRemovesEntriesInAnyStateAndRefusesUnknownOnes) {
  answer_sends();
  json::value sent = enqueue({{"text", "sent one"}});
  ASSERT_TRUE(command("retryOutbox", json::object{{"id", id_of(sent)}}));
  json::value pending = enqueue({{"text", "pending one"}});
  for (const json::value& entry : {sent, pending}) {
    auto discarded = command("discardOutbox", json::object{{"id", id_of(entry)}});
    ASSERT_TRUE(discarded) << discarded.error();
  }
  EXPECT_EQ(vault_file().at("outbox"), json::object());
  // A discarded entry is gone for good, so a second discard reports it as unknown.
  EXPECT_EQ(text_of(command("discardOutbox", json::object{{"id", id_of(sent)}})), "Outbox entry not found");
  EXPECT_EQ(text_of(command("discardOutbox", json::object{{"id", 3}})), "id is required");
  // Kept for the end, because later commands that need this set fail from here on. Enqueue does
  // not use it and still works, while discard and retry both report the outbox as unavailable.
  break_lock(app->discarded_outbox_ids);
  json::value another = enqueue({{"text", "x"}});
  EXPECT_EQ(text_of(command("discardOutbox", json::object{{"id", id_of(another)}})), "Outbox unavailable");
  EXPECT_EQ(text_of(command("retryOutbox", json::object{{"id", id_of(another)}})), "Outbox unavailable");
}

TEST_F(Outbox, ADiscardRequestMadeDuringDeliveryIsNotOverwritten) {
  // The request is on the stored entry while the delivery writes its own copy after a part:
  // the mark stays, so a removal that never happens still shows it.
  json::value entry = enqueue({{"text", "marked"}});
  const std::string id = id_of(entry);
  // The handler takes the vault itself, so the delivery must leave it free while a send is
  // running.
  bridge->on_send([&](const json::value&, const std::optional<base::Bytes>&) -> base::Result<json::value> {
    EXPECT_TRUE(account->vault.with([&](core::AccountVault& vault) {
      vault.features.at("outbox").at(id).as_object()["discardRequested"] = true;
    }));
    return json::value(json::object{{"eventId", "$e"}});
  });
  ASSERT_TRUE(command("retryOutbox", json::object{{"id", id}}));
  // The delivery has since written the event ID and the "sent" state. The mark survives only if
  // that write keeps what was added to the stored entry in the meantime.
  EXPECT_EQ(vault_file().at("outbox").at(id).at("discardRequested"), json::value(true));
}

TEST_F(Outbox, AnAccountChangeDuringDeliveryKeepsWhatWasSavedBefore) {
  json::value entry = enqueue({{"text", "a"}, {"attachments", json::array{stage("x.txt", "x"), stage("y.txt", "y")}}});
  const std::string id = id_of(entry);
  bridge->on_send([&](const json::value&, const std::optional<base::Bytes>&) -> base::Result<json::value> {
    // Raises the app's epoch above the one the account was installed with, which makes the running
    // delivery obsolete.
    app->epoch.fetch_add(1);  // a sign-out while the part was on its way
    return json::value(json::object{{"eventId", "$late"}});
  });
  EXPECT_EQ(text_of(core::retry_outbox(*app, *account, id)),
            "The active account changed; obsolete operation discarded");
  // The entry has three parts, the text and two files. The change is noticed after the first
  // answer, so the files are not sent.
  EXPECT_EQ(bridge->sends().size(), 1u);
  json::value stored = vault_file().at("outbox").at(id);
  // The entry stays as it was saved before the send: "sending", with no event ID although the
  // bridge answered "$late". An obsolete delivery writes nothing more, not even a failure.
  EXPECT_EQ(stored.at("state"), json::value("sending"));
  EXPECT_EQ(stored.at("parts").at(0).at("eventId"), nullptr);
}

}  // namespace
}  // namespace tovan::testing
