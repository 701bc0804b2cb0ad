#pragma once
// Verifying this device by emoji against another device of the same account. The bridge keeps at
// most one flow, in BridgeState's verification slot: "requestVerification" fills it,
// "pollVerification" reports on it and moves it on, "confirmVerification" and
// "cancelVerification" confirm or end it. None of them takes a payload.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/bridge_state.h"
#include "matrix/crypto/verification.h"
#include "matrix/encryption.h"

namespace tovan::bridge {

// The slot's two handles. Each keeps its client alive; dropping one sends nothing.
struct VerificationRequest {
  matrix::VerificationRequest flow;
};
struct SasVerification {
  matrix::SasVerification flow;
};

inline constexpr std::string_view kNoSessionText = "No active Matrix session.";
inline constexpr std::string_view kNoIdentityText =
    "Your Matrix cross-signing identity is not available yet. Sync and try again.";
inline constexpr std::string_view kNoVerificationText = "No device verification is in progress.";
inline constexpr std::string_view kNoEmojiMethodText = "The other device does not support emoji verification.";
inline constexpr std::string_view kSasNotReadyText = "The emoji verification is not ready.";
inline constexpr std::string_view kWaitForEmojiText = "Wait for both devices to display the verification emoji.";

// How often, and how far apart, the own-device check asks before it says no.
inline constexpr int kOwnDeviceChecks = 8;
inline constexpr std::chrono::milliseconds kOwnDeviceCheckPause{500};

// {flowId, state: "waiting"}; the new flow replaces whatever the slot held, without cancelling it.
boost::asio::awaitable<base::Result<boost::json::value>> handle_request_verification(BridgeState& state);
// {state, ...}: "waiting", "showSas" {emojis, decimals}, "confirming", "done" {isVerified},
// "cancelled" {error}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_poll_verification(BridgeState& state);
// {state: "confirming"}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_confirm_verification(BridgeState& state);
// {state: "cancelled"}; the slot is empty afterwards unless the emoji verification's cancel failed.
boost::asio::awaitable<base::Result<boost::json::value>> handle_cancel_verification(BridgeState& state);

// Whether this device is signed by its owner, by the cross-signing status (which may sign it here),
// asked up to kOwnDeviceChecks times kOwnDeviceCheckPause apart. A finished flow alone does not
// count: it can end with this device still unsigned.
boost::asio::awaitable<base::Result<bool>> own_device_is_verified(BridgeState& state);

// Appends one {symbol, description} per emoji, in order.
void sas_emoji_json(const std::vector<matrix::crypto::SasEmoji>& emoji, boost::json::array& out);

}  // namespace tovan::bridge
