/*
 * Joins lists of commands into a lookup by name, and wraps signed-in work as handlers of the same
 * shape. The table keeps pointers to the list entries and views of their names, copying neither. A
 * wrapped handler checks for a client first, then runs the work's coroutine to completion before
 * it returns.
 */
#include "bridge/command_table.h"

#include <boost/json.hpp>

#include <string>

#include "bridge/command_input.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// The payload is taken by value and so lives in this coroutine's frame, which keeps the reference
// in `command` valid across every suspension.
asio::awaitable<base::Result<json::value>> run_signed_in(SignedInWork work, json::value payload, BridgeState& state,
                                                         std::shared_ptr<matrix::Client> client) {
  // Named, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
  SignedInCommand command{payload, state, std::move(client)};
  auto running = work(std::move(command));
  co_return co_await std::move(running);
}

}  // namespace

base::Result<CommandTable> CommandTable::assemble(std::initializer_list<CommandList> lists) {
  CommandTable table;
  // `emplace` refuses a name already present, so a duplicate fails the whole table.
  for (CommandList list : lists)
    for (const Command& command : list)
      if (!table.commands_.emplace(command.name, &command).second)
        return base::fail("Bridge command '" + std::string(command.name) + "' is answered twice");
  return table;
}

const Command* CommandTable::find(std::string_view name) const {
  auto found = commands_.find(name);
  return found == commands_.end() ? nullptr : found->second;
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> names;
  names.reserve(commands_.size());
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

CommandHandler signed_in(SignedInWork work) {
  return [work](BridgeState& state, BridgeRuntime& runtime, json::value payload) -> base::Result<json::value> {
    if (auto signed_in = require_client(state); !signed_in) return signed_in.failure();
    // A copy, so the client survives even if the work resets `state.client`.
    std::shared_ptr<matrix::Client> client = state.client;
    return run_to_completion(runtime.executor(), run_signed_in(work, std::move(payload), state, std::move(client)));
  };
}

}  // namespace tovan::bridge
