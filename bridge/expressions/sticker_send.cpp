/*
 * Checks a sticker request field by field and sends it through the encryption held in the bridge
 * state, answering with the new event's ID. Room, URI, description and transaction ID are checked
 * in that order, so the first bad one decides the error text. Nothing is sent until all of them
 * have passed.
 */
#include "bridge/expressions/sticker_send.h"

#include <boost/json.hpp>

#include "base/unicode.h"
#include "bridge/bridge_state.h"
#include "bridge/management/room_state.h"
#include "bridge/sending/joined_room.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/mxc.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {

asio::awaitable<base::Result<json::value>> handle_sticker_send(BridgeState& state, const json::value& payload) {
  auto room_id = require_string_field(payload, "roomId");
  if (!room_id) co_return room_id.failure();
  auto room = joined_room(state.client.get(), *room_id);
  if (!room) co_return room.failure();
  auto mxc_uri = require_string_field(payload, "mxcUri");
  if (!mxc_uri) co_return mxc_uri.failure();
  if (!matrix::parse_mxc_uri(*mxc_uri)) co_return base::fail("Invalid sticker URI");
  auto body = require_string_field(payload, "body");
  if (!body) co_return body.failure();
  // The limit counts Unicode scalar values, not bytes: 280 characters of four UTF-8 bytes each,
  // 1120 bytes in all, still pass, while 281 plain letters fail.
  if (base::count_scalar_values(*body) > kLongestStickerBody) co_return base::fail("Sticker description is too long");
  auto transaction_id = require_string_field(payload, "transactionId");
  if (!transaction_id) co_return transaction_id.failure();
  const json::value* info = payload.as_object().if_contains("info");
  json::object content{{"body", *body},
                       {"url", *mxc_uri},
                       {"info", info && info->is_object() ? info->as_object() : json::object()}};
  // Held for the send, so the encryption outlives it whatever happens to the state meanwhile.
  std::shared_ptr<matrix::Encryption> encryption = state.encryption;
  if (!encryption) co_return base::fail(std::string(kSignInFirstText));
  // The parsed room ID is dereferenced without a check because joined_room has already accepted
  // the same text.
  auto sent = co_await encryption->send_room_event(*matrix::parse_room_id(*room_id), "m.sticker", content,
                                                   std::string(*transaction_id));
  if (!sent) co_return sent.failure();
  co_return json::value(json::object{{"eventId", sent->text()}});
}

}  // namespace tovan::bridge
