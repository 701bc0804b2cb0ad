/*
 * Ties the four poll command names to one handler, which tells them apart by the name it is
 * passed.
 */
#include "bridge/polls/commands.h"

#include <boost/json.hpp>

#include "bridge/polls/poll_commands.h"

namespace tovan::bridge {

CommandList polls_commands() {
  // Each name stands twice, as key and as argument; the two must agree, or one command would run
  // as another.
  static const Command commands[] = {
      {"pollCreate",
       signed_in([](SignedInCommand c) { return handle_poll_command("pollCreate", c.payload, c.state, c.client); })},
      {"pollVote",
       signed_in([](SignedInCommand c) { return handle_poll_command("pollVote", c.payload, c.state, c.client); })},
      {"pollEnd",
       signed_in([](SignedInCommand c) { return handle_poll_command("pollEnd", c.payload, c.state, c.client); })},
      {"pollPage",
       signed_in([](SignedInCommand c) { return handle_poll_command("pollPage", c.payload, c.state, c.client); })},
  };
  return commands;
}

}  // namespace tovan::bridge
