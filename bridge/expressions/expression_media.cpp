/*
 * Routes a named command to its handler once a client is there. Handlers that need only the client
 * and the payload are called through the table; three others take the bridge state and are chosen
 * by name before the table's pointer is used. Control stays in this coroutine until the chosen
 * handler has answered.
 */
#include "bridge/expressions/expression_media.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <array>
#include <memory>

#include "bridge/bridge_state.h"
#include "bridge/expressions/custom_media.h"
#include "bridge/expressions/image_packs.h"
#include "bridge/expressions/image_upload.h"
#include "bridge/expressions/profile_cosmetics.h"
#include "bridge/expressions/sticker_send.h"
#include "bridge/sign_in_text.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

using ExpressionHandler = asio::awaitable<base::Result<json::value>> (*)(std::shared_ptr<matrix::Client>,
                                                                         const json::value&);

struct ExpressionRoute {
  std::string_view name;
  ExpressionHandler handler;  // null: answered with the bridge state (see below)
};

// A name with a null handler must have a branch of its own in the entry; without one it gets the
// unknown-command error.
constexpr std::array<ExpressionRoute, 9> kRoutes{{
    {"imageUpload", &handle_image_upload},
    {"customMedia", nullptr},  // answered without waiting, with the state: see below
    {"stickerSend", nullptr},  // sends with the state's encryption: see below
    {"cosmeticsGet", &handle_cosmetics_get},
    {"cosmeticsSave", &handle_cosmetics_save},
    {"cosmeticsLookup", nullptr},  // answered without waiting, with the state: see below
    {"imagePacksList", &handle_image_packs_list},
    {"imagePackGlobal", &handle_image_pack_global},
    {"imagePackSave", &handle_image_pack_save},
}};

const ExpressionRoute* route_of(std::string_view name) {
  for (const ExpressionRoute& route : kRoutes)
    if (route.name == name) return &route;
  return nullptr;
}

}  // namespace

asio::awaitable<base::Result<json::value>> handle_expression_media_command(BridgeState& state, std::string_view name,
                                                                          const json::value& payload) {
  if (!state.client) co_return base::fail(std::string(kSignInFirstText));
  // Held until the handler has finished, so the client outlives every request it makes.
  std::shared_ptr<matrix::Client> client = state.client;
  const ExpressionRoute* route = route_of(name);
  // The handler returns at once and spawns its download on this coroutine's executor, so its
  // result is not awaited.
  if (name == "customMedia")
    co_return handle_custom_media(state, std::move(client), payload, co_await asio::this_coro::executor);
  if (name == "cosmeticsLookup")
    co_return handle_cosmetics_lookup(state, std::move(client), payload, co_await asio::this_coro::executor);
  // The handler is given the state, yet the local client stays in this frame until the send is
  // over.
  if (name == "stickerSend") co_return co_await handle_sticker_send(state, payload);
  if (!route || !route->handler) co_return base::fail("Unknown expression media command");
  // The payload goes by reference into another coroutine, so the caller must keep it until this
  // await ends; run_expression_media holds it in its own frame.
  auto work = route->handler(std::move(client), payload);
  co_return co_await std::move(work);
}

}  // namespace tovan::bridge
