// The feature commands' dispatcher: every name the bridge's own dispatcher does not answer
// arrives here. It needs the signed-in client before anything else, then runs the command's
// handler on the bridge runtime and passes its value or text on unchanged.

#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/command_input.h"
#include "bridge/dispatcher.h"
#include "bridge/expressions/expression_media.h"
#include "bridge/management/room_management.h"
#include "bridge/metadata/metadata_room.h"
#include "bridge/people/invite_suggestions.h"
#include "bridge/people/people_commands.h"
#include "bridge/polls/poll_commands.h"
#include "bridge/rooms/joining.h"
#include "bridge/rooms/notification_modes.h"
#include "bridge/rooms/public_directory.h"
#include "bridge/rooms/room_creation.h"
#include "bridge/rooms/space_hierarchy.h"
#include "bridge/security/encryption_status.h"
#include "bridge/sending/typing.h"
#include "bridge/timeline/event_preview.h"
#include "bridge/timeline/history_pages.h"
#include "bridge/timeline/library_thumbnail.h"
#include "bridge/timeline/message_edits.h"
#include "bridge/timeline/read_state.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// One running command: the payload it owns, the locked state, and its own reference to the client.
struct FeatureCommand {
  const json::value& payload;
  BridgeState& state;
  std::shared_ptr<matrix::Client> client;
};

asio::awaitable<base::Result<json::value>> room_management(FeatureCommand c, std::string_view name) {
  return handle_room_management_command(c.client, c.state.encryption, name, c.payload);
}

using FeatureHandler = asio::awaitable<base::Result<json::value>> (*)(FeatureCommand);

const std::unordered_map<std::string_view, FeatureHandler>& feature_table() {
  static const std::unordered_map<std::string_view, FeatureHandler> table = {
      // typing notices
      {"typing", [](FeatureCommand c) { return handle_typing(c.payload, c.state, c.client); }},
      // notification modes
      {"notificationMode", [](FeatureCommand c) { return handle_notification_mode(c.payload, c.client); }},
      // read state and public receipts
      {"readState", [](FeatureCommand c) { return handle_read_state(c.payload, c.state, c.client); }},
      {"publicReceipt", [](FeatureCommand c) { return handle_public_receipt(c.payload, c.state); }},
      // message edits
      {"editMessage", [](FeatureCommand c) { return handle_edit_message(c.payload, c.state, c.client); }},
      // joining rooms and invitations
      {"joinRoom", [](FeatureCommand c) { return handle_join_room(c.payload, c.client); }},
      {"invitations", [](FeatureCommand c) { return handle_invitations(c.client); }},
      {"rejectInvitation", [](FeatureCommand c) { return handle_reject_invitation(c.payload, c.state, c.client); }},
      // polls
      {"pollCreate", [](FeatureCommand c) { return handle_poll_command("pollCreate", c.payload, c.state, c.client); }},
      {"pollVote", [](FeatureCommand c) { return handle_poll_command("pollVote", c.payload, c.state, c.client); }},
      {"pollEnd", [](FeatureCommand c) { return handle_poll_command("pollEnd", c.payload, c.state, c.client); }},
      {"pollPage", [](FeatureCommand c) { return handle_poll_command("pollPage", c.payload, c.state, c.client); }},
      // room creation, the public directory and invite suggestions
      {"createRoom", [](FeatureCommand c) { return create_room(c.state, c.payload, false); }},
      {"publicDirectory", [](FeatureCommand c) { return handle_public_directory(c.payload, c.client); }},
      {"inviteSuggestions", [](FeatureCommand c) { return suggest_invitees(c.payload, c.state, c.client); }},
      // the rooms of a space, page by page
      {"spaceHierarchy", [](FeatureCommand c) { return handle_space_hierarchy(c.payload, c.client); }},
      // history pages for indexing
      {"historyPage", [](FeatureCommand c) { return handle_history_page(c.payload, c.state, c.client); }},
      // the personal metadata room
      {"metadataRoom", [](FeatureCommand c) { return ensure_metadata_room(c.state); }},
      {"metadataPage", [](FeatureCommand c) { return handle_metadata_page(c.payload, c.state, c.client); }},
      {"metadataWrite", [](FeatureCommand c) { return handle_metadata_write(c.payload, c.state, c.client); }},
      // the message of a saved item
      {"eventPreview", [](FeatureCommand c) { return handle_event_preview(c.payload, c.state, c.client); }},
      // media library tiles
      {"libraryThumbnail", [](FeatureCommand c) { return handle_library_thumbnail(c.payload, c.state, c.client); }},
      // room management
      {"roomManagement", [](FeatureCommand c) { return room_management(c, "roomManagement"); }},
      {"roomUpdate", [](FeatureCommand c) { return room_management(c, "roomUpdate"); }},
      {"roomLeave", [](FeatureCommand c) { return room_management(c, "roomLeave"); }},
      {"roomMemberAction", [](FeatureCommand c) { return room_management(c, "roomMemberAction"); }},
      // this device's cross-signing, key backup and recovery
      {"verificationStatus", [](FeatureCommand c) { return handle_verification_status(c.state); }},
      {"accountHealth", [](FeatureCommand c) { return handle_account_health(c.state); }},
      {"recoveryEnable", [](FeatureCommand c) { return handle_recovery_enable(c.payload, c.state); }},
  };
  return table;
}

// Keeps the payload and the client reference alive until the handler has finished.
asio::awaitable<base::Result<json::value>> run_handler(FeatureHandler handler, json::value payload,
                                                       BridgeState& state, std::shared_ptr<matrix::Client> client) {
  // Named, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
  FeatureCommand command{payload, state, std::move(client)};
  auto work = handler(std::move(command));
  co_return co_await std::move(work);
}

// The same for the expression media commands, which share one dispatcher of their own.
asio::awaitable<base::Result<json::value>> run_expression_media(std::string name, json::value payload,
                                                                BridgeState& state) {
  auto work = handle_expression_media_command(state, name, payload);
  co_return co_await std::move(work);
}

}  // namespace

base::Result<json::value> run_feature_command(BridgeState& state, BridgeRuntime& runtime, std::string_view name,
                                              json::value payload) {
  // The people commands check the sign-in themselves, at their own step.
  if (PeopleCommand command = people_command(name)) return command(state, runtime, std::move(payload));
  if (auto signed_in = require_client(state); !signed_in) return signed_in.failure();
  if (is_expression_media_command(name))
    return run_to_completion(runtime.executor(), run_expression_media(std::string(name), std::move(payload), state));
  std::shared_ptr<matrix::Client> client = state.client;
  const auto& table = feature_table();
  auto found = table.find(name);
  if (found == table.end()) return base::fail("Unknown feature command '" + std::string(name) + "'");
  return run_to_completion(runtime.executor(), run_handler(found->second, std::move(payload), state, std::move(client)));
}

}  // namespace tovan::bridge
