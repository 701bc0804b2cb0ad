/*
 * Sends one message event into a joined room, uploading its file first when there is one. The
 * checks run from cheap to costly: sign-in, room, transaction ID and content are settled before
 * the first wait, so a bad payload uploads nothing. With a file, the room's encryption decides
 * between an encrypted upload described under "file" and a plain one linked under "url". The
 * finished content then goes to the encryption layer, and the answer carries the event ID.
 */
#include "bridge/sending/durable_send.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "base/mime.h"
#include "bridge/event_json.h"
#include "bridge/sending/joined_room.h"
#include "bridge/sign_in_text.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/identifiers.h"
#include "matrix/media.h"
#include "matrix/media_content.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

using base::string_member;

}  // namespace

asio::awaitable<base::Result<json::value>> send_durable_content(json::value payload,
                                                               std::shared_ptr<matrix::Client> client,
                                                               std::shared_ptr<matrix::Encryption> encryption,
                                                               std::optional<base::ByteView> file) {
  if (!client || !encryption) co_return base::fail(std::string(kSignInFirstText));
  const json::string* room_text = string_member(payload, "roomId");
  if (!room_text) co_return base::fail("roomId is required");
  auto room_id = matrix::parse_room_id(*room_text);
  if (!room_id) co_return room_id.failure();
  auto room = client->room(room_id->text());
  if (!room || room->membership() != matrix::Membership::joined) {
    co_return base::fail("Room is not joined or is unavailable");
  }
  const json::string* transaction_id = string_member(payload, "transactionId");
  if (!transaction_id) co_return base::fail("transactionId is required");
  const json::value* content_value = payload.as_object().if_contains("content");
  if (!content_value || !content_value->is_object()) co_return base::fail("Message content is required");
  // A copy, since the upload rewrites it. The text pointers above still point into the payload,
  // which lives in the coroutine's own frame and so stays valid across the waits.
  json::object content = content_value->as_object();

  if (file) {
    // A room whose state says encrypted, or that was ever seen encrypted, gets only ciphertext.
    auto encrypted = co_await encryption->room_is_encrypted(*room_id);
    // When the encryption state can't be told, the command ends here; falling through to the plain
    // upload could put readable bytes on the server.
    if (!encrypted) co_return encrypted.failure();
    if (*encrypted) {
      // A view over the caller's bytes without a copy, so they must stay alive until the upload
      // returns.
      const std::string_view bytes(reinterpret_cast<const char*>(file->data()), file->size());
      auto described = co_await matrix::upload_encrypted_media(client->api(), bytes);
      if (!described) co_return described.failure();
      // The opposite key is dropped in both branches, so a content that arrived with a stale "url"
      // or "file" leaves with just the reference made here.
      content.erase("url");
      content["file"] = std::move(*described);
    } else {
      const json::string* content_type = string_member(payload, "contentType");
      if (!content_type) co_return base::fail("contentType is required");
      auto mime = base::parse_mime_type(*content_type);
      if (!mime) co_return base::fail("mime parse error: " + mime.error());
      // The MIME parse above is only a check: the upload carries the type as the payload wrote it.
      matrix::MediaUpload upload{std::string(*content_type), std::string(file->begin(), file->end()), std::nullopt,
                                 std::nullopt};
      auto uri = co_await matrix::upload_media(client->api(), std::move(upload));
      if (!uri) co_return uri.failure();
      content.erase("file");
      content["url"] = uri->text();
    }
  }

  // The transaction ID covers the event, not the upload: a retry after a failure here uploads the
  // file again before it sends under the same ID.
  auto event_id = co_await encryption->send_room_event(*room_id, "m.room.message", std::move(content),
                                                       std::string(*transaction_id));
  if (!event_id) co_return event_id.failure();
  co_return json::value(json::object{{"eventId", event_id->text()}});
}

}  // namespace tovan::bridge
