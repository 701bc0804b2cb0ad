/*
 * Keeps outgoing messages in the encrypted vault and sends them part by part, so that a message
 * survives a failure and resumes where it stopped. enqueue_message checks a message, plans its
 * parts and saves it as pending; retry_outbox sends the parts that still lack an event ID and
 * records the outcome; discard_outbox stops a running delivery and removes the entry. app.outbox
 * is held for a whole delivery, while the vault is entered anew for each step.
 * app.discarded_outbox_ids is how a discard reaches a delivery that still holds app.outbox.
 */
#include "core/outbox.h"

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/current_vault.h"
#include "core/account.h"
#include "core/application.h"
#include "core/presentation.h"
#include "core/vault.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

constexpr std::string_view kHtmlFormat = "org.matrix.custom.html";
constexpr std::string_view kAlbumKey = "io.tovanchat.album_id";

// Zeroes a plaintext buffer when it goes out of scope, whatever the path.
struct Wipe {
  // A reference, so a Wipe must be declared after its buffer: it is then destroyed first, while
  // the bytes still exist.
  base::Bytes& bytes;
  ~Wipe() { base::secure_zero(bytes); }
};

using base::member;


// Changes to vault.features stay in memory until this runs. It writes the whole features object,
// so an outbox entry and a draft changed in the same step are saved together.
base::Status save_vault(const AccountVault& vault) {
  return write_encrypted_json(vault, "vault.bin", "vault", vault.features);
}

// The vault's outbox object, created when missing; nullptr when it holds something else.
json::object* outbox_of(AccountVault& vault, bool create) {
  json::object* features = vault.features.if_object();
  if (features == nullptr) return nullptr;
  json::value* outbox = features->if_contains("outbox");
  // Only a missing member is created. One that is present but not an object is left as it is, and
  // the caller gets nullptr instead of overwriting it.
  if (outbox == nullptr) {
    if (!create) return nullptr;
    outbox = &(*features)["outbox"];
    *outbox = json::object();
  }
  return outbox->if_object();
}

// Puts the entry back into the outbox. A discard asked for while the delivery ran marks the
// stored entry; the delivery's copy predates it, so the mark is carried over rather than lost.
base::Status store_entry(AccountVault& vault, std::string_view id, const json::value& entry) {
  json::object* outbox = outbox_of(vault, true);
  if (outbox == nullptr) return base::fail("Invalid outbox");
  // The mark goes onto a copy, so the caller's entry stays as the delivery knows it; the stored
  // value is read before it is replaced below.
  json::value copy = entry;
  if (json::value* stored = outbox->if_contains(id)) {
    const json::value* requested = member(*stored, "discardRequested");
    if (requested != nullptr && requested->is_bool() && requested->get_bool() && copy.is_object()) {
      copy.get_object()["discardRequested"] = true;
    }
  }
  (*outbox)[id] = std::move(copy);
  return base::ok();
}

bool is_unfinished(const json::value* state) {
  if (state == nullptr || !state->is_string()) return false;
  const auto& text = state->get_string();
  // "sending" counts too: retry_outbox saves that state before it sends, so an entry whose
  // delivery was cut short keeps it and must still be found.
  return text == "pending" || text == "sending" || text == "failed";
}

// A part of the message as the part plan lays it out.
json::object make_part(std::string transaction_id, json::value attachment_id) {
  json::object part;
  part["attachmentId"] = std::move(attachment_id);
  part["eventId"] = nullptr;
  part["transactionId"] = std::move(transaction_id);
  return part;
}

// A kind that is missing, not an integer or outside 0 to 2 ends as a plain file, so an odd kind
// does not block the message.
std::string message_type_of(const json::object& attachment) {
  const json::value* kind = attachment.if_contains("kind");
  if (kind != nullptr) {
    if (auto number = base::read_int64(*kind)) {
      if (*number == 0) return "m.image";
      if (*number == 1) return "m.video";
      if (*number == 2) return "m.audio";
    }
  }
  return "m.file";
}


bool in_discard_requests(Application& app, std::string_view id, base::Status& status) {
  auto requests = app.discarded_outbox_ids.lock();
  if (!requests) {
    // A lock failure also returns false, so the caller has to look at `status` before it takes
    // false to mean that no discard was asked for.
    status = requests.failure();
    return false;
  }
  return (*requests)->contains(std::string(id));
}

// Sends one part and records its event ID; `part` is the entry's own part object.
base::Status deliver_part(json::object& entry, json::object& part, Application& app, std::string_view id,
                          Account& account) {
  // Runs for each part, so a failure here stops the message before this part's file is read or
  // handed over.
  if (auto current = ensure_current_epoch(app, account); !current) return current;
  // This is the content of a text part; when the part names an attachment it is replaced below.
  json::object content = outbox_part_content(entry, nullptr);
  std::optional<base::Bytes> file;
  json::value content_type = nullptr;
  if (const json::value* attachment_id = part.if_contains("attachmentId");
      attachment_id != nullptr && attachment_id->is_string()) {
    const json::value* attachments = entry.if_contains("attachments");
    if (attachments == nullptr || !attachments->is_array()) return base::fail("Invalid attachments");
    // Matched by UUID value: enqueue accepts any usual text form of the ID and keeps it as sent,
    // while the part names it in hyphenated lower case.
    auto wanted = base::parse_uuid(attachment_id->get_string());
    const json::object* attachment = nullptr;
    for (const json::value& candidate : attachments->get_array()) {
      const json::value* candidate_id = member(candidate, "id");
      if (candidate_id == nullptr || !candidate_id->is_string()) continue;
      // Equal text matches without parsing. An unreadable ID that has its attachment therefore
      // ends as "Invalid attachment ID" rather than "Attachment missing".
      if (candidate_id->get_string() == attachment_id->get_string()) {
        attachment = &candidate.get_object();
        break;
      }
      auto parsed = base::parse_uuid(candidate_id->get_string());
      if (wanted && parsed && *parsed == *wanted) {
        attachment = &candidate.get_object();
        break;
      }
    }
    if (attachment == nullptr) return base::fail("Attachment missing");
    if (!wanted) return base::fail("Invalid attachment ID");
    // The entry holds only the attachment's description; the file itself is read from the staged
    // copy at the moment of sending.
    auto bytes = with_current_vault(app, account, [&](AccountVault& vault) { return read_staged_attachment(vault, *wanted); });
    if (!bytes) return bytes.failure();
    file = std::move(*bytes);
    content = outbox_part_content(entry, attachment);
    content_type = base::member_or_null(*attachment, "contentType");
  }
  json::object payload;
  payload["content"] = std::move(content);
  payload["contentType"] = std::move(content_type);
  payload["roomId"] = base::member_or_null(entry, "roomId");
  // The ID was fixed when the message was queued and is the same on each retry. If a part was sent
  // but its event ID was not saved, the Matrix server can recognise the repeat by it.
  payload["transactionId"] = base::member_or_null(part, "transactionId");
  // The buffer moves into the bridge, which owns it from here; no copy stays behind in the core.
  auto sent = app.bridge->send_durable(json::value(std::move(payload)), std::move(file));
  if (!sent) return sent.failure();
  // A reply without an event ID counts as a failure, because the event ID is the mark by which
  // deliver_outbox_entry knows that a part is done.
  const json::value* event_id = member(*sent, "eventId");
  if (event_id == nullptr || !event_id->is_string()) return base::fail("eventId is required");
  part["eventId"] = *event_id;
  // Saved after each part, not at the end: if the second of three parts fails, a retry starts with
  // the second and does not send the first again.
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Status {
    if (auto stored = store_entry(vault, id, entry); !stored) return stored;
    return save_vault(vault);
  });
}

// The draft of the entry's room goes when it is still exactly the draft the message came from.
void remove_sent_draft(json::object& features, const json::object& entry, std::string_view room_id) {
  const json::value* source = entry.if_contains("sourceDraft");
  if (source == nullptr || !source->is_object()) return;
  json::value* drafts = features.if_contains("drafts");
  if (drafts == nullptr || !drafts->is_object()) return;
  const json::value* draft = drafts->get_object().if_contains(room_id);
  // A draft that was edited after the message was queued differs from the source and stays,
  // together with its emoji.
  if (draft == nullptr || !base::json_equal(*draft, *source)) return;
  drafts->get_object().erase(room_id);
  if (json::value* emoji = features.if_contains("draftEmoji"); emoji != nullptr && emoji->is_object()) {
    emoji->get_object().erase(room_id);
  }
}

}  // namespace

json::object outbox_part_content(const json::object& entry, const json::object* attachment) {
  const json::value* text_value = entry.if_contains("text");
  const std::string_view text =
      text_value != nullptr && text_value->is_string() ? std::string_view(text_value->get_string()) : "";
  static const json::value kNoEmoji;
  const json::value* emoji = entry.if_contains("customEmoji");
  json::object content;
  content["msgtype"] = "m.text";
  content["body"] = text;
  // Without a rendered form the message goes out as plain body text, with no format fields.
  if (auto html = render_message_html(text, emoji != nullptr ? *emoji : kNoEmoji)) {
    content["format"] = kHtmlFormat;
    content["formatted_body"] = std::move(*html);
  }
  // Set before the text and attachment cases divide, so each part of a message that answers
  // another carries the reply.
  if (const json::value* reply = entry.if_contains("replyId"); reply != nullptr && !reply->is_null()) {
    content["m.relates_to"] = json::object{{"m.in_reply_to", json::object{{"event_id", *reply}}}};
  }
  const json::value* attachments = entry.if_contains("attachments");
  // With two or more attachments the parts travel as separate events; the entry's ID in each of
  // them, the text part included, ties them together.
  const bool album = attachments != nullptr && attachments->is_array() && attachments->get_array().size() >= 2;
  if (album) content[kAlbumKey] = base::member_or_null(entry, "id");
  if (attachment == nullptr) return content;

  const bool single = attachments != nullptr && attachments->is_array() && attachments->get_array().size() == 1;
  const json::value file_name = base::member_or_null(*attachment, "fileName");
  content["msgtype"] = message_type_of(*attachment);
  // A single attachment takes the text as its caption, which is why enqueue_message plans no text
  // part for it. One file a.png with the text "Hi" gives one event with body "Hi" and filename
  // "a.png"; two files give a text event and two events with file names as bodies.
  if (single && text_value != nullptr && text_value->is_string() && !text.empty()) {
    content["body"] = text;
  } else {
    content["body"] = file_name;
  }
  // The formatted body was rendered from the message text. Where the body is just the file name it
  // would show the text a second time, so both format fields go.
  if (base::json_equal(content["body"], file_name)) {
    content.erase("format");
    content.erase("formatted_body");
  }
  content["filename"] = file_name;
  content["info"] = json::object{{"mimetype", base::member_or_null(*attachment, "contentType")},
                                 {"size", base::member_or_null(*attachment, "sizeBytes")}};
  return content;
}

std::optional<json::value> find_reusable_outbox_entry(const json::value* outbox, const json::value& entry) {
  if (outbox == nullptr || !outbox->is_object()) return std::nullopt;
  const json::value* room = member(entry, "roomId");
  if (room == nullptr || !room->is_string()) return std::nullopt;
  const json::value* source = member(entry, "sourceDraft");
  std::vector<const json::key_value_pair*> members;
  for (const auto& stored : outbox->get_object()) members.push_back(&stored);
  // Sorting by key makes the choice repeatable when several entries match. The IDs are random, so
  // the order says nothing about age.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const auto* stored : members) {
    const json::value& candidate = stored->value();
    if (!candidate.is_object()) continue;
    const json::value* candidate_room = member(candidate, "roomId");
    if (candidate_room == nullptr || !candidate_room->is_string() || candidate_room->get_string() != room->get_string()) {
      continue;
    }
    // The whole source draft is compared, revision included, so a draft changed since then leads
    // to a new message.
    if (!base::json_equal_missing_as_null(member(candidate, "sourceDraft"), source)) continue;
    if (!is_unfinished(member(candidate, "state"))) continue;
    // Returned as a copy, which stays valid when the outbox changes afterwards.
    return candidate;
  }
  return std::nullopt;
}

base::Result<json::value> enqueue_message(Application& app, Account& account, const json::value& payload) {
  const json::value* room = member(payload, "roomId");
  if (room == nullptr || !room->is_string()) return base::fail("roomId is required");
  const json::value* text_value = member(payload, "text");
  const std::string text = text_value != nullptr && text_value->is_string() ? std::string(text_value->get_string()) : "";
  const json::value* attachments_value = member(payload, "attachments");
  const json::array attachments =
      attachments_value != nullptr && attachments_value->is_array() ? attachments_value->get_array() : json::array();
  // White space alone does not count as a message, but it is accepted next to an attachment.
  if (base::trim_white_space(text).empty() && attachments.empty()) return base::fail("Cannot send an empty message");
  // The text is measured in bytes of its encoding, not in characters, so text outside ASCII
  // reaches the limit sooner.
  if (text.size() > kOutboxTextLimit || attachments.size() > kOutboxAttachmentLimit) {
    return base::fail("Message exceeds the size limit");
  }
  auto uuid = base::create_uuid_v4();
  if (!uuid) return uuid.failure();
  const std::string id = uuid->to_simple();

  // Filled in the order of `attachments`; the check of the staged files below pairs the two by
  // index.
  std::vector<base::Uuid> attachment_ids;
  json::array parts;
  // Plans the text part, ahead of the attachments. Text alone gives 1 part, text with one
  // attachment also 1, text with three attachments 4, and three attachments without text 3.
  if (attachments.empty() || (attachments.size() >= 2 && !text.empty())) {
    parts.emplace_back(make_part(id + "-text", nullptr));
  }
  for (const json::value& attachment : attachments) {
    const json::value* attachment_id = member(attachment, "id");
    if (attachment_id == nullptr || !attachment_id->is_string()) return base::fail("id is required");
    auto parsed = base::parse_uuid(attachment_id->get_string());
    if (!parsed) return base::fail("Invalid attachment ID");
    attachment_ids.push_back(*parsed);
    parts.emplace_back(make_part(id + "-" + parsed->to_simple(), json::value(parsed->to_string())));
  }
  const json::value reply = member(payload, "replyId") != nullptr ? *member(payload, "replyId") : json::value(nullptr);
  json::object entry;
  entry["attachments"] = attachments;
  entry["error"] = nullptr;
  entry["id"] = id;
  entry["parts"] = std::move(parts);
  entry["replyId"] = reply;
  entry["roomId"] = room->get_string();
  entry["state"] = "pending";
  entry["text"] = text;
  // Only a payload with a numeric revision is tied to a draft. Without it the entry is not matched
  // against earlier ones, and sending it removes no draft.
  if (const json::value* revision = member(payload, "revision"); revision != nullptr && revision->is_number()) {
    entry["sourceDraft"] = json::object{{"attachments", attachments},
                                        {"replyId", reply},
                                        {"revision", *revision},
                                        {"text", text_value != nullptr ? *text_value : json::value(nullptr)}};
  }

  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    json::object* features = vault.features.if_object();
    const json::value* outbox = features != nullptr ? features->if_contains("outbox") : nullptr;
    if (entry.contains("sourceDraft")) {
      // The same draft queued twice while the first entry is unfinished returns that entry, under
      // its older ID, instead of creating a second message.
      if (auto reusable = find_reusable_outbox_entry(outbox, entry)) return std::move(*reusable);
    }
    // Each staged file must be readable and have the stated size before anything is written, so a
    // broken attachment leaves the outbox untouched.
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      auto plaintext = read_staged_attachment(vault, attachment_ids[i]);
      if (!plaintext) return plaintext.failure();
      // Clears the file's bytes at the end of each round, also when one of the size checks returns
      // early.
      Wipe wipe{*plaintext};
      const json::value* size_value = member(attachments[i], "sizeBytes");
      auto size = size_value != nullptr ? base::read_uint64(*size_value) : base::Result<std::uint64_t>(base::fail(""));
      if (!size) return base::fail("Invalid attachment size");
      if (*size != plaintext->size()) return base::fail("Staged attachment size mismatch");
    }
    // The room's emoji are copied into the entry now, because the draft's own set may change or be
    // removed before the message is sent.
    const json::value* draft_emoji = features != nullptr ? features->if_contains("draftEmoji") : nullptr;
    const json::value* room_emoji = draft_emoji != nullptr ? member(*draft_emoji, room->get_string()) : nullptr;
    entry["customEmoji"] = room_emoji != nullptr ? *room_emoji : json::value(nullptr);
    json::object* stored = outbox_of(vault, true);
    if (stored == nullptr) return base::fail("Invalid outbox");
    (*stored)[id] = entry;
    // The entry counts as queued once this save succeeds; nothing has been sent yet, that is left
    // to retry_outbox.
    if (auto saved = save_vault(vault); !saved) return saved.failure();
    return json::value(std::move(entry));
  });
}

base::Status deliver_outbox_entry(json::value& entry_value, Application& app, std::string_view id, Account& account) {
  json::object* entry = entry_value.if_object();
  json::value* parts = entry != nullptr ? entry->if_contains("parts") : nullptr;
  if (parts == nullptr || !parts->is_array()) return base::fail("Invalid outbox parts");
  const std::size_t count = parts->get_array().size();
  for (std::size_t index = 0; index < count; ++index) {
    base::Status requests_status;
    // Asked again before each part. A discard therefore does not break off a part on its way, but
    // it keeps the next one from starting.
    if (in_discard_requests(app, id, requests_status)) return base::fail("Unfinished message parts cancelled");
    if (!requests_status) return requests_status;
    json::value& part_value = parts->get_array()[index];
    json::object* part = part_value.if_object();
    if (part != nullptr) {
      const json::value* event_id = part->if_contains("eventId");
      // A part with an event ID was delivered in an earlier attempt and is skipped.
      if (event_id != nullptr && !event_id->is_null()) continue;
    }
    json::object empty_part;
    if (auto delivered = deliver_part(*entry, part != nullptr ? *part : empty_part, app, id, account); !delivered) {
      return delivered;
    }
  }
  return base::ok();
}

base::Result<json::value> retry_outbox(Application& app, Account& account, std::string_view id) {
  // Held until the function returns, so one delivery runs at a time and a discard can wait for its
  // end.
  auto operation = app.outbox.lock();
  if (!operation) return operation.failure();
  if (auto current = ensure_current_epoch(app, account); !current) return current.failure();
  auto found = with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    json::object* outbox = outbox_of(vault, false);
    const json::value* entry = outbox != nullptr ? outbox->if_contains(id) : nullptr;
    if (entry == nullptr) return base::fail("Outbox entry not found");
    // A copy: the delivery works on it outside the vault step and writes it back through
    // store_entry.
    return *entry;
  });
  if (!found) return found;
  json::value entry = std::move(*found);
  if (!entry.is_object()) return base::fail("Outbox entry not found");
  // Checked after the lock is taken, so a second retry that waited for the first finds "sent" and
  // sends nothing.
  if (const json::value* state = member(entry, "state"); state != nullptr && state->is_string() && state->get_string() == "sent") {
    return entry;
  }
  // Saved before the first part goes out, and clears the error of the previous attempt.
  entry.get_object()["state"] = "sending";
  entry.get_object()["error"] = nullptr;
  auto marked = with_current_vault(app, account, [&](AccountVault& vault) -> base::Status {
    if (auto stored = store_entry(vault, id, entry); !stored) return stored;
    return save_vault(vault);
  });
  if (!marked) return marked.failure();

  const base::Status delivered = deliver_outbox_entry(entry, app, id, account);
  json::object& fields = entry.get_object();
  // A failed delivery is recorded as well, with its error text; the event IDs gained so far are
  // part of the same entry.
  fields["state"] = delivered ? "sent" : "failed";
  fields["error"] = delivered ? json::value(nullptr) : json::value(delivered.error());

  auto recorded = with_current_vault(app, account, [&](AccountVault& vault) -> base::Status {
    if (auto stored = store_entry(vault, id, entry); !stored) return stored;
    const json::value* room = fields.if_contains("roomId");
    if (room == nullptr || !room->is_string()) return base::fail("roomId is required");
    // The draft goes only after full delivery and is saved together with the "sent" state, so
    // after a failure the text is still in the draft.
    if (delivered && vault.features.is_object()) remove_sent_draft(vault.features.get_object(), fields, room->get_string());
    return save_vault(vault);
  });
  if (!recorded) return recorded.failure();
  // The outcome is in the vault by now; the delivery's error is still passed on to the caller.
  if (!delivered) return delivered.failure();
  return entry;
}

base::Result<json::value> discard_outbox(Application& app, Account& account, std::string_view id) {
  // Checked first, so an unknown ID leaves no request behind in the shared set.
  auto found = with_current_vault(app, account, [&](AccountVault& vault) -> base::Status {
    json::object* outbox = outbox_of(vault, false);
    if (outbox == nullptr || !outbox->contains(id)) return base::fail("Outbox entry not found");
    return base::ok();
  });
  if (!found) return found.failure();
  {
    // The braces release this lock before the wait for app.outbox. A running delivery holds
    // app.outbox and takes this lock before each part, so keeping it would make the two wait for
    // each other.
    auto requests = app.discarded_outbox_ids.lock();
    if (!requests) return requests.failure();
    (*requests)->insert(std::string(id));
  }
  // Has to run on each way out once the ID is in the set; an ID left there would make later
  // deliveries of the entry stop as cancelled.
  auto forget_request = [&] {
    if (auto requests = app.discarded_outbox_ids.lock()) (*requests)->erase(std::string(id));
  };
  auto requested = with_current_vault(app, account, [&](AccountVault& vault) -> base::Status {
    json::object* outbox = outbox_of(vault, false);
    json::value* entry = outbox != nullptr ? outbox->if_contains(id) : nullptr;
    if (entry == nullptr || !entry->is_object()) return base::fail("Outbox entry not found");
    // The mark is saved with the entry, and store_entry carries it over when the delivery writes
    // back its older copy.
    entry->get_object()["discardRequested"] = true;
    return save_vault(vault);
  });
  if (!requested) {
    forget_request();
    return requested.failure();
  }
  // Waits for a delivery in progress, which stops before its next part.
  auto operation = app.outbox.lock();
  if (!operation) {
    forget_request();
    return operation.failure();
  }
  auto removed = with_current_vault(app, account, [&](AccountVault& vault) -> base::Status {
    json::object* outbox = outbox_of(vault, false);
    if (outbox == nullptr) return base::fail("Invalid outbox");
    // Removes the entry in whatever state the delivery left it. This touches the vault alone:
    // parts that were already sent are not called back.
    outbox->erase(id);
    return save_vault(vault);
  });
  // Withdrawn whether or not the removal worked, and while app.outbox is still held, so a waiting
  // retry does not start before the request is gone.
  forget_request();
  if (!removed) return removed.failure();
  return json::value(nullptr);
}

}  // namespace tovan::core
