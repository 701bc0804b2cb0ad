#pragma once
// Internal to the crypto machine: the state of one verification flow with
// another device of the own account. Not for use outside matrix/crypto/.

#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct OlmSAS;

namespace tovan::matrix::crypto::detail {

// The ephemeral Curve25519 key agreement of one SAS exchange (libolm).
class SasKeyAgreement {
 public:
  static SasKeyAgreement create();
  SasKeyAgreement(SasKeyAgreement&&) noexcept;
  SasKeyAgreement& operator=(SasKeyAgreement&&) noexcept;
  ~SasKeyAgreement();

  std::string public_key() const;
  base::Status set_their_key(std::string_view key);
  base::Result<std::string> generate_bytes(std::string_view info, std::size_t count);
  // hkdf-hmac-sha256.v2 when `fixed_base64`, else the old hkdf-hmac-sha256.
  base::Result<std::string> mac(std::string_view input, std::string_view info, bool fixed_base64);

 private:
  SasKeyAgreement();
  std::unique_ptr<std::byte[]> memory_;
  OlmSAS* sas_ = nullptr;
};

struct VerificationFlow {
  std::string flow_id;  // the transaction ID
  std::int64_t created_ms = 0;
  std::vector<std::string> our_methods;
  std::vector<std::string> asked_devices;  // the own devices the request went to

  // After the first ready.
  std::string other_device;
  std::string other_curve25519;
  std::string other_ed25519;
  std::vector<std::string> their_methods;

  bool cancelled = false;
  std::string cancel_code;
  bool cancelled_by_us = false;

  // The SAS exchange, once a start was sent or taken.
  bool sas_exists = false;
  bool we_started = false;
  boost::json::object start_content;  // the start that counts
  bool accepted = false;              // accept sent (by us) or received
  std::string commitment;             // theirs, when we started
  std::string mac_method;
  std::vector<std::string> sas_methods;
  std::optional<SasKeyAgreement> key_agreement;
  bool our_key_sent = false;
  std::string their_key;
  std::string sas_bytes;  // 6 bytes once both keys are known
  bool we_confirmed = false;
  bool their_mac_verified = false;
  std::string their_verified_master;  // their master key, when their MAC covered it
  bool their_device_mac_ok = false;
  bool done_sent = false;
  bool done_received = false;
  bool done = false;
};

}  // namespace tovan::matrix::crypto::detail
