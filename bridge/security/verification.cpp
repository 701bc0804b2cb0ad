#include "bridge/security/verification.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "bridge/security/encryption_status.h"
#include "bridge/sign_in_text.h"
#include "matrix/client.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {

using matrix::crypto::SasPhase;
using matrix::crypto::VerificationRequestPhase;

namespace {

base::Failure failure(std::string_view text) { return base::fail(std::string(text)); }

json::value state_only(std::string_view word) { return json::object{{"state", word}}; }

json::value done(bool verified) {
  json::object out;
  out["state"] = "done";
  out["isVerified"] = verified;
  return out;
}

json::value cancelled(const std::string& reason) {
  json::object out;
  out["state"] = "cancelled";
  out["error"] = reason;
  return out;
}

void empty_slot(BridgeState& state) {
  state.verification_request.reset();
  state.sas_verification.reset();
}

// A flow the other side or the library ended: "done" after all when this device counts as verified
// now (the slot is emptied), else "cancelled" with the library's text for the code.
asio::awaitable<base::Result<json::value>> report_cancelled(BridgeState& state, const std::string& reason) {
  auto verified = co_await own_device_is_verified(state);
  if (!verified) co_return verified.failure();
  if (!*verified) co_return cancelled(reason);
  empty_slot(state);
  co_return done(true);
}

// A finished flow reports what the cross-signing status says after the checks: the other device's
// signature may never have reached the server. A status that cannot be read counts as unverified;
// the page's own status check then shows why.
asio::awaitable<bool> verified_after_flow(BridgeState& state) {
  auto verified = co_await own_device_is_verified(state);
  co_return verified && *verified;
}

}  // namespace

void sas_emoji_json(const std::vector<matrix::crypto::SasEmoji>& emoji, json::array& out) {
  for (const auto& one : emoji) out.push_back(json::object{{"symbol", one.symbol}, {"description", one.description}});
}

asio::awaitable<base::Result<json::value>> handle_request_verification(BridgeState& state) {
  if (!state.client) co_return failure(kSignInFirstText);
  if (!state.client->user_id()) co_return failure(kNoSessionText);
  std::shared_ptr<matrix::Encryption> encryption = state.encryption;
  // Answered from what the client holds: no key query is waited for.
  if (!encryption || !encryption->own_identity()) co_return failure(kNoIdentityText);
  // Named, not a braced temporary inside the co_await: g++ 12 cannot build that.
  std::vector<std::string> methods;
  methods.emplace_back(matrix::crypto::kSasMethod);
  auto request = co_await encryption->request_verification(std::move(methods));
  if (!request) co_return request.failure();
  std::string flow_id = request->flow_id();
  state.verification_request = std::make_shared<VerificationRequest>(VerificationRequest{std::move(*request)});
  state.sas_verification.reset();
  json::object out;
  out["flowId"] = std::move(flow_id);
  out["state"] = "waiting";
  co_return json::value(std::move(out));
}

asio::awaitable<base::Result<json::value>> handle_poll_verification(BridgeState& state) {
  if (state.sas_verification) {
    // A second handle: the slot keeps its own while this runs.
    matrix::SasVerification sas = state.sas_verification->flow;
    auto now = sas.state();
    if (now.phase == SasPhase::started) {
      if (auto accepted = co_await sas.accept(); !accepted) co_return accepted.failure();
      now = sas.state();
    }
    switch (now.phase) {
      case SasPhase::keys_exchanged: {
        json::object out;
        out["state"] = "showSas";
        json::array emojis;
        emojis.reserve(7);
        sas_emoji_json(now.emoji, emojis);
        out["emojis"] = std::move(emojis);
        out["decimals"] = json::array{now.decimals[0], now.decimals[1], now.decimals[2]};
        co_return json::value(std::move(out));
      }
      case SasPhase::confirmed:
        co_return state_only("confirming");
      case SasPhase::done: {
        const bool verified = co_await verified_after_flow(state);
        empty_slot(state);
        co_return done(verified);
      }
      case SasPhase::cancelled:
        co_return co_await report_cancelled(state, now.cancel.reason);
      default:
        co_return state_only("waiting");
    }
  }
  if (!state.verification_request) co_return failure(kNoVerificationText);
  matrix::VerificationRequest request = state.verification_request->flow;
  auto now = request.state();
  switch (now.phase) {
    case VerificationRequestPhase::ready: {
      auto started = co_await request.start_sas();
      if (!started) co_return started.failure();
      if (!*started) co_return failure(kNoEmojiMethodText);
      state.sas_verification = std::make_shared<SasVerification>(SasVerification{std::move(**started)});
      co_return state_only("waiting");
    }
    case VerificationRequestPhase::transitioned:
      if (auto sas = request.sas()) state.sas_verification = std::make_shared<SasVerification>(SasVerification{*sas});
      co_return state_only("waiting");
    case VerificationRequestPhase::done:
      // The request stays: every later poll reports it again.
      co_return done(co_await verified_after_flow(state));
    case VerificationRequestPhase::cancelled:
      co_return co_await report_cancelled(state, now.cancel.reason);
    default:
      co_return state_only("waiting");
  }
}

asio::awaitable<base::Result<json::value>> handle_confirm_verification(BridgeState& state) {
  if (!state.sas_verification) co_return failure(kSasNotReadyText);
  matrix::SasVerification sas = state.sas_verification->flow;
  if (!sas.can_be_presented()) co_return failure(kWaitForEmojiText);
  if (auto confirmed = co_await sas.confirm(); !confirmed) co_return confirmed.failure();
  co_return state_only("confirming");
}

asio::awaitable<base::Result<json::value>> handle_cancel_verification(BridgeState& state) {
  // Each field leaves the slot before the wait: whatever happens, it is not cancelled twice.
  std::shared_ptr<SasVerification> sas = std::move(state.sas_verification);
  state.sas_verification.reset();
  if (sas) {
    // The other side learns of the end from this one message; the request goes without its own.
    if (auto done = co_await sas->flow.cancel(); !done) co_return done.failure();
  } else {
    std::shared_ptr<VerificationRequest> request = std::move(state.verification_request);
    state.verification_request.reset();
    if (request)
      if (auto done = co_await request->flow.cancel(); !done) co_return done.failure();
  }
  state.verification_request.reset();
  co_return state_only("cancelled");
}

asio::awaitable<base::Result<bool>> own_device_is_verified(BridgeState& state) {
  for (int attempt = 0; attempt < kOwnDeviceChecks; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer pause(co_await asio::this_coro::executor, kOwnDeviceCheckPause);
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto status = co_await cross_signing_status(state);
    if (!status) co_return status.failure();
    if (const json::value* verified = status->as_object().if_contains("isVerified");
        verified && verified->is_bool() && verified->get_bool())
      co_return true;
  }
  co_return false;
}

}  // namespace tovan::bridge
