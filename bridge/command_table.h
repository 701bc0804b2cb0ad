#pragma once
// The bridge's one table of command names. Each topic folder lists the names it answers beside
// its handlers (its commands.cpp); the dispatcher joins those lists into one lookup at start-up.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::bridge {

using CommandHandler =
    std::function<base::Result<boost::json::value>(BridgeState&, BridgeRuntime&, boost::json::value)>;

// How a command treats a running sync task.
enum class SyncPause {
  none,
  room_change,  // stop, clear the token, run, then sync once (warning on failure), restart
  metadata,     // stop, clear the token, run, restart; a failed restart fails the command
  keep_token,   // stop, run, restart; the token survives
};

struct Command {
  std::string_view name;
  CommandHandler handler;
  SyncPause pause = SyncPause::none;
};

using CommandList = std::span<const Command>;

// The lists joined by name. The commands stay in their lists, which live as long as the program.
class CommandTable {
 public:
  // "Bridge command '<name>' is answered twice" when two entries, of one list or of two, share a name.
  static base::Result<CommandTable> assemble(std::initializer_list<CommandList> lists);

  // Null for a name no list holds; names compare byte for byte.
  const Command* find(std::string_view name) const;
  std::vector<std::string_view> names() const;

 private:
  std::unordered_map<std::string_view, const Command*> commands_;
};

// A handler that runs `work(state, payload)` on the bridge runtime to completion.
template <typename Work>
CommandHandler on_runtime(Work work) {
  return [work](BridgeState& state, BridgeRuntime& runtime, boost::json::value payload) {
    return run_to_completion(runtime.executor(), work(state, std::move(payload)));
  };
}

// One running signed-in command: the payload it owns, the locked state, and its own reference to
// the client.
struct SignedInCommand {
  const boost::json::value& payload;
  BridgeState& state;
  std::shared_ptr<matrix::Client> client;
};

using SignedInWork = boost::asio::awaitable<base::Result<boost::json::value>> (*)(SignedInCommand);

// "Sign in before using the Matrix bridge." without a client, before anything else; then the work
// on the bridge runtime, its value or text passed on unchanged. The payload and the client
// reference stay alive until the work has finished.
CommandHandler signed_in(SignedInWork work);

}  // namespace tovan::bridge
