/*
 * Binds the three metadata command names to their handlers, each wrapped by signed_in and marked
 * to pause sync; the table is static, built on the first call and kept until the program ends.
 */
#include "bridge/metadata/commands.h"

#include <boost/json.hpp>

#include "bridge/metadata/metadata_room.h"

namespace tovan::bridge {

CommandList metadata_commands() {
  static const Command commands[] = {
      {"metadataRoom", signed_in([](SignedInCommand c) { return ensure_metadata_room(c.state); }), SyncPause::metadata},
      {"metadataPage",
       signed_in([](SignedInCommand c) { return handle_metadata_page(c.payload, c.state, c.client); }),
       SyncPause::metadata},
      {"metadataWrite",
       signed_in([](SignedInCommand c) { return handle_metadata_write(c.payload, c.state, c.client); }),
       SyncPause::metadata},
  };
  return commands;
}

}  // namespace tovan::bridge
