#include "bridge/security/commands.h"

#include <boost/json.hpp>

#include "bridge/security/encryption_status.h"
#include "bridge/security/verification.h"

namespace json = boost::json;

namespace tovan::bridge {

CommandList security_commands() {
  static const Command commands[] = {
      // this device's cross-signing, key backup and recovery
      {"verificationStatus", signed_in([](SignedInCommand c) { return handle_verification_status(c.state); }),
       SyncPause::keep_token},
      {"accountHealth", signed_in([](SignedInCommand c) { return handle_account_health(c.state); })},
      {"recoveryEnable", signed_in([](SignedInCommand c) { return handle_recovery_enable(c.payload, c.state); })},
      // Runs beside the sync task, with no time limit: the recovery takes as long as the library needs.
      {"restoreRecoveryKey",
       [](BridgeState& s, BridgeRuntime& r, json::value payload) {
         return run_to_completion(r.executor(), handle_restore_recovery_key(s, payload));
       }},
      // The verification flow works through the handles in its slot; the sync task goes on, and
      // moves the flow on meanwhile.
      {"requestVerification", on_runtime([](BridgeState& s, json::value) { return handle_request_verification(s); })},
      {"pollVerification", on_runtime([](BridgeState& s, json::value) { return handle_poll_verification(s); })},
      {"confirmVerification", on_runtime([](BridgeState& s, json::value) { return handle_confirm_verification(s); })},
      {"cancelVerification", on_runtime([](BridgeState& s, json::value) { return handle_cancel_verification(s); })},
  };
  return commands;
}

}  // namespace tovan::bridge
