/*
 * Fills the expression media part of the command table: each name is bound to a handler that
 * refuses the call without a signed-in client and otherwise hands a coroutine to run_to_completion
 * with the runtime's executor. The coroutine passes on to the shared entry, which picks the real
 * handler by name.
 */
#include "bridge/expressions/commands.h"

#include <boost/json.hpp>

#include <string>

#include "bridge/command_input.h"
#include "bridge/expressions/expression_media.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// Keeps the name and the payload alive until the command has finished.
asio::awaitable<base::Result<json::value>> run_expression_media(std::string name, json::value payload,
                                                                BridgeState& state) {
  auto work = handle_expression_media_command(state, name, payload);
  co_return co_await std::move(work);
}

// The sign-in check first, then the expression media commands' own entry.
CommandHandler expression_media(std::string_view name) {
  // The lambda keeps only a view of the name, so the text passed in must live as long as the
  // table; the string literals below do.
  return [name](BridgeState& state, BridgeRuntime& runtime, json::value payload) -> base::Result<json::value> {
    if (auto signed_in = require_client(state); !signed_in) return signed_in.failure();
    return run_to_completion(runtime.executor(), run_expression_media(std::string(name), std::move(payload), state));
  };
}

}  // namespace

CommandList expressions_commands() {
  static const Command commands[] = {
      {"imageUpload", expression_media("imageUpload")},
      {"customMedia", expression_media("customMedia")},
      {"stickerSend", expression_media("stickerSend")},
      {"cosmeticsGet", expression_media("cosmeticsGet")},
      {"cosmeticsSave", expression_media("cosmeticsSave")},
      {"cosmeticsLookup", expression_media("cosmeticsLookup")},
      {"imagePacksList", expression_media("imagePacksList")},
      {"imagePackGlobal", expression_media("imagePackGlobal")},
      {"imagePackSave", expression_media("imagePackSave")},
  };
  return commands;
}

}  // namespace tovan::bridge
