/*
 * Turns an edit command into an "m.replace" event and sends it. The handler fetches the target,
 * decrypts it, lays the latest attached edit over it and only then checks that it may be edited,
 * so the new content starts from what the user last saw. The content is built in two steps: first
 * the message as it shall read, then the event that wraps it. The wrapping step relies on the
 * first having set a text body.
 */
#include "bridge/timeline/message_edits.h"

#include <boost/json.hpp>

#include <string>

#include "base/json.h"
#include "base/unicode.h"
#include "bridge/command_input.h"
#include "bridge/event_json.h"
#include "bridge/timeline/formatted_body.h"
#include "bridge/timeline/latest_edit.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/identifiers.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// m.text is edited as text; the other four are attachments, whose caption is edited.
constexpr std::string_view kEditableTypes[] = {"m.text", "m.file", "m.image", "m.video", "m.audio"};

std::string_view msgtype_of(const json::value& event) {
  return json_text(json_path(event, {"content", "msgtype"})).value_or("");
}


// Without encryption the event is copied as fetched. Decrypted text that does not parse becomes
// null, which has no sender and so is refused later as not editable.
json::value readable_event(const std::shared_ptr<matrix::Encryption>& encryption, std::string_view room_id,
                           const json::value& raw) {
  if (!encryption) return raw;
  auto parsed = base::parse_json(encryption->decrypt_room_event(room_id, raw).json);
  return parsed ? std::move(*parsed) : json::value(nullptr);
}

}  // namespace

bool is_editable_message(const json::value& event, const std::optional<std::string>& own_user_id) {
  // A missing sender compares unequal to the user's ID, so such an event is refused too.
  if (!own_user_id || json_text(base::member(event, "sender")) != *own_user_id) return false;
  const std::string type = event_type_or_unknown(event);
  if (type != "m.room.message") return false;
  const std::string_view msgtype = msgtype_of(event);
  bool listed = false;
  for (std::string_view editable : kEditableTypes) listed = listed || msgtype == editable;
  return listed && !is_redacted_event(event, type);
}

json::object message_text_parts(const json::object& content, std::string_view body,
                                std::optional<std::string_view> formatted_body) {
  json::object parts = content;
  const bool text = base::text_member(content, "msgtype") == "m.text";
  // The old HTML goes first: a new body without a formatted version would otherwise keep markup
  // that shows the former text.
  parts.erase("formatted_body");
  parts.erase("format");
  if (text) {
    parts["body"] = body;
    add_formatted_body(parts, formatted_body);
    return parts;
  }
  // The name comes from filename, else from the old body, else a fixed word. With body "cat.jpg",
  // no filename and the caption "My cat", the result has filename "cat.jpg" and body "My cat"; a
  // later blank caption finds that filename and puts "cat.jpg" back as the body.
  std::string file_name(base::text_member(content, "filename"));
  if (file_name.empty()) file_name = base::text_member(content, "body");
  if (file_name.empty()) file_name = "Attachment";
  parts["filename"] = file_name;
  if (base::is_blank(body)) {
    // No caption: the body names the file, and there is nothing to format.
    parts["body"] = file_name;
  } else {
    parts["body"] = body;
    add_formatted_body(parts, formatted_body);
  }
  return parts;
}

// Requires a string `body` in new_content, since at() and as_string() throw otherwise. For the
// body "hi" the outer body is "* hi", while m.new_content keeps "hi".
json::object replacement_event_content(const json::object& new_content, std::string_view event_id) {
  json::object sent = new_content;
  sent["body"] = "* " + std::string(new_content.at("body").as_string());
  sent["m.new_content"] = new_content;
  sent["m.relates_to"] = json::object{{"rel_type", "m.replace"}, {"event_id", event_id}};
  return sent;
}

asio::awaitable<base::Result<json::value>> handle_edit_message(const json::value& payload, BridgeState& state,
                                                              std::shared_ptr<matrix::Client> client) {
  auto room = payload_joined_room(payload, client.get());
  if (!room) co_return room.failure();
  const matrix::RoomId& room_id = room->id;
  auto event_text = required_string(payload, "eventId");
  if (!event_text) co_return event_text.failure();
  auto event_id = matrix::parse_event_id(*event_text);
  if (!event_id) co_return event_id.failure();

  auto fetched = co_await matrix::fetch_room_event(client->api(), room_id, *event_id);
  if (!fetched) co_return fetched.failure();
  // The copied pointer keeps the encryption object alive across the suspensions below, whatever
  // happens to the state meanwhile.
  const std::shared_ptr<matrix::Encryption> encryption = state.encryption;
  json::value event = readable_event(encryption, room_id.text(), *fetched);
  // Opened so that a second edit still builds on the first one.
  open_attached_edit(encryption.get(), room_id.text(), event);
  // With no candidates passed, only the edit attached by the server can apply. It must be opened
  // before this step and applied before the content is read.
  apply_latest_edit(event, {});
  if (!is_editable_message(event, client->user_id())) co_return base::fail(std::string(kNotEditableText));

  auto body = required_string(payload, "body");
  if (!body) co_return body.failure();
  // A listed msgtype was found inside content by the check above, so content is an object here.
  // The reference points into `event`, which must stay in place until the new content is built.
  const json::object& content = event.at("content").as_object();
  // Only text is refused when blank; a blank caption is how an attachment loses its caption.
  if (msgtype_of(event) == "m.text" && base::is_blank(*body)) co_return base::fail(std::string(kEmptyEditText));
  const std::optional<std::string_view> formatted_body = base::optional_text_member(payload, "formattedBody");
  // The relation names the event ID from the payload, so a second edit also points at the original
  // message and not at the first edit.
  json::object sent = replacement_event_content(message_text_parts(content, *body, formatted_body), *event_text);

  auto transaction_id = required_string(payload, "transactionId");
  if (!transaction_id) co_return transaction_id.failure();
  // Sends go through the encryption layer only, so an encrypted room never gets the edit in clear.
  if (!encryption) co_return base::fail(std::string(kSignInFirstText));
  auto replacement =
      co_await encryption->send_room_event(room_id, "m.room.message", std::move(sent), std::string(*transaction_id));
  if (!replacement) co_return replacement.failure();
  co_return json::value(json::object{{"eventId", replacement->text()}});
}

}  // namespace tovan::bridge
