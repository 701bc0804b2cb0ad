#pragma once
// Verification of this device against another device of the same account by
// comparing a short authentication string (method m.sas.v1), and what such a
// flow proves afterwards. The types that the crypto machine's verification
// calls give out; the flows themselves live in the machine's state.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/crypto/crypto_machine.h"

namespace tovan::matrix::crypto {

inline constexpr std::string_view kSasMethod = "m.sas.v1";
// A flow that has not finished this long after it began is cancelled with m.timeout.
inline constexpr std::int64_t kVerificationTimeoutMs = 10 * 60 * 1000;

enum class VerificationRequestPhase { created, requested, ready, transitioned, done, cancelled };
enum class SasPhase { created, started, accepted, keys_exchanged, confirmed, done, cancelled };

struct SasEmoji {
  std::string symbol;
  std::string description;
};

struct VerificationCancel {
  std::string code;    // the Matrix cancel code
  std::string reason;  // this library's text for the code (never the other side's text)
  bool by_us = false;
};

struct VerificationRequestState {
  VerificationRequestPhase phase = VerificationRequestPhase::created;
  std::string other_device;              // the device that answered ready
  std::vector<std::string> their_methods;  // from its ready
  VerificationCancel cancel;             // when cancelled
};

struct SasState {
  SasPhase phase = SasPhase::created;
  bool started_by_us = false;
  std::vector<SasEmoji> emoji;         // keys exchanged onward: 7, or none when only decimals were agreed
  std::array<int, 3> decimals{};       // keys exchanged onward
  bool can_be_presented = false;       // keys exchanged and not yet confirmed here
  VerificationCancel cancel;           // when cancelled
};

// The account's cross-signing identity as held here.
struct OwnIdentity {
  std::string master_key;
  std::string self_signing_key;
  std::string user_signing_key;
  // The master key is trusted on this device: its private half is held here, or
  // a finished verification flow proved it.
  bool trusted = false;
};

// This device as the device lists know it.
struct OwnDeviceRecord {
  DeviceInfo device;
  bool owner_known = false;            // the account has a published identity
  // A signature of the owner's self-signing key over the device verifies, and
  // the owner's identity is trusted here.
  bool cross_signed_by_owner = false;
};

// The text shown for a cancel code.
std::string_view verification_cancel_reason(std::string_view code);
// The short authentication string from the HKDF output (at least 6 bytes for
// emoji, 5 for decimals).
std::vector<SasEmoji> sas_emoji_from_bytes(std::string_view bytes);
std::array<int, 3> sas_decimals_from_bytes(std::string_view bytes);

}  // namespace tovan::matrix::crypto
